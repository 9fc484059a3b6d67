// SPDX-License-Identifier: GPL-3.0-or-later
// Two-tone and multitone signals, measured by FFT in the samples a renderer
// stores: the standard two-tones' frequencies and ratios, a live change of
// both frequencies, a multitone's bins, amplitudes and crest factor, and
// what is refused.
#include "signals/signal_level.h"
#include "signals/signal_renderer.h"
#include "signals/signal_request.h"
#include "signals/tones.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace zv::signals {
namespace {

std::vector<double> leftSamples(SignalRenderer& renderer, int64_t frames)
{
    const StreamFormat format = renderer.format();
    std::vector<uint8_t> bytes(static_cast<size_t>(frames * format.bytesPerFrame()));
    EXPECT_EQ(renderer.render(bytes.data(), frames), frames);
    std::vector<double> out;
    for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(format.bytesPerFrame())) {
        if (format.sample == SampleFormat::F32) {
            float f;
            std::memcpy(&f, &bytes[at], 4);
            out.push_back(f);
        } else {
            const int32_t v = bytes[at] | (bytes[at + 1] << 8) | (static_cast<int8_t>(bytes[at + 2]) * 65536);
            out.push_back(v / 8388607.0);
        }
    }
    return out;
}

// The amplitude of each bin of the whole stretch, as a sine of that
// amplitude would give: 2 |X| / n.
std::vector<double> binAmplitudes(std::vector<double> x)
{
    const size_t n = x.size();
    std::vector<std::complex<double>> spectrum(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), x.data(),
                                          reinterpret_cast<fftw_complex*>(spectrum.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> amplitudes(spectrum.size());
    for (size_t k = 0; k < spectrum.size(); ++k)
        amplitudes[k] = 2.0 * std::abs(spectrum[k]) / static_cast<double>(n);
    return amplitudes;
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

SignalRequest twoTone(const char* text)
{
    SignalRequest r;
    r.family = Family::TwoTone;
    EXPECT_EQ(twoToneFromText(text, r), "") << text;
    return r;
}

struct TwoToneCase {
    const char* text;
    double f1, f2, ratio;
    int32_t rate;
};

void PrintTo(const TwoToneCase& c, std::ostream* os) { *os << c.text << " at " << c.rate << " Hz"; }

class TwoToneSpectrum : public ::testing::TestWithParam<TwoToneCase> {};

// Over 2 s (whole periods of every tone here, bins of 0.5 Hz): the two tones
// at their frequencies, their ratio and their sum (the peak level) to 0.01
// dB, and nothing else above -120 dBFS in 24-bit samples.
TEST_P(TwoToneSpectrum, TonesHaveTheirFrequenciesAndRatio)
{
    const TwoToneCase c = GetParam();
    const SignalRequest request = twoTone(c.text);
    EXPECT_EQ(request.f1, c.f1);
    EXPECT_EQ(request.f2, c.f2);
    EXPECT_EQ(request.ratio, c.ratio);
    ASSERT_EQ(requestProblem(request, c.rate), "");
    SignalRenderer renderer(makeSource(request, c.rate), {c.rate, SampleFormat::S24}, {-6.0, LevelMeasure::Peak});
    const auto amplitudes = binAmplitudes(leftSamples(renderer, 2 * static_cast<int64_t>(c.rate)));
    const auto b1 = static_cast<size_t>(std::llround(c.f1 * 2));
    const auto b2 = static_cast<size_t>(std::llround(c.f2 * 2));
    EXPECT_NEAR(db(amplitudes[b1] / amplitudes[b2]), db(c.ratio), 0.01);
    EXPECT_NEAR(db(amplitudes[b1] + amplitudes[b2]), -6.0, 0.01);
    double largestElse = 0;
    for (size_t k = 0; k < amplitudes.size(); ++k)
        if (k != b1 && k != b2)
            largestElse = std::max(largestElse, amplitudes[k]);
    EXPECT_LT(db(largestElse), -120.0);
    EXPECT_EQ(renderer.clippedSamples(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    TwoTone, TwoToneSpectrum,
    ::testing::Values(TwoToneCase{"smpte", 60, 7000, 4, 44100}, TwoToneCase{"SMPTE", 60, 7000, 4, 192000},
                      TwoToneCase{"din", 250, 8000, 4, 48000}, TwoToneCase{"din", 250, 8000, 4, 88200},
                      TwoToneCase{"ccif", 19000, 20000, 1, 44100}, TwoToneCase{"ccif", 19000, 20000, 1, 96000},
                      TwoToneCase{"997:3001.5:2.5", 997, 3001.5, 2.5, 48000},
                      TwoToneCase{"40000.5:1000:0.01", 40000.5, 1000, 0.01, 176400}));

TEST(TwoTone, RmsLevelAndPeakFigures)
{
    // 4:1: amplitudes 0.8 and 0.2, an RMS of sqrt(0.34) = 0.583 of the unit peak.
    const SignalRequest request = twoTone("smpte");
    auto source = makeSource(request, 48000);
    ASSERT_NE(source, nullptr);
    const LevelFigures figures = source->levelFigures();
    EXPECT_NEAR(figures.rms, std::sqrt((0.8 * 0.8 + 0.2 * 0.2) / 2), 1e-12);
    // Over 0.1 s, a whole period of both tones at 48 kHz.
    const LevelFigures measured = measureFigures(*source, 4800);
    EXPECT_NEAR(db(measured.rms / figures.rms), 0.0, 0.001);
    EXPECT_LE(measured.samplePeak, 1.0);
    EXPECT_GT(measured.samplePeak, 0.99);
    EXPECT_EQ(levelProblem({0.0, LevelMeasure::Peak}, figures), "");
}

TEST(TwoTone, FromTextTakesPresetsAndTriplesAndRefusesTheRest)
{
    SignalRequest r;
    EXPECT_EQ(twoToneFromText("60.5:7000.25:0.5", r), "");
    EXPECT_EQ(r.f1, 60.5);
    EXPECT_EQ(r.f2, 7000.25);
    EXPECT_EQ(r.ratio, 0.5);
    const std::string allowed = "The two-tone must be smpte, din, ccif or F1:F2:RATIO (hertz, and the F1 tone's "
                                "amplitude over the F2 tone's: 60:7000:4)";
    for (const char* bad : {"smpt", "", "60:7000", "60::4", "60:7000:4:1", "60:7000:four", "60 :7000:4", ":7000:4",
                            "60:7000:", "60:7000:inf"}) {
        SignalRequest untouched;
        EXPECT_EQ(twoToneFromText(bad, untouched), allowed) << bad;
        EXPECT_EQ(untouched.f1, SignalRequest{}.f1) << bad;
        EXPECT_EQ(untouched.ratio, SignalRequest{}.ratio) << bad;
    }
    for (const char* bad : {"60:7000:0", "60:7000:2000", "60:7000:-4"}) {
        SignalRequest untouched;
        EXPECT_EQ(twoToneFromText(bad, untouched), "The ratio of the F1 tone to the F2 tone must be from 0.001 to 1000")
            << bad;
        EXPECT_EQ(untouched.f1, SignalRequest{}.f1) << bad;
    }
    EXPECT_EQ(twoTonePresets().size(), 3u);
    EXPECT_EQ(twoTonePresetNamed("Din")->f2, 8000.0);
    EXPECT_FALSE(twoTonePresetNamed("dinn"));
}

// Both tones take their new frequencies from the next frame, each from the
// phase it reached; frequencies not allowed are refused, nothing changed.
TEST(TwoTone, FrequencyChangeIsPhaseContinuous)
{
    const int32_t rate = 48000;
    SignalRequest request = twoTone("1000:5000:3");
    SignalRenderer renderer(makeSource(request, rate), {rate, SampleFormat::F32}, {0.0, LevelMeasure::Peak});
    const auto before = leftSamples(renderer, 1001);
    EXPECT_FALSE(renderer.setFrequencies(1000, 24000));
    EXPECT_FALSE(renderer.setFrequencies(700, 700));
    EXPECT_FALSE(renderer.setFrequencies(0.5, 700));
    ASSERT_TRUE(renderer.setFrequencies(1234.567, 3000));
    const auto after = leftSamples(renderer, 4800);
    const long double twoPi = 2.0L * static_cast<long double>(M_PI);
    auto model = [&](long double p1, long double p2) {
        return static_cast<double>(0.75L * std::sin(twoPi * p1) + 0.25L * std::sin(twoPi * p2));
    };
    for (int n = 0; n < 1001; ++n)
        ASSERT_NEAR(before[static_cast<size_t>(n)], model(n * 1000.0L / rate, n * 5000.0L / rate), 1e-6) << n;
    double largestStep = 0;
    for (int n = 0; n < 4800; ++n) {
        const long double p1 = 1001 * 1000.0L / rate + n * 1234.567L / rate;
        const long double p2 = 1001 * 5000.0L / rate + n * 3000.0L / rate;
        ASSERT_NEAR(after[static_cast<size_t>(n)], model(p1, p2), 1e-6) << n;
        const double previous = n == 0 ? before.back() : after[static_cast<size_t>(n - 1)];
        largestStep = std::max(largestStep, std::fabs(after[static_cast<size_t>(n)] - previous));
    }
    // No step larger than the new signal's own: 2 pi f a / rate for each tone.
    EXPECT_LE(largestStep, 2 * M_PI * (0.75 * 1234.567 + 0.25 * 3000) / rate);
}

struct MultitoneCase {
    int32_t rate;
    int k;
    int tones;
    double f1, f2;
    std::vector<double> list;
    std::vector<int64_t> bins;  // where the tones must be (empty: as many as asked, all different)
};

void PrintTo(const MultitoneCase& c, std::ostream* os)
{
    *os << c.tones << " tones " << c.f1 << " to " << c.f2 << " Hz or " << c.list.size() << " listed, 2^" << c.k
        << " frames at " << c.rate << " Hz";
}

class MultitoneSpectrum : public ::testing::TestWithParam<MultitoneCase> {};

// One period of 2^k frames, taken from frame 1234 on (across the end of the
// period tiled): energy only in the tones' bins, every tone of the same
// amplitude to 0.01 dB, nothing else above -120 dBFS at 24-bit.
TEST_P(MultitoneSpectrum, EnergyOnlyInItsBinsAtEqualAmplitudes)
{
    const MultitoneCase c = GetParam();
    SignalRequest request;
    request.family = Family::Multitone;
    request.fftLengthK = c.k;
    request.tones = c.tones;
    request.f1 = c.f1;
    request.f2 = c.f2;
    request.toneList = c.list;
    ASSERT_EQ(requestProblem(request, c.rate), "");
    const std::vector<int64_t> bins = multitoneBins(request, c.rate);
    if (!c.bins.empty())
        EXPECT_EQ(bins, c.bins);
    else
        EXPECT_EQ(bins.size(), static_cast<size_t>(c.tones));
    SignalRenderer renderer(makeSource(request, c.rate), {c.rate, SampleFormat::S24}, {-1.0, LevelMeasure::Peak});
    leftSamples(renderer, 1234);
    const int64_t length = int64_t{1} << c.k;
    const auto period = leftSamples(renderer, length);
    const auto amplitudes = binAmplitudes(period);
    const std::set<int64_t> tone(bins.begin(), bins.end());
    double lowest = 1;
    double highest = 0;
    double largestElse = 0;
    for (size_t b = 0; b < amplitudes.size(); ++b) {
        if (tone.count(static_cast<int64_t>(b)) != 0) {
            lowest = std::min(lowest, amplitudes[b]);
            highest = std::max(highest, amplitudes[b]);
        } else {
            largestElse = std::max(largestElse, amplitudes[b]);
        }
    }
    EXPECT_LT(db(highest / lowest), 0.01);
    EXPECT_LT(db(largestElse), -120.0);
    // Its largest sample is the peak level, -1 dBFS, to the last bit.
    double largest = 0;
    for (const double x : period)
        largest = std::max(largest, std::fabs(x));
    EXPECT_NEAR(largest, std::pow(10.0, -0.05), 1.0 / 8388607);
    EXPECT_EQ(renderer.clippedSamples(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Multitone, MultitoneSpectrum,
    ::testing::Values(MultitoneCase{48000, 16, 31, 20, 20000, {}, {}}, MultitoneCase{44100, 12, 10, 100, 15000, {}, {}},
                      // At 0.183 Hz a bin, 1000 and 1000.01 Hz share bin 5461; 90000 Hz is bin 491520.
                      MultitoneCase{192000, 20, 0, 0, 0, {1000, 1000.01, 5000, 90000}, {5461, 27307, 491520}},
                      // 47999 Hz rounds to the bin of half the rate (8192): it takes the one below; 1 Hz
                      // rounds to bin 0 and takes bin 1.
                      MultitoneCase{96000, 14, 0, 0, 0, {47999, 1, 10000}, {1, 1707, 8191}},
                      // A single tone.
                      MultitoneCase{88200, 13, 1, 441, 0, {}, {41}}));

// The crest factor (peak over RMS) of the period, and the RMS figure a level
// is set by against the RMS rendered.
TEST(Multitone, CrestFactorStaysLowAndRmsFigureHolds)
{
    struct Case {
        int32_t rate;
        int k;
        int tones;
        double f1, f2;
        std::vector<double> list;
        double mostCrestDb;
    };
    std::vector<double> adjacent;  // 64 tones on the bins 10 to 73 of 2^12 at 48 kHz
    for (int b = 10; b < 74; ++b)
        adjacent.push_back(std::round(b * 48000.0 / 4096 * 1000) / 1000);
    const Case cases[] = {
        // 31 tones from 20 Hz to 20 kHz: 12.4 dB with Schroeder's phases alone.
        {48000, 16, 31, 20, 20000, {}, 12.4},
        {44100, 16, 31, 20, 20000, {}, 12.5},
        // Tones on adjacent bins, where Schroeder's phases are at their best.
        {48000, 12, 0, 0, 0, adjacent, 6.0},
    };
    for (const Case& c : cases) {
        SignalRequest request;
        request.family = Family::Multitone;
        request.fftLengthK = c.k;
        request.tones = c.tones;
        request.f1 = c.f1;
        request.f2 = c.f2;
        request.toneList = c.list;
        auto source = makeSource(request, c.rate);
        ASSERT_NE(source, nullptr);
        const LevelFigures figures = source->levelFigures();
        const LevelFigures measured = measureFigures(*source, int64_t{1} << c.k);
        EXPECT_NEAR(db(measured.rms / figures.rms), 0.0, 0.001);
        EXPECT_EQ(measured.samplePeak, 1.0);
        EXPECT_EQ(figures.peak, 1.0);
        const double crestDb = db(figures.peak / figures.rms);
        EXPECT_LT(crestDb, c.mostCrestDb) << c.rate << " " << c.tones;
        // Random phases would sit near 12 dB for 31 tones; all in phase, 17.9 dB.
        RecordProperty("crest_db_" + std::to_string(c.rate) + "_" + std::to_string(c.k), std::to_string(crestDb));
        std::printf("crest factor at %d Hz, 2^%d frames, %zu tones: %.2f dB (%.3f)\n", c.rate, c.k,
                    multitoneBins(request, c.rate).size(), crestDb, figures.peak / figures.rms);
    }
}

TEST(Tones, RefusalsNameWhatIsAllowed)
{
    struct Case {
        Family family;
        double f1, f2, ratio;
        int tones, k;
        std::vector<double> list;
        int32_t rate;
        const char* message;
    };
    const Case cases[] = {
        {Family::TwoTone,
         60,
         22050,
         4,
         0,
         16,
         {},
         44100,
         "F2 must be from 1 to 22049 Hz at a rate of 44100 Hz, in steps of 0.001 Hz"},
        {Family::TwoTone,
         0,
         7000,
         4,
         0,
         16,
         {},
         48000,
         "F1 must be from 1 to 23999 Hz at a rate of 48000 Hz, in steps of 0.001 Hz"},
        {Family::TwoTone,
         60.0001,
         7000,
         4,
         0,
         16,
         {},
         48000,
         "F1 must be from 1 to 23999 Hz at a rate of 48000 Hz, in steps of 0.001 Hz"},
        {Family::TwoTone, 700, 700, 1, 0, 16, {}, 48000, "F1 and F2 must differ"},
        {Family::TwoTone,
         60,
         7000,
         0,
         0,
         16,
         {},
         48000,
         "The ratio of the F1 tone to the F2 tone must be from 0.001 to 1000"},
        {Family::TwoTone,
         60,
         7000,
         1000.5,
         0,
         16,
         {},
         48000,
         "The ratio of the F1 tone to the F2 tone must be from 0.001 to 1000"},
        {Family::Multitone,
         20,
         20000,
         1,
         31,
         11,
         {},
         48000,
         "The FFT length must be 2^12 to 2^20 frames (K from 12 to 20)"},
        {Family::Multitone,
         20,
         20000,
         1,
         31,
         21,
         {},
         48000,
         "The FFT length must be 2^12 to 2^20 frames (K from 12 to 20)"},
        {Family::Multitone, 20, 20000, 1, 0, 16, {}, 48000, "The number of tones must be from 1 to 1000"},
        {Family::Multitone, 20, 20000, 1, 1001, 16, {}, 48000, "The number of tones must be from 1 to 1000"},
        {Family::Multitone,
         20,
         22050,
         1,
         31,
         16,
         {},
         44100,
         "F2 must be from 1 to 22049 Hz at a rate of 44100 Hz, in steps of 0.001 Hz"},
        {Family::Multitone, 2000, 1000, 1, 31, 16, {}, 48000, "F2 must be above F1"},
        {Family::Multitone,
         0,
         0,
         1,
         31,
         16,
         {100, 30000},
         48000,
         "Each tone must be from 1 to 23999 Hz at a rate of 48000 Hz, in steps of 0.001 Hz"},
        {Family::Multitone, 0, 0, 1, 31, 16, std::vector<double>(1001, 100.0), 48000,
         "A multitone takes at most 1000 tones"},
    };
    for (const Case& c : cases) {
        SignalRequest r;
        r.family = c.family;
        r.f1 = c.f1;
        r.f2 = c.f2;
        r.ratio = c.ratio;
        r.tones = c.tones;
        r.fftLengthK = c.k;
        r.toneList = c.list;
        EXPECT_EQ(requestProblem(r, c.rate), c.message) << c.f1 << " " << c.f2 << " " << c.k;
        EXPECT_EQ(makeSource(r, c.rate), nullptr);
    }
}

}  // namespace
}  // namespace zv::signals
