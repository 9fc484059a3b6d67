// SPDX-License-Identifier: GPL-3.0-or-later
// The live spectrum: a periodic pink noise matched to the FFT's length reads
// flat with the pink weighting, in every view; a sine reads its level in
// its band; updates come at ten a second or more.
#include "measure/spectrum_analyzer.h"

#include "signals/signal_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using zv::measure::RtaAveraging;
using zv::measure::RtaBands;
using zv::measure::RtaOptions;
using zv::measure::SpectrumAnalyzer;

std::vector<float> periodicPink(int32_t rate, int k, int64_t frames)
{
    zv::signals::SignalRequest request;
    request.family = zv::signals::Family::Noise;
    request.colour = zv::signals::NoiseColour::Pink;
    request.periodicK = k;
    auto source = zv::signals::makeSource(request, rate);
    std::vector<double> unit(static_cast<size_t>(frames));
    source->render(unit.data(), static_cast<int64_t>(unit.size()));
    std::vector<float> samples;
    for (const double x : unit)
        samples.push_back(static_cast<float>(0.25 * x));
    return samples;
}

struct PinkCase {
    const char* name;
    int32_t rate;
    int k;
    RtaBands bands;
    double lowHz;  // the bands checked
    double highHz;
};

class PinkNoise : public ::testing::TestWithParam<PinkCase> {};

// About two seconds of it, averaged over two whole periods of the hops
// (three FFT lengths less a hop): every band from lowHz to highHz within
// 0.1 dB of their mean.
TEST_P(PinkNoise, ReadsFlatWithThePinkWeighting)
{
    const PinkCase c = GetParam();
    RtaOptions options;
    options.bands = c.bands;
    options.averaging = RtaAveraging::Linear;
    options.pinkWeighting = true;
    SpectrumAnalyzer rta(c.rate, c.k, options);
    const int64_t frames = 3 * rta.fftLength() - rta.hopFrames();
    const std::vector<float> pink = periodicPink(c.rate, c.k, frames);
    EXPECT_LT(frames, 2.2 * c.rate);
    EXPECT_GE(rta.push(pink), 10);
    std::vector<double> checked;
    std::vector<double> centres;
    for (size_t b = 0; b < rta.bands().size(); ++b)
        if (rta.bands()[b].centreHz >= c.lowHz && rta.bands()[b].centreHz <= c.highHz) {
            checked.push_back(rta.levels()[b]);
            centres.push_back(rta.bands()[b].centreHz);
        }
    ASSERT_GT(checked.size(), 10u);
    double mean = 0;
    for (const double level : checked)
        mean += level / static_cast<double>(checked.size());
    for (size_t i = 0; i < checked.size(); ++i)
        EXPECT_NEAR(checked[i], mean, 0.1) << centres[i] << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Views, PinkNoise,
                         ::testing::Values(PinkCase{"ThirdOctave48k", 48000, 15, RtaBands::Octave3, 20, 20000},
                                           PinkCase{"ThirdOctave44k", 44100, 15, RtaBands::Octave3, 20, 16000},
                                           PinkCase{"SixthOctave96k", 96000, 16, RtaBands::Octave6, 40, 20000},
                                           PinkCase{"Bins48k", 48000, 15, RtaBands::Bins, 20, 20000}),
                         [](const auto& param) { return std::string(param.param.name); });

// Without the weighting the bins fall 3 dB an octave and the third-octave
// bands stay flat; with it every view reads the same level.
TEST(PinkNoise, WeightingLinesTheViewsUp)
{
    const int32_t rate = 48000;
    const std::vector<float> pink = periodicPink(rate, 15, 3 * 32768 - 4096);
    auto readAt = [&](RtaBands bands, bool weighted, double hz) {
        RtaOptions options;
        options.bands = bands;
        options.averaging = RtaAveraging::Linear;
        options.pinkWeighting = weighted;
        SpectrumAnalyzer rta(rate, 15, options);
        rta.push(pink);
        // The mean of the readings within a third of an octave of hz.
        double sum = 0;
        int count = 0;
        for (size_t b = 0; b < rta.bands().size(); ++b)
            if (std::fabs(std::log2(rta.bands()[b].centreHz / hz)) <= 1.0 / 6) {
                sum += std::pow(10.0, rta.levels()[b] / 10);
                ++count;
            }
        return 10 * std::log10(sum / count);
    };
    EXPECT_NEAR(readAt(RtaBands::Bins, false, 4000) - readAt(RtaBands::Bins, false, 1000), -6.02, 0.1);
    EXPECT_NEAR(readAt(RtaBands::Octave3, false, 4000) - readAt(RtaBands::Octave3, false, 1000), 0.0, 0.1);
    const double third = readAt(RtaBands::Octave3, true, 1000);
    EXPECT_NEAR(readAt(RtaBands::Octave6, true, 1000), third, 0.1);
    EXPECT_NEAR(readAt(RtaBands::Bins, true, 1000), third, 0.1);
    EXPECT_NEAR(readAt(RtaBands::Octave3, false, 1000), third, 1e-9);
}

