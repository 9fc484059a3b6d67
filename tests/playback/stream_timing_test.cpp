// SPDX-License-Identifier: GPL-3.0-or-later
// What the real device makes of the sound server's timing answers, against
// a scripted server: a speaker that plays from a moment on, read indexes as
// PulseAudio (just ahead, as it plays) or a PipeWire graph (whole periods
// ahead) report them, and answers that come promptly, late, or from a
// question held up on its way. No real time passes.

#include "audio/stream_timing.h"

#include "audio/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>

namespace {

using namespace std::chrono_literals;
using zv::audio::StreamTiming;
using zv::audio::TimingAnswer;
using TimePoint = StreamTiming::TimePoint;
using Micros = std::chrono::microseconds;

constexpr uint32_t kRate = 44100;
constexpr int64_t kFrameBytes = 4;
const TimePoint kOpen = TimePoint() + 1000s;

int64_t framesIn(Micros time) { return time.count() * kRate / 1000000; }

// A sound server as the device sees it through its timing answers. The
// speaker starts `startsAfter` the open and plays on at the rate until it
// has played everything written. The server reads either `latency` frames
// ahead of the speaker (period 0) or a whole period at a time, counting a
// period as played once it has taken it.
class ScriptedServer {
public:
    ScriptedServer(Micros startsAfter, int64_t period, int64_t latency)
        : m_startsAfter(startsAfter), m_period(period), m_latency(latency)
    {
    }

    void write(int64_t frames) { m_written += frames; }
    int64_t written() const { return m_written; }

    // The frame the speaker is at, at `at`.
    int64_t speakerAt(TimePoint at) const
    {
        return std::clamp<int64_t>(framesIn(std::chrono::duration_cast<Micros>(at - kOpen) - m_startsAfter), 0,
                                   m_written);
    }

    // What the server says when it counts at `at`.
    TimingAnswer answerAt(TimePoint at) const
    {
        const int64_t speaker = speakerAt(at);
        const bool playing = at - kOpen >= m_startsAfter && speaker < m_written;
        int64_t read = std::min(speaker + m_latency, m_written);
        uint64_t sinkMicros = static_cast<uint64_t>(m_latency) * 1000000 / kRate;
        if (m_period > 0) {
            read = std::min((speaker / m_period + 1) * m_period, m_written);
            sinkMicros = 0;
        }
        if (!playing && speaker == 0) {
            read = 0;
            sinkMicros = 0;
        }
        return {.writeIndex = m_written * kFrameBytes,
                .readIndex = read * kFrameBytes,
                .readIndexCorrupt = false,
                .sinkMicros = sinkMicros,
                .playing = playing};
    }

    // The device asks at `askedAt`; the server counts `counted` later and
    // the answer reaches the device `arrives` after the question.
    void ask(StreamTiming& timing, TimePoint askedAt, Micros counted, Micros arrives) const
    {
        timing.asked(askedAt);
        const TimingAnswer answer = answerAt(askedAt + counted);
        timing.answered(askedAt + arrives, &answer);
    }

