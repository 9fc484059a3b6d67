// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/pulse_device.h"

#include "audio/device_result.h"
#include "audio/fade.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace zv::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = kOutputFormat.sampleRate;
constexpr uint32_t kFrameBytes = kOutputFormat.bytesPerFrame;
constexpr const char* kNoAnswer = "the sound server does not answer.";
// Answers a newly started clock gets at short intervals.
constexpr size_t kSettlingAnswers = 10;
// How long after the server says a drain is done its word is taken, when
// its clock has not reached the end.
constexpr auto kDrainGrace = std::chrono::milliseconds(250);
// Frames of history kept for a fade: well over what the server holds ahead
// of the speaker (two seconds), about 6 s.
constexpr uint64_t kHistoryFrames = uint64_t{1} << 18;
// How far past the end of a fade the server must say it has played before
// the stream closes: beyond the error of its last step.
// See docs/investigations/2026-12-stop-cut-short-on-pipewire.md.
constexpr uint64_t kFadeClosePad = kRate * 2 / 1000;
// How often the server is asked whether it has played past a fade, once the
// clock says it may have.
constexpr auto kFadeAskInterval = std::chrono::milliseconds(4);
// How long a close after a fade waits beyond the fade's end when the server
// does not say it has played past it.
constexpr auto kFadeCloseGrace = std::chrono::milliseconds(150);
// Silence written after a fade, until what the server holds is dropped.
// See docs/investigations/2026-12-fade-out-at-stop.md.
constexpr uint64_t kFadeSilenceFrames = kRate / 2;
// How long a fade waits at most for a server about to read (a graph that
// takes a whole period at a time) to have read, before it starts beyond the
// last read anyway.
// See docs/investigations/2026-12-fade-out-at-stop.md.
constexpr auto kFadeReadWait = std::chrono::milliseconds(30);
// How long a spare stream waits for the next playback before it is dropped:
// a restart opens within a few milliseconds of the close.
// See docs/investigations/2026-12-restart-on-pipewire.md.
constexpr auto kSpareLife = std::chrono::milliseconds(1000);

uint32_t bytesOf(std::chrono::milliseconds time)
{
    return static_cast<uint32_t>(time.count() * kRate / 1000) * kFrameBytes;
}

uint64_t framesOf(std::chrono::steady_clock::duration time)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    return us > 0 ? static_cast<uint64_t>(us) * kRate / 1000000 : 0;
}

pa_usec_t micros(std::chrono::milliseconds time) { return static_cast<pa_usec_t>(time.count()) * 1000; }

PlacementMargins placementMargins(const PulseDevice::Options& options)
{
    return {.fadeLeadFrames = bytesOf(options.fadeLead) / kFrameBytes,
            .fadeAheadFrames = bytesOf(options.fadeAhead) / kFrameBytes,
            .takeBackLeadFrames = bytesOf(options.takeBackLead) / kFrameBytes,
            .stopLimitFrames = bytesOf(options.stopLimit) / kFrameBytes};
}

