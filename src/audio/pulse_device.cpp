// SPDX-License-Identifier: GPL-3.0-or-later
// The device's playbacks over the stream: open, close, reset, drain, and
// their end at a failure or a lost output. Feeding the stream, its clock,
// the take-back and the fade are in pulse_stream.cpp.
#include "audio/pulse_device.h"

#include "audio/device_result.h"
#include "audio/frame_time.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <utility>

namespace zv::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoAnswer = PulseConnection::kNoAnswer;
// How long a spare stream waits for the next playback before it is dropped:
// a restart opens within a few milliseconds of the close.
// See docs/investigations/2026-12-restart-on-pipewire.md.
constexpr auto kSpareLife = std::chrono::milliseconds(1000);
// The stream property PipeWire takes its resampler's quality from, and the
// highest it offers: a playback converted at all (a fixed format chosen
// that is not the output's) is a single stereo stream, so the best costs
// little.
constexpr const char* kResampleQualityProperty = "resample.quality";
constexpr const char* kResampleQuality = "14";

pa_sample_format_t serverSampleFormat(SampleFormat format)
{
    switch (format) {
    case SampleFormat::S16: return PA_SAMPLE_S16LE;
    case SampleFormat::S24: return PA_SAMPLE_S24LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    }
    return PA_SAMPLE_S16LE;
}

// The library's C callbacks, each handing over to the device.
void onStreamState(pa_stream* s, void* device) { static_cast<PulseDevice*>(device)->streamStateChanged(s); }
void onWritable(pa_stream* s, size_t, void* device) { static_cast<PulseDevice*>(device)->writable(s); }
void onUnderflow(pa_stream* s, void* device) { static_cast<PulseDevice*>(device)->underflowed(s); }
void onTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->tick();
}
void onFeedDue(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->feedDue();
}
void onOutboxDue(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->outboxDue();
}
void onSpareExpired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->spareExpired();
}
void onFlushed(pa_stream*, int, void* device) { static_cast<PulseDevice*>(device)->flushed(); }
void onMoved(pa_stream* s, void* device) { static_cast<PulseDevice*>(device)->streamMoved(s); }
// The answer to whether the chosen output is still there after a move: the
// output, or an error (no such output). The end of the list that follows
// the output says nothing more.
void onMovedCheck(pa_context*, const pa_sink_info* info, int eol, void* device)
{
    if (eol == 0 && info)
        static_cast<PulseDevice*>(device)->movedCheckAnswered(true);
    else if (eol < 0)
        static_cast<PulseDevice*>(device)->movedCheckAnswered(false);
}

// How a message names an output: its description, and its name when that
// says something more.
std::string outputLabel(const Output& output)
{
    if (output.description.empty() || output.description == output.name)
        return "\"" + output.name + "\"";
    return "\"" + output.description + "\" (" + output.name + ")";
}

// Disconnects a stream and lets it go, without a word to the device.
void forgetStream(pa_stream* stream)
{
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

}  // namespace

PulseDevice::PulseDevice(EventQueue& queue, Options options)
    : m_queue(queue),
      m_options(std::move(options)),
      m_connection(m_options.server, {m_options.answerLimit, m_options.silentLimit},
                   {[this](std::string text) { failLocked(std::move(text)); },
                    [this](uint32_t index) { sinkRemovedLocked(index); }})
{
}

PulseDevice::~PulseDevice()
{
    if (!m_connection.started())
        return;
    {
        PulseConnection::Lock lock(m_connection);
        dropStreamLocked();
        dropSpareLocked();
        m_connection.freeTimer(m_outboxTimer);
        m_connection.disconnect();
    }
    m_connection.stop();
}

uint64_t PulseDevice::playbackId() const
{
    if (!m_connection.started())
        return m_playback;
    PulseConnection::Lock lock(m_connection);
    return m_playback;
}

std::string PulseDevice::openFailureReason() const
{
    if (!m_connection.started())
        return "the sound library could not start.";
    PulseConnection::Lock lock(m_connection);
    return m_reason;
}

uint64_t PulseDevice::playbackUnderflows() const
{
    if (!m_connection.started())
        return 0;
    PulseConnection::Lock lock(m_connection);
    return m_play.timing.underflows();
}

std::optional<ClockPoint> PulseDevice::speakerClock() const
{
    if (!m_connection.started())
        return std::nullopt;
    PulseConnection::Lock lock(m_connection);
    return m_open ? m_speakerClock.estimate() : std::nullopt;
}

