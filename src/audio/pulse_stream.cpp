// SPDX-License-Identifier: GPL-3.0-or-later
// The device's stream while it plays: handing the queue to the server,
// following the server's clock (heard, drained, a server gone silent),
// taking back what the speaker will not reach for a while, and the fade.
#include "audio/device_result.h"
#include "audio/fade.h"
#include "audio/frame_time.h"
#include "audio/pulse_device.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace zv::audio {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Answers a newly started clock gets at short intervals.
constexpr size_t kSettlingAnswers = 10;
// How far past the end of a fade the server must say it has played before
// the stream closes: beyond the error of its last step.
// See docs/investigations/2026-12-stop-cut-short-on-pipewire.md.
constexpr uint64_t fadeClosePad(uint32_t rate) { return rate * 2 / 1000; }
// How often the server is asked whether it has played past a fade, once the
// clock says it may have.
constexpr auto kFadeAskInterval = milliseconds(4);
// How long a close after a fade waits beyond the fade's end when the server
// does not say it has played past it.
constexpr auto kFadeCloseGrace = milliseconds(150);
// Silence written after a fade, until what the server holds is dropped.
// See docs/investigations/2026-12-fade-out-at-stop.md.
constexpr uint64_t fadeSilenceFrames(uint32_t rate) { return rate / 2; }
// How long a fade waits at most for a server about to read (a graph that
// takes a whole period at a time) to have read, before it starts beyond the
// last read anyway.
// See docs/investigations/2026-12-fade-out-at-stop.md.
constexpr auto kFadeReadWait = milliseconds(30);

// Zeros for the silence after a fade, which the library sends from here
// without a copy of its own (they are never freed). Never written, they
// cost no memory of their own.
uint8_t g_silence[64 * 1024];
void keepSilence(void*) {}

PlacementMargins placementMargins(const PulseDevice::Options& options, uint32_t rate)
{
    return {.fadeLeadFrames = framesIn(options.fadeLead, rate),
            .fadeAheadFrames = framesIn(options.fadeAhead, rate),
            .takeBackLeadFrames = framesIn(options.takeBackLead, rate),
            .stopLimitFrames = framesIn(options.stopLimit, rate),
            .fadeFrames = fadeFrames(rate),
            .shortestFadeFrames = shortestFadeFrames(rate)};
}

microseconds untilThen(Clock::time_point then, Clock::time_point now)
{
    return std::chrono::ceil<microseconds>(then - now);
}

// The library's C callbacks, each handing over to the device.
void onTiming(pa_stream* s, int success, void* device)
{
    static_cast<PulseDevice*>(device)->timingAnswered(s, success);
}
void onFadeWaitOver(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->fadeWaitOver();
}
void onDrained(pa_stream* s, int success, void* device)
{
    static_cast<PulseDevice*>(device)->drainAnswered(s, success);
}

}  // namespace

