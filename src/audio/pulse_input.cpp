// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/pulse_input.h"

#include "audio/device_result.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace zv::audio {

namespace {

// Records one source of a PulseAudio server and turns what arrives into events on the owner's
// queue. open() looks the source up, connects a record stream bound to it and waits for it to
// become ready. From then on the library's thread drives readable(), which posts frames, and
// tick(), whose timing questions feed the frame clock. Both threads share the stream, the timer
// and m_open under the connection's loop lock, which functions ending in Locked expect to be held
// already. However a recording ends, its stream is dropped before the last event is posted.
constexpr const char* kNoAnswer = PulseConnection::kNoAnswer;

void onStreamState(pa_stream* s, void* input) { static_cast<PulseInput*>(input)->streamStateChanged(s); }
void onReadable(pa_stream* s, size_t, void* input) { static_cast<PulseInput*>(input)->readable(s); }
void onTiming(pa_stream* s, int success, void* input) { static_cast<PulseInput*>(input)->timingAnswered(s, success); }
void onTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* input)
{
    static_cast<PulseInput*>(input)->tick();
}

// The answers about the server's sources, gathered on the library's thread
// for the owner waiting on them.
struct SourceQuery {
    // Signalled after each final answer, to wake the owner waiting on answersDue.
    pa_threaded_mainloop* loop;
    std::string defaultName;
    std::vector<Input> inputs;
    // Runs parallel to inputs: maps[i] belongs to inputs[i].
    std::vector<pa_channel_map> maps;
    // Counts requests, not sources: a list of five sources is still one answer due.
    int answersDue = 0;
    bool failed = false;
};

void onQueryServerInfo(pa_context*, const pa_server_info* info, void* data)
{
    auto* query = static_cast<SourceQuery*>(data);
    if (info && info->default_source_name)
        query->defaultName = info->default_source_name;
    query->failed = query->failed || !info;
    --query->answersDue;
    pa_threaded_mainloop_signal(query->loop, 0);
}

// The library calls this once for each source with eol at 0, then a last time without one: eol
// above 0 ends the list, below 0 reports a failure. Only that last call counts as the answer, so
// the waiting owner never sees half a list.
void onQuerySource(pa_context*, const pa_source_info* info, int eol, void* data)
{
    auto* query = static_cast<SourceQuery*>(data);
    if (eol == 0 && info) {
        Input input;
        input.name = info->name;
        input.description = info->description && *info->description ? info->description : info->name;
        // A monitor whose output has no name still gets a non-empty monitorOf, so it is not taken
        // for an ordinary input.
        if (info->monitor_of_sink != PA_INVALID_INDEX)
            input.monitorOf = info->monitor_of_sink_name ? info->monitor_of_sink_name : "?";
        input.format = streamFormatOf(info->sample_spec);
        input.channels = info->sample_spec.channels;
        query->inputs.push_back(std::move(input));
        query->maps.push_back(info->channel_map);
        return;
    }
    query->failed = query->failed || eol < 0;
    --query->answersDue;
    pa_threaded_mainloop_signal(query->loop, 0);
}

// How a message names an input.
std::string inputLabel(const Input& input)
{
    return input.description == input.name ? "\"" + input.name + "\""
                                           : "\"" + input.description + "\" (" + input.name + ")";
}

}  // namespace

// The connection is built from m_options, not from the parameter, which has been moved from by
// then. m_options must therefore stay declared before m_connection.
PulseInput::PulseInput(InputQueue& queue, Options options)
    : m_queue(queue),
      m_options(std::move(options)),
      m_connection(m_options.server, {m_options.answerLimit, m_options.silentLimit},
                   {[this](std::string text) { serverGoneLocked(std::move(text)); }, [](uint32_t) {}})
{
}

PulseInput::~PulseInput()
{
    if (!m_connection.started())
        return;
    {
        // The lock covers only the teardown. It has to be released before stop(), because the
        // library's thread needs the same lock to finish what it is running.
        PulseConnection::Lock lock(m_connection);
        dropStreamLocked();
        m_connection.disconnect();
    }
    m_connection.stop();
}

