// SPDX-License-Identifier: GPL-3.0-or-later
#include "riff/riff.h"

#include "riff/byte_order.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zv::riff {

namespace {

uint64_t paddedEnd(uint64_t dataOffset, uint32_t size) { return dataOffset + size + (size & 1u); }

bool isContainer(FourCC id) { return id == kRiff || id == kList; }

// The chunk headers of one search, read ahead a window at a time: stepping
// over many small chunks costs one read of the stream per window, not one
// per chunk. It lives on the stack, so a search allocates nothing.
class HeaderWindow {
public:
    // Nothing at or beyond limit is read ahead.
    HeaderWindow(Stream& stream, uint64_t limit) : m_stream(stream), m_limit(limit) {}

    // Copies up to count bytes at offset into dst, as the stream's readAt
    // would; returns how many the stream holds there.
    size_t read(uint64_t offset, uint8_t* dst, size_t count)
    {
        if (offset < m_start || offset + count > m_start + m_length) {
            const uint64_t ahead = m_limit > offset ? m_limit - offset : 0;
            m_start = offset;
            m_length = m_stream.readAt(offset, m_bytes,
                                       static_cast<size_t>(std::clamp<uint64_t>(ahead, count, sizeof m_bytes)));
        }
        const size_t available = static_cast<size_t>(std::min<uint64_t>(count, m_start + m_length - offset));
        std::memcpy(dst, m_bytes + (offset - m_start), available);
        return available;
    }

private:
    Stream& m_stream;
    uint64_t m_limit;
    uint64_t m_start = 0;
    size_t m_length = 0;
    uint8_t m_bytes[32768];
};

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    return path.substr(0, slash + 1);
}

}  // namespace

FourCC fourCC(std::string_view text)
{
    char c[4] = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < 4 && i < text.size(); ++i)
        c[i] = text[i];
    return makeFourCC(c[0], c[1], c[2], c[3]);
}

std::string fourCCText(FourCC code)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFF);
    return s;
}

namespace {

// The temporary files being written, each as its folder's descriptor and
// its name there, set aside where a signal handler can read them without
// allocating or taking a lock. A slot taken by a handler is never used
// again: the program is ending.
enum : int { kSlotFree, kSlotFilling, kSlotSet, kSlotTaken };
struct PendingFile {
    std::atomic<int> state{kSlotFree};
    int folder = -1;
    char name[NAME_MAX + 1];
};
static_assert(std::atomic<int>::is_always_lock_free);
constexpr int kPendingSlots = 16;
PendingFile g_pending[kPendingSlots];

// The signals whose default action ends the program and that come from
// outside it (a user, another program, a limit of the system). Those that
// report a fault of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS) are left to crash reporters and debuggers.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE,  SIGALRM,
                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// Those signals and the real-time ones, whose default action ends the
// program too.
sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndingSignals)
        sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
    return set;
}

// The slot now holding the folder and the name, or -1 when none is free.
int setAside(int folder, const std::string& name)
{
    if (name.size() > NAME_MAX)
        return -1;
    for (int i = 0; i < kPendingSlots; ++i) {
        int expected = kSlotFree;
        if (g_pending[i].state.compare_exchange_strong(expected, kSlotFilling)) {
            g_pending[i].folder = folder;
            name.copy(g_pending[i].name, name.size());
            g_pending[i].name[name.size()] = '\0';
            g_pending[i].state.store(kSlotSet);
            return i;
        }
    }
    return -1;
}

// False when a signal handler has taken the slot: the program is ending, and
// the folder's descriptor must stay as it is until then.
bool release(int slot)
{
    if (slot < 0)
        return true;
    int expected = kSlotSet;
    return g_pending[slot].state.compare_exchange_strong(expected, kSlotFree);
}

// Holds back the signals that end the program, on this thread, for the
// object's life.
class EndingSignalsHeld {
public:
    EndingSignalsHeld()
    {
        const sigset_t held = endingSignals();
        pthread_sigmask(SIG_BLOCK, &held, &m_before);
    }
    ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t m_before;
};

