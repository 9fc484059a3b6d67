// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement's costs: analysing the recording of a 10 s sweep at
// 48 kHz (deconvolution, response, harmonics, signal-to-noise), the
// library's deconvolution beside it, a redraw's data (a smoothing of the
// response at each width offered), and one update of the live spectrum.
#include "measure/measurement.h"
#include "measure/spectrum_analyzer.h"

#include "signals/signal_level.h"
#include "signals/signal_request.h"
#include "signals/sweeps.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int32_t kRate = 48000;

zv::signals::SignalRequest tenSecondSweep()
{
    zv::signals::SignalRequest request;
    request.family = zv::signals::Family::ExpSweep;
    request.f1 = 20;
    request.f2 = 20000;
    request.seconds = 10;
    request.level = {-6.0, zv::signals::LevelMeasure::Peak};
    return request;
}

// The sweep and its silence, 600 frames late, with a little noise.
std::vector<float> recording(const zv::signals::SignalRequest& request)
{
    auto source = zv::signals::makeSource(request, kRate);
    const double gain = zv::signals::gainFor(request.level, source->levelFigures());
    std::vector<double> unit(*source->lengthFrames());
    source->render(unit.data(), static_cast<int64_t>(unit.size()));
    std::vector<float> out(unit.size() + 600 + kRate / 4, 0.0f);
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 1e-5f);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = noise(random) + (i >= 600 && i - 600 < unit.size() ? static_cast<float>(gain * unit[i - 600]) : 0.0f);
    return out;
}

void analyzeTenSecondSweep(benchmark::State& state)
{
    const auto request = tenSecondSweep();
    const std::vector<float> recorded = recording(request);
    for (auto _ : state) {
        const zv::measure::Measurement m = zv::measure::analyze(recorded, request, kRate);
        benchmark::DoNotOptimize(m.delayFrames);
    }
}
BENCHMARK(analyzeTenSecondSweep)->Unit(benchmark::kMillisecond);

void signalsDeconvolveTenSecondSweep(benchmark::State& state)
{
    const auto request = tenSecondSweep();
    const std::vector<float> recorded = recording(request);
    const std::vector<double> samples(recorded.begin(), recorded.end());
    for (auto _ : state) {
        const std::vector<double> ir = zv::signals::deconvolve(samples, request, kRate);
        benchmark::DoNotOptimize(ir.data());
    }
}
BENCHMARK(signalsDeconvolveTenSecondSweep)->Unit(benchmark::kMillisecond);

void redrawResponse(benchmark::State& state)
{
    const auto request = tenSecondSweep();
    const zv::measure::Measurement m = zv::measure::analyze(recording(request), request, kRate);
    for (auto _ : state) {
        for (const int n : zv::measure::kSmoothings) {
            const zv::measure::Curve smoothed = zv::measure::smooth(m.response, n);
            benchmark::DoNotOptimize(smoothed.db.data());
        }
        const std::vector<double> grid = zv::measure::logGrid(20, 20000);
        benchmark::DoNotOptimize(grid.data());
    }
    state.SetLabel("all seven smoothings and the grid");
}
BENCHMARK(redrawResponse)->Unit(benchmark::kMicrosecond);

// One hop of frames pushed: one update. At the default hop the analyser
// updates at least ten times a second; the CPU share is the time per
// update times the updates per second.
void rtaUpdate(benchmark::State& state)
{
    const auto k = static_cast<int>(state.range(0));
    const auto bands = static_cast<zv::measure::RtaBands>(state.range(1));
    zv::measure::SpectrumAnalyzer rta(kRate, k, {bands, zv::measure::RtaAveraging::Exponential, 8, true, 0});
    std::vector<float> frames(static_cast<size_t>(rta.fftLength()));
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (float& x : frames)
        x = noise(random);
    rta.push(frames);
    const std::span<const float> hop(frames.data(), static_cast<size_t>(rta.hopFrames()));
    for (auto _ : state)
        benchmark::DoNotOptimize(rta.push(hop));
    const double perSecond = static_cast<double>(kRate) / static_cast<double>(rta.hopFrames());
    state.counters["updates_per_s"] = perSecond;
    // Seconds per update divided by this: the percent of a core.
    state.counters["core_pct"] = benchmark::Counter(
        1.0 / (perSecond * 100.0), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(rtaUpdate)->ArgsProduct({{14, 15, 16, 17}, {0, 2}})->ArgNames({"K", "bands"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