void PulseDevice::chooseOutput(const Output& output)
{
    if (!m_connection.started()) {
        m_output = output;
        return;
    }
    PulseConnection::Lock lock(m_connection);
    m_output = output;
}

Output PulseDevice::chosenOutput() const
{
    if (!m_connection.started())
        return m_output;
    PulseConnection::Lock lock(m_connection);
    return m_output;
}

std::optional<Output> PulseDevice::missingOutput() const
{
    if (!m_connection.started())
        return std::nullopt;
    PulseConnection::Lock lock(m_connection);
    return m_missing;
}

std::optional<StreamFormat> PulseDevice::outputFormat()
{
    if (!m_connection.started())
        return std::nullopt;
    PulseConnection::Lock lock(m_connection);
    if (!m_connection.ready())
        dropSpareLocked();
    // The chosen output's, or the default's when none is chosen or the
    // chosen one has gone (an open then plays to the default).
    return m_connection.outputFormat(m_output.name);
}

OutputList PulseDevice::listOutputs()
{
    if (!m_connection.started())
        return {{}, "the sound library could not start."};
    PulseConnection::Lock lock(m_connection);
    // A connection made anew has no use for a spare of the last one.
    if (!m_connection.ready())
        dropSpareLocked();
    return m_connection.listOutputs();
}

uint64_t PulseDevice::totalUnderflows() const
{
    if (!m_connection.started())
        return 0;
    PulseConnection::Lock lock(m_connection);
    return m_totalUnderflows;
}

uint64_t PulseDevice::bufferedFrames() const
{
    if (!m_connection.started())
        return 0;
    PulseConnection::Lock lock(m_connection);
    return m_play.timing.bufferedFrames();
}

std::optional<PulseDevice::Fade> PulseDevice::lastFade() const
{
    if (!m_connection.started())
        return std::nullopt;
    PulseConnection::Lock lock(m_connection);
    return m_lastFade;
}

void PulseDevice::postLocked(EventKind kind, StreamBlock* block, uintptr_t blockId, std::string text)
{
    DeviceEvent event(kind, m_playback, block, blockId, std::move(text));
    if (m_connection.context() && m_connection.inLoopThread()) {
        if (m_outboxTimer)
            m_connection.restartTimer(m_outboxTimer, std::chrono::microseconds(0));
        else
            m_outboxTimer = m_connection.startTimer(std::chrono::microseconds(0), &onOutboxDue, this);
        if (m_outboxTimer) {
            m_outbox.push_back(std::move(event));
            return;
        }
    }
    // In the order posted: what waits goes first.
    postOutboxLocked();
    m_queue.post(std::move(event));
}

void PulseDevice::postOutboxLocked()
{
    for (DeviceEvent& event : m_outbox)
        m_queue.post(std::move(event));
    m_outbox.clear();
}

void PulseDevice::outboxDue() { postOutboxLocked(); }

bool PulseDevice::connectLocked()
{
    if (!m_connection.ready())
        dropSpareLocked();
    return m_connection.connect(m_reason);
}

pa_stream* PulseDevice::connectStreamLocked(const char* output)
{
    const pa_sample_spec sampleFormat{serverSampleFormat(m_format.sample), rate(), 2};
    // Where the server converts (another rate or format than the output's),
    // it converts as well as it can: PipeWire reads this property of the
    // stream (0 to 14, its default 4), PulseAudio ignores it.
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, kResampleQualityProperty, kResampleQuality);
    pa_stream* stream =
        pa_stream_new_with_proplist(m_connection.context(), "Zarvotone", &sampleFormat, nullptr, properties);
    pa_proplist_free(properties);
    if (!stream)
        return nullptr;
    pa_stream_set_state_callback(stream, &onStreamState, this);
    pa_stream_set_write_callback(stream, &onWritable, this);
    pa_stream_set_underflow_callback(stream, &onUnderflow, this);
    pa_stream_set_moved_callback(stream, &onMoved, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = bytesOf(m_options.buffer, m_format);
    attr.prebuf = bytesOf(m_options.prebuffer, m_format);
    attr.minreq = bytesOf(m_options.request, m_format);
    attr.fragsize = static_cast<uint32_t>(-1);
    // No interpolation by the library: the device keeps its own clock (see
    // ServerClock), from the answers it asks for.
    if (pa_stream_connect_playback(stream, output, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        forgetStream(stream);
        return nullptr;
    }
    return stream;
}

bool PulseDevice::makeStreamLocked(const char* output)
{
    // A spare stream to the same output, made while the last playback's
    // fade was heard, is ready or nearly so.
    const std::string outputName = output ? output : "";
    if (m_spare && m_spareOutput == outputName && m_spareFormat == m_format &&
        PA_STREAM_IS_GOOD(pa_stream_get_state(m_spare)))
        std::swap(m_stream, m_spare);
    dropSpareLocked();
    if (!m_stream)
        m_stream = connectStreamLocked(output);
    if (!m_stream) {
        m_reason = m_connection.errorText("the sound server refused the stream");
        return false;
    }
    pa_stream* stream = m_stream;
    const auto settled = [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!m_connection.wait(settled, m_options.answerLimit)) {
        m_reason = kNoAnswer;
        dropStreamLocked();
        m_connection.markSilent();
        return false;
    }
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        m_reason = m_connection.errorText("the sound server refused the stream");
        dropStreamLocked();
        return false;
    }
    return true;
}