InputList PulseInput::listInputs()
{
    if (!m_connection.started())
        return {{}, "the sound library could not start."};
    PulseConnection::Lock lock(m_connection);
    std::string reason;
    if (!m_connection.connect(reason))
        return {{}, reason};
    pa_context* context = m_connection.context();
    // Lives on this stack frame while the library's thread fills it in, so no request may outlive
    // the wait below.
    SourceQuery query{m_connection.loop(), {}, {}, {}, 0, false};
    pa_operation* ops[2] = {pa_context_get_server_info(context, &onQueryServerInfo, &query),
                            pa_context_get_source_info_list(context, &onQuerySource, &query)};
    // Counting after asking is sound because the lock is held: no callback can run before the wait
    // gives it up. A request that could not be made adds nothing, so with both missing the wait
    // has nothing to wait for and the check of ops further down reports the failure.
    for (pa_operation* op : ops)
        query.answersDue += op ? 1 : 0;
    const bool answered = m_connection.wait([&query] { return query.answersDue == 0; }, m_options.answerLimit);
    for (pa_operation* op : ops) {
        if (!op)
            continue;
        // A late answer would write into a query that no longer exists. Unreferencing alone does
        // not stop the callback.
        if (!answered)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (!answered) {
        m_connection.markSilent();
        return {{}, kNoAnswer};
    }
    if (query.failed || !ops[0] || !ops[1])
        return {{}, m_connection.errorText("the sound server did not list its inputs")};
    for (Input& input : query.inputs)
        input.isDefault = input.name == query.defaultName;
    // Moves the default input to the front and leaves the others in the server's order: a, b, c
    // with c as default becomes c, a, b.
    std::stable_partition(query.inputs.begin(), query.inputs.end(), [](const Input& i) { return i.isDefault; });
    return {std::move(query.inputs), {}};
}

std::optional<Input> PulseInput::askForSourceLocked(const std::string& name, pa_channel_map& map)
{
    // PulseAudio's own alias for whatever source is the default when the request is served.
    const std::string asked = name.empty() ? "@DEFAULT_SOURCE@" : name;
    SourceQuery query{m_connection.loop(), {}, {}, {}, 1, false};
    pa_operation* op =
        pa_context_get_source_info_by_name(m_connection.context(), asked.c_str(), &onQuerySource, &query);
    if (!op) {
        m_reason = m_connection.errorText("the sound server was not asked for the input");
        return std::nullopt;
    }
    const bool answered = m_connection.wait([&query] { return query.answersDue == 0; }, m_options.answerLimit);
    if (!answered)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) {
        m_connection.markSilent();
        m_reason = kNoAnswer;
        return std::nullopt;
    }
    // A name the server does not know brings only the closing error call, so no input was added.
    if (query.inputs.empty()) {
        m_reason =
            name.empty() ? "the sound server has no input." : "the sound server has no input named \"" + name + "\".";
        return std::nullopt;
    }
    map = query.maps.front();
    // The map must be usable because open() takes the stream's channel count from it. The clamp
    // keeps that count between 1 and PA_CHANNELS_MAX.
    if (!pa_channel_map_valid(&map))
        pa_channel_map_init_extend(&map, std::clamp<unsigned>(query.inputs.front().channels, 1, PA_CHANNELS_MAX),
                                   PA_CHANNEL_MAP_DEFAULT);
    return std::move(query.inputs.front());
}

