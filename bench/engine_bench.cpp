// SPDX-License-Identifier: GPL-3.0-or-later
// Timings of the synthesis kernels that every render spends its time in.
//
//   Oscillate       one channel of a full 1.3 s buffer (57330 frames);
//                   budget: 1 ns per sample.
//   buildSineTable  one 32768-entry table; budget: 1.5 ms.
//   fillWhiteNoise  one 1.3 s stereo buffer; budget: 1 ms.
//
// "ns_per_sample" is the CPU time of one call in nanoseconds divided by the
// frames it writes (one sample per frame for Oscillate, one random draw per
// frame for the noise). The console shows it with a trailing "s", as it does
// every inverted rate: "ns_per_sample=0.58s" means 0.58 ns.

#include "engine/signal_engine.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

class QuietHost final : public zv::EngineHost {
public:
    void showMessage(const std::string&) override {}
    void setBusy(bool) override {}
};

// A counter whose printed value is nanoseconds of wall time per unit, given
// the number of units one iteration handles.
benchmark::Counter nanosecondsPer(double unitsPerIteration)
{
    return benchmark::Counter(unitsPerIteration * 1e-9,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Oscillate(benchmark::State& state)
{
    QuietHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine(settings, host);
    engine.ensureLeftTable();
    std::vector<int16_t> buffer(zv::kBufferSamples);
    const long double frequency = static_cast<long double>(state.range(0));
    uint32_t phase = 0;
    for (auto _ : state) {
        engine.oscillate(zv::Channel::Left, buffer.data(), frequency, phase, 0, zv::kBufferFrames);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(phase);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * zv::kBufferFrames);
    state.counters["ns_per_sample"] = nanosecondsPer(zv::kBufferFrames);
}
BENCHMARK(BM_Oscillate)->Arg(1000)->Arg(15000)->Unit(benchmark::kMicrosecond);

void BM_BuildSineTable(benchmark::State& state)
{
    QuietHost host;
    zv::SignalSettings settings;
    long double gain = settings.gains().left;
    std::vector<int16_t> table(zv::kSineTableLength);
    for (auto _ : state) {
        benchmark::DoNotOptimize(gain);
        zv::buildSineTable(table.data(), gain);
        benchmark::DoNotOptimize(table.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * zv::kSineTableLength);
}
BENCHMARK(BM_BuildSineTable)->Unit(benchmark::kMillisecond);

void BM_FillWhiteNoise(benchmark::State& state)
{
    QuietHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine(settings, host);
    std::vector<int16_t> buffer(zv::kBufferSamples);
    int32_t frames = 0;
    for (auto _ : state) {
        frames = engine.fillWhiteNoise(buffer.data());
        benchmark::DoNotOptimize(frames);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    if (frames != zv::kBufferFrames)
        state.SkipWithError("fillWhiteNoise did not fill a whole buffer");
    state.SetItemsProcessed(state.iterations() * zv::kBufferFrames);
    state.counters["ns_per_sample"] = nanosecondsPer(zv::kBufferFrames);
}
BENCHMARK(BM_FillWhiteNoise)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
