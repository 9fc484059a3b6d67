// SPDX-License-Identifier: GPL-3.0-or-later
// Shared fixtures for the engine tests.
#pragma once

#include "engine/signal_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace zv::test {

// Records what the generator asks of its owner.
class RecordingHost : public EngineHost {
public:
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void setBusy(bool busy) override { cursor.push_back(busy); }

    std::vector<std::string> messages;
    std::vector<bool> cursor;
};

// Counts blocks handed out and given back; can refuse the n-th allocation.
class CountingAllocator : public Allocator {
public:
    void* allocate(size_t bytes) override
    {
        ++allocations;
        if (failAt.count(allocations))
            return nullptr;
        void* p = std::calloc(1, bytes);
        live.insert(p);
        return p;
    }
    void free(void* block) override
    {
        if (!block)
            return;
        ++frees;
        live.erase(block);
        std::free(block);
    }

    std::set<int> failAt;  // 1-based allocation numbers to refuse
    std::set<void*> live;
    int allocations = 0;
    int frees = 0;
};

// A fresh, empty folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zvtest.XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::filesystem::path path;
};

inline std::vector<uint8_t> readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The samples of hand-made pink-noise sources: the extremes first, then a spread.
inline int16_t patternSample(size_t i)
{
    static constexpr int16_t kFirst[] = {-32768, 32767, 0, -1, 1, -32767};
    if (i < std::size(kFirst))
        return kFirst[i];
    return static_cast<int16_t>(static_cast<uint16_t>(i * 40503u + 12345u));
}

// Little-endian byte sequences for hand-made RIFF and WAVE files.
class Bytes {
public:
    Bytes& id(std::string_view four)
    {
        for (char c : four)
            b.push_back(static_cast<uint8_t>(c));
        return *this;
    }
    Bytes& u16(uint16_t v)
    {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Bytes& u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v));
        return u16(static_cast<uint16_t>(v >> 16));
    }
    Bytes& raw(std::initializer_list<uint8_t> bytes)
    {
        b.insert(b.end(), bytes);
        return *this;
    }
    Bytes& fill(size_t n, uint8_t value = 0)
    {
        b.insert(b.end(), n, value);
        return *this;
    }
    Bytes& padIfOdd(uint64_t n) { return (n & 1u) ? fill(1, 0) : *this; }
    Bytes& header(std::string_view chunkId, uint32_t size) { return id(chunkId).u32(size); }
    // Header, n body bytes of `value` and the pad byte of an odd body.
    Bytes& chunk(std::string_view chunkId, uint32_t n, uint8_t value = 0xAA)
    {
        return id(chunkId).u32(n).fill(n, value).padIfOdd(n);
    }
    // A LIST chunk holding one 3-byte chunk.
    Bytes& list() { return id("LIST").u32(4 + 12).id("INFO").chunk("ICMT", 3); }

    // The fields of a "fmt " body; the defaults are 16-bit mono PCM at 44100 Hz.
    struct Format {
        uint16_t tag = 1;
        uint16_t channels = 1;
        uint32_t rate = 44100;
        uint32_t avgBytes = 88200;
        uint16_t align = 2;
        uint16_t bits = 16;
    };
    // "fmt " of the given size: the first `size` bytes of the PCM fields,
    // then filler beyond 16 bytes. `written` bytes of body (default: size).
    Bytes& fmt(const Format& f, uint32_t size = 16, std::optional<uint32_t> written = {})
    {
        Bytes fields;
        fields.u16(f.tag).u16(f.channels).u32(f.rate).u32(f.avgBytes).u16(f.align).u16(f.bits);
        const uint32_t n = written.value_or(size);
        fields.b.resize(std::max<size_t>(n, 16), 0xCC);
        id("fmt ").u32(size);
        b.insert(b.end(), fields.b.begin(), fields.b.begin() + n);
        return padIfOdd(n);
    }
    // "data" declaring `declared` bytes of which `written` are present,
    // holding sample(0), sample(1), ...
    Bytes& data(uint32_t declared, std::optional<uint32_t> written = {}, int16_t (*sample)(size_t) = patternSample)
    {
        const uint32_t n = written.value_or(declared);
        id("data").u32(declared);
        for (uint32_t i = 0; i < n / 2; ++i)
            u16(static_cast<uint16_t>(sample(i)));
        if (n & 1u)
            fill(1, 0x77);
        return padIfOdd(n);
    }

    size_t size() const { return b.size(); }
    operator std::vector<uint8_t>() const { return b; }

    std::vector<uint8_t> b;
};

// RIFF/WAVE around body, with its true size unless one is given.
inline std::vector<uint8_t> wave(const Bytes& body, std::optional<uint32_t> riffSize = {})
{
    Bytes w;
    w.id("RIFF").u32(riffSize.value_or(static_cast<uint32_t>(body.b.size() + 4))).id("WAVE");
    w.b.insert(w.b.end(), body.b.begin(), body.b.end());
    return w.b;
}

// Runs fn on another thread. If it is still blocked after a few seconds,
// opens the FIFO for writing so a blocked open can return, and says so.
inline bool returnsWithoutBlocking(const std::string& fifo, const std::function<void()>& fn)
{
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        done.get();
        return true;
    }
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait();
    if (fd >= 0)
        ::close(fd);
    return false;
}

// Figures of this process: resident memory, open files, threads.
inline size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Resident memory split by owner: the process's own (its heap, stacks and
// mapped files) and memory it shares with other processes, which is mostly
// the pool the sound server's client library hands samples over in. The
// pool's pages stay resident once touched, up to the most it ever held at
// once, so only the process's own memory tells a leak.
struct ResidentMemory {
    size_t own = 0;
    size_t shared = 0;
};

inline ResidentMemory residentMemoryNow()
{
    ResidentMemory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        size_t kib = 0;
        if (std::sscanf(line.c_str(), "RssAnon: %zu kB", &kib) == 1 ||
            std::sscanf(line.c_str(), "RssFile: %zu kB", &kib) == 1)
            memory.own += kib * 1024;
        else if (std::sscanf(line.c_str(), "RssShmem: %zu kB", &kib) == 1)
            memory.shared += kib * 1024;
    }
    return memory;
}

inline int entriesIn(const std::filesystem::path& folder)
{
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}
// Less the one descriptor that the listing itself holds open.
inline int openFiles() { return entriesIn("/proc/self/fd") - 1; }
inline int threads() { return entriesIn("/proc/self/task"); }

}  // namespace zv::test
