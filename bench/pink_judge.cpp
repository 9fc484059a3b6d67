// How long the pink-noise reader takes to accept or refuse a source: what
// the window's Start of pink noise and the render tool wait for before they
// go on. Each source is a file on disk (the large ones sparse, so they cost
// no disk space), read through the page cache as a second Start would.
//
//   Judge/built            pink.wav as the build writes it: loads;
//   Judge/zeros_64MiB      64 MiB of zero bytes: not a WAVE file;
//   Judge/zeros_2GiB       2 GiB of zero bytes: not a WAVE file;
//   Judge/wave_zeros_2GiB  a RIFF WAVE header, then 2 GiB of zero bytes: no fmt;
//   Judge/slowest_accepted the RIFF chunk, "fmt " and "data" each behind the
//                          most empty chunks a search steps over (3 x 16 MiB
//                          of chunk headers): loads.
//
// Budget: 100 ms for any source.

#include "signal_engine.h"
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
    Bytes& Id(const char* four)
    {
        m_bytes.insert(m_bytes.end(), four, four + 4);
        return *this;
    }
    Bytes& U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& Zeros(size_t n)
    {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    Bytes& Append(const std::vector<uint8_t>& more)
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
        Write("zeros_64MiB.wav", {}, uint64_t{64} << 20);
        Write("zeros_2GiB.wav", {}, uint64_t{2} << 30);
        Write("wave_zeros_2GiB.wav", Bytes().Id("RIFF").U32(0xFFFFFFFF).Id("WAVE").bytes(), uint64_t{2} << 30);

        // Each search walks as far as it may and finds what it looks for last.
        const size_t most = 8 * (size_t{zv::riff::kMaxChunksSearched} - 1);
        Bytes slow;
        slow.Zeros(most).Id("RIFF").U32(0xFFFFFFFF).Id("WAVE").Zeros(most);
        slow.Id("fmt ").U32(16).U32(0x00010001).U32(44100).U32(88200).U32(0x00100002);
        slow.Zeros(most).Id("data").U32(114660).Zeros(114660);
        Write("slowest_accepted.wav", slow.bytes(), 0);
    }
    ~Sources()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // Writes bytes, then extends the file with a hole to `size` bytes.
    void Write(const std::string& name, const std::vector<uint8_t>& bytes, uint64_t size)
    {
        const std::string path = (folder / name).string();
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (size > bytes.size())
            std::filesystem::resize_file(path, size);
    }
    std::string Path(const std::string& name) const
    {
        if (name == "built")
            return std::string(ZV_BIN_DIR) + "/pink.wav";
        return (folder / (name + ".wav")).string();
    }

    std::filesystem::path folder;
};

Sources& TheSources()
{
    static Sources sources;
    return sources;
}

void Judge(benchmark::State& state, const std::string& name, bool loads)
{
    const std::string path = TheSources().Path(name);
    CountingHost host;
    zv::SignalSettings settings;
    zv::SignalEngine g(settings, host);
    for (auto _ : state) {
        g.loadPinkNoise(path);
        benchmark::DoNotOptimize(g.pinkSource);
    }
    if ((g.pinkSource != nullptr) != loads)
        state.SkipWithError(loads ? "the source did not load" : "the source loaded");
    state.counters["messages"] = benchmark::Counter(host.messages, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(Judge, built, std::string("built"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Judge, zeros_64MiB, std::string("zeros_64MiB"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Judge, zeros_2GiB, std::string("zeros_2GiB"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Judge, wave_zeros_2GiB, std::string("wave_zeros_2GiB"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Judge, slowest_accepted, std::string("slowest_accepted"), true)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
