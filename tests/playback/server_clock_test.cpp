// SPDX-License-Identifier: GPL-3.0-or-later
// The real output's estimate of where the speaker is, from the sound
// server's answers, fed with answers made up to the pattern of each server
// on a clock of the test's own (no real time passes).

#include "audio/server_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using zv::audio::ServerClock;
using TimePoint = ServerClock::TimePoint;

constexpr uint32_t kRate = 44100;
const TimePoint kStart = TimePoint() + 1000s;

// Frames the speaker has played `since` the start.
int64_t truth(std::chrono::microseconds since) { return since.count() * kRate / 1000000; }

// What a server that takes a period of `period` frames at a time, and counts
// it as played as soon as it has taken it, says at `since`: the speaker is
// inside the period it counts, up to a period behind the count.
int64_t periodCount(std::chrono::microseconds since, int64_t period) { return (truth(since) / period + 1) * period; }

TEST(ServerClock, NothingIsHeardBeforeAnAnswer)
{
    ServerClock clock(kRate);
    EXPECT_FALSE(clock.known());
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.heardBy(kStart + 5s), 0u);
}

TEST(ServerClock, ExactAnswersAreFollowedExactly)
{
    ServerClock clock(kRate);
    for (auto at = 0ms; at <= 2000ms; at += 250ms)
        clock.answer(kStart + at, truth(at), true);
    for (auto t = 2000ms; t < 2300ms; t += 7ms) {
        const int64_t heard = static_cast<int64_t>(clock.heardBy(kStart + t));
        EXPECT_NEAR(static_cast<double>(heard), static_cast<double>(truth(t)), 1) << "at " << t.count() << " ms";
    }
}

TEST(ServerClock, APeriodTakenAtOnceIsNotTakenForPlayed)
{
    // 2048 frames at a time, asked every 250 ms from an odd phase: each
    // answer alone may be up to a period ahead of the speaker.
    constexpr int64_t kPeriod = 2048;
    ServerClock clock(kRate);
    int64_t worstAhead = 0;
    int64_t worstBehind = 0;
    for (auto asked = 13ms; asked < 4000ms; asked += 250ms) {
        clock.answer(kStart + asked, periodCount(asked, kPeriod), true);
        for (auto t = asked; t < asked + 250ms; t += 1ms) {
            const int64_t error = static_cast<int64_t>(clock.heardBy(kStart + t)) - truth(t);
            worstBehind = std::max(worstBehind, -error);
            if (asked > 2000ms)
                worstAhead = std::max(worstAhead, error);
        }
    }
    EXPECT_LE(worstBehind, 1) << "the estimate fell behind the speaker";
    // Once the answers have fallen on enough phases of the period, the
    // estimate is well inside it.
    EXPECT_LT(worstAhead, kPeriod / 4);
}

TEST(ServerClock, AnAnswerCountedLaterThanAskedStillBoundsFromAbove)
{
    // Exact counts, each made 3 ms after the question: placed at the
    // question they lie a little ahead, never behind.
    ServerClock clock(kRate);
    for (auto asked = 0ms; asked <= 1000ms; asked += 250ms)
        clock.answer(kStart + asked, truth(asked + 3ms), true);
    const int64_t heard = static_cast<int64_t>(clock.heardBy(kStart + 1100ms));
    EXPECT_GE(heard, truth(1100ms));
    EXPECT_LE(heard, truth(1103ms) + 1);
}

TEST(ServerClock, AFirstFrameStillAheadIsNotHeardEarly)
{
    // The server has taken 30 ms of samples that its output still holds.
    ServerClock clock(kRate);
    clock.answer(kStart, -truth(30ms), true);
    EXPECT_EQ(clock.heardBy(kStart + 29ms), 0u);
    EXPECT_NEAR(static_cast<double>(clock.heardBy(kStart + 40ms)), static_cast<double>(truth(10ms)), 1);
}

TEST(ServerClock, TheMomentAFrameIsReachedIsNeitherEarlyNorLate)
{
    constexpr int64_t kPeriod = 2048;
    ServerClock clock(kRate);
    for (auto asked = 13ms; asked < 2000ms; asked += 250ms)
        clock.answer(kStart + asked, periodCount(asked, kPeriod), true);
    for (uint64_t frame : {90000u, 90001u, 95000u, 100003u}) {
        const TimePoint at = clock.heardAt(frame);
        EXPECT_GE(clock.heardBy(at), frame);
        EXPECT_LT(clock.heardBy(at - 100us), frame);
    }
}

TEST(ServerClock, AStoppedClockStandsAndARestartBeginsAfresh)
{
    ServerClock clock(kRate);
    for (auto at = 0ms; at <= 500ms; at += 100ms)
        clock.answer(kStart + at, truth(at), true);
    EXPECT_EQ(clock.runAnswers(), 6u);

    // It ran dry at 500 ms and stands there, however long.
    clock.answer(kStart + 600ms, truth(500ms), false);
    EXPECT_TRUE(clock.known());
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.runAnswers(), 0u);
    EXPECT_EQ(clock.heardBy(kStart + 900ms), static_cast<uint64_t>(truth(500ms)));

    // Playing again from 1000 ms: the answers before the stop, which would
    // put the speaker 500 ms further on, no longer count.
    clock.answer(kStart + 1000ms, truth(500ms), true);
    EXPECT_TRUE(clock.running());
    EXPECT_EQ(clock.runAnswers(), 1u);
    EXPECT_NEAR(static_cast<double>(clock.heardBy(kStart + 1100ms)), static_cast<double>(truth(600ms)), 1);
}

TEST(ServerClock, ResetForgetsEverything)
{
    ServerClock clock(kRate);
    clock.answer(kStart, truth(1s), true);
    clock.reset();
    EXPECT_FALSE(clock.known());
    EXPECT_EQ(clock.runAnswers(), 0u);
    EXPECT_EQ(clock.heardBy(kStart + 1s), 0u);
}

}  // namespace
