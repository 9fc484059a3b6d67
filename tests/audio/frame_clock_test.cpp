// SPDX-License-Identifier: GPL-3.0-or-later
// The streams' clocks on the system clock: a frame played mapped to the
// frame recorded, and the line through a server's dated answers, whether it
// counts frame by frame or whole periods at a time.

#include "audio/frame_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using zv::audio::ClockPoint;
using zv::audio::FrameClock;
using zv::audio::PeriodCount;
using zv::audio::recordedFrameAtOutputFrame;

// A moment of January 2027 on the system clock, in microseconds.
constexpr int64_t kNow = 1799100000123456;

struct MapCase {
    const char* what;
    ClockPoint output;
    ClockPoint input;
    int32_t rate;
    uint64_t outputFrame;
    int64_t recorded;
};

const MapCase kMapCases[] = {
    {"same moment", {kNow, 1000}, {kNow, 5000}, 48000, 1000, 5000},
    {"a frame played 10 ms later", {kNow, 1000}, {kNow, 5000}, 48000, 1480, 5480},
    // The input's point 20 ms after the output's: at the output's moment
    // the recording stood 960 frames earlier.
    {"points at other moments", {kNow, 0}, {kNow + 20000, 1260}, 48000, 0, 300},
    {"a frame played before the point", {kNow, 44100}, {kNow + 1000000, 90000}, 44100, 0, 1800},
    // Fractions of a frame on both sides, rounded once at the end.
    {"fractions rounded at the end", {kNow, 0.4}, {kNow, 100.3}, 96000, 10, 110},
    {"fractions rounded up", {kNow, 0.2}, {kNow + 5, 100.3}, 96000, 10, 110},
    {"recorded before the recording began", {kNow, 48000}, {kNow, 100}, 48000, 0, -47900},
};

class MapFrames : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapFrames, OutputFrameToRecordedFrame)
{
    const MapCase& c = GetParam();
    EXPECT_EQ(recordedFrameAtOutputFrame(c.output, c.input, c.rate, c.outputFrame), c.recorded);
}

INSTANTIATE_TEST_SUITE_P(Table, MapFrames, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<MapCase>& param) {
                             std::string name;
                             for (const char* p = param.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

// Points of a stream at 48 kHz whose true line passes frame `truth` at
// kNow, each answer off by `error` frames, one every 100 ms (and 37 µs,
// so their phases wander through the server's periods).
std::vector<ClockPoint> pointsOf(double truth, const std::vector<double>& errors)
{
    std::vector<ClockPoint> points;
    for (size_t i = 0; i < errors.size(); ++i) {
        const int64_t at = kNow + static_cast<int64_t>(i) * 100037;
        points.push_back({at, truth + static_cast<double>(at - kNow) * 48000 / 1e6 + errors[i]});
    }
    return points;
}

double estimateAtNow(const FrameClock& clock)
{
    const auto estimate = clock.estimate();
    EXPECT_TRUE(estimate);
    return estimate ? zv::audio::frameAt(*estimate, clock.rate(), kNow) : NAN;
}

TEST(FrameClock, ExactServerTakesTheMedianPastAnAnswerHeldUp)
{
    // A server that counts frame by frame: its answers agree within a frame,
    // but one was counted 17 frames before its moment.
    FrameClock clock(48000, PeriodCount::Ahead);
    EXPECT_FALSE(clock.estimate());
    for (const ClockPoint& p : pointsOf(5000, {0.3, -0.4, 0.1, -17, 0.2, -0.1, 0.4}))
        clock.add(p);
    EXPECT_FALSE(clock.countsPeriods());
    EXPECT_NEAR(estimateAtNow(clock), 5000, 0.3);
}

TEST(FrameClock, PeriodCountsAreTakenAtTheirTightestBound)
{
    // A graph of 2048-frame periods: a playback's count runs ahead of the
    // speaker by what is left of the period it has taken, a recording's
    // lags by what has passed of the one it is filling.
    const std::vector<double> phases = {1700, 300, 1200, 90, 1900, 800, 1500, 20, 600, 1100};
    std::vector<double> ahead, behind;
    for (const double phase : phases) {
        ahead.push_back(2048 - phase);
        behind.push_back(-phase);
    }
    FrameClock output(48000, PeriodCount::Ahead);
    for (const ClockPoint& p : pointsOf(5000, ahead))
        output.add(p);
    EXPECT_TRUE(output.countsPeriods());
    // The least lead among the answers: 2048 - 1900.
    EXPECT_NEAR(estimateAtNow(output), 5000 + 148, 1e-6);

    FrameClock input(48000, PeriodCount::Behind);
    for (const ClockPoint& p : pointsOf(5000, behind))
        input.add(p);
    EXPECT_TRUE(input.countsPeriods());
    EXPECT_NEAR(estimateAtNow(input), 5000 - 20, 1e-6);
}

TEST(FrameClock, KeepsTheRecentPointsAndForgetsThemAtAReset)
{
    FrameClock clock(48000);
    // Points of an earlier line, then enough of the present one to fill
    // what is kept: the earlier no longer count.
    for (const ClockPoint& p : pointsOf(90000, std::vector<double>(10, 0.0)))
        clock.add(p);
    for (int i = 0; i < 15; ++i)
        clock.add({kNow + 2000000 + i * 100000, 7000 + (2000000.0 + i * 100000) * 0.048});
    EXPECT_NEAR(estimateAtNow(clock), 7000, 1e-6);
    clock.reset(44100);
    EXPECT_FALSE(clock.known());
    EXPECT_EQ(clock.rate(), 44100);
    clock.add({kNow, 12.5});
    EXPECT_NEAR(estimateAtNow(clock), 12.5, 1e-9);
}

}  // namespace