void PulseDevice::makeSpareLocked()
{
    if (m_spare || !m_connection.ready())
        return;
    const std::string outputName = m_missing ? std::string() : m_output.name;
    m_spare = connectStreamLocked(outputName.empty() ? nullptr : outputName.c_str());
    if (!m_spare)
        return;
    m_spareOutput = outputName;
    m_spareFormat = m_format;
    m_spareTimer = m_connection.startTimer(kSpareLife, &onSpareExpired, this);
}

void PulseDevice::dropSpareLocked()
{
    m_connection.freeTimer(m_spareTimer);
    if (m_spare) {
        forgetStream(m_spare);
        m_spare = nullptr;
    }
}

void PulseDevice::spareExpired() { dropSpareLocked(); }

void PulseDevice::dropStreamLocked()
{
    m_connection.freeTimer(m_timer);
    m_connection.freeTimer(m_feedTimer);
    m_connection.freeTimer(m_fadeTimer);
    dropMovedCheckLocked();
    m_chosenSink = PA_INVALID_INDEX;
    if (!m_stream)
        return;
    forgetStream(m_stream);
    m_stream = nullptr;
}

uint32_t PulseDevice::open(const PcmFormat& format)
{
    if (!m_connection.started()) {
        m_reason = "the sound library could not start.";
        return kNotEnabled;
    }
    PulseConnection::Lock lock(m_connection);
    if (m_open)
        return kAllocated;
    const std::optional<StreamFormat> streamFormat = streamFormatOf(format);
    if (!streamFormat || !isFrameRate(streamFormat->rate))
        return kBadFormat;
    m_reason.clear();
    if (!m_connection.answersAfterSilence()) {
        m_reason = kNoAnswer;
        return kNotEnabled;
    }
    m_missing.reset();
    if (!connectLocked())
        return kNotEnabled;
    // A chosen output that has gone is no reason not to play: the default
    // plays instead, and the owner hears of it through missingOutput().
    const char* output = nullptr;
    if (!m_output.name.empty()) {
        const std::optional<bool> present = m_connection.hasOutput(m_output.name);
        if (!present) {
            m_reason = kNoAnswer;
            m_connection.markSilent();
            return kNotEnabled;
        }
        if (*present)
            output = m_output.name.c_str();
        else
            m_missing = m_output;
    }
    m_format = *streamFormat;
    if (!makeStreamLocked(output))
        return kNotEnabled;
    // The copy of what was handed over is made at the first open, and again
    // only when a playback's format or its stream's buffer differs.
    const uint64_t historyFrames = historyFramesLocked();
    if (m_history.frameBytes() != frameBytes() || m_history.frames() != historyFrames)
        m_history = SampleHistory(frameBytes(), historyFrames);
    m_chosenSink = output ? pa_stream_get_device_index(m_stream) : PA_INVALID_INDEX;

    ++m_playback;
    m_open = true;
    m_play = DevicePlayback{};
    m_play.timing = StreamTiming(Clock::now(), m_format);
    m_speakerClock.reset(m_format.rate);
    m_timer = m_connection.startTimer(std::chrono::microseconds(0), &onTick, this);
    postLocked(EventKind::Opened);
    return kNoError;
}

