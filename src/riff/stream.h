// SPDX-License-Identifier: GPL-3.0-or-later
// Byte streams under the RIFF chunk layer: a file on disk or a block of memory.
//
// All access is positional (offset + count), so the chunk layer keeps its own
// position and a stream never needs seeking. The first failure is remembered
// as an errno value, so a caller that did not look at every write can still
// learn at the end that one of them failed, and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zv::riff {

class Stream {
public:
    virtual ~Stream() = default;
    // Reads up to n bytes at offset; returns how many were read (fewer at the
    // end of the stream or on an error).
    virtual size_t readAt(uint64_t offset, void* dst, size_t n) = 0;
    // Writes n bytes at offset, growing the stream as needed. False on failure.
    virtual bool writeAt(uint64_t offset, const void* src, size_t n) = 0;
    // Bytes in the stream now.
    virtual uint64_t size() const = 0;
    // Whether bytes once written may be written again (not in a pipe).
    virtual bool canRewrite() const { return true; }
    // errno of the first failure, 0 while none has happened.
    int error() const { return m_error; }

protected:
    void recordError(int err)
    {
        if (m_error == 0)
            m_error = err;
    }

private:
    int m_error = 0;
};

// Reads from a block of memory owned by the caller; writes are refused.
class MemoryReader final : public Stream {
public:
    explicit MemoryReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    size_t readAt(uint64_t offset, void* dst, size_t n) override;
    bool writeAt(uint64_t offset, const void* src, size_t n) override;
    uint64_t size() const override { return m_bytes.size(); }

private:
    std::span<const uint8_t> m_bytes;
};

// A growable block of memory, for writing files in tests.
class MemoryBuffer final : public Stream {
public:
    size_t readAt(uint64_t offset, void* dst, size_t n) override;
    bool writeAt(uint64_t offset, const void* src, size_t n) override;
    uint64_t size() const override { return m_bytes.size(); }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// A file descriptor, unbuffered: every call is one system call.
class FileStream final : public Stream {
public:
    // Opens an existing file for reading. Null and err set on failure.
    static std::unique_ptr<FileStream> openForReading(const std::string& path, int& err);
    // Creates a new, empty file that must not exist yet, for writing (and
    // reading back what was written): `name` in the open folder `folder`, or
    // with AT_FDCWD a path from the working folder.
    static std::unique_ptr<FileStream> createNew(int folder, const std::string& name, int& err);
    ~FileStream() override;

    size_t readAt(uint64_t offset, void* dst, size_t n) override;
    bool writeAt(uint64_t offset, const void* src, size_t n) override;
    uint64_t size() const override;

    // Flushes the file to the disk. False (and the error recorded) on failure.
    bool sync();
    // Closes the descriptor. False (and the error recorded) on failure.
    bool close();
    // The open descriptor, -1 once closed.
    int descriptor() const { return m_fd; }

private:
    explicit FileStream(int fd) : m_fd(fd) {}
    int m_fd = -1;
    uint64_t m_size = 0;
    bool m_writing = false;      // created by createNew
    uint64_t m_flushedUpTo = 0;  // write-back has been started below this offset
};

// Writes in order to a descriptor that the caller keeps open, a pipe say:
// each byte once, right after the one before. A write anywhere else fails
// with ESPIPE, so whatever is written must be right the first time. Reading
// is refused.
class SequentialWriter final : public Stream {
public:
    explicit SequentialWriter(int fd) : m_fd(fd) {}
    size_t readAt(uint64_t offset, void* dst, size_t n) override;
    bool writeAt(uint64_t offset, const void* src, size_t n) override;
    uint64_t size() const override { return m_size; }
    bool canRewrite() const override { return false; }

private:
    int m_fd;
    uint64_t m_size = 0;
};

}  // namespace zv::riff