void PulseDevice::feedLocked()
{
    if (!m_stream || m_play.failed || m_play.flushed || m_play.fading ||
        pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return;
    size_t asked = pa_stream_writable_size(m_stream);
    if (asked == static_cast<size_t>(-1))
        return;
    asked -= asked % frameBytes();
    size_t room = asked + m_play.credit;
    // The credit of a take-back reaches no further than the samples it
    // dropped: a server that asks for them again at once (PipeWire) would
    // otherwise be handed more than its buffer holds, and its buffer, a
    // ring, would wrap round onto what it has yet to play.
    if (m_play.credit > 0) {
        const uint64_t dropped =
            m_play.highWater > m_play.writtenFrames ? (m_play.highWater - m_play.writtenFrames) * frameBytes() : 0;
        room = std::min(room, std::max(asked, static_cast<size_t>(dropped)));
    }
    const bool wasIdle = m_play.pending.empty() && !m_play.timing.draining();
    // Whatever is queued is gathered into the library's own buffers and
    // handed over a buffer at a time, not a block at a time: each write is a
    // message to the server.
    Staged staged;
    while (!m_play.queued.empty()) {
        Queued& front = m_play.queued.front();
        const uint32_t length = front.block->byteCount() - front.block->byteCount() % frameBytes();
        if (!front.announced && length > 0) {
            front.announced = true;
            m_play.pending.push_back({front.block->id(), m_play.writtenFrames});
        }
        if (front.sent < length) {
            if (room == 0)
                break;
            if (staged.filled == staged.capacity && !(sendStagedLocked(staged) && beginStagedLocked(staged, room)))
                return;
            const size_t n = std::min({room, size_t{length - front.sent}, staged.capacity - staged.filled});
            if (front.block->samples())
                std::memcpy(staged.data + staged.filled, front.block->samples() + front.sent, n);
            else
                std::memset(staged.data + staged.filled, 0, n);
            // A copy for a fade, which may have to render these again once
            // the block's buffer holds others. A looping block's buffer holds
            // them for as long as it is queued: its copy waits until it
            // comes back.
            if (front.block->loops() && front.block->samples()) {
                if (!m_play.loop || m_play.loop->block != front.block)
                    m_play.loop =
                        DevicePlayback::LoopSource{front.block, m_play.writtenFrames - front.sent / frameBytes()};
            } else {
                m_history.keep(m_play.writtenFrames, staged.data + staged.filled, n);
            }
            staged.filled += n;
            front.sent += static_cast<uint32_t>(n);
            room -= n;
            const size_t fromAsked = std::min(n, asked);
            asked -= fromAsked;
            m_play.credit -= n - fromAsked;
            m_play.writtenFrames += n / frameBytes();
            m_play.highWater = std::max(m_play.highWater, m_play.writtenFrames);
            if (front.sent < length)
                continue;
        }
        if (front.loopsLeft > 1 && length > 0) {
            --front.loopsLeft;
            front.sent = 0;
            continue;
        }
        StreamBlock* block = front.block;
        m_play.queued.pop_front();
        returnBlockLocked(block);
    }
    if (!sendStagedLocked(staged))
        return;
    // A block that starts now wants its moment of being heard looked for.
    if (wasIdle && !m_play.pending.empty() && m_timer)
        m_connection.restartTimer(m_timer, microseconds(0));
}

bool PulseDevice::beginStagedLocked(Staged& staged, size_t room)
{
    void* data = nullptr;
    size_t capacity = room;
    if (pa_stream_begin_write(m_stream, &data, &capacity) < 0 || !data || capacity < frameBytes()) {
        failLocked(m_connection.errorText("the sound server went away"));
        return false;
    }
    staged.data = static_cast<uint8_t*>(data);
    staged.capacity = std::min(capacity, room);
    staged.capacity -= staged.capacity % frameBytes();
    staged.filled = 0;
    // Where these samples go: after a take-back, back in the stream.
    staged.seek = m_play.seekPending;
    staged.firstFrame = m_play.writtenFrames;
    m_play.seekPending = false;
    return true;
}

bool PulseDevice::sendStagedLocked(Staged& staged)
{
    if (!staged.data)
        return true;
    const Staged out = std::exchange(staged, Staged{});
    if (out.filled == 0) {
        pa_stream_cancel_write(m_stream);
        m_play.seekPending = m_play.seekPending || out.seek;
        return true;
    }
    const int64_t offset = out.seek ? static_cast<int64_t>(out.firstFrame * frameBytes()) : 0;
    if (pa_stream_write(m_stream, out.data, out.filled, nullptr, offset,
                        out.seek ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0) {
        failLocked(m_connection.errorText("the sound server went away"));
        return false;
    }
    return true;
}

bool PulseDevice::askTimingLocked()
{
    pa_operation* op = pa_stream_update_timing_info(m_stream, &onTiming, this);
    if (!op)
        return false;
    pa_operation_unref(op);
    m_play.timing.asked(Clock::now());
    return true;
}

void PulseDevice::timingAnswered(pa_stream* stream, int success)
{
    if (stream != m_stream)
        return;
    m_connection.signal();
    if (!success) {
        m_play.timing.unanswered();
        return;
    }
    std::optional<TimingAnswer> answer;
    const pa_timing_info* timing = pa_stream_get_timing_info(m_stream);
    if (timing)
        answer = TimingAnswer{.writeIndex = timing->write_index,
                              .readIndex = timing->read_index,
                              .readIndexCorrupt = timing->read_index_corrupt != 0,
                              .sinkMicros = timing->sink_usec,
                              .playing = timing->playing != 0};
    // Dated by the server's own clock: the frame the speaker plays then.
    if (timing && timing->playing && timing->synchronized_clocks && !timing->read_index_corrupt)
        m_speakerClock.add({static_cast<int64_t>(pa_timeval_load(&timing->timestamp)),
                            static_cast<double>(timing->read_index) / frameBytes() -
                                static_cast<double>(timing->sink_usec) * rate() / 1e6});
    m_play.timing.answered(Clock::now(), answer ? &*answer : nullptr);
    serveFadeRequestLocked();
    // The answer may move the moment the next block is heard.
    checkClockLocked();
}

void PulseDevice::tick() { checkClockLocked(); }

bool PulseDevice::settleFadeHeardLocked(Clock::time_point now)
{
    // Heard means the server has said it played past it. The clock alone
    // would not do: carried forward between answers, it bounds the speaker
    // from above, and may run ahead of what a graph that takes a period at a
    // time (PipeWire) has yet taken; a close by the clock could drop the
    // fade before the graph takes it.
    if (!m_play.fading || m_play.fadeHeard ||
        (m_play.timing.playedAnswered() < m_play.fadeEnd + fadeClosePad(rate()) && now < m_play.fadeDeadline))
        return true;
    m_play.fadeHeard = true;
    if (m_play.closePending) {
        closeNowLocked();
        return false;
    }
    // Else what the server holds is dropped: the silence written after the
    // fade covers only a while, and what lies beyond it is the signal.
    if (pa_operation* op = pa_stream_flush(m_stream, nullptr, nullptr))
        pa_operation_unref(op);
    if (pa_operation* op = pa_stream_cork(m_stream, 1, nullptr, nullptr))
        pa_operation_unref(op);
    return true;
}

void PulseDevice::checkClockLocked()
{
    if (!m_stream || !m_timer)
        return;
    const auto now = Clock::now();
    StreamTiming& timing = m_play.timing;
    const ServerClock& clock = timing.clock();
    if (timing.silentFor(now, m_options.silenceLimit)) {
        failSilentLocked();
        return;
    }
    // Once the fade has been heard the stream closes, if a close waits for
    // it, or else drops what the server holds.
    if (!settleFadeHeardLocked(now))
        return;
    // Until the server's clock runs (the first answers, and those before it
    // starts to play) a block waiting to be heard wants it asked often; and
    // a clock that has just started, a few times more at intervals growing
    // by a quarter each time, which fall on ever other phases of whatever period
    // the server has, so that the answers soon bound the clock closely.
    // A playing stream's clock is also settled once, so that a fade-out
    // can tell soon enough where the server will read next (a loop has no
    // block waiting to be heard after its first).
    const bool unsettled = !m_play.flushed && !m_play.fading && clock.runAnswers() < kSettlingAnswers;
    const bool waiting = !m_play.pending.empty() || timing.draining() || unsettled;
    microseconds interval = m_options.timingInterval;
    // From the moment the clock says the fade may have been heard, the
    // server is asked often, until it says so.
    const bool awaitingFade = m_play.fading && !m_play.fadeHeard;
    auto fadeAskFrom = m_play.fadeDeadline;
    if (awaitingFade && clock.running())
        fadeAskFrom = std::min(fadeAskFrom, clock.heardAt(m_play.fadeEnd + fadeClosePad(rate())));
    if (awaitingFade && now >= fadeAskFrom)
        interval = std::min<microseconds>(interval, kFadeAskInterval);
    if (waiting && !clock.running()) {
        interval = milliseconds(10);
    } else if (waiting && clock.runAnswers() < kSettlingAnswers) {
        microseconds settling = milliseconds(8);
        for (size_t i = 0; i < clock.runAnswers(); ++i)
            settling = settling * 5 / 4;
        interval = std::min(interval, settling);
    }
    const auto askAt = timing.lastAnswerAt() + interval;
    if (!timing.asking() && now >= askAt)
        askTimingLocked();
    // Wake for the next question, or, while one is out, when its answer is
    // overdue (just past the silence limit); an answer looks again by itself.
    microseconds next = timing.asking()
                            ? untilThen(timing.lastAnswerAt() + m_options.silenceLimit, now) + milliseconds(1)
                            : untilThen(askAt, now);

    if (!m_play.flushed && clock.known()) {
        // Where the speaker is, in frames since the open.
        const uint64_t heard = clock.heardBy(now);
        while (!m_play.pending.empty() && m_play.pending.front().firstFrame < heard) {
            postLocked(EventKind::BlockHeard, nullptr, m_play.pending.front().blockId);
            m_play.lastHeard = m_play.pending.front();
            m_play.pending.pop_front();
        }
        // The end is heard once the server says it has played everything out
        // and its clock has passed the last frame; on a server that pads the
        // end to its own period, its word is taken a little after it was given.
        if (m_play.queued.empty() && timing.drainOver(now, m_play.writtenFrames)) {
            timing.drainCalledOff();
            postLocked(EventKind::Drained);
        }
        const auto waitedOutAt = timing.drainWaitedOutAt(now, m_play.writtenFrames);
        if (waitedOutAt != Clock::time_point::max())
            next = std::min(next, untilThen(waitedOutAt, now) + milliseconds(1));
        uint64_t target = 0;
        if (!m_play.pending.empty())
            target = m_play.pending.front().firstFrame + 1;
        else if (timing.draining())
            target = m_play.writtenFrames;
        // The clock runs straight between answers: wake when it reaches the
        // target, not before.
        if (target > heard && clock.running())
            next = std::min(next, untilThen(clock.heardAt(target), now));
    } else if (waiting) {
        next = milliseconds(5);  // no timing yet: look again soon
    }
    if (awaitingFade) {
        const auto wakeAt = now < fadeAskFrom ? fadeAskFrom : m_play.fadeDeadline;
        next = std::min(next, untilThen(wakeAt, now));
    }
    next = std::max<microseconds>(next, milliseconds(1));
    m_connection.restartTimer(m_timer, next);
}

std::optional<uintptr_t> PulseDevice::takeBackUnheard()
{
    PulseConnection::Lock lock(m_connection);
    if (!m_open || !m_stream || m_play.failed || m_play.flushed || m_play.fading || m_play.timing.draining())
        return std::nullopt;
    // Well ahead of the speaker, and beyond what the server may have read:
    // a server that reads whole periods ahead (PipeWire) plays what it has
    // read as it was, and on a graph of long periods that reaches further
    // than the lead.
    const uint64_t limit = takeBackStartFrame(
        {m_play.timing.heardFrame(Clock::now()), m_play.timing.readsSeen(), placementMargins(m_options, rate())});

    std::deque<Queued>& queued = m_play.queued;
    std::deque<Pending>& pending = m_play.pending;
    std::optional<uintptr_t> first;
    const auto from =
        std::find_if(pending.begin(), pending.end(), [limit](const Pending& p) { return p.firstFrame >= limit; });
    size_t keep = queued.size();
    if (from != pending.end()) {
        // Blocks the server holds, far enough ahead: the next write goes
        // where the first of them began, and every block still queued
        // (behind them, or the last of them, partly handed over) comes back.
        first = from->blockId;
        m_play.credit += (m_play.writtenFrames - from->firstFrame) * frameBytes();
        m_play.writtenFrames = from->firstFrame;
        m_play.seekPending = true;
        pending.erase(from, pending.end());
        keep = 0;
    } else {
        // Nothing the server holds is far enough ahead: only blocks not
        // yet begun can come back.
        while (keep > 0 && !queued[keep - 1].announced)
            --keep;
        if (keep < queued.size())
            first = queued[keep].block->id();
    }
    for (size_t i = keep; i < queued.size(); ++i)
        returnBlockLocked(queued[i].block);
    queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(keep), queued.end());
    return first;
}

std::optional<OutputDevice::TakeBack> PulseDevice::takeBackFrom(milliseconds lead)
{
    PulseConnection::Lock lock(m_connection);
    if (!m_open || !m_stream || m_play.failed || m_play.flushed || m_play.fading || m_play.timing.draining())
        return std::nullopt;
    PlacementMargins margins = placementMargins(m_options, rate());
    margins.takeBackLeadFrames = framesIn(lead, rate());
    uint64_t cut = takeBackStartFrame({m_play.timing.heardFrame(Clock::now()), m_play.timing.readsSeen(), margins});

    std::deque<Queued>& queued = m_play.queued;
    std::deque<Pending>& pending = m_play.pending;
    std::optional<TakeBack> taken;
    size_t keep = queued.size();
    const bool inHeardBlock = m_play.lastHeard && (pending.empty() || pending.front().firstFrame > cut) &&
                              m_play.lastHeard->firstFrame <= cut;
    if (cut < m_play.writtenFrames && inHeardBlock) {
        // The cut falls in the block the speaker plays (heard already):
        // every block after it goes.
        taken = TakeBack{m_play.lastHeard->blockId, cut - m_play.lastHeard->firstFrame};
        pending.clear();
    } else if (cut < m_play.writtenFrames && !pending.empty()) {
        // The block the cut falls in (or the first handed over, when the
        // cut comes before it).
        auto in =
            std::find_if(pending.rbegin(), pending.rend(), [cut](const Pending& p) { return p.firstFrame <= cut; });
        auto from = in == pending.rend() ? pending.begin() : std::prev(in.base());
        cut = std::max(cut, from->firstFrame);
        taken = TakeBack{from->blockId, cut - from->firstFrame};
        // A block cut at its first frame is dropped whole: nothing of it
        // is heard.
        pending.erase(taken->framesKept > 0 ? std::next(from) : from, pending.end());
    }
    if (taken) {
        // The next write goes to the cut, and every block still queued
        // comes back.
        m_play.credit += (m_play.writtenFrames - cut) * frameBytes();
        m_play.writtenFrames = cut;
        m_play.seekPending = true;
        keep = 0;
    } else {
        // Everything handed over plays before the cut: only blocks not yet
        // begun can come back.
        while (keep > 0 && !queued[keep - 1].announced)
            --keep;
        if (keep < queued.size())
            taken = TakeBack{queued[keep].block->id(), 0};
    }
    for (size_t i = keep; i < queued.size(); ++i) {
        queued[i].block->markReturned();
        postLocked(EventKind::BlockReturned, queued[i].block);
    }
    queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(keep), queued.end());
    return taken;
}

