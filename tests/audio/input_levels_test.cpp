// SPDX-License-Identifier: GPL-3.0-or-later
// The input's level while measuring: peak and RMS over the last 100 ms in
// dBFS, and the clip warning at -0.1 dBFS.

#include "audio/input_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using zv::audio::InputLevels;

constexpr double kSilent = -INFINITY;

struct LevelCase {
    const char* name;
    // 100 ms at 48 kHz of: a sine of this amplitude at 1 kHz (or, with
    // `steady`, this value throughout), on the first of `channels`.
    double amplitude;
    bool steady;
    uint32_t channels;
    double peakDbfs;
    double rmsDbfs;
    bool clipped;
};

const LevelCase kCases[] = {
    {"Silence", 0, true, 1, kSilent, kSilent, false},
    {"FullScaleSine", 1.0, false, 1, 0.0, -3.0103, true},
    {"HalfScaleSine", 0.5, false, 1, -6.0206, -9.0309, false},
    // The clip mark is 10^(-0.1/20) = 0.988553 of full scale.
    {"JustBelowTheClipMark", 0.98855, true, 1, -0.10003, -0.10003, false},
    {"AtTheClipMark", 0.98856, true, 1, -0.09996, -0.09996, true},
    {"NegativeClips", -0.995, true, 1, -0.04355, -0.04355, true},
    // The mean square over every channel: a silent second channel halves it.
    {"SecondChannelSilent", 0.5, true, 2, -6.0206, -9.0309, false},
};

class Levels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Levels, OfAHundredMilliseconds)
{
    const LevelCase& c = GetParam();
    std::vector<float> samples(4800 * c.channels, 0.0f);
    for (size_t f = 0; f < 4800; ++f)
        samples[f * c.channels] = static_cast<float>(
            c.steady ? c.amplitude
                     : c.amplitude * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(f) / 48000));
    InputLevels levels(48000);
    levels.add(samples.data(), 4800, c.channels);
    EXPECT_EQ(levels.frames(), 4800u);
    if (std::isinf(c.peakDbfs)) {
        EXPECT_TRUE(std::isinf(levels.peakDbfs()) && levels.peakDbfs() < 0);
        EXPECT_TRUE(std::isinf(levels.rmsDbfs()) && levels.rmsDbfs() < 0);
    } else {
        EXPECT_NEAR(levels.peakDbfs(), c.peakDbfs, 1e-3);
        EXPECT_NEAR(levels.rmsDbfs(), c.rmsDbfs, 1e-3);
    }
    EXPECT_EQ(levels.clipped(), c.clipped);
    EXPECT_EQ(levels.clippedSinceReset(), c.clipped);
}

INSTANTIATE_TEST_SUITE_P(Table, Levels, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LevelCase>& param) { return param.param.name; });

TEST(InputLevels, ReadsOnlyTheLastHundredMillisecondsAndRemembersAClip)
{
    InputLevels levels(44100);
    EXPECT_TRUE(std::isinf(levels.peakDbfs()));
    const std::vector<float> loud(2000, 1.0f);
    const std::vector<float> quiet(4410, 0.1f);
    levels.add(loud.data(), loud.size(), 1);
    // A window not yet full reads what it holds.
    EXPECT_EQ(levels.frames(), 2000u);
    EXPECT_NEAR(levels.rmsDbfs(), 0.0, 1e-9);
    // Added in small pieces, as the server hands them over: 4409 frames of
    // 4410 later the last loud one is still in the window; one more and it
    // is not.
    for (size_t at = 0; at < 4409; at += 441)
        levels.add(quiet.data(), std::min<size_t>(441, 4409 - at), 1);
    EXPECT_NEAR(levels.peakDbfs(), 0.0, 1e-9);
    EXPECT_TRUE(levels.clipped());
    levels.add(quiet.data(), 1, 1);
    EXPECT_EQ(levels.frames(), 4410u);
    EXPECT_NEAR(levels.peakDbfs(), -20.0, 1e-5);
    EXPECT_NEAR(levels.rmsDbfs(), -20.0, 1e-5);
    EXPECT_FALSE(levels.clipped());
    EXPECT_TRUE(levels.clippedSinceReset());

    levels.reset();
    EXPECT_EQ(levels.frames(), 0u);
    EXPECT_FALSE(levels.clippedSinceReset());
    EXPECT_TRUE(std::isinf(levels.rmsDbfs()));
}

}  // namespace
