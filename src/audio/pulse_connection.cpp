// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/pulse_connection.h"

#include "audio/device_result.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zv::audio {

namespace {

pa_usec_t micros(std::chrono::microseconds time) { return static_cast<pa_usec_t>(time.count()); }

void onContextState(pa_context*, void* connection) { static_cast<PulseConnection*>(connection)->contextStateChanged(); }
void onWaitExpired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* connection)
{
    static_cast<PulseConnection*>(connection)->waitExpired();
}
void onServerInfo(pa_context*, const pa_server_info* info, void* connection)
{
    // No info: the question failed (the library gave up waiting), which is
    // no answer from the server.
    if (info)
        static_cast<PulseConnection*>(connection)->serverAnswered();
}
void onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* connection)
{
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK &&
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE)
        static_cast<PulseConnection*>(connection)->sinkRemoved(index);
}

// No server took the connection: the library's own text, then what it means.
std::string noServerText(pa_context* context)
{
    return std::string(pa_strerror(pa_context_errno(context))) + ". " + kNoSoundServer;
}

// The rate and sample format of an output as ours: its integer formats wider
// than 16 bits as 24-bit (a 32-bit output takes 24-bit samples without a
// change of value), float as float, and the 16-bit and narrower ones as
// 16-bit, the narrowest we have. Nothing at a rate we do not render.
std::optional<StreamFormat> streamFormatOf(const pa_sample_spec& sampleSpec)
{
    if (!pa_sample_spec_valid(&sampleSpec) || sampleSpec.rate > static_cast<uint32_t>(kHighestFrameRate) ||
        !isFrameRate(static_cast<int32_t>(sampleSpec.rate)))
        return std::nullopt;
    SampleFormat sample = SampleFormat::S16;
    switch (sampleSpec.format) {
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: sample = SampleFormat::S24; break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: sample = SampleFormat::F32; break;
    default: break;
    }
    return StreamFormat{static_cast<int32_t>(sampleSpec.rate), sample};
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
        query->outputs.push_back(
            {info->name, described ? info->description : info->name, false, streamFormatOf(info->sample_spec)});
        return;
    }
    query->failed = query->failed || eol < 0;
    --query->answersDue;
    pa_threaded_mainloop_signal(query->loop, 0);
}

}  // namespace