uint32_t PulseDevice::drain()
{
    PulseConnection::Lock lock(m_connection);
    if (!m_open)
        return kInvalidHandle;
    if (!m_stream || m_play.failed || m_play.flushed || m_play.fading) {
        postLocked(EventKind::Drained);
        return kNoError;
    }
    m_play.timing.drainAsked();
    // The server plays out what it holds, even less than its prebuffering or
    // a part of its own period, and says when that is done. A drain it
    // cannot take leaves the end to the clock alone.
    if (pa_operation* op = pa_stream_drain(m_stream, &onDrained, this))
        pa_operation_unref(op);
    else
        drainAnswered(m_stream, 0);
    if (m_timer)
        m_connection.restartTimer(m_timer, microseconds(0));
    return kNoError;
}

void PulseDevice::drainAnswered(pa_stream* stream, int success)
{
    if (stream != m_stream || !m_play.timing.draining())
        return;
    m_play.timing.drainAnswered(Clock::now(), success != 0, m_play.writtenFrames);
    if (m_timer)
        m_connection.restartTimer(m_timer, microseconds(0));
}

uint32_t PulseDevice::fadeOut(uint64_t notBefore)
{
    PulseConnection::Lock lock(m_connection);
    if (!m_open)
        return kInvalidHandle;
    m_lastFade.reset();
    // Nothing handed over yet: nothing to fade.
    if (m_play.writtenFrames == 0 || m_play.fading || m_play.flushed || m_play.failed || !m_stream ||
        pa_stream_get_state(m_stream) != PA_STREAM_READY || !requestFadeLocked(notBefore))
        return resetLocked();
    returnQueuedLocked();
    return kNoError;
}