// Each early return leaves things as if nothing had been opened. A bad rate or a recording already
// open is told by the code alone, with m_reason left empty.
uint32_t PulseInput::open(const std::string& name, int32_t rate, InputChannels channels)
{
    m_reason.clear();
    if (!isFrameRate(rate))
        return kBadFormat;
    if (!m_connection.started()) {
        m_reason = "the sound library could not start.";
        return kNoDriver;
    }
    PulseConnection::Lock lock(m_connection);
    if (m_open)
        return kAllocated;
    if (!m_connection.connect(m_reason))
        return kNoDriver;
    if (!m_connection.answersAfterSilence()) {
        m_reason = kNoAnswer;
        return kNoDriver;
    }
    pa_channel_map map{};
    const std::optional<Input> source = askForSourceLocked(name, map);
    if (!source)
        return kBadDeviceId;

    // The source's own channels and map, so the server mixes nothing.
    const uint32_t sourceChannels = map.channels;
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate),
                                    static_cast<uint8_t>(sourceChannels)};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
    pa_proplist_sets(properties, "resample.quality", "14");
    m_stream =
        pa_stream_new_with_proplist(m_connection.context(), "Zarvotone measurement", &sampleSpec, &map, properties);
    pa_proplist_free(properties);
    if (!m_stream) {
        m_reason = m_connection.errorText("the sound server refused the recording");
        return kNoMemory;
    }
    // Counted before the connect can fail, so an attempt that fails uses up a number. Numbers grow
    // but may skip, and no two recordings share one.
    ++m_recording;
    m_input = *source;
    m_rate = rate;
    m_channelChoice = channels;
    m_sourceChannels = sourceChannels;
    m_recorded = 0;
    m_clock.reset(rate);
    // Set before connecting, so that no state change is missed: the wait below depends on
    // streamStateChanged() to signal it.
    pa_stream_set_state_callback(m_stream, &onStreamState, this);
    pa_stream_set_read_callback(m_stream, &onReadable, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // The division comes first, so the size is a whole number of frames: 10 ms at 48000 is 480
    // frames, and with 2 channels of 4 bytes 3840 bytes.
    attr.fragsize = static_cast<uint32_t>(m_options.fragment.count() * rate / 1000) * sourceChannels * 4;
    // These three matter to playback only; -1 leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // The first flag lets the server adjust the source's own latency to the fragment size. The
    // second forbids moving the stream to another source.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // Connects by the name the server answered with, not the one asked for, so that m_input
    // describes what is recorded even if the default changes in between.
    if (pa_stream_connect_record(m_stream, source->name.c_str(), &attr, flags) < 0) {
        m_reason = m_connection.errorText("the sound server refused the recording");
        dropStreamLocked();
        return kNotEnabled;
    }
    pa_stream* stream = m_stream;
    // A stream that failed or was terminated ends the wait as well, so a refusal is reported at
    // once instead of after the whole limit.
    const auto settled = [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!m_connection.wait(settled, m_options.answerLimit)) {
        m_reason = kNoAnswer;
        dropStreamLocked();
        m_connection.markSilent();
        return kNoDriver;
    }
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        m_reason = m_connection.errorText("the sound server refused the recording");
        dropStreamLocked();
        return kNotEnabled;
    }
    // The lock is still held, so Opened is posted before any Frames event of this recording.
    m_open = true;
    postLocked({InputEventKind::Opened, m_recording, 0, {}, {}});
    askTimingLocked();
    m_timer = m_connection.startTimer(m_options.timingInterval, &onTick, this);
    return kNoError;
}

uint32_t PulseInput::close()
{
    if (!m_connection.started())
        return kInvalidHandle;
    PulseConnection::Lock lock(m_connection);
    // A recording that ended by itself has already cleared m_open, so closing it afterwards posts
    // no second ending.
    if (!m_open)
        return kInvalidHandle;
    dropStreamLocked();
    m_open = false;
    postLocked({InputEventKind::Closed, m_recording, 0, {}, {}});
    return kNoError;
}

bool PulseInput::isOpen() const
{
    if (!m_connection.started())
        return false;
    PulseConnection::Lock lock(m_connection);
    return m_open;
}

std::string PulseInput::openFailureReason() const { return m_reason; }

uint32_t PulseInput::channels() const { return m_channelChoice == InputChannels::Mono ? 1 : m_sourceChannels; }

int32_t PulseInput::rate() const { return m_rate; }

uint64_t PulseInput::recordingId() const { return m_recording; }

std::optional<ClockPoint> PulseInput::clockPoint() const
{
    if (!m_connection.started())
        return std::nullopt;
    PulseConnection::Lock lock(m_connection);
    if (!m_open)
        return std::nullopt;
    return m_clock.estimate();
}

