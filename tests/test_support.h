// Shared fixtures for the engine tests.
#pragma once

#include "generator.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace zv::test {

// Records what the generator asks of its owner.
class RecordingHost : public GeneratorHost {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void SetBusyCursor(bool busy) override { cursor.push_back(busy); }
    void ApplyManualFrequencies() override
    {
        ++manualCalls;
        if (generator) {
            generator->f_left = manualLeft;
            generator->f_right = manualRight;
        }
    }

    std::vector<std::string> messages;
    std::vector<bool> cursor;
    int manualCalls = 0;
    Generator* generator = nullptr;
    long double manualLeft = 0;
    long double manualRight = 0;
};

// Counts blocks handed out and given back; can refuse the n-th allocation.
class CountingAllocator : public Allocator {
public:
    void* Allocate(size_t bytes) override
    {
        ++allocations;
        if (failAt.count(allocations))
            return nullptr;
        void* p = std::calloc(1, bytes);
        live.insert(p);
        return p;
    }
    void Free(void* block) override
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
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::filesystem::path path;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Runs fn on another thread. If it is still blocked after a few seconds,
// opens the FIFO for writing so a blocked open can return, and says so.
inline bool ReturnsWithoutBlocking(const std::string& fifo, const std::function<void()>& fn)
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

} // namespace zv::test
