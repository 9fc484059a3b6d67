// SPDX-License-Identifier: GPL-3.0-or-later
// Timings of the synthesis kernels that every render spends its time in.
//
//   Oscillate       one channel of a full 1.3 s buffer (57330 frames);
//                   budget: 1 ns per sample.
//   buildSineTable  one 32768-entry table; budget: 1.5 ms.
//   fillWhiteNoise  one 1.3 s stereo buffer; budget: 1 ms.
//   RenderTone96kS24  one second of a 1 kHz stereo tone at 96000 Hz 24-bit,
//                   from the precise oscillator, as a save renders it.
//   RenderSlowSweep48kF32  one second (four 250 ms steps) of the default slow
//                   sweep at 48000 Hz float, each step from the one before.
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

// Nanoseconds of CPU time per second of sound: what a save at that format
// spends rendering, before it writes.
void reportPerSecond(benchmark::State& state, int32_t rate)
{
    state.SetItemsProcessed(state.iterations() * rate);
    state.counters["ns_per_frame"] = nanosecondsPer(rate);
    state.counters["ms_per_second_of_sound"] =
        benchmark::Counter(1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RenderTone96kS24(benchmark::State& state)
{
    QuietHost host;
    zv::SignalSettings settings;
    settings.kind = zv::SignalKind::FixedTone;
    settings.format = {96000, zv::SampleFormat::S24};
    zv::SignalEngine engine(settings, host);
    engine.ensureTables();
    std::vector<uint8_t> buffer(zv::kMaxBufferBytes);
    for (auto _ : state) {
        engine.renderStep(buffer.data(), 96000, 1000.0L, 1000.0L);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    reportPerSecond(state, 96000);
}
BENCHMARK(BM_RenderTone96kS24)->Unit(benchmark::kMillisecond);

void BM_RenderSlowSweep48kF32(benchmark::State& state)
{
    QuietHost host;
    zv::SignalSettings settings;
    settings.kind = zv::SignalKind::Slow;
    settings.format = {48000, zv::SampleFormat::F32};
    zv::SignalEngine engine(settings, host);
    std::vector<uint8_t> buffer(zv::kMaxBufferBytes);
    engine.preparePlayback(buffer.data());
    const int32_t frames = engine.blockFrames();
    long double f = settings.startHz;
    int32_t step = 0;
    for (auto _ : state) {
        for (int32_t i = 0; i < 4; ++i) {
            engine.renderStep(buffer.data(), frames, f, f);
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
            // Round the sweep again after its last step.
            f = ++step % settings.steps.count == 0 ? settings.startHz : engine.nextStepFrequency(f);
        }
    }
    if (4 * frames != 48000)
        state.SkipWithError("a step is not a quarter of a second");
    reportPerSecond(state, 48000);
}
BENCHMARK(BM_RenderSlowSweep48kF32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