void PulseInput::readable(pa_stream* stream)
{
    // Samples that arrive before open() has set m_open are not lost: they stay in the stream, and
    // the next call reads everything waiting.
    if (stream != m_stream || !m_open)
        return;
    // Carries the number of its first frame, taken before the loop moves m_recorded on.
    InputEvent event{InputEventKind::Frames, m_recording, m_recorded, {}, {}};
    const size_t frameBytes = m_sourceChannels * sizeof(float);
    const size_t kept = channels();
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(m_stream, &data, &bytes) < 0) {
            // This drops the stream, so nothing after it may touch m_stream.
            endLocked(InputEventKind::Failed, m_connection.errorText("the sound server stopped the recording"));
            return;
        }
        // Nothing is left to read. pa_stream_drop() must not follow an empty peek, whereas a hole,
        // with a size but no data, has to be dropped like any other fragment.
        if (bytes == 0)
            break;
        const size_t frames = bytes / frameBytes;
        const size_t at = event.samples.size();
        event.samples.resize(at + frames * kept, 0.0f);
        // No data: a hole the server lost, heard as silence in its place.
        if (data) {
            const auto* bytesIn = static_cast<const unsigned char*>(data);
            // Copies the first `kept` channels of each frame. For Mono from a stereo source, 3840
            // bytes are 480 frames of 8 bytes, and one float is taken from every eighth byte on.
            for (size_t f = 0; f < frames; ++f)
                std::memcpy(&event.samples[at + f * kept], bytesIn + f * frameBytes, kept * sizeof(float));
        }
        // Holes count too, so later frames keep their true place in the recording.
        m_recorded += frames;
        pa_stream_drop(m_stream);
    }
    if (!event.samples.empty())
        postLocked(std::move(event));
}

void PulseInput::streamStateChanged(pa_stream* stream)
{
    // Comes before the checks because open() waits for this signal while m_open is still false.
    m_connection.signal();
    if (stream != m_stream || !m_open || PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        return;
    // A lost connection takes the stream with it, so it is ruled out before the source is blamed.
    if (!m_connection.good()) {
        serverGoneLocked(m_connection.errorText("the sound server went away"));
        return;
    }
    // Bound to its source, the stream ends when the source does.
    endLocked(InputEventKind::InputLost,
              "The sound input " + inputLabel(m_input) + " went away. The recording stopped.");
}

void PulseInput::askTimingLocked()
{
    // Releasing the handle does not call the question off; the answer still reaches
    // timingAnswered(). If none could be asked, the next tick tries again.
    if (pa_operation* op = pa_stream_update_timing_info(m_stream, &onTiming, this))
        pa_operation_unref(op);
}

void PulseInput::timingAnswered(pa_stream* stream, int success)
{
    if (stream != m_stream || !m_open || !success)
        return;
    const pa_timing_info* timing = pa_stream_get_timing_info(m_stream);
    // Only an answer dated by the server's own clock places the stream to
    // the microsecond; a corrupt index places nothing.
    if (!timing || !timing->synchronized_clocks || timing->write_index_corrupt)
        return;
    const double frameBytes = static_cast<double>(m_sourceChannels * sizeof(float));
    // Both times are unsigned, so they are converted before subtracting: a monitor's sink time may
    // be the larger. At 48000, 5000 less 25000 microseconds gives -960 frames, and a write index
    // of 48000 frames then counts as 47040.
    const double latency =
        (static_cast<double>(timing->source_usec) - static_cast<double>(timing->sink_usec)) * m_rate / 1e6;
    m_clock.add({static_cast<int64_t>(pa_timeval_load(&timing->timestamp)),
                 static_cast<double>(timing->write_index) / frameBytes + latency});
}

void PulseInput::tick()
{
    if (!m_open || !m_stream)
        return;
    askTimingLocked();
    // The timer fires once for each start, so every tick has to set the next.
    m_connection.restartTimer(m_timer, m_options.timingInterval);
}

void PulseInput::dropStreamLocked()
{
    m_connection.freeTimer(m_timer);
    if (!m_stream)
        return;
    // Disconnecting changes the stream's state. With the callbacks cleared first, a deliberate
    // close cannot come back as a lost input.
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}

void PulseInput::endLocked(InputEventKind kind, std::string text)
{
    // One loss can be noticed twice, by the stream's state and by the connection. Whichever comes
    // first ends the recording, and the other finds it closed.
    if (!m_open)
        return;
    m_open = false;
    dropStreamLocked();
    postLocked({kind, m_recording, 0, {}, std::move(text)});
}

void PulseInput::serverGoneLocked(std::string text) { endLocked(InputEventKind::Failed, std::move(text)); }

// The queue is held by reference and written from the library's thread as well, so it must outlive
// the device.
void PulseInput::postLocked(InputEvent event) { m_queue.post(std::move(event)); }

}  // namespace zv::audio
