// SPDX-License-Identifier: GPL-3.0-or-later
// Where the real device places a fade-out and a take-back, from the server's
// reads as a PulseAudio server (just ahead of the speaker, as it plays) and
// PipeWire graphs of 2048- and 8192-frame periods report them. Each expected
// frame is worked out by hand from the case's inputs, so a rule moved by a
// period or a margin fails a case.

#include "audio/placement.h"

#include "audio/fade.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using zv::audio::FadePlacementInput;
using zv::audio::kFadeFrames;
using zv::audio::kShortestFadeFrames;
using zv::audio::PlacementMargins;
using zv::audio::ReadsSeen;
using zv::audio::TakeBackInput;

// The device's margins at 44100 frames/s: 5 ms, 25 ms, 150 ms and 40 ms.
constexpr PlacementMargins kMargins{
    .fadeLeadFrames = 220, .fadeAheadFrames = 1102, .takeBackLeadFrames = 6615, .stopLimitFrames = 1764};

// What a PulseAudio server's reads look like: at most a few ms ahead.
constexpr ReadsSeen kJustAhead{60, 44};
// A PipeWire graph of 2048-frame periods, and one of 8192.
constexpr ReadsSeen kPeriods2048{2100, 2048};
constexpr ReadsSeen kPeriods8192{8400, 8192};

struct FadeCase {
    const char* name;
    bool clockRunning;
    uint64_t heard;
    uint64_t read;
    bool readUnmoved;
    ReadsSeen reads;
    uint64_t notBefore;
    bool aboutToRead;
    uint64_t first;
    uint32_t frames;
};

const FadeCase kFadeCases[] = {
    // 100044 + 220 = 100264 is short of the speaker's margin: 100000 + 1102.
    // 1764 - 1102 = 662 left of the stop limit: the whole fade.
    {"FadeOnPulseAudioReadingJustAheadStartsAtTheMarginBeyondTheSpeaker", true, 100000, 100044, true, kJustAhead, 0,
     false, 101102, kFadeFrames},
    // The clock runs 256 frames ahead of the read; PulseAudio is never about
    // to read a period: 100300 + 1102 = 101402.
    {"FadeOnPulseAudioWithTheClockAheadOfTheReadStartsBeyondTheSpeaker", true, 100300, 100044, true, kJustAhead, 0,
     false, 101402, kFadeFrames},
    // A period read ahead: 101500 + 220 = 101720, 1720 beyond the speaker,
    // 44 left of the stop limit: the shortest fade.
    {"FadeOnPipeWire2048BeyondAReadPeriodStartsAtTheLead", true, 100000, 101500, true, kPeriods2048, 100000, false,
     101720, kShortestFadeFrames},
    // A server that reads periods ahead gets no margin beyond the speaker:
    // 100300 + 220 = 100520; 1764 - 520 = 1244 left: the whole fade.
    {"FadeOnPipeWire2048ReadJustAheadHasNoMarginBeyondTheSpeaker", true, 100000, 100300, true, kPeriods2048, 0, false,
     100520, kFadeFrames},
    // 100000 + 220 > 100100: about to read, and still so after the wait: one
    // period further, 100100 + 2048 + 220 = 102368.
    {"FadeOnPipeWire2048StillAboutToReadAfterTheWaitStartsAPeriodFurther", true, 100000, 100100, true, kPeriods2048, 0,
     true, 102368, kShortestFadeFrames},
    // The graph of long periods whose fade was once written 5 ms beyond a
    // read that had not moved (and was taken with its period): the clock
    // ahead of the read, 199900 + 8192 + 220 = 208312.
    {"FadeOnPipeWire8192StillAboutToReadAfterTheWaitStartsAPeriodFurther", true, 200000, 199900, true, kPeriods8192, 0,
     true, 208312, kShortestFadeFrames},
    // No period seen yet: the furthest read ahead stands in for it,
    // 100100 + 2100 + 220 = 102420.
    {"FadeAboutToReadWithNoPeriodSeenGoesTheFurthestReadFurther",
     true,
     100000,
     100100,
     true,
     {2100, 0},
     0,
     true,
     102420,
     kShortestFadeFrames},
    // The read moved while the device waited: it has read, 100150 + 220 =
    // 100370; 1764 - 370 = 1394 left: the whole fade.
    {"FadeAfterTheReadMovedDuringTheWaitStartsAtTheLead", true, 100000, 100150, false, kPeriods2048, 0, false, 100370,
     kFadeFrames},
    // Seen reading exactly the margin ahead counts as periods ahead:
    // 100100 + 1024 + 220 = 101344, 1764 - 1344 = 420 left of the stop limit.
    {"FadeOnAServerReadingTheMarginAheadCountsItsPeriods",
     true,
     100000,
     100100,
     true,
     {1102, 1024},
     0,
     true,
     101344,
     420},
    // A frame less is just ahead: never about to read, and the speaker's
    // margin holds, 100000 + 1102 = 101102.
    {"FadeOnAServerReadingAFrameShortOfTheMarginKeepsTheSpeakersMargin",
     true,
     100000,
     100100,
     true,
     {1101, 1024},
     0,
     false,
     101102,
     kFadeFrames},
    // The tool's --seconds 2 asks for frame 88200 a quarter second ahead: it
    // starts there (beyond max(77220 + 220, 77175 + 1102) = 78277), whole.
    {"FadeAskedForLaterThanTheSoonestStartsThereWhole", true, 77175, 77220, true, kJustAhead, 88200, false, 88200,
     kFadeFrames},
    // Before the clock runs the speaker is the time since the open (50 ms)
    // and only the read counts: 4410 + 220 = 4630, never shortened.
    {"FadeBeforeTheClockRunsStartsAtTheLeadWhole", false, 2205, 4410, true, {}, 0, false, 4630, kFadeFrames},
    // Nor is the speaker's margin applied then (8820 + 1102 would be 9922).
    {"FadeBeforeTheClockRunsHasNoMarginBeyondTheSpeaker", false, 8820, 4410, true, {}, 0, false, 4630, kFadeFrames},
};