FadePlacementInput PulseDevice::fadePlacementLocked(Clock::time_point now) const
{
    const StreamTiming& timing = m_play.timing;
    FadePlacementInput placement;
    placement.clockRunning = timing.clock().running();
    placement.heardFrame = timing.heardFrame(now);
    placement.readFrame = timing.readFrameAt(now);
    placement.readUnmoved = !m_play.fadeRequest->lastRead || *m_play.fadeRequest->lastRead == timing.readFrame();
    placement.reads = timing.readsSeen();
    placement.notBeforeFrame = m_play.fadeRequest->notBefore;
    placement.margins = placementMargins(m_options, rate());
    return placement;
}

bool PulseDevice::requestFadeLocked(uint64_t notBefore)
{
    const auto now = Clock::now();
    m_play.fadeRequest = FadeRequest{};
    m_play.fadeRequest->notBefore = notBefore;
    m_play.fadeRequest->askedAt = now;
    m_play.fadeRequest->giveUpAt = now + kFadeReadWait;
    // A question already out is answered first, and its answer asks anew.
    if (!m_play.timing.asking() && !askTimingLocked()) {
        m_play.fadeRequest.reset();
        return false;
    }
    const auto settled = [this] { return !m_stream || m_play.fadeRequest->state != FadeRequest::State::Asking; };
    m_connection.wait(settled, m_options.resetLimit);
    const auto state = m_play.fadeRequest->state;
    m_play.fadeRequest.reset();
    m_connection.freeTimer(m_fadeTimer);
    if (state == FadeRequest::State::Written)
        return true;
    if (state == FadeRequest::State::Asking && m_stream && m_play.timing.asking())
        failSilentLocked();
    return false;
}