PulseConnection::PulseConnection(std::string server, Limits limits, Listener listener)
    : m_server(std::move(server)), m_limits(limits), m_listener(std::move(listener))
{
    m_loop = pa_threaded_mainloop_new();
    if (m_loop)
        pa_threaded_mainloop_set_name(m_loop, "zv-sound");
    if (m_loop && pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

PulseConnection::~PulseConnection() { stop(); }

void PulseConnection::stop()
{
    if (!m_loop)
        return;
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
}

PulseConnection::Lock::Lock(const PulseConnection& connection) : m_loop(connection.m_loop)
{
    pa_threaded_mainloop_lock(m_loop);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(m_loop); }

bool PulseConnection::ready() const { return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY; }

bool PulseConnection::good() const { return m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); }

void PulseConnection::signal() { pa_threaded_mainloop_signal(m_loop, 0); }

pa_time_event* PulseConnection::startTimer(std::chrono::microseconds delay,
                                           void (*callback)(pa_mainloop_api*, pa_time_event*, const timeval*, void*),
                                           void* data)
{
    return pa_context_rttime_new(m_context, pa_rtclock_now() + micros(delay), callback, data);
}

void PulseConnection::restartTimer(pa_time_event* timer, std::chrono::microseconds delay)
{
    pa_context_rttime_restart(m_context, timer, pa_rtclock_now() + micros(delay));
}

void PulseConnection::freeTimer(pa_time_event*& timer)
{
    if (!timer)
        return;
    pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
    timer = nullptr;
}

bool PulseConnection::inLoopThread() const { return pa_threaded_mainloop_in_thread(m_loop) != 0; }

bool PulseConnection::wait(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    m_waitExpired = false;
    m_waitTimer = startTimer(limit, &onWaitExpired, this);
    while (!done() && !m_waitExpired)
        pa_threaded_mainloop_wait(m_loop);
    freeTimer(m_waitTimer);
    return done();
}

void PulseConnection::waitExpired()
{
    m_waitExpired = true;
    signal();
}

bool PulseConnection::connect(std::string& reason)
{
    if (ready())
        return true;
    disconnect();

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Zarvotone");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "zarvotone");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "zarvotone");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Zarvotone", properties);
    pa_proplist_free(properties);
    if (!m_context) {
        reason = "the sound library could not start.";
        return false;
    }
    pa_context_set_state_callback(m_context, &onContextState, this);
    const char* server = m_server.empty() ? nullptr : m_server.c_str();
    if (pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        reason = noServerText(m_context);
        disconnect();
        return false;
    }
    const auto settled = [this] {
        const pa_context_state_t state = pa_context_get_state(m_context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    // A server that did not answer the last connection gets only a moment:
    // a start that asks for the output's format and then opens must not
    // wait for it twice at length.
    if (!wait(settled, m_connectUnanswered ? m_limits.silent : m_limits.answer)) {
        m_connectUnanswered = true;
        reason = kNoAnswer;
        disconnect();
        return false;
    }
    m_connectUnanswered = false;
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
        reason = noServerText(m_context);
        disconnect();
        return false;
    }
    // Outputs that go away: a playback to one chosen must not go on
    // elsewhere without a word.
    pa_context_set_subscribe_callback(m_context, &onSubscription, this);
    if (pa_operation* op = pa_context_subscribe(m_context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
        pa_operation_unref(op);
    return true;
}

void PulseConnection::disconnect()
{
    if (!m_context)
        return;
    freeTimer(m_waitTimer);
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

void PulseConnection::contextStateChanged()
{
    signal();
    if (good() || !m_context)
        return;
    m_serverSilent = false;
    m_listener.serverGone(errorText("the sound server went away"));
}

void PulseConnection::sinkRemoved(uint32_t index) { m_listener.outputRemoved(index); }

void PulseConnection::markSilent()
{
    if (m_serverSilent || !ready())
        return;
    m_serverSilent = true;
    if (pa_operation* op = pa_context_get_server_info(m_context, &onServerInfo, this))
        pa_operation_unref(op);
}

bool PulseConnection::answersAfterSilence()
{
    // A server that has not answered since it last fell silent gets only a
    // moment to answer now (one that is back answers at once).
    if (m_serverSilent && good() && !wait([this] { return !m_serverSilent; }, m_limits.silent))
        return false;
    m_serverSilent = false;
    return true;
}

OutputList PulseConnection::listOutputs()
{
    std::string reason;
    if (!connect(reason))
        return {{}, reason};

    OutputQuery query{m_loop, {}, {}, 0, false};
    pa_operation* ops[2] = {pa_context_get_server_info(m_context, &onQueryServerInfo, &query),
                            pa_context_get_sink_info_list(m_context, &onQuerySink, &query)};
    for (pa_operation* op : ops)
        query.answersDue += op ? 1 : 0;
    const bool answered = wait([&query] { return query.answersDue == 0; }, m_limits.answer);
    for (pa_operation* op : ops) {
        if (!op)
            continue;
        if (!answered)
            pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (!answered) {
        markSilent();
        return {{}, kNoAnswer};
    }
    if (query.failed || !ops[0] || !ops[1])
        return {{}, errorText("the sound server did not list its outputs")};

    // The default first; the others in the server's order.
    for (Output& output : query.outputs)
        output.isDefault = output.name == query.defaultName;
    std::stable_partition(query.outputs.begin(), query.outputs.end(), [](const Output& o) { return o.isDefault; });
    return {std::move(query.outputs), {}};
}

std::optional<std::vector<Output>> PulseConnection::askForSink(const std::string& name, bool* unanswered)
{
    OutputQuery query{m_loop, {}, {}, 1, false};
    pa_operation* op = pa_context_get_sink_info_by_name(m_context, name.c_str(), &onQuerySink, &query);
    if (!op)
        return std::nullopt;
    const bool answered = wait([&query] { return query.answersDue == 0; }, m_limits.answer);
    // A question that got no answer must not call back into this frame later.
    if (!answered)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) {
        if (unanswered)
            *unanswered = true;
        return std::nullopt;
    }
    return std::move(query.outputs);
}

std::optional<bool> PulseConnection::hasOutput(const std::string& name)
{
    const std::optional<std::vector<Output>> found = askForSink(name, nullptr);
    if (!found)
        return std::nullopt;
    return !found->empty();
}

std::optional<StreamFormat> PulseConnection::outputFormat(const std::string& name)
{
    std::string reason;
    if (!connect(reason))
        return std::nullopt;
    // A server that fell silent is not asked again at length: a Start must
    // fail as fast as the open that follows it does.
    if (!answersAfterSilence())
        return std::nullopt;
    // The output of that name, else (none named, or gone) the default.
    std::vector<std::string> names;
    if (!name.empty())
        names.push_back(name);
    names.emplace_back("@DEFAULT_SINK@");
    for (const std::string& asked : names) {
        bool unanswered = false;
        const std::optional<std::vector<Output>> found = askForSink(asked, &unanswered);
        if (unanswered)
            markSilent();
        if (!found)
            return std::nullopt;
        if (!found->empty())
            return found->front().format;
    }
    return std::nullopt;
}

std::string PulseConnection::errorText(const char* what) const
{
    return std::string(what) + " (" + pa_strerror(pa_context_errno(m_context)) + ").";
}

}  // namespace zv::audio