uint32_t PulseDevice::prepare(StreamBlock* block)
{
    PulseConnection::Lock lock(m_connection);
    if (!m_open)
        return kInvalidHandle;
    block->set(BlockFlag::Prepared);
    return kNoError;
}

uint32_t PulseDevice::unprepare(StreamBlock* block)
{
    PulseConnection::Lock lock(m_connection);
    if (block->has(BlockFlag::Queued))
        return kStillPlaying;
    block->clear(BlockFlag::Prepared);
    return kNoError;
}

uint32_t PulseDevice::write(StreamBlock* block)
{
    PulseConnection::Lock lock(m_connection);
    if (!m_open)
        return kInvalidHandle;
    if (m_play.failed || !m_stream)
        return kNoDriver;
    if (!block->has(BlockFlag::Prepared))
        return kUnprepared;
    const bool looping = block->loops();
    block->markQueued();
    m_play.queued.push_back({block, looping ? std::max<uint32_t>(block->loopCount(), 1) : 1, 0, false});
    if (m_feedTimer)
        m_connection.restartTimer(m_feedTimer, std::chrono::microseconds(0));
    else
        m_feedTimer = m_connection.startTimer(std::chrono::microseconds(0), &onFeedDue, this);
    if (!m_feedTimer)
        feedLocked();
    return kNoError;
}

void PulseDevice::feedDue() { feedLocked(); }

void PulseDevice::writable(pa_stream* stream)
{
    if (stream == m_stream)
        feedLocked();
}

void PulseDevice::underflowed(pa_stream* stream)
{
    // Running out after the last block (a drain) or after a stop is the end,
    // not a gap.
    if (stream != m_stream || !m_open)
        return;
    if (m_play.timing.underflowed(m_play.flushed || m_play.fading))
        ++m_totalUnderflows;
}

uint32_t PulseDevice::reset()
{
    PulseConnection::Lock lock(m_connection);
    if (!m_open)
        return kInvalidHandle;
    return resetLocked();
}

uint64_t PulseDevice::historyFramesLocked() const
{
    // The server may grant a larger buffer than asked for; a fade reads
    // from about where it reads on, up to the last frame handed over.
    uint64_t held = framesIn(m_options.buffer, rate());
    uint64_t request = framesIn(m_options.request, rate());
    if (const pa_buffer_attr* attr = m_stream ? pa_stream_get_buffer_attr(m_stream) : nullptr) {
        held = std::max<uint64_t>(held, attr->tlength / frameBytes());
        request = std::max<uint64_t>(request, attr->minreq / frameBytes());
    }
    return held + request;
}

void PulseDevice::returnBlockLocked(StreamBlock* block)
{
    if (m_play.loop && m_play.loop->block == block) {
        // Frames the history may still be asked for: those of the last
        // frames() handed over that came from this block.
        const DevicePlayback::LoopSource loop = *m_play.loop;
        m_play.loop.reset();
        const uint64_t length = block->byteCount() / frameBytes();
        const uint64_t end = m_play.highWater;
        const uint64_t oldest = end > m_history.frames() ? end - m_history.frames() : 0;
        if (!m_play.fading && !m_play.flushed && length > 0)
            for (uint64_t frame = std::max(loop.firstFrame, oldest); frame < end;) {
                const uint64_t offset = (frame - loop.firstFrame) % length;
                const uint64_t count = std::min(length - offset, end - frame);
                m_history.keep(frame, block->samples() + offset * frameBytes(), count * frameBytes());
                frame += count;
            }
    }
    block->markReturned();
    postLocked(EventKind::BlockReturned, block);
}

void PulseDevice::returnQueuedLocked()
{
    for (const Queued& q : m_play.queued)
        returnBlockLocked(q.block);
    m_play.queued.clear();
    m_play.pending.clear();
    m_play.timing.drainCalledOff();
}