void PulseDevice::settleFadeRequestLocked(bool written)
{
    m_play.fadeRequest->state = written ? FadeRequest::State::Written : FadeRequest::State::Failed;
    m_connection.signal();
}

void PulseDevice::serveFadeRequestLocked()
{
    if (!m_play.fadeRequest || m_play.fadeRequest->state != FadeRequest::State::Asking || !m_stream || m_fadeTimer)
        return;
    FadeRequest& request = *m_play.fadeRequest;
    // An answer to a question asked before the request would place the read
    // index too early: a new question is asked.
    if (m_play.timing.askedAt() < request.askedAt) {
        if (!askTimingLocked())
            settleFadeRequestLocked(false);
        return;
    }
    if (!m_play.timing.readKnown()) {
        settleFadeRequestLocked(false);
        return;
    }
    const auto now = Clock::now();
    const FadePlacementInput placement = fadePlacementLocked(now);
    // A server that reads a whole period at a time (PipeWire) reads the next
    // one about when the speaker reaches what it read last, and what it has
    // read it plays as it was. One about to read, or late to, is given the
    // moment and asked again, until its read index moves, so that the fade
    // starts beyond that read. (A server that reads as it plays, just ahead
    // of the speaker, has its fade placed well beyond its read anyway.)
    if (serverAboutToRead(placement) && now < request.giveUpAt) {
        request.lastRead = m_play.timing.readFrame();
        const auto due = std::chrono::ceil<milliseconds>(m_play.timing.clock().heardAt(placement.readFrame) - now);
        const auto wait = std::clamp(due, milliseconds(1), milliseconds(10)) + milliseconds(1);
        m_fadeTimer = m_connection.startTimer(wait, &onFadeWaitOver, this);
        if (!m_fadeTimer)
            settleFadeRequestLocked(false);
        return;
    }
    // Still about to read when the wait is over: late, or its answers lag
    // behind what its graph has taken; fadeStartFrame() places the fade
    // beyond the period it may take next.
    // See docs/investigations/2027-01-late-fade-on-long-periods.md.
    settleFadeRequestLocked(writeFadeLocked(placement, now));
}