// A case prints as its name, which ctest then names its test after.
std::ostream& operator<<(std::ostream& out, const FadeCase& c) { return out << c.name; }

class FadePlacement : public testing::TestWithParam<FadeCase> {};

TEST_P(FadePlacement, StartsAndLastsAsItsInputsSay)
{
    const FadeCase& c = GetParam();
    FadePlacementInput input;
    input.clockRunning = c.clockRunning;
    input.heardFrame = c.heard;
    input.readFrame = c.read;
    input.readUnmoved = c.readUnmoved;
    input.reads = c.reads;
    input.notBeforeFrame = c.notBefore;
    input.margins = kMargins;
    EXPECT_EQ(zv::audio::serverAboutToRead(input), c.aboutToRead);
    EXPECT_EQ(zv::audio::fadeStartFrame(input), c.first);
    EXPECT_EQ(zv::audio::fadeLengthFrames(input), c.frames);
}

INSTANTIATE_TEST_SUITE_P(Cases, FadePlacement, testing::ValuesIn(kFadeCases));

// At another rate every margin and the fade itself are the same times in
// that rate's frames: at 96000 frames/s 5 ms, 25 ms, 150 ms and 40 ms, and a
// fade of 10 ms (960 frames), shortened to no less than 2 ms (192).
TEST(FadePlacementAtAnotherRate, LastsTheFadeOfThatRate)
{
    constexpr PlacementMargins kMargins96k{.fadeLeadFrames = 480,
                                           .fadeAheadFrames = 2400,
                                           .takeBackLeadFrames = 14400,
                                           .stopLimitFrames = 3840,
                                           .fadeFrames = 960,
                                           .shortestFadeFrames = 192};
    struct Case {
        const char* name;
        ReadsSeen reads;
        uint64_t read;
        uint64_t first;
        uint32_t frames;
    };
    const Case cases[] = {
        // Reads as it plays: 200000 + 2400 beyond the speaker; 3840 - 2400
        // left of the stop limit, more than a whole fade.
        {"PulseAudio", {120, 96}, 200100, 202400, 960},
        // A graph of 8192-frame periods that has read to 208192: 208192 +
        // 480, beyond the stop limit, so the shortest fade.
        {"PipeWire8192", {8400, 8192}, 208192, 208672, 192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FadePlacementInput input;
        input.clockRunning = true;
        input.heardFrame = 200000;
        input.readFrame = c.read;
        input.reads = c.reads;
        input.margins = kMargins96k;
        EXPECT_EQ(zv::audio::fadeStartFrame(input), c.first);
        EXPECT_EQ(zv::audio::fadeLengthFrames(input), c.frames);
    }
}

struct TakeBackCase {
    const char* name;
    uint64_t heard;
    ReadsSeen reads;
    uint64_t first;
};

const TakeBackCase kTakeBackCases[] = {
    // 100000 + 6615.
    {"TakeBackOnPulseAudioStartsAtTheLeadBeyondTheSpeaker", 100000, kJustAhead, 106615},
    // The read ahead and its margin, 100000 + 2100 + 1102 = 103202, fall
    // short of the lead: 106615.
    {"TakeBackOnPipeWire2048StartsAtTheLead", 100000, kPeriods2048, 106615},
    // The graph of long periods has read beyond the lead (where a take-back
    // once reached into a period it had read): 100000 + 8400 + 1102 = 109502.
    {"TakeBackOnPipeWire8192StartsBeyondTheFurthestRead", 100000, kPeriods8192, 109502},
    // Before the clock runs, from the time since the open: 4410 + 6615.
    {"TakeBackBeforeTheClockRunsStartsAtTheLeadBeyondTheOpen", 4410, {}, 11025},
};

std::ostream& operator<<(std::ostream& out, const TakeBackCase& c) { return out << c.name; }

class TakeBackPlacement : public testing::TestWithParam<TakeBackCase> {};

TEST_P(TakeBackPlacement, StartsAsItsInputsSay)
{
    const TakeBackCase& c = GetParam();
    EXPECT_EQ(zv::audio::takeBackStartFrame(TakeBackInput{c.heard, c.reads, kMargins}), c.first);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeBackPlacement, testing::ValuesIn(kTakeBackCases));

}  // namespace
