// SPDX-License-Identifier: GPL-3.0-or-later
// What the sound server's timing answers say about one playback's stream:
// where the speaker is, where the server reads and how it reads, whether it
// ran dry, and when a drain is over. Pure arithmetic over the answers, kept
// apart from the server's client library so that it can be checked against
// scripted answers.
//
// Every frame counts from the open of the playback. A question is asked
// (asked()) and answered later (answered()); the server counted somewhere
// between the two moments, so an answer is dated at its question.
#pragma once

#include "audio/placement.h"
#include "audio/server_clock.h"
#include "format/pcm_format.h"

#include <chrono>
#include <cstdint>

namespace zv::audio {

// One timing answer, as the server gives it: indexes in bytes of the stream.
struct TimingAnswer {
    int64_t writeIndex = 0;
    int64_t readIndex = 0;
    bool readIndexCorrupt = false;
    // How long what the server has read takes to reach the speaker.
    uint64_t sinkMicros = 0;
    bool playing = false;
};

class StreamTiming {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    StreamTiming() = default;
    // A playback opened at `openedAt` in `format`: the last answer counts
    // from there, and the answers' bytes are frames of that format.
    explicit StreamTiming(TimePoint openedAt, StreamFormat format = {});

    // A question asked at `at`; its answer's read index is not known yet.
    void asked(TimePoint at);
    // The question failed: no answer is coming.
    void unanswered();
    // The answer came at `at`; `answer` is nothing when it held no timing.
    void answered(TimePoint at, const TimingAnswer* answer);
    bool asking() const { return m_asking; }
    TimePoint askedAt() const { return m_askedAt; }
    // Whether a question has been out longer than `limit` past the last
    // answer: the server has gone silent.
    bool silentFor(TimePoint now, std::chrono::milliseconds limit) const;
    TimePoint lastAnswerAt() const { return m_lastAnswer; }

    const ServerClock& clock() const { return m_clock; }
    // Where the speaker is at `now`: by the clock once it runs, before that
    // no further than the time since the open.
    uint64_t heardFrame(TimePoint now) const;
    // The furthest the server has said it played: unlike the clock carried
    // forward between answers, never beyond what it has taken.
    uint64_t playedAnswered() const { return m_playedAnswered; }
    uint64_t bufferedFrames() const { return m_bufferedFrames; }
    // Whether the last answer (to the last question) placed the read index.
    bool readKnown() const { return m_readKnown; }
    uint64_t readFrame() const { return m_readFrame; }
    // The read index carried forward to `now` from its question.
    uint64_t readFrameAt(TimePoint now) const;
    ReadsSeen readsSeen() const { return {m_furthestReadAhead, m_readStep}; }

    // The server ran dry. Once the owner stopped the playback (`stopped`) or
    // while it drains, that is the end, not a gap; otherwise it counts.
    // Whether it counted.
    bool underflowed(bool stopped);
    uint64_t underflows() const { return m_underflows; }

    // A drain asked for; the server's answer, at `at`: done, or refused (the
    // frames still to be heard by the clock then decide); called off.
    void drainAsked();
    void drainAnswered(TimePoint at, bool success, uint64_t writtenFrames);
    void drainCalledOff() { m_draining = false; }
    bool draining() const { return m_draining; }
    // Whether a drain is over at `now`: the server has said so and its clock
    // has passed the last frame written, or a while has passed since it said
    // so (its clock may stop short of an end it padded to its period).
    bool drainOver(TimePoint now, uint64_t writtenFrames) const;
    // When to look again while the server's word waits for that while;
    // TimePoint::max() when nothing waits.
    TimePoint drainWaitedOutAt(TimePoint now, uint64_t writtenFrames) const;

private:
    bool clockPassed(TimePoint now, uint64_t writtenFrames) const;

    uint32_t m_rate = kFramesPerSecond;
    uint32_t m_frameBytes = 4;
    ServerClock m_clock{kFramesPerSecond};
    TimePoint m_openedAt;
    bool m_asking = false;
    TimePoint m_askedAt;
    TimePoint m_lastAnswer;
    bool m_readKnown = false;
    uint64_t m_readFrame = 0;
    TimePoint m_readAt;
    bool m_readSeen = false;
    // The least the read index has been seen to move between two answers:
    // a period, where the server reads a period at a time.
    uint64_t m_readStep = 0;
    // The furthest it has been seen to read ahead of the speaker: small
    // where it reads as it plays.
    uint64_t m_furthestReadAhead = 0;
    uint64_t m_playedAnswered = 0;
    uint64_t m_bufferedFrames = 0;
    uint64_t m_underflows = 0;
    bool m_draining = false;
    bool m_drainAnswered = false;
    TimePoint m_drainAnsweredAt;
};

}  // namespace zv::audio