// Removes the temporary files, then lets the signal end the program as it
// would have without this handler, so that the parent learns which one it
// was (and a SIGQUIT or SIGXFSZ may leave its core dump).
void endOnSignal(int signal)
{
    removeTemporaryFiles();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(signal, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace

void removeTemporaryFiles()
{
    for (PendingFile& pending : g_pending) {
        int expected = kSlotSet;
        if (pending.state.compare_exchange_strong(expected, kSlotTaken))
            ::unlinkat(pending.folder, pending.name, 0);
    }
}

void removeTemporaryFilesOnSignals()
{
    struct sigaction action {};
    action.sa_handler = endOnSignal;
    action.sa_mask = endingSignals();
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        struct sigaction before {};
        if (sigismember(&action.sa_mask, signal) == 1 && ::sigaction(signal, nullptr, &before) == 0 &&
            (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL)
            ::sigaction(signal, &action, nullptr);
    }
}

File::~File()
{
    if (!m_tempName.empty()) {
        m_stream.reset();
        ::unlinkat(m_folder, m_tempName.c_str(), 0);
    }
    if (release(m_pendingSlot) && m_folder >= 0)
        ::close(m_folder);
}

std::unique_ptr<File> openForReading(const std::string& path, int& err)
{
    auto stream = FileStream::openForReading(path, err);
    if (!stream)
        return nullptr;
    return std::make_unique<File>(std::move(stream));
}

namespace {

// A symbolic link is saved through: the file it names is replaced and the
// link stays. A link to nothing is replaced itself.
std::string resolveLinks(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

// EISDIR for a folder, EINVAL for anything else that is not a regular file, 0
// for a regular file or nothing: what `name` in `folder` is.
int nonRegularError(int folder, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) != 0 || S_ISREG(st.st_mode))
        return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// The target opened for writing in place, when it still is a regular file
// with more than one name; else -1, and it is replaced as any other.
int openLinkedTarget(int folder, const std::string& name)
{
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes the first `size` bytes of `from` over `to` and cuts `to` there, then
// flushes it to the disk. 0, or the errno value of the first failure.
int copyInPlace(int from, int to, uint64_t size)
{
    // Room for every byte first: a full disk stops the copy before it begins.
    if (size > 0 && ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        return errno;
    std::vector<char> buffer(size_t{1} << 20);
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        const ssize_t got = ::pread(from, buffer.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? errno : EIO;
        for (ssize_t put = 0; put < got;) {
            const ssize_t r =
                ::pwrite(to, buffer.data() + put, static_cast<size_t>(got - put), static_cast<off_t>(at) + put);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return r < 0 ? errno : EIO;
            put += r;
        }
        at += static_cast<uint64_t>(got);
    }
    if (::ftruncate(to, static_cast<off_t>(size)) != 0 || ::fsync(to) != 0)
        return errno;
    return 0;
}

// Gives the new file the old one's owner and group where this process may,
// and its permission bits, so that a private file stays private.
int keepOwnerAndMode(int fd, uint32_t mode, uint32_t owner, uint32_t group)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return errno;
    bool sameOwner = now.st_uid == owner;
    if (now.st_uid != owner || now.st_gid != group) {
        // Root may give any owner, others at most a group they belong to;
        // where neither is allowed the file stays ours.
        if (::fchown(fd, owner, group) == 0)
            sameOwner = true;
        else if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 && errno != EPERM)
            return errno;
    }
    // The set-user and set-group bits only on a file of the old owner.
    return ::fchmod(fd, static_cast<mode_t>(mode) & (sameOwner ? 07777 : 0777)) == 0 ? 0 : errno;
}

// Whether a name is one openForReplacing gives its temporary files: ".", the
// target's name, ".", eight lowercase hex digits and ".part".
bool isTemporaryName(std::string_view name)
{
    constexpr std::string_view kEnd = ".part";
    constexpr size_t kTail = 1 + 8 + kEnd.size();
    if (name.size() < 1 + 1 + kTail || name.front() != '.' || !name.ends_with(kEnd) || name[name.size() - kTail] != '.')
        return false;
    const std::string_view hex = name.substr(name.size() - kTail + 1, 8);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A save that could not clean up after itself (a crash, a power cut) leaves
// its temporary file behind: once a day old, such a file is removed by the
// next save into the folder. Only regular files of this user with exactly
// our naming pattern, never what a link points to.
void removeStaleTemporaryFiles(int folder)
{
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    const int fd = ::dirfd(dir);
    const time_t dayAgo = ::time(nullptr) - 24 * 60 * 60;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporaryName(entry->d_name))
            continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
            st.st_mtime < dayAgo)
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// A descriptor closed at the end of its scope unless handed on.
class HeldDescriptor {
public:
    explicit HeldDescriptor(int fd) : m_fd(fd) {}
    ~HeldDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HeldDescriptor(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(const HeldDescriptor&) = delete;
    int get() const { return m_fd; }
    void release() { m_fd = -1; }

private:
    int m_fd;
};

// The folder a file is replaced in, opened for the *at calls and for its
// flush; a folder we may write and enter but not list is opened for the
// calls alone, and is then not flushed.
int openFolder(const std::string& folder, int& err)
{
    const char* path = folder.empty() ? "." : folder.c_str();
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    err = fd < 0 ? errno : 0;
    return fd;
}

}  // namespace

std::string nonRegularKind(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return "";
    if (S_ISDIR(st.st_mode))
        return "a folder";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO or pipe";
    if (S_ISCHR(st.st_mode))
        return "a character device";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    return "a special file";
}

std::string openFailureCause(const std::string& path, int err)
{
    const std::string kind = err == EINVAL ? nonRegularKind(path) : "";
    return kind.empty() ? std::string(std::strerror(err)) : "Not a regular file (" + kind + ")";
}

std::unique_ptr<File> openForReplacing(const std::string& requested, int& err)
{
    const std::string path = resolveLinks(requested);
    // A hidden name beside the target keeps the rename on one file system.
    const std::string folderPath = folderOf(path);
    const std::string name = path.substr(folderPath.size());
    std::string base = name;
    if (base.empty()) {
        err = EISDIR;
        return nullptr;
    }
    if (base.size() > NAME_MAX) {
        err = ENAMETOOLONG;
        return nullptr;
    }
    HeldDescriptor folderHeld(openFolder(folderPath, err));
    const int folder = folderHeld.get();
    if (folder < 0)
        return nullptr;
    // Only a regular file is replaced, and what is in the way is found now,
    // not at the rename after all the work.
    struct stat target {};
    const bool existed = ::fstatat(folder, name.c_str(), &target, 0) == 0;
    if (existed && !S_ISREG(target.st_mode)) {
        err = S_ISDIR(target.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // A rename passes over the target's own write protection: a file we may
    // not write is refused, as writing it in place would be.
    if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
        err = errno;
        return nullptr;
    }
    // The hidden name must fit wherever the target's name fits: a long name
    // gives up its end to the suffix.
    constexpr size_t kAddedBytes = 1 + 9 + 5;  // ".", then ".%08x" and ".part"
    if (base.size() + kAddedBytes > NAME_MAX)
        base.resize(NAME_MAX - kAddedBytes);
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(rd()));
        const std::string temp = "." + base + suffix + ".part";
        // An ending signal between the file's creation and its name being set
        // aside would leave it behind: such signals wait until then.
        std::unique_ptr<FileStream> stream;
        int slot = -1;
        {
            const EndingSignalsHeld held;
            stream = FileStream::createNew(folder, temp, err);
            if (stream)
                slot = setAside(folder, temp);
        }
        if (stream) {
            auto file = std::make_unique<File>(std::move(stream));
            file->m_folder = folder;
            folderHeld.release();
            file->m_pendingSlot = slot;
            file->m_tempName = temp;
            file->m_targetName = name;
            file->m_targetExisted = existed;
            file->m_targetMode = target.st_mode;
            file->m_targetOwner = target.st_uid;
            file->m_targetGroup = target.st_gid;
            file->m_targetLinks = target.st_nlink;
            removeStaleTemporaryFiles(folder);
            return file;
        }
        if (err != EEXIST)
            return nullptr;
    }
    return nullptr;
}

std::unique_ptr<File> writeSequentially(int fd)
{
    auto file = std::make_unique<File>(std::make_unique<SequentialWriter>(fd));
    file->m_sequential = true;
    return file;
}

namespace {

// Enters the chunk that `search` finds, or with no search the chunk at
// `position`: the body of findChunk and enterChunkHere.
ChunkResult enterChunk(Stream& s, uint64_t& position, Chunk& chunk, const Chunk* parent,
                       std::optional<ChunkSearch> search)
{
    const uint64_t streamEnd = s.size();
    uint64_t end = streamEnd;
    if (parent && search != ChunkSearch::RiffForm)
        end = std::min<uint64_t>(end, parent->dataOffset + parent->size);

    // A header is 8 bytes, 12 with the type of a RIFF or LIST chunk.
    HeaderWindow headers(s, end + 4);
    uint64_t pos = position;
    // Each pass moves at least 8 bytes forward and pos stays below end, and
    // the count of chunks stepped over ends a search through a long run of
    // tiny ones, whatever the sizes say.
    for (uint32_t stepped = 0; pos + 8 <= end; ++stepped) {
        if (stepped == kMaxChunksSearched)
            return ChunkResult::NotFound;
        uint8_t header[12];
        const size_t got = headers.read(pos, header, sizeof header);
        if (got < 8)
            return ChunkResult::ReadFailed;
        Chunk found;
        found.id = loadLe32(header);
        found.size = loadLe32(header + 4);
        found.dataOffset = pos + 8;
        uint64_t bodyStart = pos + 8;
        if (isContainer(found.id) && got >= 12) {
            found.type = loadLe32(header + 8);
            bodyStart += 4;
        }
        bool match = false;
        if (search == ChunkSearch::RiffForm)
            match = found.id == kRiff && got >= 12 && found.type == chunk.type;
        else if (search == ChunkSearch::ListType)
            match = found.id == kList && got >= 12 && found.type == chunk.type;
        else if (search == ChunkSearch::ById)
            match = found.id == chunk.id;
        else
            match = true;
        if (match) {
            chunk = found;
            position = bodyStart;
            return ChunkResult::Ok;
        }
        pos = paddedEnd(found.dataOffset, found.size);
    }
    return ChunkResult::NotFound;
}

}  // namespace

ChunkResult findChunk(File* file, Chunk& chunk, const Chunk* parent, ChunkSearch search)
{
    if (!file)
        return ChunkResult::NoFile;
    return enterChunk(*file->m_stream, file->m_position, chunk, parent, search);
}

ChunkResult enterChunkHere(File* file, Chunk& chunk, const Chunk* parent)
{
    if (!file)
        return ChunkResult::NoFile;
    return enterChunk(*file->m_stream, file->m_position, chunk, parent, std::nullopt);
}

int32_t read(File* file, void* buffer, int32_t count)
{
    if (!file || count < 0)
        return -1;
    const size_t got = file->m_stream->readAt(file->m_position, buffer, static_cast<size_t>(count));
    file->m_position += got;
    return static_cast<int32_t>(got);
}

ChunkResult beginChunk(File* file, Chunk& chunk, ChunkKind kind)
{
    if (!file)
        return ChunkResult::NoFile;
    if (kind == ChunkKind::Riff)
        chunk.id = kRiff;
    else if (kind == ChunkKind::List)
        chunk.id = kList;
    uint8_t header[12];
    storeLe32(header, chunk.id);
    storeLe32(header + 4, chunk.size);
    size_t length = 8;
    if (kind != ChunkKind::Plain) {
        storeLe32(header + 8, chunk.type);
        length = 12;
    }
    if (!file->m_stream->writeAt(file->m_position, header, length))
        return ChunkResult::WriteFailed;
    chunk.dataOffset = file->m_position + 8;
    chunk.beingWritten = true;
    file->m_position += length;
    return ChunkResult::Ok;
}

int32_t write(File* file, const void* buffer, int32_t count)
{
    if (!file || count < 0)
        return -1;
    if (!file->m_stream->writeAt(file->m_position, buffer, static_cast<size_t>(count)))
        return -1;
    file->m_position += static_cast<uint64_t>(count);
    return count;
}

ChunkResult leaveChunk(File* file, Chunk& chunk)
{
    if (!file)
        return ChunkResult::NoFile;
    if (!chunk.beingWritten) {
        file->m_position = paddedEnd(chunk.dataOffset, chunk.size);
        return ChunkResult::Ok;
    }
    const uint64_t length = file->m_position >= chunk.dataOffset ? file->m_position - chunk.dataOffset : 0;
    // A stream that cannot go back keeps the size the header was written with.
    const bool sizeWritten = chunk.size == length && !file->m_stream->canRewrite();
    chunk.size = static_cast<uint32_t>(length);
    uint8_t size[4];
    storeLe32(size, chunk.size);
    bool ok = sizeWritten || file->m_stream->writeAt(chunk.dataOffset - 4, size, sizeof size);
    if (length & 1u) {
        const uint8_t pad = 0;
        ok = file->m_stream->writeAt(file->m_position, &pad, 1) && ok;
        file->m_position += 1;
    }
    chunk.beingWritten = false;
    return ok ? ChunkResult::Ok : ChunkResult::WriteFailed;
}

int close(File* file)
{
    if (!file)
        return EBADF;
    if (file->m_sequential)
        return file->m_stream->error();
    if (file->m_tempName.empty())
        return 0;
    auto* stream = static_cast<FileStream*>(file->m_stream.get());
    const int folder = file->m_folder;
    // The temporary file is gone or renamed: a signal has nothing to remove.
    const auto forgetTemporary = [file] {
        file->m_tempName.clear();
        if (release(file->m_pendingSlot))
            file->m_pendingSlot = -1;
    };
    int err = stream->error();
    // A file with other names is written over, not replaced.
    const int linked = err == 0 && file->m_targetLinks > 1 ? openLinkedTarget(folder, file->m_targetName) : -1;
    if (linked >= 0) {
        err = copyInPlace(stream->descriptor(), linked, stream->size());
        if (::close(linked) != 0 && err == 0)
            err = errno;
        stream->close();
        ::unlinkat(folder, file->m_tempName.c_str(), 0);
        forgetTemporary();
        return err;
    }
    if (err == 0 && file->m_targetExisted)
        err = keepOwnerAndMode(stream->descriptor(), file->m_targetMode, file->m_targetOwner, file->m_targetGroup);
    if (err == 0 && !stream->sync())
        err = stream->error();
    if (err == 0 && !stream->close())
        err = stream->error();
    // Something other than a file may have taken the target's name meanwhile.
    if (err == 0)
        err = nonRegularError(folder, file->m_targetName);
    if (err == 0 && ::renameat(folder, file->m_tempName.c_str(), folder, file->m_targetName.c_str()) != 0)
        err = errno;
    // The folder's entries to the disk, so that the rename survives a crash.
    if (err == 0)
        ::fsync(folder);
    if (err != 0) {
        // The partial file goes at once; later calls on this File fail harmlessly.
        stream->close();
        ::unlinkat(folder, file->m_tempName.c_str(), 0);
    }
    forgetTemporary();
    return err;
}

}  // namespace zv::riff
