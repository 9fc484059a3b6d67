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
#include <set>
#include <sys/types.h>
#include <unistd.h>

namespace zv::test {

namespace {

// Puts wrappers in front of open, pwrite, fsync, close and rename, so that chosen calls on files
// under one folder fail or fall short. Arming an InjectedFault resets the shared State and sets
// g_armed; while that is clear, calls go straight to the next definition. An armed open or rename
// is matched by path. A successful open records its descriptor, which is how the later write, sync
// and close calls are recognised. Matching calls are counted per kind and judged against the plan,
// with State read and changed under its mutex.
struct State {
    std::mutex mutex;
    std::string prefix;  // the armed folder with a trailing slash
    FaultPlan plan;
    // Indexed by the numeric value of Call, so a new enumerator needs a slot here too.
    int calls[5] = {};
    bool fired = false;
    std::set<int> fds;  // descriptors of files opened under the folder
};

std::atomic<bool> g_armed{false};

State& theState()
{
    static State state;
    return state;
}

// What happens to one call of a kind under the folder.
enum class Verdict { Pass, Fail, Short };

// The caller must hold s.mutex, as this advances the counter. Calls that pass are counted as well.
Verdict decide(State& s, Call call)
{
    const int n = ++s.calls[static_cast<int>(call)];
    // With nth 3 and times 2, calls 3 and 4 fail and call 5 passes. Subtracting nth, rather than
    // adding times to it, keeps a times of INT_MAX from overflowing.
    if (s.plan.call != call || s.plan.nth < 1 || n < s.plan.nth || n - s.plan.nth >= s.plan.times)
        return Verdict::Pass;
    s.fired = true;
    return s.plan.error == 0 && call == Call::Write ? Verdict::Short : Verdict::Fail;
}

// Compares text only, so a relative spelling of the same file does not match. A null path becomes
// an empty view and is never under the folder.
bool under(const State& s, const char* path)
{
    // Files inside the folder only: the folder itself is not one of them.
    const std::string_view p = path ? std::string_view(path) : std::string_view();
    return p.size() > s.prefix.size() && p.substr(0, s.prefix.size()) == s.prefix;
}

template <class Fn>
Fn next(const char* name)
{
    // RTLD_NEXT starts the search after this object; a plain lookup could find the wrapper itself
    // and recurse without end.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);

int open(OpenFn next, const char* path, int flags, mode_t mode)
{
    if (!g_armed.load())
        return next(path, flags, mode);
    State& s = theState();
    Verdict verdict;
    int error;
    {
        std::lock_guard lock(s.mutex);
        if (!under(s, path))
            return next(path, flags, mode);
        verdict = decide(s, Call::Open);
        error = s.plan.error;
    }
    if (verdict == Verdict::Fail) {
        errno = error;
        return -1;
    }
    // The real call runs without the mutex held, which is taken again just to record the
    // descriptor.
    const int fd = next(path, flags, mode);
    if (fd >= 0) {
        std::lock_guard lock(s.mutex);
        s.fds.insert(fd);
    }
    return fd;
}

// The verdict on a call on descriptor fd; Pass for files outside the folder.
Verdict decideFd(int fd, Call call, int& error, bool forget = false)
{
    if (!g_armed.load())
        return Verdict::Pass;
    State& s = theState();
    std::lock_guard lock(s.mutex);
    const auto it = s.fds.find(fd);
    if (it == s.fds.end())
        return Verdict::Pass;
    // Forgotten whatever the verdict: the number may soon be reused for a file outside the folder.
    if (forget)
        s.fds.erase(it);
    error = s.plan.error;
    return decide(s, call);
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
    // The slash keeps "/tmp/a" from matching "/tmp/ab/x".
    s.prefix = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
    s.plan = plan;
    for (int& n : s.calls)
        n = 0;
    s.fired = false;
    s.fds.clear();
    // Armed last, once the counters and descriptors of an earlier fault are cleared.
    g_armed.store(true);
}

InjectedFault::~InjectedFault()
{
    g_armed.store(false);
    State& s = theState();
    std::lock_guard lock(s.mutex);
    s.fds.clear();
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
    return zv::test::open(next, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    static const auto next = zv::test::next<zv::test::OpenFn>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = zv::test::modeOf(flags, args);
    va_end(args);
    return zv::test::open(next, path, flags, mode);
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
    if (zv::test::decideFd(fd, Call::Sync, error) == Verdict::Fail) {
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
    if (zv::test::g_armed.load()) {
        zv::test::State& s = zv::test::theState();
        Verdict verdict = Verdict::Pass;
        int error = 0;
        {
            std::lock_guard lock(s.mutex);
            // The source path alone decides; a rename into the folder from elsewhere is not
            // counted.
            if (zv::test::under(s, from)) {
                verdict = zv::test::decide(s, Call::Rename);
                error = s.plan.error;
            }
        }
        if (verdict == Verdict::Fail) {
            errno = error;
            return -1;
        }
    }
    return next(from, to);
}

}  // extern "C"
