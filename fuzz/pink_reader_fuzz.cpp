// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes the pink-noise reader: each input is a whole "pink.wav", read from
// memory through the same code that reads the file on disk.
//
// Beyond the sanitizers' own checks, every load must end in exactly one of
// the reader's messages or in a loaded source, never both; a loaded source
// must be 114660 bytes that stand in the input (a source at another rate,
// which is converted, needs a larger input than the fuzzer makes, at least
// 124800 bytes of data at 48000 Hz); the only block taken from
// the generator's allocator is the source buffer, once; and no allocation
// made during a load is larger than that buffer or than the 1.3 s of 16-bit
// samples at the highest frame rate that a source at another rate is read
// into before it is converted (a size taken from the file
// would be).
#include "engine/signal_engine.h"
#include "riff/riff.h"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr size_t kSourceBytes = static_cast<size_t>(zv::kBufferSamples);
const std::string kPath = "pink.wav";
// The most a load reads a source at another rate into: a bound of the rates,
// never a size from the file.
constexpr size_t kLargestRead = 2 * static_cast<size_t>(zv::bufferFrames(zv::kHighestFrameRate));
// Below this size no source at another rate can be whole, so none is converted.
constexpr size_t kSmallestConvertible = 2 * static_cast<size_t>(zv::bufferFrames(48000));

[[noreturn]] void Fail(const char* what, size_t value = 0)
{
    std::fprintf(stderr, "pink reader: %s (%zu)\n", what, value);
    std::abort();
}

class Host final : public zv::EngineHost {
public:
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void setBusy(bool) override {}

    std::vector<std::string> messages;
};

// The program's zero-filled blocks, counting what a load asks for.
class WatchingAllocator final : public zv::Allocator {
public:
    void* allocate(size_t bytes) override
    {
        if (loading) {
            if (bytes != kSourceBytes)
                Fail("a load asked the allocator for a block other than the source", bytes);
            ++loadAllocations;
        }
        return std::calloc(1, bytes);
    }
    void free(void* block) override { std::free(block); }

    bool loading = false;
    int loadAllocations = 0;
};

// Largest heap allocation seen while a load runs, from the sanitizer's hook.
// Per thread: only the fuzzed code is watched, not libFuzzer's own threads
// (its memory watchdog allocates now and then).
thread_local bool g_watchMalloc = false;
size_t g_largestMalloc = 0;

void OnMalloc(const volatile void*, size_t size)
{
    if (g_watchMalloc)
        g_largestMalloc = std::max(g_largestMalloc, size);
}
void OnFree(const volatile void*) {}

struct Fixture {
    Host host;
    WatchingAllocator allocator;
    zv::SignalSettings settings;
    zv::SignalEngine generator{settings, host, allocator};
    std::array<std::string, 6> messages = {
        "File: " + kPath + " is not a valid WAVE file", "WAVE file: " + kPath + " has no fmt chunk",
        "WAVE file: " + kPath + " has no data chunk",   "WAVE file: " + kPath + " is not 44.1KHz mono",
        "WAVE file: " + kPath + " is too short",        "Failed to get memory for pink noise buffer",
    };
    // A source at a rate pink noise is not made from: "is at N Hz: ...".
    std::string wrongRateStart = "WAVE file: " + kPath + " is at ";
    std::string wrongRateEnd =
        " Hz: pink noise at 44100 Hz needs a source at 44100, 48000, 88200, 96000, 176400 or 192000 Hz";
    bool isWrongRate(const std::string& text) const
    {
        if (!text.starts_with(wrongRateStart) || !text.ends_with(wrongRateEnd))
            return false;
        const std::string rate =
            text.substr(wrongRateStart.size(), text.size() - wrongRateStart.size() - wrongRateEnd.size());
        return !rate.empty() && rate.size() <= 10 && rate.find_first_not_of("0123456789") == std::string::npos;
    }
};

Fixture& TheFixture()
{
    static Fixture* fixture = new Fixture;  // built once: the generator's start-up allocates 0.6 MB
    return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    TheFixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fixture& fx = TheFixture();
    fx.host.messages.clear();
    fx.host.messages.reserve(4);  // no allocation of ours inside the watched load
    zv::riff::File file(std::make_unique<zv::riff::MemoryReader>(std::span<const uint8_t>(data, size)));

    fx.allocator.loading = true;
    fx.allocator.loadAllocations = 0;
    g_largestMalloc = 0;
    g_watchMalloc = true;
    fx.generator.loadPinkNoise(file, kPath);
    g_watchMalloc = false;
    fx.allocator.loading = false;

    const int16_t* source = fx.generator.pinkSource();
    const auto& shown = fx.host.messages;
    if (shown.size() > 1)
        Fail("more than one message for one load", shown.size());
    if ((source != nullptr) == (shown.size() == 1))
        Fail("a load must either show a message or load a source");
    if (!shown.empty() && std::find(fx.messages.begin(), fx.messages.end(), shown[0]) == fx.messages.end() &&
        !fx.isWrongRate(shown[0])) {
        std::fprintf(stderr, "pink reader: unknown message \"%s\"\n", shown[0].c_str());
        std::abort();
    }
    if (fx.allocator.loadAllocations > 1)
        Fail("the source was allocated more than once", static_cast<size_t>(fx.allocator.loadAllocations));
    if (g_largestMalloc > std::max(kSourceBytes, kLargestRead))
        Fail("a load allocated more than the source buffer", g_largestMalloc);
    if (source) {
        if (size < kSmallestConvertible && !::memmem(data, size, source, kSourceBytes))
            Fail("the loaded source holds bytes that are not the file's");
        // Back to no source, as a fresh program would start the next load.
        fx.generator.dropPinkNoise();
    }
    return 0;
}