uint32_t PulseDevice::resetLocked()
{
    // Nothing fades after a reset: a looping block's frames need no copy.
    m_play.loop.reset();
    returnQueuedLocked();
    // After a fade nothing but silence follows it: the fade plays out.
    if (m_play.fading)
        return kNoError;
    if (m_stream && !m_play.flushed && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
        // Drop what the server holds, and pause: silence at once. The
        // server's answer takes a moment; one that does not come in time
        // means it has stopped answering, and the playback fails.
        m_flushAnswered = false;
        pa_operation* flush = pa_stream_flush(m_stream, &onFlushed, this);
        if (pa_operation* op = pa_stream_cork(m_stream, 1, nullptr, nullptr))
            pa_operation_unref(op);
        m_play.flushed = true;
        if (flush) {
            pa_operation_unref(flush);
            if (!m_connection.wait([this] { return m_flushAnswered || !m_stream; }, m_options.resetLimit))
                failSilentLocked();
        }
    }
    m_play.flushed = true;
    return kNoError;
}

void PulseDevice::flushed()
{
    m_flushAnswered = true;
    m_connection.signal();
}

uint32_t PulseDevice::close()
{
    PulseConnection::Lock lock(m_connection);
    if (!m_open || m_play.closePending)
        return kInvalidHandle;
    if (!m_play.queued.empty())
        return kStillPlaying;
    if (m_play.fading && !m_play.fadeHeard && m_stream && m_timer) {
        // Closed once the fade has been heard. Meanwhile the server makes a
        // stream for a next playback, should one follow at once (a restart):
        // on some servers a new stream takes as long as the fade.
        m_play.closePending = true;
        m_connection.restartTimer(m_timer, std::chrono::microseconds(0));
        makeSpareLocked();
        return kNoError;
    }
    closeNowLocked();
    return kNoError;
}

void PulseDevice::closeNowLocked()
{
    dropStreamLocked();
    m_open = false;
    m_play.fading = false;
    m_play.fadeHeard = false;
    m_play.closePending = false;
    postLocked(EventKind::Closed);
}

void PulseDevice::failLocked(std::string text) { endLocked(EventKind::Failed, std::move(text)); }

void PulseDevice::failSilentLocked()
{
    failLocked(kNoAnswer);
    m_connection.markSilent();
}

void PulseDevice::outputLostLocked(std::string text) { endLocked(EventKind::OutputLost, std::move(text)); }

void PulseDevice::endLocked(EventKind kind, std::string text)
{
    if (!m_open || m_play.failed)
        return;
    m_play.failed = true;
    postLocked(kind, nullptr, 0, std::move(text));
    // Nothing more is played; the owner's reset hands the blocks back. A
    // close that waited for a fade is done.
    if (m_play.closePending)
        closeNowLocked();
    else
        dropStreamLocked();
}

void PulseDevice::streamStateChanged(pa_stream* stream)
{
    m_connection.signal();
    if (stream != m_stream || PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        return;
    failLocked(m_connection.errorText("the sound server ended the stream"));
}

void PulseDevice::dropMovedCheckLocked()
{
    if (!m_movedCheck)
        return;
    pa_operation_cancel(m_movedCheck);
    pa_operation_unref(m_movedCheck);
    m_movedCheck = nullptr;
}

void PulseDevice::streamMoved(pa_stream* stream)
{
    if (stream != m_stream || !m_open || m_play.failed || m_chosenSink == PA_INVALID_INDEX)
        return;
    const char* now = pa_stream_get_device_name(stream);
    if (now && m_output.name == now)
        return;
    // Moved off the output chosen: the server moves what played to an
    // output it removes, and anyone may move a stream. Which of the two it
    // was, the server says next.
    dropMovedCheckLocked();
    m_movedCheck = pa_context_get_sink_info_by_name(m_connection.context(), m_output.name.c_str(), &onMovedCheck, this);
    if (!m_movedCheck)
        outputLostLocked(outputLostText(true));
}

void PulseDevice::movedCheckAnswered(bool outputThere)
{
    if (!m_movedCheck)
        return;
    pa_operation_unref(m_movedCheck);
    m_movedCheck = nullptr;
    outputLostLocked(outputLostText(outputThere));
}

void PulseDevice::sinkRemovedLocked(uint32_t index)
{
    if (m_stream && index == m_chosenSink && index != PA_INVALID_INDEX)
        outputLostLocked(outputLostText(false));
}

std::string PulseDevice::outputLostText(bool outputThere) const
{
    if (!outputThere)
        return "the sound output " + outputLabel(m_output) + " went away.";
    const char* now = m_stream ? pa_stream_get_device_name(m_stream) : nullptr;
    return "the sound server moved the playback from the sound output " + outputLabel(m_output) + " to \"" +
           (now ? now : "another output") + "\".";
}

}  // namespace zv::audio