void PulseDevice::fadeWaitOver()
{
    m_connection.freeTimer(m_fadeTimer);
    if (!m_play.fadeRequest || m_play.fadeRequest->state != FadeRequest::State::Asking || !m_stream)
        return;
    // A question asked meanwhile (after the request) serves as well.
    if (!m_play.timing.asking() && !askTimingLocked())
        settleFadeRequestLocked(false);
}

bool PulseDevice::writeFadeLocked(const FadePlacementInput& placement, Clock::time_point now)
{
    const uint64_t heard = placement.heardFrame;
    const uint64_t first = fadeStartFrame(placement);
    const uint32_t frames = fadeLengthFrames(placement);
    // From where the write starts (before the fade when it is further on than
    // what was handed over): the fade, then silence for a while; what the
    // server holds beyond that is dropped once the fade has been heard. (A
    // write as long as the server's whole buffer could wrap round onto
    // itself there.)
    const uint64_t from = std::min(first, m_play.writtenFrames);
    const uint64_t to = first + frames + fadeSilenceFrames(rate());
    std::vector<uint8_t> out((first + frames - from) * frameBytes(), 0);
    originalFramesLocked(from, static_cast<size_t>(first + frames - from), out.data());
    applyFade(out.data() + (first - from) * frameBytes(), frames, m_format.sample);
    bool written = pa_stream_write(m_stream, out.data(), out.size(), nullptr, static_cast<int64_t>(from * frameBytes()),
                                   PA_SEEK_ABSOLUTE) >= 0;
    // The silence straight after it, from the block of zeros.
    const size_t chunk = sizeof g_silence - sizeof g_silence % frameBytes();
    for (uint64_t left = (to - first - frames) * frameBytes(); written && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk));
        written = pa_stream_write(m_stream, g_silence, n, &keepSilence, 0, PA_SEEK_RELATIVE) >= 0;
        left -= n;
    }
    if (!written) {
        failLocked(m_connection.errorText("the sound server went away"));
        return false;
    }
    m_play.writtenFrames = to;
    m_play.credit = 0;
    m_play.seekPending = false;
    m_play.fading = true;
    m_play.fadeEnd = first + frames;
    m_lastFade = Fade{first, frames};
    m_play.fadeDeadline =
        now + microseconds((m_play.fadeEnd > heard ? m_play.fadeEnd - heard : 0) * 1000000 / rate()) + kFadeCloseGrace;
    return true;
}

