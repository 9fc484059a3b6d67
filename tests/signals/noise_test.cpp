// SPDX-License-Identifier: GPL-3.0-or-later
// The noise colours against their ideal spectra: periodic ones bin by bin,
// random ones band by band, band-limited ones outside their band; seeds,
// refusals and RMS levels.
#include "signals/signal_level.h"
#include "signals/signal_renderer.h"
#include "signals/signal_request.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace zv::signals {
namespace {

// The ideal power density's exponent of each colour: f^exponent.
double exponentOf(NoiseColour colour)
{
    switch (colour) {
    case NoiseColour::Pink: return -1;
    case NoiseColour::Brown: return -2;
    case NoiseColour::Blue: return 1;
    case NoiseColour::Violet: return 2;
    default: return 0;
    }
}

SignalRequest noise(NoiseColour colour, int periodicK = 0, uint64_t seed = 1)
{
    SignalRequest r;
    r.family = Family::Noise;
    r.colour = colour;
    r.periodicK = periodicK;
    r.seed = seed;
    return r;
}

std::vector<double> renderSamples(SignalSource& source, int64_t frames)
{
    std::vector<double> out(static_cast<size_t>(frames));
    EXPECT_EQ(source.render(out.data(), frames), frames);
    return out;
}

std::vector<double> renderOf(const SignalRequest& request, int32_t rate, int64_t frames)
{
    auto source = makeSource(request, rate);
    if (!source) {
        ADD_FAILURE() << "refused: " << requestProblem(request, rate);
        return {};
    }
    return renderSamples(*source, frames);
}

// The power |X[k]|^2 of bins 0 .. n/2, of x under a Hann window when asked
// (a random stretch has edges; a whole period has none).
std::vector<double> powerSpectrum(std::vector<double> x, bool hann)
{
    const size_t n = x.size();
    if (n == 0)
        return {};
    if (hann)
        for (size_t i = 0; i < n; ++i)
            x[i] *= 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    std::vector<std::complex<double>> bins(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), x.data(), reinterpret_cast<fftw_complex*>(bins.data()),
                                          FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> power(bins.size());
    for (size_t k = 0; k < bins.size(); ++k)
        power[k] = std::norm(bins[k]);
    return power;
}

double db(double powerRatio) { return 10.0 * std::log10(powerRatio); }

struct PeriodicCase {
    NoiseColour colour;
    int k;
    int32_t rate;
};

void PrintTo(const PeriodicCase& c, std::ostream* out)
{
    *out << colourName(c.colour) << " K " << c.k << " at " << c.rate;
}

class PeriodicSpectrum : public testing::TestWithParam<PeriodicCase> {};

// Every bin of the period on the colour's slope, DC and half the rate empty,
// and the period repeating sample for sample.
TEST_P(PeriodicSpectrum, EveryBinOnTheSlope)
{
    const auto [colour, k, rate] = GetParam();
    const int64_t n = int64_t{1} << k;
    const auto samples = renderOf(noise(colour, k), rate, 2 * n);
    ASSERT_EQ(samples.size(), static_cast<size_t>(2 * n));
    ASSERT_TRUE(std::equal(samples.begin(), samples.begin() + n, samples.begin() + n));
    const auto power = powerSpectrum({samples.begin(), samples.begin() + n}, false);
    const double df = static_cast<double>(rate) / static_cast<double>(n);
    // Each bin's power over the ideal, in dB; all the same within 0.01 dB.
    std::vector<double> offsets;
    for (int64_t b = 1; b < n / 2; ++b)
        offsets.push_back(db(power[b] / std::pow(static_cast<double>(b) * df, exponentOf(colour))));
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    EXPECT_LT(*hi - *lo, 0.02) << "lowest at bin " << (lo - offsets.begin() + 1) << ", highest at bin "
                               << (hi - offsets.begin() + 1);
    const double total = std::accumulate(power.begin(), power.end(), 0.0);
    EXPECT_LT(db(power[0] / total), -250.0);
    EXPECT_LT(db(power[n / 2] / total), -250.0);
}

INSTANTIATE_TEST_SUITE_P(
    Noise, PeriodicSpectrum,
    testing::Values(PeriodicCase{NoiseColour::White, 12, 44100}, PeriodicCase{NoiseColour::Gaussian, 16, 48000},
                    PeriodicCase{NoiseColour::Pink, 12, 48000}, PeriodicCase{NoiseColour::Pink, 20, 192000},
                    PeriodicCase{NoiseColour::Brown, 16, 44100}, PeriodicCase{NoiseColour::Brown, 20, 44100},
                    PeriodicCase{NoiseColour::Blue, 14, 96000}, PeriodicCase{NoiseColour::Violet, 18, 88200}));

struct RandomCase {
    NoiseColour colour;
    int32_t rate;
};

void PrintTo(const RandomCase& c, std::ostream* out) { *out << colourName(c.colour) << " at " << c.rate; }

class RandomBands : public testing::TestWithParam<RandomCase> {};

// 60 s of a random noise on the colour's slope within 0.5 dB in every
// third-octave band from 20 Hz to 20 kHz: each band's power against the
// ideal density summed over the same bins (a band reaching past half the
// rate counts only the bins below it), less the mean over the bands.
//
// The uniform white is independent draws, whose power in a band of B Hz
// over T seconds spreads by 1 / sqrt(B T): 0.26 dB at 20 Hz over 60 s, so
// that one seed in ten misses 0.5 dB there. It is measured over 240 s
// (0.13 dB). The others carry exact magnitudes in each block and spread
// far less.
TEST_P(RandomBands, EveryThirdOctaveOnTheSlope)
{
    const auto [colour, rate] = GetParam();
    const int64_t frames = (colour == NoiseColour::White ? 240LL : 60LL) * rate;
    const auto power = powerSpectrum(renderOf(noise(colour), rate, frames), true);
    ASSERT_FALSE(power.empty());
    const double df = static_cast<double>(rate) / static_cast<double>(frames);
    std::vector<double> offsets;
    for (int b = -17; b <= 13; ++b) {  // centres 1000 * 2^(b/3): 19.7 Hz to 20.2 kHz
        const double centre = 1000.0 * std::exp2(b / 3.0);
        const double lo = centre * std::exp2(-1.0 / 6.0);
        const double hi = std::min(centre * std::exp2(1.0 / 6.0), rate / 2.0 - df);
        double measured = 0;
        double ideal = 0;
        for (auto bin = static_cast<size_t>(std::ceil(lo / df)); static_cast<double>(bin) * df < hi; ++bin) {
            measured += power[bin];
            ideal += std::pow(static_cast<double>(bin) * df, exponentOf(colour));
        }
        offsets.push_back(db(measured / ideal));
    }
    const double mean = std::accumulate(offsets.begin(), offsets.end(), 0.0) / static_cast<double>(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i)
        EXPECT_NEAR(offsets[i] - mean, 0.0, 0.5)
            << "band of " << 1000.0 * std::exp2((static_cast<int>(i) - 17) / 3.0) << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Noise, RandomBands,
                         testing::Values(RandomCase{NoiseColour::White, 44100},
                                         RandomCase{NoiseColour::Gaussian, 44100},
                                         RandomCase{NoiseColour::Gaussian, 96000}, RandomCase{NoiseColour::Pink, 44100},
                                         RandomCase{NoiseColour::Pink, 96000}, RandomCase{NoiseColour::Brown, 44100},
                                         RandomCase{NoiseColour::Brown, 96000}, RandomCase{NoiseColour::Blue, 44100},
                                         RandomCase{NoiseColour::Blue, 96000}, RandomCase{NoiseColour::Violet, 44100},
                                         RandomCase{NoiseColour::Violet, 96000}));

// Band-limited: a periodic noise holds nothing in the bins outside F1..F2 and
// the colour's slope in those within; a random one less than -60 dB of its
// band's density in every third-octave band clear of it.
TEST(NoiseBand, PeriodicHoldsOnlyTheBinsOfItsBand)
{
    SignalRequest request = noise(NoiseColour::Pink, 14);
    request.bandLimited = true;
    request.f1 = 200.5;
    request.f2 = 3000.25;
    const int32_t rate = 48000;
    const int64_t n = 1 << 14;
    const auto power = powerSpectrum(renderOf(request, rate, n), false);
    ASSERT_EQ(power.size(), static_cast<size_t>(n / 2 + 1));
    const double df = static_cast<double>(rate) / static_cast<double>(n);
    const double total = std::accumulate(power.begin(), power.end(), 0.0);
    std::vector<double> offsets;
    for (size_t b = 0; b < power.size(); ++b) {
        const double f = static_cast<double>(b) * df;
        if (f >= request.f1 && f <= request.f2)
            offsets.push_back(db(power[b] / std::pow(f, exponentOf(request.colour))));
        else
            ASSERT_LT(db(power[b] / total), -250.0) << "bin " << b << " at " << f << " Hz";
    }
    // Bins 69 (201.6 Hz) to 1024 (3000 Hz) of 2.93 Hz each, on the slope.
    ASSERT_EQ(offsets.size(), 956u);
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    EXPECT_LT(*hi - *lo, 0.02);
}

TEST(NoiseBand, RandomLeavesNothingAboveMinus60DbOutsideItsBand)
{
    for (const NoiseColour colour : {NoiseColour::White, NoiseColour::Pink, NoiseColour::Violet}) {
        SignalRequest request = noise(colour);
        request.bandLimited = true;
        request.f1 = 500;
        request.f2 = 5000;
        const int32_t rate = 48000;
        const int64_t frames = 10LL * rate;
        const auto power = powerSpectrum(renderOf(request, rate, frames), true);
        ASSERT_FALSE(power.empty());
        const double df = static_cast<double>(rate) / static_cast<double>(frames);
        // Mean power per bin from lo to hi.
        auto density = [&](double lo, double hi) {
            double sum = 0;
            int64_t bins = 0;
            for (auto b = static_cast<size_t>(std::ceil(lo / df)); static_cast<double>(b) * df < hi; ++b, ++bins)
                sum += power[b];
            return sum / static_cast<double>(bins);
        };
        const double inBand = density(request.f1, request.f2);
        for (int b = -17; b <= 13; ++b) {
            const double centre = 1000.0 * std::exp2(b / 3.0);
            const double lo = centre * std::exp2(-1.0 / 6.0);
            const double hi = centre * std::exp2(1.0 / 6.0);
            if (hi < request.f1 || lo > request.f2) {
                EXPECT_LT(db(density(lo, hi) / inBand), -60.0) << colourName(colour) << ", band of " << centre << " Hz";
            }
        }
    }
}

// The same seed gives the same noise, another seed another; a copy goes on
// where its original stands, across a block's join.
TEST(NoiseSeed, SameSeedRepeatsOtherSeedDiffersCopyGoesOn)
{
    for (const int k : {0, 12}) {
        for (const NoiseColour colour : {NoiseColour::White, NoiseColour::Brown}) {
            const auto first = renderOf(noise(colour, k, 7), 48000, 100000);
            EXPECT_EQ(first, renderOf(noise(colour, k, 7), 48000, 100000)) << colourName(colour) << " K " << k;
            EXPECT_NE(first, renderOf(noise(colour, k, 8), 48000, 100000)) << colourName(colour) << " K " << k;
            auto source = makeSource(noise(colour, k, 7), 48000);
            ASSERT_TRUE(source);
            renderSamples(*source, 50000);
            auto copy = source->clone();
            const auto fromSource = renderSamples(*source, 150000);
            const auto fromCopy = renderSamples(*copy, 150000);
            EXPECT_EQ(fromSource, fromCopy) << colourName(colour) << " K " << k;
            EXPECT_TRUE(std::equal(fromSource.begin(), fromSource.begin() + 50000, first.begin() + 50000));
        }
    }
}

TEST(NoiseRequest, RefusalsNameWhatIsAllowed)
{
    struct Case {
        int k;
        bool band;
        double f1, f2;
        int32_t rate;
        std::string problem;
    };
    const std::string period = "The period must be 2^K frames with K from 12 to 20 (or none, for a random noise)";
    const std::vector<Case> cases{
        {11, false, 0, 0, 44100, period},
        {21, false, 0, 0, 44100, period},
        {-1, false, 0, 0, 44100, period},
        {12, false, 0, 0, 44100, ""},
        {20, false, 0, 0, 192000, ""},
        // Without a band, F1 and F2 are not the noise's.
        {0, false, 30000, 5, 44100, ""},
        {0, true, 20, 22049, 44100, ""},
        {0, true, 20, 22050, 44100, "F2 must be from 1 to 22049 Hz at 44100 frames per second, in steps of 0.001 Hz"},
        {0, true, 20, 95998.5, 192000, ""},
        {0, true, 0.5, 1000, 48000, "F1 must be from 1 to 23999 Hz, in steps of 0.001 Hz"},
        {0, true, 100.0005, 1000, 48000, "F1 must be from 1 to 23999 Hz, in steps of 0.001 Hz"},
        {0, true, 1000, 1000, 48000, "F1 must be below F2 for a band-limited noise"},
        {0, true, 2000, 1000, 48000, "F1 must be below F2 for a band-limited noise"},
        // Bins of 11.72 Hz at 2^12 frames of 48 kHz: none from 100 to 105 Hz.
        {12, true, 100, 105, 48000,
         "The band from 100 to 105 Hz holds none of the noise's frequencies (every 11.719 Hz): widen it to at "
         "least that, or lengthen the period"},
        {14, true, 100, 105, 48000, ""},
    };
    for (const Case& c : cases) {
        SignalRequest request = noise(NoiseColour::Pink, c.k);
        request.bandLimited = c.band;
        request.f1 = c.f1;
        request.f2 = c.f2;
        EXPECT_EQ(requestProblem(request, c.rate), c.problem) << "K " << c.k << " F1 " << c.f1 << " F2 " << c.f2;
        EXPECT_EQ(makeSource(request, c.rate) == nullptr, !c.problem.empty());
    }
}

// Renders at an RMS level measure that level: a random noise over the 10 s
// its figure is of (another stretch differs by the colour's own wander: some
// 0.1 dB for a brown noise, whose power lies in a few bins below 20 Hz), a
// periodic one over whole periods from anywhere. The highest level allowed
// never passes full scale, and a pink noise at -20 dBFS RMS peaks some 6 dB
// below full scale.
TEST(NoiseLevel, RmsLevelsMeasureAsAskedAndTheHighestNeverClips)
{
    struct Case {
        SignalRequest request;
        int32_t rate;
    };
    SignalRequest band = noise(NoiseColour::Blue);
    band.bandLimited = true;
    band.f1 = 1000;
    band.f2 = 2000;
    const std::vector<Case> cases{{noise(NoiseColour::White), 48000},     {noise(NoiseColour::Gaussian), 44100},
                                  {noise(NoiseColour::Pink), 48000},      {noise(NoiseColour::Pink, 16), 96000},
                                  {noise(NoiseColour::Brown), 44100},     {noise(NoiseColour::Violet), 192000},
                                  {noise(NoiseColour::Brown, 20), 44100}, {band, 48000}};
    for (const Case& c : cases) {
        const std::string name =
            std::string(colourName(c.request.colour)) + " K " + std::to_string(c.request.periodicK);
        auto source = makeSource(c.request, c.rate);
        ASSERT_TRUE(source) << name;
        const LevelFigures figures = source->levelFigures();
        EXPECT_LE(figures.peak, figures.samplePeak) << name;
        const Level level{-20.0, LevelMeasure::Rms};
        ASSERT_EQ(levelProblem(level, figures), "") << name;
        SignalRenderer renderer(source->clone(), {c.rate, SampleFormat::F32}, level);
        const int64_t period = int64_t{1} << c.request.periodicK;
        const int64_t frames = c.request.periodicK != 0 ? 3 * period : 10LL * c.rate;
        std::vector<float> out(static_cast<size_t>(2 * frames));
        if (c.request.periodicK != 0)
            renderer.render(reinterpret_cast<uint8_t*>(out.data()), period / 3);
        renderer.render(reinterpret_cast<uint8_t*>(out.data()), frames);
        double sumSquares = 0;
        double largest = 0;
        for (size_t i = 0; i < out.size(); i += 2) {
            sumSquares += static_cast<double>(out[i]) * out[i];
            largest = std::max(largest, std::fabs(static_cast<double>(out[i])));
        }
        EXPECT_NEAR(db(sumSquares / static_cast<double>(frames)), -20.0, 0.05) << name;
        if (c.request.colour == NoiseColour::Pink && c.request.periodicK == 0) {
            EXPECT_GT(20 * std::log10(largest), -8.0) << name;
            EXPECT_LT(20 * std::log10(largest), -5.0) << name;
        }

        // At the highest RMS level, a minute at 24 bits never passes full scale.
        const Level highest{highestLevel(LevelMeasure::Rms, figures), LevelMeasure::Rms};
        ASSERT_EQ(levelProblem(highest, figures), "") << name;
        SignalRenderer loud(source->clone(), {c.rate, SampleFormat::S24}, highest);
        std::vector<uint8_t> bytes(static_cast<size_t>(c.rate) * 6);
        for (int second = 0; second < 60; ++second)
            loud.render(bytes.data(), c.rate);
        EXPECT_EQ(loud.clippedSamples(), 0u) << name;
    }
}

}  // namespace
}  // namespace zv::signals
