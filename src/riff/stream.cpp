// SPDX-License-Identifier: GPL-3.0-or-later
#include "riff/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::riff {

namespace {

// Copies up to n bytes at offset out of bytes; returns how many.
size_t copyOut(std::span<const uint8_t> bytes, uint64_t offset, void* dst, size_t n)
{
    // Checked first so that the subtraction below cannot wrap. With 10 bytes, offset 8 and n 4
    // copy 2 bytes; offset 10 copies none.
    if (offset >= bytes.size())
        return 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(n, bytes.size() - offset));
    std::memcpy(dst, bytes.data() + offset, count);
    return count;
}

}  // namespace

size_t MemoryReader::readAt(uint64_t offset, void* dst, size_t n) { return copyOut(m_bytes, offset, dst, n); }

bool MemoryReader::writeAt(uint64_t, const void*, size_t)
{
    recordError(EBADF);
    return false;
}

size_t MemoryBuffer::readAt(uint64_t offset, void* dst, size_t n) { return copyOut(m_bytes, offset, dst, n); }

bool MemoryBuffer::writeAt(uint64_t offset, const void* src, size_t n)
{
    // A write that starts past the end leaves a gap, which resize fills with zeros: 2 bytes at
    // offset 6 of a 4-byte buffer make it 8 long, with bytes 4 and 5 zero. A write inside the
    // buffer never shortens it.
    if (offset + n > m_bytes.size())
        m_bytes.resize(offset + n);
    // memcpy must not be given a null pointer even for a count of 0, and an empty write may come
    // with one.
    if (n != 0)
        std::memcpy(m_bytes.data() + offset, src, n);
    return true;
}

std::unique_ptr<FileStream> FileStream::openForReading(const std::string& path, int& err)
{
    // What the path names is known only after fstat, so the open itself must not wait: without
    // O_NONBLOCK a FIFO with no writer would hang here.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    // Only regular files: a FIFO or a device named like the file must never block us.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return nullptr;
    }
    auto stream = std::unique_ptr<FileStream>(new FileStream(fd));
    // Taken once: size() does not follow a file that grows or shrinks later, while readAt goes by
    // the real end.
    stream->m_size = static_cast<uint64_t>(st.st_size);
    err = 0;
    return stream;
}

std::unique_ptr<FileStream> FileStream::createNew(int folder, const std::string& name, int& err)
{
    // O_EXCL refuses a name already in use, even by a symbolic link, so no existing file is opened
    // or cut short. Reading is allowed too, for readAt.
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    err = 0;
    auto stream = std::unique_ptr<FileStream>(new FileStream(fd));
    stream->m_writing = true;
    return stream;
}

FileStream::~FileStream()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

size_t FileStream::readAt(uint64_t offset, void* dst, size_t n)
{
    size_t done = 0;
    while (done < n && m_fd >= 0) {
        const ssize_t r = ::pread(m_fd, static_cast<char*>(dst) + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            recordError(errno);
            break;
        }
        // The end of the file is not an error: nothing is recorded and the caller sees only the
        // short count.
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

bool FileStream::writeAt(uint64_t offset, const void* src, size_t n)
{
    if (m_fd < 0) {
        recordError(EBADF);
        return false;
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t r =
            ::pwrite(m_fd, static_cast<const char*>(src) + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno and would repeat forever, so it counts as a failure under
        // EIO.
        if (r <= 0) {
            recordError(r < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(r);
    }
    // Rewriting earlier bytes, such as a chunk's size, leaves the size alone.
    m_size = std::max<uint64_t>(m_size, offset + n);
    // Start the disk writing early, a megabyte at a time, so the flush at
    // the end has little left to wait for. Only a hint: errors show at sync().
    constexpr uint64_t kWriteBehind = 1u << 20;
    // With 64 KiB writes from offset 0, the 16th brings m_size to 1 MiB and starts write-back of
    // that range; the next start comes at 2 MiB.
    if (m_writing && m_size >= m_flushedUpTo + kWriteBehind) {
        ::sync_file_range(m_fd, static_cast<off_t>(m_flushedUpTo), static_cast<off_t>(m_size - m_flushedUpTo),
                          SYNC_FILE_RANGE_WRITE);
        m_flushedUpTo = m_size;
    }
    return true;
}

uint64_t FileStream::size() const { return m_size; }

bool FileStream::sync()
{
    if (m_fd < 0 || ::fsync(m_fd) != 0) {
        recordError(m_fd < 0 ? EBADF : errno);
        return false;
    }
    return true;
}

bool FileStream::close()
{
    if (m_fd < 0)
        return true;
    const int fd = m_fd;
    // Cleared before closing, so neither a second call nor the destructor closes a number that may
    // by then belong to another file.
    m_fd = -1;
    if (::close(fd) != 0) {
        recordError(errno);
        return false;
    }
    return true;
}

size_t SequentialWriter::readAt(uint64_t, void*, size_t)
{
    recordError(EBADF);
    return 0;
}

bool SequentialWriter::writeAt(uint64_t offset, const void* src, size_t n)
{
    if (offset != m_size) {
        recordError(ESPIPE);
        return false;
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::write(m_fd, static_cast<const char*>(src) + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            recordError(r < 0 ? errno : EIO);
            // The part already sent cannot be taken back, so it counts: if 4 of 10 bytes go out at
            // offset 100, m_size becomes 104.
            m_size += done;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    m_size += n;
    return true;
}

}  // namespace zv::riff