// A sine reads its level (0 dBFS at full scale) in the band that holds it,
// on a bin or between bins, and nearly nothing two bands away.
TEST(Sine, ReadsItsLevelInItsBand)
{
    struct Case {
        RtaBands bands;
        double hz;
        double amplitude;
    };
    const int32_t rate = 48000;
    for (const Case c : {Case{RtaBands::Octave3, 1000, 1.0}, Case{RtaBands::Octave3, 997, 0.5},
                         Case{RtaBands::Octave6, 2011.3, 0.1}, Case{RtaBands::Octave3, 125.0, 0.01}}) {
        SpectrumAnalyzer rta(rate, 14, {c.bands, RtaAveraging::None, 8, false, 0});
        std::vector<float> sine;
        for (int i = 0; i < rate; ++i)
            sine.push_back(static_cast<float>(c.amplitude * std::sin(2 * std::numbers::pi * c.hz * i / rate)));
        ASSERT_GT(rta.push(sine), 0);
        size_t band = 0;
        while (rta.bands()[band].highHz < c.hz)
            ++band;
        EXPECT_NEAR(rta.levels()[band], 20 * std::log10(c.amplitude), 0.05) << c.hz;
        EXPECT_LT(rta.levels()[band + 2], 20 * std::log10(c.amplitude) - 60) << c.hz;
    }
}

// Updates: the first once a whole FFT length is in, then one per hop, at
// least ten a second by default; pushes of any size count alike, and reset
// starts again.
TEST(Updates, ComeEveryHopAtTenASecondOrMore)
{
    struct Case {
        int32_t rate;
        int k;
    };
    for (const Case c : {Case{44100, 12}, Case{48000, 15}, Case{96000, 16}, Case{192000, 20}}) {
        SpectrumAnalyzer rta(c.rate, c.k);
        EXPECT_LE(rta.hopFrames(), c.rate / 10);
        EXPECT_EQ(rta.fftLength() % rta.hopFrames(), 0);
        const std::vector<float> frames(static_cast<size_t>(rta.fftLength() + 5 * rta.hopFrames() + 3), 0.01f);
        EXPECT_TRUE(rta.levels().empty());
        int updates = 0;
        for (size_t at = 0; at < frames.size(); at += 1000)
            updates += rta.push(std::span(frames).subspan(at, std::min<size_t>(1000, frames.size() - at)));
        EXPECT_EQ(updates, 6) << c.rate;
        EXPECT_EQ(rta.updates(), 6);
        EXPECT_EQ(rta.levels().size(), rta.bands().size());
        rta.reset();
        EXPECT_TRUE(rta.levels().empty());
        EXPECT_EQ(rta.push(std::span(frames).first(static_cast<size_t>(rta.fftLength()))), 1);
    }
}

// Exponential averaging moves 1/averages of the way each update; none
// follows the last window.
TEST(Averaging, ExponentialMovesByItsShare)
{
    const int32_t rate = 48000;
    auto tone = [&](double amplitude, int frames) {
        std::vector<float> s;
        for (int i = 0; i < frames; ++i)
            s.push_back(static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000 * i / rate)));
        return s;
    };
    RtaOptions options{RtaBands::Octave3, RtaAveraging::Exponential, 4, false, 1 << 12};
    SpectrumAnalyzer rta(rate, 12, options);
    RtaOptions none = options;
    none.averaging = RtaAveraging::None;
    SpectrumAnalyzer plain(rate, 12, none);
    const std::vector<float> loud = tone(1.0, 4096);
    rta.push(loud);
    plain.push(loud);
    // A window of silence: the average drops to 3/4 of its power.
    const std::vector<float> silence(4096, 0.0f);
    rta.push(silence);
    plain.push(silence);
    size_t band = 0;
    while (rta.bands()[band].highHz < 1000)
        ++band;
    EXPECT_NEAR(rta.levels()[band], 10 * std::log10(0.75), 0.01);
    EXPECT_LT(plain.levels()[band], -200);
}

}  // namespace
