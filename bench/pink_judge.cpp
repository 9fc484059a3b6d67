// SPDX-License-Identifier: GPL-3.0-or-later
// How long the pink-noise reader takes to accept or refuse a source: what
// the window's Start of pink noise and the render tool wait for before they
// go on. Each source is a file on disk (the large ones sparse, so they cost
// no disk space), read through the page cache as a second Start would.
//
//   Judge/built            pink.wav as the build writes it: loads;
//   Judge/built_R          the built-in source of rate R, read by an engine
//                          at R (pink-R.wav): loads;
//   Judge/converted_A_to_B the source the build writes at rate A, named as a
//                          user's own, read by an engine at rate B: loads,
//                          converted (the longest conversions, up from 44100
//                          and down from 192000, and 44100 to 48000, the
//                          commonest);
//   Judge/zeros_64MiB      64 MiB of zero bytes: not a WAVE file;
//   Judge/zeros_2GiB       2 GiB of zero bytes: not a WAVE file;
//   Judge/wave_zeros_2GiB  a RIFF WAVE header, then 2 GiB of zero bytes: no fmt;
//   Judge/slowest_accepted the RIFF chunk, "fmt " and "data" each behind the
//                          most empty chunks a search steps over (3 x 16 MiB
//                          of chunk headers): loads.
//
// Budget: 100 ms for any source.

#include "engine/pink_source.h"
#include "engine/signal_engine.h"
#include "riff/riff.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef ZV_BIN_DIR
#error "ZV_BIN_DIR must name the folder where the build writes pink.wav"
#endif

namespace {

class CountingHost final : public zv::EngineHost {
public:
    void showMessage(const std::string&) override { ++messages; }
    void setBusy(bool) override {}
    int messages = 0;
};

class Bytes {
public:
    Bytes& id(const char* four)
    {
        m_bytes.insert(m_bytes.end(), four, four + 4);
        return *this;
    }
    Bytes& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& zeros(size_t n)
    {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    Bytes& append(const std::vector<uint8_t>& more)
    {
        m_bytes.insert(m_bytes.end(), more.begin(), more.end());
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// The scratch folder and its sources, made once and removed at exit.
struct Sources {
    Sources()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zvjudge.XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        write("zeros_64MiB.wav", {}, uint64_t{64} << 20);
        write("zeros_2GiB.wav", {}, uint64_t{2} << 30);
        write("wave_zeros_2GiB.wav", Bytes().id("RIFF").u32(0xFFFFFFFF).id("WAVE").bytes(), uint64_t{2} << 30);

        // Each search walks as far as it may and finds what it looks for last.
        const size_t most = 8 * (size_t{zv::riff::kMaxChunksSearched} - 1);
        Bytes slow;
        slow.zeros(most).id("RIFF").u32(0xFFFFFFFF).id("WAVE").zeros(most);
        slow.id("fmt ").u32(16).u32(0x00010001).u32(44100).u32(88200).u32(0x00100002);
        slow.zeros(most).id("data").u32(114660).zeros(114660);
        write("slowest_accepted.wav", slow.bytes(), 0);
    }
    ~Sources()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // Writes bytes, then extends the file with a hole to `size` bytes.
    void write(const std::string& name, const std::vector<uint8_t>& bytes, uint64_t size)
    {
        const std::string path = (folder / name).string();
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (size > bytes.size())
            std::filesystem::resize_file(path, size);
    }
    std::string path(const std::string& name) const
    {
        if (name == "built")
            return std::string(ZV_BIN_DIR) + "/pink.wav";
        if (name.starts_with("built_"))
            return std::string(ZV_BIN_DIR) + "/pink-" + name.substr(6) + ".wav";
        return (folder / (name + ".wav")).string();
    }
    // A copy of the build's source at rate, as a user's own file.
    std::string userCopy(int32_t rate)
    {
        const std::string copy = (folder / ("user_" + std::to_string(rate) + ".wav")).string();
        std::error_code ec;
        std::filesystem::copy_file(std::string(ZV_BIN_DIR) + "/" + zv::builtInPinkSourceName(rate), copy,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        return copy;
    }

    std::filesystem::path folder;
};

Sources& theSources()
{
    static Sources sources;
    return sources;
}

void judgeAt(benchmark::State& state, const std::string& path, int32_t rate, bool loads)
{
    CountingHost host;
    zv::SignalSettings settings;
    settings.format.rate = rate;
    zv::SignalEngine engine(settings, host);
    for (auto _ : state) {
        engine.loadPinkNoise(path);
        benchmark::DoNotOptimize(engine.pinkSource());
    }
    if ((engine.pinkSource() != nullptr) != loads)
        state.SkipWithError(loads ? "the source did not load" : "the source loaded");
    state.counters["messages"] = benchmark::Counter(host.messages, benchmark::Counter::kAvgIterations);
}

void judge(benchmark::State& state, const std::string& name, bool loads)
{
    judgeAt(state, theSources().path(name), zv::kFramesPerSecond, loads);
}

void judgeBuilt(benchmark::State& state, int32_t rate)
{
    judgeAt(state, theSources().path("built_" + std::to_string(rate)), rate, true);
}

void judgeConverted(benchmark::State& state, int32_t from, int32_t to)
{
    judgeAt(state, theSources().userCopy(from), to, true);
}

BENCHMARK_CAPTURE(judge, built, std::string("built"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeBuilt, built_48000, 48000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeBuilt, built_88200, 88200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeBuilt, built_96000, 96000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeBuilt, built_176400, 176400)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeBuilt, built_192000, 192000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeConverted, converted_44100_to_48000, 44100, 48000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeConverted, converted_44100_to_192000, 44100, 192000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judgeConverted, converted_192000_to_44100, 192000, 44100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judge, zeros_64MiB, std::string("zeros_64MiB"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judge, zeros_2GiB, std::string("zeros_2GiB"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judge, wave_zeros_2GiB, std::string("wave_zeros_2GiB"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(judge, slowest_accepted, std::string("slowest_accepted"), true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
