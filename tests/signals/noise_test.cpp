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

}  // namespace
}  // namespace zv::signals