void PulseDevice::originalFramesLocked(uint64_t first, size_t frames, uint8_t* out) const
{
    const uint64_t written = m_play.writtenFrames;
    const uint64_t oldest = written > m_history.frames() ? written - m_history.frames() : 0;
    uint64_t frame = first;
    uint8_t* to = out;
    const uint64_t end = first + frames;
    // Handed over: from the looping block still queued, or the history.
    const DevicePlayback::LoopSource* loop = m_play.loop ? &*m_play.loop : nullptr;
    const uint64_t loopFrames = loop ? loop->block->byteCount() / frameBytes() : 0;
    for (; frame < end && frame < written; ++frame, to += frameBytes())
        if (loopFrames > 0 && frame >= loop->firstFrame)
            std::memcpy(to, loop->block->samples() + (frame - loop->firstFrame) % loopFrames * frameBytes(),
                        frameBytes());
        else if (frame >= oldest)
            m_history.copyFrame(frame, to);
    // Not yet handed over: from the queue, as feedLocked() would hand it over.
    uint64_t next = written;
    for (const Queued& q : m_play.queued) {
        const uint32_t length = q.block->byteCount() - q.block->byteCount() % frameBytes();
        if (length == 0)
            continue;
        const auto* samples = q.block->samples();
        uint32_t offset = q.sent;
        for (uint32_t loops = q.loopsLeft; loops > 0 && next < end; --loops, offset = 0) {
            const uint64_t count = (length - offset) / frameBytes();
            if (next + count > frame) {
                const uint64_t skip = frame - next;
                const uint64_t take = std::min<uint64_t>(count - skip, end - frame);
                if (samples)
                    std::memcpy(to, samples + offset + skip * frameBytes(), take * frameBytes());
                to += take * frameBytes();
                frame += take;
            }
            next += count;
        }
        if (next >= end)
            break;
    }
}

}  // namespace zv::audio