// The library's C callbacks, each handing over to the device.
void onContextState(pa_context*, void* device) { static_cast<PulseDevice*>(device)->contextStateChanged(); }
void onStreamState(pa_stream* s, void* device) { static_cast<PulseDevice*>(device)->streamStateChanged(s); }
void onWritable(pa_stream* s, size_t, void* device) { static_cast<PulseDevice*>(device)->writable(s); }
void onUnderflow(pa_stream* s, void* device) { static_cast<PulseDevice*>(device)->underflowed(s); }
void onTiming(pa_stream* s, int success, void* device)
{
    static_cast<PulseDevice*>(device)->timingAnswered(s, success);
}
void onTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->tick();
}
void onWaitExpired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->waitExpired();
}
void onFadeWaitOver(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->fadeWaitOver();
}
void onSpareExpired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* device)
{
    static_cast<PulseDevice*>(device)->spareExpired();
}
void onServerInfo(pa_context*, const pa_server_info* info, void* device)
{
    // No info: the question failed (the library gave up waiting), which is
    // no answer from the server.
    if (info)
        static_cast<PulseDevice*>(device)->serverAnswered();
}
void onFlushed(pa_stream*, int, void* device) { static_cast<PulseDevice*>(device)->flushed(); }
void onMoved(pa_stream* s, void* device) { static_cast<PulseDevice*>(device)->streamMoved(s); }
void onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* device)
{
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK &&
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE)
        static_cast<PulseDevice*>(device)->sinkRemoved(index);
}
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
void onDrained(pa_stream* s, int success, void* device)
{
    static_cast<PulseDevice*>(device)->drainAnswered(s, success);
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

std::string serverError(pa_context* context, const char* what)
{
    return std::string(what) + " (" + pa_strerror(pa_context_errno(context)) + ").";
}

// No server took the connection: the library's own text, then what it means.
std::string noServerText(pa_context* context)
{
    return std::string(pa_strerror(pa_context_errno(context))) + ". " + kNoSoundServer;
}

// The answers to the questions about the server's outputs, gathered on the
// library's thread (loop lock held) for the owner waiting on them.
struct OutputQuery {
    pa_threaded_mainloop* loop;
    std::string defaultName;
    std::vector<Output> outputs;
    int answersDue = 0;
    bool failed = false;
};

void onQueryServerInfo(pa_context*, const pa_server_info* info, void* data)
{
    auto* query = static_cast<OutputQuery*>(data);
    if (info && info->default_sink_name)
        query->defaultName = info->default_sink_name;
    query->failed = query->failed || !info;
    --query->answersDue;
    pa_threaded_mainloop_signal(query->loop, 0);
}

void onQuerySink(pa_context*, const pa_sink_info* info, int eol, void* data)
{
    auto* query = static_cast<OutputQuery*>(data);
    if (eol == 0 && info) {
        const bool described = info->description && *info->description;
        query->outputs.push_back({info->name, described ? info->description : info->name, false});
        return;
    }
    query->failed = query->failed || eol < 0;
    --query->answersDue;
    pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

class PulseDevice::Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~Locked() { pa_threaded_mainloop_unlock(m_loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

PulseDevice::PulseDevice(EventQueue& queue, Options options)
    : m_queue(queue), m_options(std::move(options)), m_history(kHistoryFrames * kFrameBytes)
{
    m_loop = pa_threaded_mainloop_new();
    if (m_loop)
        pa_threaded_mainloop_set_name(m_loop, "zv-sound");
    if (m_loop && pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

PulseDevice::~PulseDevice()
{
    if (!m_loop)
        return;
    {
        Locked lock(m_loop);
        dropStreamLocked();
        dropContextLocked();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

uint64_t PulseDevice::playbackId() const
{
    if (!m_loop)
        return m_playback;
    Locked lock(m_loop);
    return m_playback;
}

std::string PulseDevice::openFailureReason() const
{
    if (!m_loop)
        return "the sound library could not start.";
    Locked lock(m_loop);
    return m_reason;
}

uint64_t PulseDevice::playbackUnderflows() const
{
    if (!m_loop)
        return 0;
    Locked lock(m_loop);
    return m_underflows;
}

void PulseDevice::chooseOutput(const Output& output)
{
    if (!m_loop) {
        m_output = output;
        return;
    }
    Locked lock(m_loop);
    m_output = output;
}

Output PulseDevice::chosenOutput() const
{
    if (!m_loop)
        return m_output;
    Locked lock(m_loop);
    return m_output;
}

std::optional<Output> PulseDevice::missingOutput() const
{
    if (!m_loop)
        return std::nullopt;
    Locked lock(m_loop);
    return m_missing;
}

OutputList PulseDevice::listOutputs()
{
    if (!m_loop)
        return {{}, "the sound library could not start."};
    Locked lock(m_loop);
    // An open's reason is not a listing's to change.
    const std::string openReason = std::exchange(m_reason, {});
    if (!connectLocked())
        return {{}, std::exchange(m_reason, openReason)};
    m_reason = openReason;

    OutputQuery query{m_loop, {}, {}, 0, false};
    pa_operation* ops[2] = {pa_context_get_server_info(m_context, &onQueryServerInfo, &query),
                            pa_context_get_sink_info_list(m_context, &onQuerySink, &query)};
    for (pa_operation* op : ops)
        query.answersDue += op ? 1 : 0;
    const bool answered = waitLocked([&query] { return query.answersDue == 0; }, m_options.answerLimit);
    for (pa_operation* op : ops) {
        if (!op)
            continue;
        if (!answered)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (!answered) {
        markSilentLocked();
        return {{}, kNoAnswer};
    }
    if (query.failed || !ops[0] || !ops[1])
        return {{}, serverError(m_context, "the sound server did not list its outputs")};

    // The default first; the others in the server's order.
    for (Output& output : query.outputs)
        output.isDefault = output.name == query.defaultName;
    std::stable_partition(query.outputs.begin(), query.outputs.end(), [](const Output& o) { return o.isDefault; });
    return {std::move(query.outputs), {}};
}

uint64_t PulseDevice::totalUnderflows() const
{
    if (!m_loop)
        return 0;
    Locked lock(m_loop);
    return m_totalUnderflows;
}

uint64_t PulseDevice::bufferedFrames() const
{
    if (!m_loop)
        return 0;
    Locked lock(m_loop);
    return m_bufferedFrames;
}

std::optional<PulseDevice::Fade> PulseDevice::lastFade() const
{
    if (!m_loop)
        return std::nullopt;
    Locked lock(m_loop);
    return m_lastFade;
}

void PulseDevice::postLocked(EventKind kind, StreamBlock* block, uintptr_t blockId, std::string text)
{
    m_queue.post(DeviceEvent(kind, m_playback, block, blockId, std::move(text)));
}

template <typename Done>
bool PulseDevice::waitLocked(Done done, std::chrono::milliseconds limit)
{
    m_waitExpired = false;
    m_waitTimer = pa_context_rttime_new(m_context, pa_rtclock_now() + micros(limit), &onWaitExpired, this);
    while (!done() && !m_waitExpired)
        pa_threaded_mainloop_wait(m_loop);
    if (m_waitTimer) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_waitTimer);
        m_waitTimer = nullptr;
    }
    return done();
}

void PulseDevice::waitExpired()
{
    m_waitExpired = true;
    pa_threaded_mainloop_signal(m_loop, 0);
}

bool PulseDevice::connectLocked()
{
    if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        return true;
    dropContextLocked();

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Zarvotone");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "zarvotone");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "zarvotone");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Zarvotone", properties);
    pa_proplist_free(properties);
    if (!m_context) {
        m_reason = "the sound library could not start.";
        return false;
    }
    pa_context_set_state_callback(m_context, &onContextState, this);
    const char* server = m_options.server.empty() ? nullptr : m_options.server.c_str();
    if (pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        m_reason = noServerText(m_context);
        dropContextLocked();
        return false;
    }
    const auto settled = [this] {
        const pa_context_state_t state = pa_context_get_state(m_context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!waitLocked(settled, m_options.answerLimit)) {
        m_reason = kNoAnswer;
        dropContextLocked();
        return false;
    }
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        m_reason = noServerText(m_context);
        dropContextLocked();
        return false;
    }
    // Outputs that go away: a playback to one chosen must not go on
    // elsewhere without a word.
    pa_context_set_subscribe_callback(m_context, &onSubscription, this);
    if (pa_operation* op = pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
        pa_operation_unref(op);
    return true;
}

std::optional<bool> PulseDevice::hasOutputLocked(const std::string& name)
{
    OutputQuery query{m_loop, {}, {}, 1, false};
    pa_operation* op = pa_context_get_sink_info_by_name(m_context, name.c_str(), &onQuerySink, &query);
    if (!op)
        return std::nullopt;
    const bool answered = waitLocked([&query] { return query.answersDue == 0; }, m_options.answerLimit);
    // A question that got no answer must not call back into this frame later.
    if (!answered)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered)
        return std::nullopt;
    return !query.outputs.empty();
}

pa_stream* PulseDevice::connectStreamLocked(const char* output)
{
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, kRate, kOutputFormat.channels};
    pa_stream* stream = pa_stream_new(m_context, "Zarvotone", &sampleFormat, nullptr);
    if (!stream)
        return nullptr;
    pa_stream_set_state_callback(stream, &onStreamState, this);
    pa_stream_set_write_callback(stream, &onWritable, this);
    pa_stream_set_underflow_callback(stream, &onUnderflow, this);
    pa_stream_set_moved_callback(stream, &onMoved, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = bytesOf(m_options.buffer);
    attr.prebuf = bytesOf(m_options.prebuffer);
    attr.minreq = bytesOf(m_options.request);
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
    if (m_spare && m_spareOutput == outputName && PA_STREAM_IS_GOOD(pa_stream_get_state(m_spare)))
        std::swap(m_stream, m_spare);
    dropSpareLocked();
    if (!m_stream)
        m_stream = connectStreamLocked(output);
    if (!m_stream) {
        m_reason = serverError(m_context, "the sound server refused the stream");
        return false;
    }
    pa_stream* stream = m_stream;
    const auto settled = [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!waitLocked(settled, m_options.answerLimit)) {
        m_reason = kNoAnswer;
        dropStreamLocked();
        markSilentLocked();
        return false;
    }
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        m_reason = serverError(m_context, "the sound server refused the stream");
        dropStreamLocked();
        return false;
    }
    return true;
}

void PulseDevice::makeSpareLocked()
{
    if (m_spare || !m_context || pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return;
    const std::string outputName = m_missing ? std::string() : m_output.name;
    m_spare = connectStreamLocked(outputName.empty() ? nullptr : outputName.c_str());
    if (!m_spare)
        return;
    m_spareOutput = outputName;
    m_spareTimer = pa_context_rttime_new(m_context, pa_rtclock_now() + micros(kSpareLife), &onSpareExpired, this);
}

void PulseDevice::dropSpareLocked()
{
    if (m_spareTimer) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_spareTimer);
        m_spareTimer = nullptr;
    }
    if (m_spare) {
        forgetStream(m_spare);
        m_spare = nullptr;
    }
}

void PulseDevice::spareExpired() { dropSpareLocked(); }

void PulseDevice::dropStreamLocked()
{
    if (m_timer) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_timer);
        m_timer = nullptr;
    }
    dropFadeTimerLocked();
    dropMovedCheckLocked();
    m_chosenSink = PA_INVALID_INDEX;
    if (!m_stream)
        return;
    forgetStream(m_stream);
    m_stream = nullptr;
}

void PulseDevice::dropContextLocked()
{
    dropSpareLocked();
    if (!m_context)
        return;
    if (m_waitTimer) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_waitTimer);
        m_waitTimer = nullptr;
    }
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

uint32_t PulseDevice::open(const PcmFormat& format)
{
    if (!m_loop) {
        m_reason = "the sound library could not start.";
        return kNotEnabled;
    }
    Locked lock(m_loop);
    if (m_open)
        return kAllocated;
    if (format != kOutputFormat)
        return kBadFormat;
    m_reason.clear();
    // A server that has not answered since it last fell silent gets only a
    // moment to answer now (one that is back answers at once).
    if (m_serverSilent && m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) &&
        !waitLocked([this] { return !m_serverSilent; }, m_options.silentLimit)) {
        m_reason = kNoAnswer;
        return kNotEnabled;
    }
    m_serverSilent = false;
    m_missing.reset();
    if (!connectLocked())
        return kNotEnabled;
    // A chosen output that has gone is no reason not to play: the default
    // plays instead, and the owner hears of it through missingOutput().
    const char* output = nullptr;
    if (!m_output.name.empty()) {
        const std::optional<bool> present = hasOutputLocked(m_output.name);
        if (!present) {
            m_reason = kNoAnswer;
            markSilentLocked();
            return kNotEnabled;
        }
        if (*present)
            output = m_output.name.c_str();
        else
            m_missing = m_output;
    }
    if (!makeStreamLocked(output))
        return kNotEnabled;
    m_chosenSink = output ? pa_stream_get_device_index(m_stream) : PA_INVALID_INDEX;

    ++m_playback;
    m_open = true;
    m_failed = false;
    m_draining = false;
    m_drainAnswered = false;
    m_flushed = false;
    m_fading = false;
    m_fadeHeard = false;
    m_closePending = false;
    m_readKnown = false;
    m_fadeRequest.reset();
    m_queued.clear();
    m_pending.clear();
    m_writtenFrames = 0;
    m_furthestReadAhead = 0;
    m_readSeen = false;
    m_readStep = 0;
    m_seekPending = false;
    m_credit = 0;
    m_highWater = 0;
    m_playedAnswered = 0;
    m_openedAt = Clock::now();
    m_underflows = 0;
    m_bufferedFrames = 0;
    m_timingAsked = false;
    m_clock.reset();
    m_lastAnswer = Clock::now();
    m_timer = pa_context_rttime_new(m_context, pa_rtclock_now(), &onTick, this);
    postLocked(EventKind::Opened);
    return kNoError;
}

