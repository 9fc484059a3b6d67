// SPDX-License-Identifier: GPL-3.0-or-later
// Tone bursts against a model worked out here in long double: whole cycles
// from a zero crossing to a zero crossing, the Hann form's envelope, the
// time off in cycles and in milliseconds, their RMS, and what is refused.
#include "signals/signal_level.h"
#include "signals/signal_renderer.h"
#include "signals/signal_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace zv::signals {
namespace {

SignalRequest burst(double hz, double cyclesOn, int cyclesOff, double offMs = 0, bool hann = false)
{
    SignalRequest r;
    r.family = Family::Burst;
    r.f1 = hz;
    r.burstCycles = cyclesOn;
    r.cyclesOff = cyclesOff;
    r.offMs = offMs;
    r.hann = hann;
    return r;
}

std::vector<double> renderSource(SignalSource& source, int64_t frames, int64_t chunk = 1024)
{
    std::vector<double> out(static_cast<size_t>(frames));
    for (int64_t at = 0; at < frames;) {
        const int64_t n = source.render(out.data() + at, std::min(chunk, frames - at));
        EXPECT_GT(n, 0);
        if (n <= 0)
            break;
        at += n;
    }
    return out;
}

// The model: a sine of phase 0 at the burst's first frame, under a Hann
// window over the burst's exact on-time when asked.
double modelSample(long double hz, int32_t rate, int64_t j, long double onFrames, bool hann)
{
    const long double cycles = j * hz / rate;
    long double x = std::sin(2.0L * static_cast<long double>(M_PI) * (cycles - std::floor(cycles)));
    if (hann)
        x *= 0.5L - 0.5L * std::cos(2.0L * static_cast<long double>(M_PI) * j / onFrames);
    return static_cast<double>(x);
}

struct BurstCase {
    int32_t rate;
    double hz;
    double cyclesOn;
    int cyclesOff;
    double offMs;
    bool hann;
    long double repeatFrames;  // on and off, as frames of the rate
};

void PrintTo(const BurstCase& c, std::ostream* os)
{
    *os << c.cyclesOn << " cycles of " << c.hz << " Hz at " << c.rate << " Hz, off " << c.cyclesOff << " cycles or "
        << c.offMs << " ms" << (c.hann ? ", Hann" : "");
}

class BurstShape : public ::testing::TestWithParam<BurstCase> {};

// Each burst starts at the frame nearest its exact start, has its cycles of
// the model there (upward zero crossings counted), and silence after.
TEST_P(BurstShape, BurstsHaveTheirCyclesAndTheirSilenceAtTheirTimes)
{
    const BurstCase c = GetParam();
    auto source = makeSource(burst(c.hz, c.cyclesOn, c.cyclesOff, c.offMs, c.hann), c.rate);
    ASSERT_NE(source, nullptr);
    const int bursts = 4;
    const auto frames = static_cast<int64_t>(std::ceil(bursts * c.repeatFrames)) + 1;
    // Odd chunks: a burst's edges fall inside them and across them.
    const auto x = renderSource(*source, frames, 997);
    const long double onExact = c.cyclesOn * c.rate / static_cast<long double>(c.hz);
    const long double step = 2.0L * static_cast<long double>(M_PI) * c.hz / c.rate;
    for (int k = 0; k < bursts; ++k) {
        const int64_t start = std::llround(k * c.repeatFrames);
        const int64_t next = std::llround((k + 1) * c.repeatFrames);
        int upward = 0;
        int64_t j = 0;
        for (; j < onExact - 1e-9L; ++j) {
            const double got = x[static_cast<size_t>(start + j)];
            ASSERT_NEAR(got, modelSample(c.hz, c.rate, j, onExact, c.hann), 1e-12) << "burst " << k << " frame " << j;
            const double before = j == 0 ? 0.0 : x[static_cast<size_t>(start + j - 1)];
            upward += before <= 0 && got > 0;
        }
        EXPECT_EQ(x[static_cast<size_t>(start)], 0.0) << "burst " << k;
        EXPECT_LE(std::fabs(x[static_cast<size_t>(start + j - 1)]), step) << "burst " << k << " ends off a zero";
        if (!c.hann) {
            EXPECT_EQ(upward, static_cast<int>(std::ceil(c.cyclesOn))) << "burst " << k;
        }
        for (int64_t at = start + j; at < next && at < frames; ++at)
            ASSERT_EQ(x[static_cast<size_t>(at)], 0.0) << "burst " << k << " frame " << at - start;
    }
}

INSTANTIATE_TEST_SUITE_P(Burst, BurstShape,
                         ::testing::Values(
                             // Whole frames per cycle; off in cycles and in milliseconds.
                             BurstCase{48000, 1000, 10, 90, 0, false, 4800},
                             BurstCase{48000, 1000, 10, 0, 20, false, 1440},
                             // 44.1 frames a cycle: 132.3 frames on, 352.8 a repeat.
                             BurstCase{44100, 1000, 3, 5, 0, false, 352.8L},
                             // A frequency of thousandths, off for 12.5 ms.
                             BurstCase{96000, 997.003, 7, 0, 12.5, false, 7 * 96000 / 997.003L + 1200},
                             BurstCase{192000, 19999.5, 4, 11, 0, false, 15 * 192000 / 19999.5L},
                             // Longer than the table of samples a burst keeps: 1152000 frames on.
                             BurstCase{192000, 1, 6, 1, 0, false, 7 * 192000.0L},
                             // CEA-2010's shaped burst, and a Hann burst of whole cycles.
                             BurstCase{48000, 1000, 6.5, 0, 55, true, 312 + 2640},
                             BurstCase{44100, 1000, 6.5, 50, 0, true, 56.5L * 44.1L},
                             BurstCase{88200, 333.333, 10, 20, 0, true, 30 * 88200 / 333.333L}));

TEST(Burst, HannBurstPeaksAtItsMiddleAndIsSymmetric)
{
    // 6.5 cycles of 1 kHz at 48 kHz: 312 frames, the sine's crest at the
    // window's middle, frame 156.
    auto source = makeSource(burst(1000, 6.5, 10, 0, true), 48000);
    ASSERT_NE(source, nullptr);
    const auto x = renderSource(*source, 400);
    EXPECT_NEAR(x[156], 1.0, 1e-12);
    for (int j = 0; j < 312; ++j) {
        ASSERT_NEAR(x[static_cast<size_t>(j)], x[static_cast<size_t>(312 - j)], 1e-12) << j;
        ASSERT_LE(std::fabs(x[static_cast<size_t>(j)]), 1.0);
    }
}

// The RMS the level is set by is the RMS of what is rendered, over whole
// repeat periods; an RMS level at the sink within 0.05 dB.
TEST(Burst, RmsFiguresAreThoseOfTheRenderedBursts)
{
    struct Case {
        int32_t rate;
        SignalRequest request;
        int64_t frames;  // whole repeat periods
    };
    const Case cases[] = {
        {48000, burst(1000, 10, 90), 4800 * 20},
        {44100, burst(1000, 3, 5), 3528 * 4},  // ten repeats of 352.8 frames
        {48000, burst(1000, 6.5, 0, 55, true), 2952 * 20},
        {192000, burst(1, 6, 1), 7 * 192000},
    };
    for (const Case& c : cases) {
        auto source = makeSource(c.request, c.rate);
        ASSERT_NE(source, nullptr);
        const LevelFigures figures = source->levelFigures();
        const LevelFigures measured = measureFigures(*source, c.frames);
        EXPECT_NEAR(20 * std::log10(figures.rms / measured.rms), 0.0, 0.01) << c.rate << " " << c.request.f1;
        EXPECT_LE(measured.samplePeak, figures.samplePeak);
        EXPECT_EQ(figures.peak, 1.0);

        SignalRenderer renderer(std::move(source), {c.rate, SampleFormat::F32}, {-20.0, LevelMeasure::Rms});
        std::vector<uint8_t> bytes(static_cast<size_t>(c.frames * 8));
        ASSERT_EQ(renderer.render(bytes.data(), c.frames), c.frames);
        long double sum = 0;
        for (int64_t i = 0; i < c.frames; ++i) {
            float f;
            std::memcpy(&f, &bytes[static_cast<size_t>(i * 8)], 4);
            sum += static_cast<long double>(f) * f;
        }
        EXPECT_NEAR(10 * std::log10(static_cast<double>(sum / c.frames)), -20.0, 0.05) << c.rate << " " << c.request.f1;
    }
}

TEST(Burst, CloneGoesOnWhereTheSourceStands)
{
    auto source = makeSource(burst(997.003, 7, 3), 44100);
    ASSERT_NE(source, nullptr);
    renderSource(*source, 1234);
    auto copy = source->clone();
    EXPECT_EQ(renderSource(*copy, 5000, 333), renderSource(*source, 5000));
}

TEST(Burst, RepeatsOfWholeFramesAreItsPeriodAndOthersHaveNone)
{
    // A period claimed must hold: the renderer repeats the bytes of one.
    struct Case {
        SignalRequest request;
        int32_t rate;
        int64_t period;
    };
    const Case cases[] = {
        {burst(1000, 10, 90), 48000, 4800},
        {burst(1000, 6.5, 10, 0, true), 48000, 792},
        {burst(1000, 10, 0, 25), 48000, 480 + 1200},
        {burst(1000, 10, 0, 25), 44100, 0},
        {burst(997.003, 7, 3), 44100, 0},
    };
    for (const Case& c : cases) {
        auto source = makeSource(c.request, c.rate);
        ASSERT_NE(source, nullptr);
        if (c.period == 0) {
            EXPECT_EQ(source->periodFrames(), 0);
            continue;
        }
        ASSERT_EQ(source->periodFrames(), c.period);
        std::vector<double> samples(static_cast<size_t>(3 * c.period));
        ASSERT_EQ(source->render(samples.data(), 3 * c.period), 3 * c.period);
        for (int64_t i = c.period; i < 3 * c.period; ++i)
            ASSERT_EQ(samples[static_cast<size_t>(i)], samples[static_cast<size_t>(i - c.period)]) << i;
    }
}

TEST(Burst, RefusalsNameWhatIsAllowed)
{
    struct Case {
        SignalRequest request;
        int32_t rate;
        const char* message;
    };
    SignalRequest wholeCycles = burst(1000, 0, 10);
    wholeCycles.cyclesOn = 0;
    const Case cases[] = {
        {burst(22050, 10, 10), 44100, "F1 must be from 1 to 22049 Hz at a rate of 44100 Hz, in steps of 0.001 Hz"},
        {burst(0.5, 10, 10), 48000, "F1 must be from 1 to 23999 Hz at a rate of 48000 Hz, in steps of 0.001 Hz"},
        {burst(1000.0005, 10, 10), 48000, "F1 must be from 1 to 23999 Hz at a rate of 48000 Hz, in steps of 0.001 Hz"},
        {burst(1000, 6.5, 10), 48000,
         "The cycles on must be from 1 to 10000, in whole cycles (half cycles only for a Hann burst)"},
        {wholeCycles, 48000,
         "The cycles on must be from 1 to 10000, in whole cycles (half cycles only for a Hann burst)"},
        {burst(1000, 6.25, 10, 0, true), 48000,
         "The cycles on must be from 1 to 10000, in whole or half cycles (6.5, say)"},
        {burst(1000, 10001, 10, 0, true), 48000,
         "The cycles on must be from 1 to 10000, in whole or half cycles (6.5, say)"},
        {burst(1000, 10, -1), 48000, "The cycles off must be from 0 to 100000"},
        {burst(1000, 10, 0, -5), 48000, "The time off must be from 0 to 60000 ms"},
        {burst(1000, 10, 0, 60001), 48000, "The time off must be from 0 to 60000 ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requestProblem(c.request, c.rate), c.message) << c.request.f1 << " " << c.request.burstCycles;
        EXPECT_EQ(makeSource(c.request, c.rate), nullptr);
    }
    // cyclesOn counts when burstCycles is not set.
    SignalRequest plain;
    plain.family = Family::Burst;
    plain.cyclesOn = 3;
    EXPECT_EQ(requestProblem(plain, 48000), "");
    auto source = makeSource(plain, 48000);
    ASSERT_NE(source, nullptr);
    const auto x = renderSource(*source, 200);
    EXPECT_NE(x[143], 0.0);  // 3 cycles of 1 kHz are 144 frames
    EXPECT_EQ(x[144], 0.0);
}

}  // namespace
}  // namespace zv::signals
