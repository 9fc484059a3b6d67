// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/stream_timing.h"

#include "audio/frame_time.h"

#include <algorithm>

namespace zv::audio {

namespace {

// How long after the server says a drain is done its word is taken, when
// its clock has not reached the end.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);

}  // namespace

StreamTiming::StreamTiming(TimePoint openedAt, StreamFormat format)
    : m_rate(static_cast<uint32_t>(format.rate)),
      m_frameBytes(static_cast<uint32_t>(format.bytesPerFrame())),
      m_clock(static_cast<uint32_t>(format.rate)),
      m_openedAt(openedAt),
      m_lastAnswer(openedAt)
{
}

void StreamTiming::asked(TimePoint at)
{
    m_readKnown = false;
    m_askedAt = at;
    m_asking = true;
}

void StreamTiming::unanswered() { m_asking = false; }

void StreamTiming::answered(TimePoint at, const TimingAnswer* answer)
{
    m_asking = false;
    m_lastAnswer = at;
    if (!answer)
        return;
    const int64_t ahead = answer->writeIndex - answer->readIndex;
    m_bufferedFrames = ahead > 0 ? static_cast<uint64_t>(ahead) / m_frameBytes : 0;
    if (answer->readIndexCorrupt)
        return;
    if (answer->readIndex >= 0) {
        const uint64_t read = static_cast<uint64_t>(answer->readIndex) / m_frameBytes;
        if (m_readSeen && read > m_readFrame)
            m_readStep = m_readStep ? std::min(m_readStep, read - m_readFrame) : read - m_readFrame;
        m_readSeen = true;
        m_readKnown = true;
        m_readFrame = read;
        m_readAt = m_askedAt;
    }
    // Placed at the question rather than the answer: the server counted
    // somewhere between the two, so carried forward from the question the
    // count bounds the speaker from above, however long the answer took to
    // come and be read.
    const int64_t played =
        answer->readIndex / m_frameBytes - static_cast<int64_t>(answer->sinkMicros * m_rate / 1000000);
    m_clock.answer(m_askedAt, played, answer->playing);
    if (played > 0)
        m_playedAnswered = std::max(m_playedAnswered, static_cast<uint64_t>(played));
    if (m_readKnown && m_clock.running()) {
        const uint64_t heard = m_clock.heardBy(m_askedAt);
        if (m_readFrame > heard)
            m_furthestReadAhead = std::max(m_furthestReadAhead, m_readFrame - heard);
    }
}

bool StreamTiming::silentFor(TimePoint now, std::chrono::milliseconds limit) const
{
    return m_asking && now - m_lastAnswer > limit;
}

uint64_t StreamTiming::heardFrame(TimePoint now) const
{
    return m_clock.running() ? m_clock.heardBy(now) : framesOf(now - m_openedAt, m_rate);
}

uint64_t StreamTiming::readFrameAt(TimePoint now) const { return m_readFrame + framesOf(now - m_readAt, m_rate); }

bool StreamTiming::underflowed(bool stopped)
{
    if (stopped || m_draining)
        return false;
    ++m_underflows;
    return true;
}

void StreamTiming::drainAsked()
{
    m_draining = true;
    m_drainAnswered = false;
}

void StreamTiming::drainAnswered(TimePoint at, bool success, uint64_t writtenFrames)
{
    if (!m_draining)
        return;
    m_drainAnswered = true;
    m_drainAnsweredAt = at;
    // A drain the server refused or could not take says nothing of what it
    // has played: the clock decides, and failing that the time the frames
    // still to be heard take, so the sweep ends all the same.
    if (!success && m_clock.known()) {
        const uint64_t heard = m_clock.heardBy(m_drainAnsweredAt);
        const uint64_t left = writtenFrames > heard ? writtenFrames - heard : 0;
        m_drainAnsweredAt += std::chrono::microseconds(left * 1000000 / m_rate);
    }
}

bool StreamTiming::clockPassed(TimePoint now, uint64_t writtenFrames) const
{
    // The clock's last step may stop a frame or two short of the end.
    return m_clock.heardBy(now) + 2 >= writtenFrames;
}

bool StreamTiming::drainOver(TimePoint now, uint64_t writtenFrames) const
{
    if (!m_draining || !m_drainAnswered || !m_clock.known())
        return false;
    return clockPassed(now, writtenFrames) || now > m_drainAnsweredAt + kDrainGrace;
}

StreamTiming::TimePoint StreamTiming::drainWaitedOutAt(TimePoint now, uint64_t writtenFrames) const
{
    if (!m_draining || !m_drainAnswered || !m_clock.known() || clockPassed(now, writtenFrames))
        return TimePoint::max();
    return m_drainAnsweredAt + kDrainGrace;
}

}  // namespace zv::audio