uint32_t PulseDevice::prepare(StreamBlock* block)
{
    Locked lock(m_loop);
    if (!m_open)
        return kInvalidHandle;
    block->set(BlockFlag::Prepared);
    return kNoError;
}

uint32_t PulseDevice::unprepare(StreamBlock* block)
{
    Locked lock(m_loop);
    if (block->has(BlockFlag::Queued))
        return kStillPlaying;
    block->clear(BlockFlag::Prepared);
    return kNoError;
}

uint32_t PulseDevice::write(StreamBlock* block)
{
    Locked lock(m_loop);
    if (!m_open)
        return kInvalidHandle;
    if (m_failed || !m_stream)
        return kNoDriver;
    if (!block->has(BlockFlag::Prepared))
        return kUnprepared;
    const bool looping = block->loops();
    block->markQueued();
    m_queued.push_back({block, looping ? std::max<uint32_t>(block->loopCount, 1) : 1, 0, false});
    feedLocked();
    return kNoError;
}

void PulseDevice::feedLocked()
{
    if (!m_stream || m_failed || m_flushed || m_fading || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return;
    size_t asked = pa_stream_writable_size(m_stream);
    if (asked == static_cast<size_t>(-1))
        return;
    asked -= asked % kFrameBytes;
    size_t room = asked + m_credit;
    // The credit of a take-back reaches no further than the samples it
    // dropped: a server that asks for them again at once (PipeWire) would
    // otherwise be handed more than its buffer holds, and its buffer, a
    // ring, would wrap round onto what it has yet to play.
    if (m_credit > 0) {
        const uint64_t dropped = m_highWater > m_writtenFrames ? (m_highWater - m_writtenFrames) * kFrameBytes : 0;
        room = std::min(room, std::max(asked, static_cast<size_t>(dropped)));
    }
    const bool wasIdle = m_pending.empty() && !m_draining;
    // Whatever is queued is gathered into the library's own buffers and
    // handed over a buffer at a time, not a block at a time: each write is a
    // message to the server.
    Staged staged;
    while (!m_queued.empty()) {
        Queued& front = m_queued.front();
        const uint32_t length = front.block->byteCount - front.block->byteCount % kFrameBytes;
        if (!front.announced && length > 0) {
            front.announced = true;
            m_pending.push_back({front.block->id, m_writtenFrames});
        }
        if (front.sent < length) {
            if (room == 0)
                break;
            if (staged.filled == staged.capacity && !(sendStagedLocked(staged) && beginStagedLocked(staged, room)))
                return;
            const size_t n = std::min({room, size_t{length - front.sent}, staged.capacity - staged.filled});
            if (front.block->samples)
                std::memcpy(staged.data + staged.filled,
                            reinterpret_cast<const uint8_t*>(front.block->samples) + front.sent, n);
            else
                std::memset(staged.data + staged.filled, 0, n);
            // A copy for a fade, which may have to render these again once
            // the block's buffer holds others.
            for (size_t done = 0; done < n;) {
                const size_t at = (m_writtenFrames + done / kFrameBytes) % kHistoryFrames;
                const size_t part = std::min(n - done, (kHistoryFrames - at) * kFrameBytes);
                std::memcpy(m_history.data() + at * kFrameBytes, staged.data + staged.filled + done, part);
                done += part;
            }
            staged.filled += n;
            front.sent += static_cast<uint32_t>(n);
            room -= n;
            const size_t fromAsked = std::min(n, asked);
            asked -= fromAsked;
            m_credit -= n - fromAsked;
            m_writtenFrames += n / kFrameBytes;
            m_highWater = std::max(m_highWater, m_writtenFrames);
            if (front.sent < length)
                continue;
        }
        if (front.loopsLeft > 1 && length > 0) {
            --front.loopsLeft;
            front.sent = 0;
            continue;
        }
        StreamBlock* block = front.block;
        m_queued.pop_front();
        block->markReturned();
        postLocked(EventKind::BlockReturned, block);
    }
    if (!sendStagedLocked(staged))
        return;
    // A block that starts now wants its moment of being heard looked for.
    if (wasIdle && !m_pending.empty() && m_timer)
        pa_context_rttime_restart(m_context, m_timer, pa_rtclock_now());
}

bool PulseDevice::beginStagedLocked(Staged& staged, size_t room)
{
    void* data = nullptr;
    size_t capacity = room;
    if (pa_stream_begin_write(m_stream, &data, &capacity) < 0 || !data || capacity < kFrameBytes) {
        failLocked(serverError(m_context, "the sound server went away"));
        return false;
    }
    staged.data = static_cast<uint8_t*>(data);
    staged.capacity = std::min(capacity, room);
    staged.capacity -= staged.capacity % kFrameBytes;
    staged.filled = 0;
    // Where these samples go: after a take-back, back in the stream.
    staged.seek = m_seekPending;
    staged.firstFrame = m_writtenFrames;
    m_seekPending = false;
    return true;
}

bool PulseDevice::sendStagedLocked(Staged& staged)
{
    if (!staged.data)
        return true;
    const Staged out = std::exchange(staged, Staged{});
    if (out.filled == 0) {
        pa_stream_cancel_write(m_stream);
        m_seekPending = m_seekPending || out.seek;
        return true;
    }
    const int64_t offset = out.seek ? static_cast<int64_t>(out.firstFrame * kFrameBytes) : 0;
    if (pa_stream_write(m_stream, out.data, out.filled, nullptr, offset,
                        out.seek ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0) {
        failLocked(serverError(m_context, "the sound server went away"));
        return false;
    }
    return true;
}

void PulseDevice::writable(pa_stream* stream)
{
    if (stream == m_stream)
        feedLocked();
}

void PulseDevice::underflowed(pa_stream* stream)
{
    // Running out after the last block (a drain) or after a stop is the end,
    // not a gap.
    if (stream != m_stream || !m_open || m_flushed || m_fading || m_draining)
        return;
    ++m_underflows;
    ++m_totalUnderflows;
}

void PulseDevice::timingAnswered(pa_stream* stream, int success)
{
    if (stream != m_stream)
        return;
    m_timingAsked = false;
    pa_threaded_mainloop_signal(m_loop, 0);
    if (!success)
        return;
    const auto now = Clock::now();
    m_lastAnswer = now;
    if (const pa_timing_info* timing = pa_stream_get_timing_info(m_stream)) {
        const int64_t ahead = timing->write_index - timing->read_index;
        m_bufferedFrames = ahead > 0 ? static_cast<uint64_t>(ahead) / kFrameBytes : 0;
        if (!timing->read_index_corrupt && timing->read_index >= 0) {
            const uint64_t read = static_cast<uint64_t>(timing->read_index) / kFrameBytes;
            if (m_readSeen && read > m_readFrame)
                m_readStep = m_readStep ? std::min(m_readStep, read - m_readFrame) : read - m_readFrame;
            m_readSeen = true;
            m_readKnown = true;
            m_readFrame = read;
            m_readAt = m_askedAt;
        }
        if (!timing->read_index_corrupt) {
            // Placed at the question rather than the answer: the server
            // counted somewhere between the two, so carried forward from the
            // question the count bounds the speaker from above, however
            // long the answer took to come and be read.
            const int64_t played =
                timing->read_index / kFrameBytes - static_cast<int64_t>(timing->sink_usec * kRate / 1000000);
            m_clock.answer(m_askedAt, played, timing->playing != 0);
            if (played > 0)
                m_playedAnswered = std::max(m_playedAnswered, static_cast<uint64_t>(played));
            if (m_readKnown && m_clock.running()) {
                const uint64_t heard = m_clock.heardBy(m_askedAt);
                if (m_readFrame > heard)
                    m_furthestReadAhead = std::max(m_furthestReadAhead, m_readFrame - heard);
            }
        }
    }
    serveFadeRequestLocked(success != 0);
    // The answer may move the moment the next block is heard.
    checkClockLocked();
}

void PulseDevice::tick() { checkClockLocked(); }

void PulseDevice::checkClockLocked()
{
    if (!m_stream || !m_timer)
        return;
    const auto now = Clock::now();
    if (m_timingAsked && now - m_lastAnswer > m_options.silenceLimit) {
        failLocked(kNoAnswer);
        markSilentLocked();
        return;
    }
    // Once the fade has been heard the stream closes, if a close waits for
    // it, or else drops what the server holds: the silence written after
    // the fade covers only a while, and what lies beyond it is the signal.
    // Heard means the server has said it played past it. The clock alone
    // would not do: carried forward between answers, it bounds the speaker
    // from above, and may run ahead of what a graph that takes a period at a
    // time (PipeWire) has yet taken; a close by the clock could drop the
    // fade before the graph takes it.
    if (m_fading && !m_fadeHeard && (m_playedAnswered >= m_fadeEnd + kFadeClosePad || now >= m_fadeDeadline)) {
        m_fadeHeard = true;
        if (m_closePending) {
            closeNowLocked();
            return;
        }
        if (pa_operation* op = pa_stream_flush(m_stream, nullptr, nullptr))
            pa_operation_unref(op);
        if (pa_operation* op = pa_stream_cork(m_stream, 1, nullptr, nullptr))
            pa_operation_unref(op);
    }
    // Until the server's clock runs (the first answers, and those before it
    // starts to play) a block waiting to be heard wants it asked often; and
    // a clock that has just started, a few times more at intervals growing
    // by a quarter each time, which fall on ever other phases of whatever period
    // the server has, so that the answers soon bound the clock closely.
    // A playing stream's clock is also settled once, so that a fade-out
    // can tell soon enough where the server will read next (a loop has no
    // block waiting to be heard after its first).
    const bool unsettled = !m_flushed && !m_fading && m_clock.runAnswers() < kSettlingAnswers;
    const bool waiting = !m_pending.empty() || m_draining || unsettled;
    std::chrono::microseconds interval = m_options.timingInterval;
    // From the moment the clock says the fade may have been heard, the
    // server is asked often, until it says so.
    const bool awaitingFade = m_fading && !m_fadeHeard;
    auto fadeAskFrom = m_fadeDeadline;
    if (awaitingFade && m_clock.running())
        fadeAskFrom = std::min(fadeAskFrom, m_clock.heardAt(m_fadeEnd + kFadeClosePad));
    if (awaitingFade && now >= fadeAskFrom)
        interval = std::min<std::chrono::microseconds>(interval, kFadeAskInterval);
    if (waiting && !m_clock.running()) {
        interval = std::chrono::milliseconds(10);
    } else if (waiting && m_clock.runAnswers() < kSettlingAnswers) {
        std::chrono::microseconds settling = std::chrono::milliseconds(8);
        for (size_t i = 0; i < m_clock.runAnswers(); ++i)
            settling = settling * 5 / 4;
        interval = std::min(interval, settling);
    }
    const auto askAt = m_lastAnswer + interval;
    if (!m_timingAsked && now >= askAt)
        askTimingLocked();
    // Wake for the next question, or, while one is out, when its answer is
    // overdue (just past the silence limit); an answer looks again by itself.
    std::chrono::microseconds next = std::chrono::ceil<std::chrono::microseconds>(
        m_timingAsked ? m_lastAnswer + m_options.silenceLimit - now + std::chrono::milliseconds(1) : askAt - now);

    if (!m_flushed && m_clock.known()) {
        // Where the speaker is, in frames since the open.
        const uint64_t heard = m_clock.heardBy(now);
        while (!m_pending.empty() && m_pending.front().firstFrame < heard) {
            postLocked(EventKind::BlockHeard, nullptr, m_pending.front().blockId);
            m_pending.pop_front();
        }
        // The end is heard once the server says it has played everything out
        // and its clock has passed the last frame. The clock's last step may
        // stop a frame or two short of the end, or, on a server that pads
        // the end to its own period, further: there the server's word is
        // taken a little after it was given.
        const bool clockPassed = heard + 2 >= m_writtenFrames;
        const auto waitedOutAt = m_drainAnsweredAt + kDrainGrace;
        if (m_draining && m_queued.empty() && m_drainAnswered && (clockPassed || now > waitedOutAt)) {
            m_draining = false;
            postLocked(EventKind::Drained);
        }
        if (m_draining && m_drainAnswered && !clockPassed)
            next = std::min(next, std::chrono::ceil<std::chrono::microseconds>(waitedOutAt - now) +
                                      std::chrono::milliseconds(1));
        uint64_t target = 0;
        if (!m_pending.empty())
            target = m_pending.front().firstFrame + 1;
        else if (m_draining)
            target = m_writtenFrames;
        // The clock runs straight between answers: wake when it reaches the
        // target, not before.
        if (target > heard && m_clock.running())
            next = std::min(next, std::chrono::ceil<std::chrono::microseconds>(m_clock.heardAt(target) - now));
    } else if (waiting) {
        next = std::chrono::milliseconds(5);  // no timing yet: look again soon
    }
    if (awaitingFade) {
        const auto wakeAt = now < fadeAskFrom ? fadeAskFrom : m_fadeDeadline;
        next = std::min(next, std::chrono::ceil<std::chrono::microseconds>(wakeAt - now));
    }
    next = std::max<std::chrono::microseconds>(next, std::chrono::milliseconds(1));
    pa_context_rttime_restart(m_context, m_timer, pa_rtclock_now() + static_cast<pa_usec_t>(next.count()));
}

std::optional<uintptr_t> PulseDevice::takeBackUnheard()
{
    Locked lock(m_loop);
    if (!m_open || !m_stream || m_failed || m_flushed || m_fading || m_draining)
        return std::nullopt;
    // Well ahead of the speaker, and beyond what the server may have read:
    // a server that reads whole periods ahead (PipeWire) plays what it has
    // read as it was, and on a graph of long periods that reaches further
    // than the lead.
    const uint64_t limit =
        takeBackStartFrame({heardFrameLocked(Clock::now()), readsSeenLocked(), placementMargins(m_options)});

    std::optional<uintptr_t> first;
    const auto from =
        std::find_if(m_pending.begin(), m_pending.end(), [limit](const Pending& p) { return p.firstFrame >= limit; });
    size_t keep = m_queued.size();
    if (from != m_pending.end()) {
        // Blocks the server holds, far enough ahead: the next write goes
        // where the first of them began, and every block still queued
        // (behind them, or the last of them, partly handed over) comes back.
        first = from->blockId;
        m_credit += (m_writtenFrames - from->firstFrame) * kFrameBytes;
        m_writtenFrames = from->firstFrame;
        m_seekPending = true;
        m_pending.erase(from, m_pending.end());
        keep = 0;
    } else {
        // Nothing the server holds is far enough ahead: only blocks not
        // yet begun can come back.
        while (keep > 0 && !m_queued[keep - 1].announced)
            --keep;
        if (keep < m_queued.size())
            first = m_queued[keep].block->id;
    }
    for (size_t i = keep; i < m_queued.size(); ++i) {
        m_queued[i].block->markReturned();
        postLocked(EventKind::BlockReturned, m_queued[i].block);
    }
    m_queued.erase(m_queued.begin() + static_cast<std::ptrdiff_t>(keep), m_queued.end());
    return first;
}

uint32_t PulseDevice::drain()
{
    Locked lock(m_loop);
    if (!m_open)
        return kInvalidHandle;
    if (!m_stream || m_failed || m_flushed || m_fading) {
        postLocked(EventKind::Drained);
        return kNoError;
    }
    m_draining = true;
    m_drainAnswered = false;
    // The server plays out what it holds, even less than its prebuffering or
    // a part of its own period, and says when that is done. A drain it
    // cannot take leaves the end to the clock alone.
    if (pa_operation* op = pa_stream_drain(m_stream, &onDrained, this))
        pa_operation_unref(op);
    else
        drainAnswered(m_stream, 0);
    if (m_timer)
        pa_context_rttime_restart(m_context, m_timer, pa_rtclock_now());
    return kNoError;
}

uint32_t PulseDevice::reset()
{
    Locked lock(m_loop);
    if (!m_open)
        return kInvalidHandle;
    return resetLocked();
}

void PulseDevice::returnQueuedLocked()
{
    for (const Queued& q : m_queued) {
        q.block->markReturned();
        postLocked(EventKind::BlockReturned, q.block);
    }
    m_queued.clear();
    m_pending.clear();
    m_draining = false;
}

uint32_t PulseDevice::resetLocked()
{
    returnQueuedLocked();
    // After a fade nothing but silence follows it: the fade plays out.
    if (m_fading)
        return kNoError;
    if (m_stream && !m_flushed && pa_stream_get_state(m_stream) == PA_STREAM_READY) {
        // Drop what the server holds, and pause: silence at once. The
        // server's answer takes a moment; one that does not come in time
        // means it has stopped answering, and the playback fails.
        m_flushAnswered = false;
        pa_operation* flush = pa_stream_flush(m_stream, &onFlushed, this);
        if (pa_operation* op = pa_stream_cork(m_stream, 1, nullptr, nullptr))
            pa_operation_unref(op);
        m_flushed = true;
        if (flush) {
            pa_operation_unref(flush);
            if (!waitLocked([this] { return m_flushAnswered || !m_stream; }, m_options.resetLimit)) {
                failLocked(kNoAnswer);
                markSilentLocked();
            }
        }
    }
    m_flushed = true;
    return kNoError;
}

uint32_t PulseDevice::fadeOut(uint64_t notBefore)
{
    Locked lock(m_loop);
    if (!m_open)
        return kInvalidHandle;
    m_lastFade.reset();
    // Nothing handed over yet: nothing to fade.
    if (m_writtenFrames == 0 || m_fading || m_flushed || m_failed || !m_stream ||
        pa_stream_get_state(m_stream) != PA_STREAM_READY || !requestFadeLocked(notBefore))
        return resetLocked();
    returnQueuedLocked();
    return kNoError;
}

void PulseDevice::dropFadeTimerLocked()
{
    if (m_fadeTimer) {
        pa_threaded_mainloop_get_api(m_loop)->time_free(m_fadeTimer);
        m_fadeTimer = nullptr;
    }
}

uint64_t PulseDevice::heardFrameLocked(Clock::time_point now) const
{
    return m_clock.running() ? m_clock.heardBy(now) : framesOf(now - m_openedAt);
}

ReadsSeen PulseDevice::readsSeenLocked() const { return {m_furthestReadAhead, m_readStep}; }

FadePlacementInput PulseDevice::fadePlacementLocked(Clock::time_point now) const
{
    FadePlacementInput placement;
    placement.clockRunning = m_clock.running();
    placement.heardFrame = heardFrameLocked(now);
    placement.readFrame = m_readFrame + framesOf(now - m_readAt);
    placement.readUnmoved = !m_fadeRequest->lastRead || *m_fadeRequest->lastRead == m_readFrame;
    placement.reads = readsSeenLocked();
    placement.notBeforeFrame = m_fadeRequest->notBefore;
    placement.margins = placementMargins(m_options);
    return placement;
}

bool PulseDevice::askTimingLocked()
{
    pa_operation* op = pa_stream_update_timing_info(m_stream, &onTiming, this);
    if (!op)
        return false;
    pa_operation_unref(op);
    m_readKnown = false;
    m_askedAt = Clock::now();
    m_timingAsked = true;
    return true;
}

bool PulseDevice::requestFadeLocked(uint64_t notBefore)
{
    const auto now = Clock::now();
    m_fadeRequest = FadeRequest{};
    m_fadeRequest->notBefore = notBefore;
    m_fadeRequest->askedAt = now;
    m_fadeRequest->giveUpAt = now + kFadeReadWait;
    // A question already out is answered first, and its answer asks anew.
    if (!m_timingAsked && !askTimingLocked()) {
        m_fadeRequest.reset();
        return false;
    }
    const auto settled = [this] { return !m_stream || m_fadeRequest->state != FadeRequest::State::Asking; };
    waitLocked(settled, m_options.resetLimit);
    const auto state = m_fadeRequest->state;
    m_fadeRequest.reset();
    dropFadeTimerLocked();
    if (state == FadeRequest::State::Written)
        return true;
    if (state == FadeRequest::State::Asking && m_stream && m_timingAsked) {
        failLocked(kNoAnswer);
        markSilentLocked();
    }
    return false;
}

void PulseDevice::settleFadeRequestLocked(bool written)
{
    m_fadeRequest->state = written ? FadeRequest::State::Written : FadeRequest::State::Failed;
    pa_threaded_mainloop_signal(m_loop, 0);
}

void PulseDevice::serveFadeRequestLocked(bool success)
{
    if (!m_fadeRequest || m_fadeRequest->state != FadeRequest::State::Asking || !m_stream || m_fadeTimer)
        return;
    FadeRequest& request = *m_fadeRequest;
    // An answer to a question asked before the request would place the read
    // index too early: a new question is asked.
    if (m_askedAt < request.askedAt) {
        if (!askTimingLocked())
            settleFadeRequestLocked(false);
        return;
    }
    if (!success || !m_readKnown) {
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
        request.lastRead = m_readFrame;
        const auto due = std::chrono::ceil<std::chrono::milliseconds>(m_clock.heardAt(placement.readFrame) - now);
        const auto wait =
            std::clamp(due, std::chrono::milliseconds(1), std::chrono::milliseconds(10)) + std::chrono::milliseconds(1);
        m_fadeTimer = pa_context_rttime_new(m_context, pa_rtclock_now() + micros(wait), &onFadeWaitOver, this);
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
    dropFadeTimerLocked();
    if (!m_fadeRequest || m_fadeRequest->state != FadeRequest::State::Asking || !m_stream)
        return;
    // A question asked meanwhile (after the request) serves as well.
    if (!m_timingAsked && !askTimingLocked())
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
    const uint64_t from = std::min(first, m_writtenFrames);
    const uint64_t to = first + frames + kFadeSilenceFrames;
    std::vector<uint8_t> out((to - from) * kFrameBytes, 0);
    originalFramesLocked(from, static_cast<size_t>(first + frames - from), out.data());
    applyFade(reinterpret_cast<int16_t*>(out.data() + (first - from) * kFrameBytes), frames);
    if (pa_stream_write(m_stream, out.data(), out.size(), nullptr, static_cast<int64_t>(from * kFrameBytes),
                        PA_SEEK_ABSOLUTE) < 0) {
        failLocked(serverError(m_context, "the sound server went away"));
        return false;
    }
    m_writtenFrames = to;
    m_credit = 0;
    m_seekPending = false;
    m_fading = true;
    m_fadeEnd = first + frames;
    m_lastFade = Fade{first, frames};
    m_fadeDeadline = now + std::chrono::microseconds((m_fadeEnd > heard ? m_fadeEnd - heard : 0) * 1000000 / kRate) +
                     kFadeCloseGrace;
    return true;
}

void PulseDevice::originalFramesLocked(uint64_t first, size_t frames, uint8_t* out) const
{
    const uint64_t oldest = m_writtenFrames > kHistoryFrames ? m_writtenFrames - kHistoryFrames : 0;
    uint64_t frame = first;
    uint8_t* to = out;
    const uint64_t end = first + frames;
    // Handed over: from the history.
    for (; frame < end && frame < m_writtenFrames; ++frame, to += kFrameBytes)
        if (frame >= oldest)
            std::memcpy(to, m_history.data() + (frame % kHistoryFrames) * kFrameBytes, kFrameBytes);
    // Not yet handed over: from the queue, as feedLocked() would hand it over.
    uint64_t next = m_writtenFrames;
    for (const Queued& q : m_queued) {
        const uint32_t length = q.block->byteCount - q.block->byteCount % kFrameBytes;
        if (length == 0)
            continue;
        const auto* samples = reinterpret_cast<const uint8_t*>(q.block->samples);
        uint32_t offset = q.sent;
        for (uint32_t loops = q.loopsLeft; loops > 0 && next < end; --loops, offset = 0) {
            const uint64_t count = (length - offset) / kFrameBytes;
            if (next + count > frame) {
                const uint64_t skip = frame - next;
                const uint64_t take = std::min<uint64_t>(count - skip, end - frame);
                if (samples)
                    std::memcpy(to, samples + offset + skip * kFrameBytes, take * kFrameBytes);
                to += take * kFrameBytes;
                frame += take;
            }
            next += count;
        }
        if (next >= end)
            break;
    }
}

uint32_t PulseDevice::close()
{
    Locked lock(m_loop);
    if (!m_open || m_closePending)
        return kInvalidHandle;
    if (!m_queued.empty())
        return kStillPlaying;
    if (m_fading && !m_fadeHeard && m_stream && m_timer) {
        // Closed once the fade has been heard. Meanwhile the server makes a
        // stream for a next playback, should one follow at once (a restart):
        // on some servers a new stream takes as long as the fade.
        m_closePending = true;
        pa_context_rttime_restart(m_context, m_timer, pa_rtclock_now());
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
    m_fading = false;
    m_fadeHeard = false;
    m_closePending = false;
    postLocked(EventKind::Closed);
}

void PulseDevice::failLocked(std::string text) { endLocked(EventKind::Failed, std::move(text)); }

void PulseDevice::outputLostLocked(std::string text) { endLocked(EventKind::OutputLost, std::move(text)); }

void PulseDevice::endLocked(EventKind kind, std::string text)
{
    if (!m_open || m_failed)
        return;
    m_failed = true;
    postLocked(kind, nullptr, 0, std::move(text));
    // Nothing more is played; the owner's reset hands the blocks back. A
    // close that waited for a fade is done.
    if (m_closePending)
        closeNowLocked();
    else
        dropStreamLocked();
}

void PulseDevice::contextStateChanged()
{
    pa_threaded_mainloop_signal(m_loop, 0);
    if (!m_context || PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
        return;
    m_serverSilent = false;
    failLocked(serverError(m_context, "the sound server went away"));
}

void PulseDevice::markSilentLocked()
{
    if (m_serverSilent || !m_context || pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return;
    m_serverSilent = true;
    if (pa_operation* op = pa_context_get_server_info(m_context, &onServerInfo, this))
        pa_operation_unref(op);
}

void PulseDevice::serverAnswered() { m_serverSilent = false; }

void PulseDevice::drainAnswered(pa_stream* stream, int success)
{
    if (stream != m_stream || !m_draining)
        return;
    m_drainAnswered = true;
    m_drainAnsweredAt = Clock::now();
    // A drain the server refused or could not take says nothing of what it
    // has played: the clock decides, and failing that the time the frames
    // still to be heard take, so the sweep ends all the same.
    if (!success && m_stream && m_clock.known()) {
        const uint64_t heard = m_clock.heardBy(m_drainAnsweredAt);
        const uint64_t left = m_writtenFrames > heard ? m_writtenFrames - heard : 0;
        m_drainAnsweredAt += std::chrono::microseconds(left * 1000000 / kRate);
    }
    if (m_timer)
        pa_context_rttime_restart(m_context, m_timer, pa_rtclock_now());
}

void PulseDevice::flushed()
{
    m_flushAnswered = true;
    pa_threaded_mainloop_signal(m_loop, 0);
}

void PulseDevice::streamStateChanged(pa_stream* stream)
{
    pa_threaded_mainloop_signal(m_loop, 0);
    if (stream != m_stream || PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        return;
    failLocked(serverError(m_context, "the sound server ended the stream"));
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
    if (stream != m_stream || !m_open || m_failed || m_chosenSink == PA_INVALID_INDEX)
        return;
    const char* now = pa_stream_get_device_name(stream);
    if (now && m_output.name == now)
        return;
    // Moved off the output chosen: the server moves what played to an
    // output it removes, and anyone may move a stream. Which of the two it
    // was, the server says next.
    dropMovedCheckLocked();
    m_movedCheck = pa_context_get_sink_info_by_name(m_context, m_output.name.c_str(), &onMovedCheck, this);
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

void PulseDevice::sinkRemoved(uint32_t index)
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
