// SPDX-License-Identifier: GPL-3.0-or-later
#include "fault_injection.h"

// The wrappers below must be plain functions, not the C library's inline
// checking versions.
#undef _FORTIFY_SOURCE

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <sys/types.h>
#include <unistd.h>

namespace zv::test {

namespace {

struct State {
    std::mutex mutex;
    std::string prefix;  // the armed folder with a trailing slash
    FaultPlan plan;
    int calls[kCallKinds] = {};
    bool fired = false;
    bool beforeRun = false;
    std::set<int> fds;      // descriptors of files opened under the folder
    std::set<int> folders;  // descriptors of the folder itself
};

std::atomic<bool> g_armed{false};

State& theState()
{
    static State state;
    return state;
}

// What happens to one call of a kind under the folder.
enum class Verdict { Pass, Fail, Short };

// Takes the lock's place while the plan's `before` runs: it is run once,
// outside the lock, as the first planned call is reached.
struct Decision {
    Verdict verdict = Verdict::Pass;
    int error = 0;
    bool runBefore = false;
};

Decision decide(State& s, Call call)
{
    Decision d;
    d.error = s.plan.error;
    const int n = ++s.calls[static_cast<int>(call)];
    if (s.plan.call != call || s.plan.nth < 1 || n < s.plan.nth || n - s.plan.nth >= s.plan.times)
        return d;
    s.fired = true;
    if (s.plan.before && !s.beforeRun) {
        s.beforeRun = true;
        d.runBefore = true;
    }
    if (s.plan.fails)
        d.verdict = s.plan.error == 0 && call == Call::Write ? Verdict::Short : Verdict::Fail;
    return d;
}

// Runs the plan's `before` when the decision asks for it; the verdict.
Verdict carryOut(const Decision& d)
{
    if (d.runBefore)
        theState().plan.before();
    return d.verdict;
}

// Compares text only, so a relative spelling of the same file does not match. A null path becomes
// an empty view and is never under the folder.
bool under(const State& s, const char* path)
{
    // Files inside the folder only: the folder itself is not one of them.
    const std::string_view p = path ? std::string_view(path) : std::string_view();
    return p.size() > s.prefix.size() && p.substr(0, s.prefix.size()) == s.prefix;
}

// The armed folder itself, with or without its trailing slash.
bool isFolder(const State& s, const char* path)
{
    const std::string_view p = path ? std::string_view(path) : std::string_view();
    return p == s.prefix || p == std::string_view(s.prefix).substr(0, s.prefix.size() - 1);
}

// Whether `path` relative to descriptor `at` (or AT_FDCWD) names a file
// under the folder.
bool underAt(const State& s, int at, const char* path)
{
    if (path && path[0] != '/' && s.folders.count(at))
        return std::string_view(path).find('/') == std::string_view::npos && std::string_view(path) != "." &&
               std::string_view(path) != "..";
    return (path && path[0] == '/') || at == AT_FDCWD ? under(s, path) : false;
}

// Whether `path` relative to `at` names the folder itself.
bool folderAt(const State& s, int at, const char* path)
{
    if (path && path[0] != '/' && s.folders.count(at))
        return std::string_view(path) == ".";
    return (path && path[0] == '/') || at == AT_FDCWD ? isFolder(s, path) : false;
}

template <class Fn>
Fn next(const char* name)
{
    // RTLD_NEXT starts the search after this object; a plain lookup could find the wrapper itself
    // and recurse without end.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

// open and openat: `at` is AT_FDCWD for open. A folder opened is recorded
// when it is the armed one, and never counted.
template <class Open>
int openUnder(const Open& open, int at, const char* path, int flags)
{
    if (!g_armed.load())
        return open();
    State& s = theState();
    Decision decision;
    {
        std::lock_guard lock(s.mutex);
        if (flags & O_DIRECTORY) {
            if (!folderAt(s, at, path))
                return open();
            const int fd = open();
            if (fd >= 0)
                s.folders.insert(fd);
            return fd;
        }
        if (!underAt(s, at, path))
            return open();
        decision = decide(s, Call::Open);
    }
    if (carryOut(decision) == Verdict::Fail) {
        errno = decision.error;
        return -1;
    }
    const int fd = open();
    if (fd >= 0) {
        std::lock_guard lock(s.mutex);
        s.fds.insert(fd);
    }
    return fd;
}

// The verdict on a call on descriptor fd; Pass for files outside the folder.
// `onFolder` is the kind of the call when fd is the folder's own, none when
// such calls are not counted. A closing call forgets the descriptor.
Verdict decideFd(int fd, Call call, int& error, bool forget = false, std::optional<Call> onFolder = std::nullopt)
{
    if (!g_armed.load())
        return Verdict::Pass;
    State& s = theState();
    Decision decision;
    {
        std::lock_guard lock(s.mutex);
        const auto folder = s.folders.find(fd);
        if (folder != s.folders.end()) {
            if (forget)
                s.folders.erase(folder);
            if (!onFolder)
                return Verdict::Pass;
            decision = decide(s, *onFolder);
        } else {
            const auto it = s.fds.find(fd);
            if (it == s.fds.end())
                return Verdict::Pass;
            if (forget)
                s.fds.erase(it);
            decision = decide(s, call);
        }
    }
    error = decision.error;
    return carryOut(decision);
}

// rename and renameat: `at` is AT_FDCWD for rename.
int renameUnder(int at, const char* from, const std::function<int()>& rename)
{
    if (g_armed.load()) {
        State& s = theState();
        Decision decision;
        bool counted = false;
        {
            std::lock_guard lock(s.mutex);
            if (underAt(s, at, from)) {
                decision = decide(s, Call::Rename);
                counted = true;
            }
        }
        if (counted && carryOut(decision) == Verdict::Fail) {
            errno = decision.error;
            return -1;
        }
    }
    return rename();
}

ssize_t pwrite(PwriteFn next, int fd, const void* buffer, size_t count, off_t offset)
{
    int error = 0;
    switch (decideFd(fd, Call::Write, error)) {
    case Verdict::Fail: errno = error; return -1;
    case Verdict::Short:
        // A count of 9 becomes 4, but 1 stays 1, so a caller that loops over short writes still
        // gets to the end.
        if (count > 1)
            count /= 2;
        break;
    case Verdict::Pass: break;
    }
    return next(fd, buffer, count, offset);
}

mode_t modeOf(int flags, va_list args)
{
    // O_TMPFILE consists of several bits, one shared with O_DIRECTORY, hence the comparison with
    // the whole mask. Without these flags the caller need not pass a mode, and reading one would
    // be undefined.
    const bool withMode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return withMode ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

InjectedFault::InjectedFault(const std::string& folder, const FaultPlan& plan)
{
    State& s = theState();
    std::lock_guard lock(s.mutex);
    s.prefix = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
    s.plan = plan;
    for (int& n : s.calls)
        n = 0;
    s.fired = false;
    s.beforeRun = false;
    s.fds.clear();
    s.folders.clear();
    g_armed.store(true);
}

InjectedFault::~InjectedFault()
{
    g_armed.store(false);
    State& s = theState();
    std::lock_guard lock(s.mutex);
    s.fds.clear();
    s.folders.clear();
}

int InjectedFault::calls(Call call) const
{
    State& s = theState();
    std::lock_guard lock(s.mutex);
    return s.calls[static_cast<int>(call)];
}

bool InjectedFault::fired() const
{
    State& s = theState();
    std::lock_guard lock(s.mutex);
    return s.fired;
}

}  // namespace zv::test

using zv::test::Call;
using zv::test::Verdict;

extern "C" {

int open(const char* path, int flags, ...)
{
    static const auto next = zv::test::next<zv::test::OpenFn>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = zv::test::modeOf(flags, args);
    va_end(args);
    return zv::test::openUnder([&] { return next(path, flags, mode); }, AT_FDCWD, path, flags);
}

int open64(const char* path, int flags, ...)
{
    static const auto next = zv::test::next<zv::test::OpenFn>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = zv::test::modeOf(flags, args);
    va_end(args);
    return zv::test::openUnder([&] { return next(path, flags, mode); }, AT_FDCWD, path, flags);
}

int openat(int at, const char* path, int flags, ...)
{
    static const auto next = zv::test::next<zv::test::OpenAtFn>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = zv::test::modeOf(flags, args);
    va_end(args);
    return zv::test::openUnder([&] { return next(at, path, flags, mode); }, at, path, flags);
}

int openat64(int at, const char* path, int flags, ...)
{
    static const auto next = zv::test::next<zv::test::OpenAtFn>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = zv::test::modeOf(flags, args);
    va_end(args);
    return zv::test::openUnder([&] { return next(at, path, flags, mode); }, at, path, flags);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    static const auto next = zv::test::next<zv::test::PwriteFn>("pwrite");
    return zv::test::pwrite(next, fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    static const auto next = zv::test::next<zv::test::PwriteFn>("pwrite64");
    return zv::test::pwrite(next, fd, buffer, count, offset);
}

int fsync(int fd)
{
    static const auto next = zv::test::next<int (*)(int)>("fsync");
    int error = 0;
    if (zv::test::decideFd(fd, Call::Sync, error, false, Call::FolderSync) == Verdict::Fail) {
        errno = error;
        return -1;
    }
    return next(fd);
}

// Linux releases the descriptor even when close reports an error, so a
// failing close here closes it too.
int close(int fd)
{
    static const auto next = zv::test::next<int (*)(int)>("close");
    int error = 0;
    // Judged before the real close: afterwards another thread could be given the same number, and
    // its new entry would be erased.
    const Verdict verdict = zv::test::decideFd(fd, Call::Close, error, true);
    const int result = next(fd);
    if (verdict == Verdict::Fail) {
        // Set after the real close, which may change errno itself.
        errno = error;
        return -1;
    }
    return result;
}

int rename(const char* from, const char* to) noexcept
{
    static const auto next = zv::test::next<int (*)(const char*, const char*)>("rename");
    return zv::test::renameUnder(AT_FDCWD, from, [&] { return next(from, to); });
}

int renameat(int fromAt, const char* from, int toAt, const char* to) noexcept
{
    static const auto next = zv::test::next<int (*)(int, const char*, int, const char*)>("renameat");
    return zv::test::renameUnder(fromAt, from, [&] { return next(fromAt, from, toAt, to); });
}

}  // extern "C"