    // Questions every `every` from `from` until `to`, answered at once.
    void askEvery(StreamTiming& timing, TimePoint from, TimePoint to, Micros every) const
    {
        for (TimePoint at = from; at < to; at += every)
            ask(timing, at, 0us, 0us);
    }

private:
    Micros m_startsAfter;
    int64_t m_period;
    int64_t m_latency;
    int64_t m_written = 0;
};

struct AnswerCase {
    const char* name;
    int64_t period;  // 0: reads as it plays, 1 ms ahead
    Micros counted;  // after the question
    Micros arrives;  // after the question
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& c) { return out << c.name; }

class AnswerDating : public testing::TestWithParam<AnswerCase> {};

// The speaker's frame by the device's clock never falls behind the speaker
// however late the answer comes (a block would be reported heard late and
// a fade placed where the speaker already is), and runs ahead of it by no
// more than the question's wait for the count plus a period.
TEST_P(AnswerDating, TheClockIsPlacedAtTheQuestionAndBoundsTheSpeakerFromAbove)
{
    const AnswerCase& c = GetParam();
    ScriptedServer server(100ms, c.period, 44);
    server.write(10 * kRate);
    StreamTiming timing(kOpen);
    // A few answers while the clock settles, at a phase of their own.
    for (TimePoint asked = kOpen + 207ms; asked < kOpen + 1s; asked += 93ms) {
        server.ask(timing, asked, c.counted, c.arrives);
        const TimePoint arrived = asked + c.arrives;
        ASSERT_TRUE(timing.clock().running());
        for (TimePoint now = arrived; now < arrived + 60ms; now += 3ms) {
            const auto heard = static_cast<int64_t>(timing.heardFrame(now));
            const int64_t speaker = server.speakerAt(now);
            EXPECT_GE(heard, speaker - 1) << "behind the speaker at " << (now - kOpen) / 1us << " us";
            EXPECT_LE(heard, speaker + framesIn(c.counted) + c.period + 1)
                << "ahead of the speaker at " << (now - kOpen) / 1us << " us";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerDating,
                         testing::Values(AnswerCase{"PromptOnPulseAudio", 0, 0us, 0us},
                                         AnswerCase{"LateOnPulseAudio", 0, 0us, 40ms},
                                         AnswerCase{"VeryLateOnPulseAudio", 0, 1ms, 300ms},
                                         AnswerCase{"QuestionHeldUpOnPulseAudio", 0, 20ms, 21ms},
                                         AnswerCase{"LateOnPipeWire2048", 2048, 0us, 45ms},
                                         AnswerCase{"QuestionHeldUpOnPipeWire8192", 8192, 15ms, 16ms}),
                         [](const testing::TestParamInfo<AnswerCase>& param) { return param.param.name; });

TEST(StreamTiming, BeforeTheServerPlaysTheSpeakerIsNoFurtherThanTheTimeSinceTheOpen)
{
    // Early answers: the server has not started (it waits for its prebuffer).
    ScriptedServer server(200ms, 0, 44);
    server.write(kRate);
    StreamTiming timing(kOpen);
    EXPECT_EQ(timing.heardFrame(kOpen + 10ms), 441u);
    server.ask(timing, kOpen + 50ms, 0us, 2ms);
    EXPECT_TRUE(timing.clock().known());
    EXPECT_FALSE(timing.clock().running());
    EXPECT_EQ(timing.heardFrame(kOpen + 60ms), 2646u);
    EXPECT_EQ(timing.bufferedFrames(), uint64_t{kRate});
    // Once it plays, its answers rule.
    server.ask(timing, kOpen + 300ms, 0us, 1ms);
    EXPECT_TRUE(timing.clock().running());
    EXPECT_NEAR(static_cast<double>(timing.heardFrame(kOpen + 310ms)),
                static_cast<double>(server.speakerAt(kOpen + 310ms)), 1.0);
}

TEST(StreamTiming, AQuestionOutTooLongIsSilenceCountedFromTheLastAnswersArrival)
{
    ScriptedServer server(0ms, 0, 44);
    server.write(kRate);
    StreamTiming timing(kOpen);
    EXPECT_FALSE(timing.silentFor(kOpen + 10s, 1500ms));  // nothing asked
    server.ask(timing, kOpen + 100ms, 0us, 900ms);
    EXPECT_FALSE(timing.asking());
    timing.asked(kOpen + 1100ms);
    EXPECT_TRUE(timing.asking());
    EXPECT_FALSE(timing.silentFor(kOpen + 2500ms, 1500ms));
    EXPECT_TRUE(timing.silentFor(kOpen + 2501ms, 1500ms));
    // A failed question: no answer is coming, and none is awaited.
    timing.unanswered();
    EXPECT_FALSE(timing.silentFor(kOpen + 5s, 1500ms));
}

TEST(StreamTiming, ReadsAheadOfTheSpeakerAreMeasuredForTheTakeBackAndTheFade)
{
    const zv::audio::PlacementMargins margins{
        .fadeLeadFrames = 220, .fadeAheadFrames = 1102, .takeBackLeadFrames = 6615, .stopLimitFrames = 1764};
    struct Case {
        const char* name;
        int64_t period;
        bool periodsAhead;
        uint64_t least;  // the least the read index moves between answers
        uint64_t furthestAtMost;
    };
    const Case cases[] = {
        // Asked every 37 ms, 1631 or 1632 frames apart; 44 frames ahead.
        {"PulseAudio", 0, false, 1631, 45},
        {"PipeWire2048", 2048, true, 2048, 2048},
        {"PipeWire8192", 8192, true, 8192, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(0ms, c.period, 44);
        server.write(20 * kRate);
        StreamTiming timing(kOpen);
        server.askEvery(timing, kOpen + 5ms, kOpen + 3s, 37ms);
        const zv::audio::ReadsSeen reads = timing.readsSeen();
        EXPECT_EQ(reads.readStepFrames, c.least);
        EXPECT_LE(reads.furthestReadAheadFrames, c.furthestAtMost);
        EXPECT_GT(reads.furthestReadAheadFrames, c.furthestAtMost / 2);
        EXPECT_EQ(zv::audio::readsPeriodsAhead(reads, margins), c.periodsAhead);
        // The read carried forward from its question.
        const TimePoint asked = kOpen + 3s + 1ms;
        server.ask(timing, asked, 0us, 5ms);
        ASSERT_TRUE(timing.readKnown());
        const auto read = static_cast<uint64_t>(server.answerAt(asked).readIndex / kFrameBytes);
        EXPECT_EQ(timing.readFrame(), read);
        EXPECT_EQ(timing.readFrameAt(asked + 10ms), read + 441);
        // A take-back lands beyond all that has been read.
        const uint64_t heard = timing.heardFrame(asked + 5ms);
        const uint64_t start = zv::audio::takeBackStartFrame({heard, reads, margins});
        EXPECT_GE(start, heard + 6615);
        EXPECT_GE(start, static_cast<uint64_t>(server.answerAt(asked + 5ms).readIndex / kFrameBytes));
        // A new question: its read index is not known until it is answered.
        timing.asked(asked + 20ms);
        EXPECT_FALSE(timing.readKnown());
    }
}

TEST(StreamTiming, ACorruptReadIndexMovesNeitherTheClockNorTheRead)
{
    ScriptedServer server(0ms, 0, 44);
    server.write(kRate);
    StreamTiming timing(kOpen);
    server.ask(timing, kOpen + 100ms, 0us, 1ms);
    const uint64_t heard = timing.heardFrame(kOpen + 200ms);
    TimingAnswer corrupt = server.answerAt(kOpen + 150ms);
    corrupt.readIndexCorrupt = true;
    corrupt.readIndex += 10000 * kFrameBytes;
    timing.asked(kOpen + 150ms);
    timing.answered(kOpen + 151ms, &corrupt);
    EXPECT_EQ(timing.heardFrame(kOpen + 200ms), heard);
    EXPECT_FALSE(timing.readKnown());
    EXPECT_EQ(timing.clock().runAnswers(), 1u);
}

TEST(StreamTiming, AnUnderflowIsAGapOnlyWhileThePlaybackPlaysOn)
{
    struct Case {
        const char* name;
        bool draining;
        bool stopped;
        bool counts;
    };
    const Case cases[] = {
        {"Playing", false, false, true},
        {"DrainedEnd", true, false, false},
        {"Stopped", false, true, false},
        {"StoppedWhileDraining", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamTiming timing(kOpen);
        if (c.draining)
            timing.drainAsked();
        EXPECT_EQ(timing.underflowed(c.stopped), c.counts);
        EXPECT_EQ(timing.underflowed(c.stopped), c.counts);
        EXPECT_EQ(timing.underflows(), c.counts ? 2u : 0u);
    }
    // A drain called off (a reset) leaves later gaps counted again.
    StreamTiming timing(kOpen);
    timing.drainAsked();
    timing.drainCalledOff();
    EXPECT_TRUE(timing.underflowed(false));
    EXPECT_EQ(timing.underflows(), 1u);
}

// A sweep of one second, drained: the server plays it out from 100 ms
// after the open, so its speaker passes the last frame at 1100 ms.
class DrainEnd : public testing::Test {
public:
    DrainEnd() : server(100ms, 0, 44), timing(kOpen)
    {
        server.write(kRate);
        timing.drainAsked();
    }
    // Answers every 10 ms until `until`.
    void playUntil(TimePoint until) { server.askEvery(timing, kOpen + 1ms, until, 10ms); }
    uint64_t written() const { return static_cast<uint64_t>(server.written()); }

    ScriptedServer server;
    StreamTiming timing;
};

TEST_F(DrainEnd, IsHeardOnceTheServerSaysSoAndItsClockHasPassedTheLastFrame)
{
    playUntil(kOpen + 1101ms);
    EXPECT_FALSE(timing.drainOver(kOpen + 1102ms, written())) << "the server has not said so";
    timing.drainAnswered(kOpen + 1102ms, true, written());
    EXPECT_TRUE(timing.drainOver(kOpen + 1102ms, written()));
    EXPECT_EQ(timing.drainWaitedOutAt(kOpen + 1102ms, written()), TimePoint::max());
}

TEST_F(DrainEnd, IsNotHeardWhileTheClockIsOnlyPartWayThroughWhatWasWritten)
{
    // The server's word comes early (it pads the end to its period, or its
    // clock lags): taken only once a while has passed.
    for (const auto at : {350ms, 600ms, 800ms}) {
        SCOPED_TRACE(at.count());
        StreamTiming early(kOpen);
        early.drainAsked();
        server.askEvery(early, kOpen + 1ms, kOpen + at, 10ms);
        early.drainAnswered(kOpen + at, true, written());
        EXPECT_FALSE(early.drainOver(kOpen + at, written()));
        EXPECT_FALSE(early.drainOver(kOpen + at + 250ms, written()));
        EXPECT_EQ(early.drainWaitedOutAt(kOpen + at, written()), kOpen + at + 250ms);
        EXPECT_TRUE(early.drainOver(kOpen + at + 251ms, written()));
    }
    // Nor a few milliseconds short of the end.
    playUntil(kOpen + 1090ms);
    timing.drainAnswered(kOpen + 1090ms, true, written());
    EXPECT_FALSE(timing.drainOver(kOpen + 1095ms, written()));
    EXPECT_TRUE(timing.drainOver(kOpen + 1100ms, written()));
}

TEST_F(DrainEnd, ARefusedDrainEndsWhenTheFramesLeftHaveHadTheirTime)
{
    // The clock stands at half-way (the server stopped playing) when the
    // drain is refused, at 600 ms: 500 ms of frames left, then the grace.
    timing.asked(kOpen + 600ms);
    const TimingAnswer standing{.writeIndex = kRate * kFrameBytes,
                                .readIndex = kRate / 2 * kFrameBytes,
                                .readIndexCorrupt = false,
                                .sinkMicros = 0,
                                .playing = false};
    timing.answered(kOpen + 600ms, &standing);
    timing.drainAnswered(kOpen + 600ms, false, written());
    EXPECT_FALSE(timing.drainOver(kOpen + 1100ms, written()));
    EXPECT_FALSE(timing.drainOver(kOpen + 1350ms, written()));
    EXPECT_TRUE(timing.drainOver(kOpen + 1351ms, written()));
    // Had the server said it was done, its word would stand sooner.
    StreamTiming done(kOpen);
    done.drainAsked();
    done.asked(kOpen + 600ms);
    done.answered(kOpen + 600ms, &standing);
    done.drainAnswered(kOpen + 600ms, true, written());
    EXPECT_TRUE(done.drainOver(kOpen + 851ms, written()));
}

TEST_F(DrainEnd, ADrainCalledOffNeverEnds)
{
    playUntil(kOpen + 1101ms);
    timing.drainAnswered(kOpen + 1101ms, true, written());
    timing.drainCalledOff();
    EXPECT_FALSE(timing.draining());
    EXPECT_FALSE(timing.drainOver(kOpen + 5s, written()));
    // An answer to a drain called off is no drain.
    timing.drainAnswered(kOpen + 5s, true, written());
    EXPECT_FALSE(timing.drainOver(kOpen + 6s, written()));
}

// The answers' indexes are bytes of the stream's own format, and their
// latency is in microseconds at its rate: a stream of 6- or 8-byte frames
// at 48, 96 or 192 kHz reads them as its frames, not as 44.1 kHz 16-bit.
TEST(StreamTimingFormats, ReadsTheAnswersInFramesOfTheStreamsFormat)
{
    const zv::StreamFormat formats[] = {{44100, zv::SampleFormat::S16},
                                        {48000, zv::SampleFormat::F32},
                                        {96000, zv::SampleFormat::S24},
                                        {192000, zv::SampleFormat::F32}};
    for (const zv::StreamFormat format : formats) {
        SCOPED_TRACE(format.rate);
        const int64_t frameBytes = format.bytesPerFrame();
        const auto rate = static_cast<uint64_t>(format.rate);
        StreamTiming timing(kOpen, format);
        // Before the clock runs, the speaker is no further than the time
        // since the open: a tenth of a second of frames at the rate.
        EXPECT_EQ(timing.heardFrame(kOpen + 100ms), rate / 10);
        const TimingAnswer answer{.writeIndex = 96000 * frameBytes,
                                  .readIndex = 50000 * frameBytes,
                                  .readIndexCorrupt = false,
                                  .sinkMicros = 10000,
                                  .playing = true};
        timing.asked(kOpen + 1s);
        timing.answered(kOpen + 1s, &answer);
        EXPECT_EQ(timing.bufferedFrames(), 46000u);
        EXPECT_EQ(timing.readFrame(), 50000u);
        // What has been read, less 10 ms still on its way to the speaker.
        EXPECT_EQ(timing.playedAnswered(), 50000 - rate / 100);
        EXPECT_EQ(timing.readFrameAt(kOpen + 1s + 10ms), 50000 + rate / 100);
    }
}

}  // namespace
