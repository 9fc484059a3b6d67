#include "rt_device.h"

#include "mm_error.h"

#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>
#include <utility>

namespace zv::audio {

// One open of the library's stream. The library's callbacks reach the device
// through it; `device` is cleared, under `lock`, once the device lets go of
// the stream, so a stream that outlives its device (given up, still closing)
// never calls into it.
struct RtStream {
    std::unique_ptr<RtAudio> audio;
    std::mutex lock;
    RtDevice* device = nullptr;
};

// A closed stream kept for the next open, and which keeping it is: the
// supervising thread closes it once its time is up unless an open took it.
struct KeptStream {
    std::mutex mutex;
    std::shared_ptr<RtStream> stream;
    unsigned buffers = 0;
    std::string api;
    uint64_t keeping = 0;  // counts the streams kept
};

// The supervising thread: runs the library calls one after another. Its state
// is shared with the thread, so a thread still waiting for the library when
// the device goes away can finish alone.
class LibraryWorker {
public:
    LibraryWorker() : m_state(std::make_shared<State>()) { m_thread = std::thread(&LibraryWorker::Run, m_state); }

    // Runs `job` and waits for it up to `limit`. False when it did not finish
    // in time (it still runs to its end later), or when an earlier job is
    // still running past its limit (then `job` is not run at all).
    bool Call(std::function<void()> job, std::chrono::milliseconds limit)
    {
        auto done = std::make_shared<bool>(false);
        std::unique_lock lock(m_state->mutex);
        if (m_state->overdue)
            return false;
        m_state->jobs.push_back({std::move(job), done});
        m_state->wake.notify_all();
        if (m_state->wake.wait_for(lock, limit, [&] { return *done; }))
            return true;
        m_state->overdue = done;
        return false;
    }

    // Queues `job` without waiting for it.
    void Post(std::function<void()> job)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back({std::move(job), nullptr});
        m_state->wake.notify_all();
    }

    // Queues `job` to run `delay` from now (at once when the thread is told
    // to finish).
    void PostAfter(std::chrono::milliseconds delay, std::function<void()> job)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->timed.emplace(Clock::now() + delay, std::move(job));
        m_state->wake.notify_all();
    }

    // Lets the queued jobs run and the thread end, waiting up to `limit`; a
    // thread still busy then is left to finish by itself.
    void Finish(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_state->mutex);
        m_state->quit = true;
        m_state->wake.notify_all();
        const bool finished = m_state->wake.wait_for(lock, limit, [this] { return m_state->finished; });
        lock.unlock();
        if (finished)
            m_thread.join();
        else
            m_thread.detach();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        std::function<void()> run;
        std::shared_ptr<bool> done;  // null for a posted job
    };
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        std::multimap<Clock::time_point, std::function<void()>> timed;
        std::shared_ptr<bool> overdue;  // the done flag of a call that ran past its limit
        bool quit = false;
        bool finished = false;
    };

    static void Run(std::shared_ptr<State> s)
    {
        std::unique_lock lock(s->mutex);
        for (;;) {
            while (!s->quit && s->jobs.empty()) {
                if (s->timed.empty())
                    s->wake.wait(lock);
                else if (s->wake.wait_until(lock, s->timed.begin()->first) == std::cv_status::timeout)
                    break;
            }
            // Timed jobs that are due, or all of them when finishing.
            while (!s->timed.empty() && (s->quit || s->timed.begin()->first <= Clock::now())) {
                s->jobs.push_back({std::move(s->timed.begin()->second), nullptr});
                s->timed.erase(s->timed.begin());
            }
            if (s->jobs.empty()) {
                if (s->quit)
                    break;
                continue;
            }
            Job job = std::move(s->jobs.front());
            s->jobs.pop_front();
            lock.unlock();
            job.run();
            // What the job holds (a stream, say) is let go of here, on this
            // thread, before anyone is told it is done.
            job.run = nullptr;
            lock.lock();
            if (job.done) {
                *job.done = true;
                if (s->overdue == job.done)
                    s->overdue.reset();
            }
            s->wake.notify_all();
        }
        s->finished = true;
        s->wake.notify_all();
    }

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

namespace {

// The stream whose audio thread this is: the library's error callback carries
// no user pointer, but its audio thread reports errors right after calling
// ours, which leaves the stream here.
thread_local RtStream* t_stream = nullptr;

constexpr const char* kNoAnswer = "the sound server does not answer.";

int AudioCallback(void* output, void*, unsigned frames, double, RtAudioStreamStatus status, void* user)
{
    auto* stream = static_cast<RtStream*>(user);
    t_stream = stream;
    std::lock_guard lock(stream->lock);
    if (!stream->device) {
        std::memset(output, 0, 4 * size_t{frames});
        return 0;
    }
    if (status & RTAUDIO_OUTPUT_UNDERFLOW)
        stream->device->CountUnderflow();
    return stream->device->Render(stream, static_cast<int16_t*>(output), frames);
}

void ErrorCallback(RtAudioError::Type, const std::string& text)
{
    // Errors on the supervising thread come back from its own calls, which
    // look at the stream's state themselves; only the audio thread's errors
    // mean the stream broke.
    RtStream* stream = t_stream;
    if (!stream)
        return;
    std::lock_guard lock(stream->lock);
    if (stream->device)
        stream->device->AudioThreadError(stream, text);
}

uint32_t OpenErrorCode(RtAudioError::Type type)
{
    switch (type) {
    case RtAudioError::MEMORY_ERROR:
        return kNoMemory;
    case RtAudioError::INVALID_PARAMETER:
        return kBadFormat;
    case RtAudioError::INVALID_DEVICE:
    case RtAudioError::NO_DEVICES_FOUND:
        return kBadDeviceId;
    case RtAudioError::DRIVER_ERROR:
    case RtAudioError::SYSTEM_ERROR:
        return kNotEnabled;
    default:
        return kUnspecifiedError;
    }
}

// ALSA's own diagnostics (no sound card, ...) go nowhere: a failure reaches
// the user as the open's result.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Keeps the library's probing messages off standard error: it prints some
// before its warnings can be switched off. Supervising thread only.
class QuietStandardError {
public:
    QuietStandardError() : m_saved(std::cerr.rdbuf(nullptr)) {}
    ~QuietStandardError()
    {
        std::cerr.rdbuf(m_saved);
        std::cerr.clear();
    }

private:
    std::streambuf* m_saved;
};

// A library object for `api` with its warnings silenced, and whether it has
// an output device. Constructing and counting must not throw at us.
std::unique_ptr<RtAudio> MakeAudio(RtAudio::Api api, unsigned& devices)
{
    devices = 0;
    snd_lib_error_set_handler(&QuietAlsa);
    QuietStandardError quiet;
    try {
        auto audio = std::make_unique<RtAudio>(api);
        audio->showWarnings(false);
        devices = audio->getDeviceCount();
        return audio;
    } catch (const RtAudioError&) {
        return nullptr;
    }
}

bool IsOurFormat(const WaveFormat& f)
{
    return f.wFormatTag == 1 && f.nChannels == 2 && f.nSamplesPerSec == 44100 && f.wBitsPerSample == 16 &&
           f.nBlockAlign == 4 && f.nAvgBytesPerSec == 176400;
}

// What an open on the supervising thread hands back.
struct Opening {
    uint32_t result = kNotEnabled;
    std::shared_ptr<RtStream> stream;
    std::string api;
};

// Opens the default output device's stream (supervising thread).
void OpenStream(Opening& opening, unsigned bufferFrames, unsigned buffers)
{
    // Without a server, opening a stream throws: count the devices first.
    unsigned devices = 0;
    std::unique_ptr<RtAudio> audio = MakeAudio(RtAudio::LINUX_PULSE, devices);
    if (!audio || devices == 0)
        audio = MakeAudio(RtAudio::UNSPECIFIED, devices);
    if (!audio || devices == 0) {
        opening.result = kBadDeviceId;
        return;
    }
    auto stream = std::make_shared<RtStream>();
    RtAudio::StreamParameters parameters;
    RtAudio::StreamOptions options;
    try {
        parameters.deviceId = audio->getDefaultOutputDevice();
        parameters.nChannels = 2;
        parameters.firstChannel = 0;
        options.numberOfBuffers = buffers;
        options.streamName = "Zarvotone";
        unsigned frames = bufferFrames;
        audio->openStream(&parameters, nullptr, RTAUDIO_SINT16, 44100, &frames, &AudioCallback, stream.get(),
                          &options, &ErrorCallback);
    } catch (const RtAudioError& e) {
        opening.result = OpenErrorCode(e.getType());
        return;
    }
    if (!audio->isStreamOpen())
        return;
    opening.api = RtAudio::getApiName(audio->getCurrentApi());
    stream->audio = std::move(audio);
    opening.stream = std::move(stream);
    opening.result = kNoError;
}

// Silences the stream at once: the server drops what it holds (supervising
// thread).
void AbortStream(RtStream& stream)
{
    if (!stream.audio)
        return;
    try {
        if (stream.audio->isStreamRunning())
            stream.audio->abortStream();
    } catch (const RtAudioError&) {
    }
}

// Ends the stream and lets go of the library's objects (supervising thread).
void CloseStream(RtStream& stream)
{
    AbortStream(stream);
    if (!stream.audio)
        return;
    try {
        if (stream.audio->isStreamOpen())
            stream.audio->closeStream();
    } catch (const RtAudioError&) {
    }
    stream.audio.reset();
}

// The stream no longer calls into its device.
void Release(RtStream& stream)
{
    std::lock_guard lock(stream.lock);
    stream.device = nullptr;
}

} // namespace

RtDevice::RtDevice(EventQueue& queue, Options options)
    : m_queue(queue), m_options(options), m_worker(std::make_unique<LibraryWorker>()),
      m_kept(std::make_shared<KeptStream>())
{
}

RtDevice::~RtDevice()
{
    std::shared_ptr<RtStream> stream;
    {
        std::lock_guard lock(m_mutex);
        stream = std::move(m_stream);
        m_open = false;
    }
    if (stream) {
        Release(*stream);
        m_worker->Post([stream = std::move(stream)] { CloseStream(*stream); });
    }
    {
        std::lock_guard lock(m_kept->mutex);
        if (m_kept->stream)
            m_worker->Post([stream = std::move(m_kept->stream)] { CloseStream(*stream); });
    }
    m_worker->Finish(m_options.reset_limit + m_options.close_limit);
}

uint64_t RtDevice::Playback() const
{
    std::lock_guard lock(m_mutex);
    return m_playback;
}

std::string RtDevice::ApiName() const
{
    std::lock_guard lock(m_mutex);
    return m_stream ? m_api : std::string();
}

uint64_t RtDevice::GivenUpStreamsClosed() const { return m_given_up_closed->load(); }

void RtDevice::PostLocked(EventKind kind, WaveHeader* header, std::string text)
{
    DeviceEvent event;
    event.kind = kind;
    event.header = header;
    event.playback = m_playback;
    event.text = std::move(text);
    m_queue.Post(std::move(event));
}

bool RtDevice::OnLibrary(std::function<void()> job, std::chrono::milliseconds limit,
                         std::shared_ptr<RtStream> stream)
{
    if (m_worker->Call(std::move(job), limit))
        return true;
    GiveUp(std::move(stream));
    return false;
}

void RtDevice::GiveUp(std::shared_ptr<RtStream> stream)
{
    Release(*stream);
    {
        std::lock_guard lock(m_mutex);
        if (m_stream == stream) {
            m_stream.reset();
            m_running = false;
        }
        if (m_open && !m_failed) {
            m_failed = true;
            PostLocked(EventKind::Failure, nullptr, kNoAnswer);
        }
    }
    ++m_given_up;
    // Runs once the library returns from the call that did not answer.
    m_worker->Post([stream = std::move(stream), closed = m_given_up_closed] {
        CloseStream(*stream);
        ++*closed;
    });
}

uint32_t RtDevice::Open(const WaveFormat& format)
{
    uint32_t shortestBlock = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_open)
            return kAllocated;
        shortestBlock = m_shortest_block;
    }
    if (!IsOurFormat(format))
        return kBadFormat;

    const uint32_t longBuffering = m_options.buffer_frames * m_options.number_of_buffers;
    const unsigned buffers = shortestBlock == 0 || shortestBlock >= longBuffering ? m_options.number_of_buffers
                                                                                   : m_options.short_block_buffers;
    // The stream closed last, if kept with this buffering, needs no new
    // connection; one with other buffering is closed.
    std::shared_ptr<RtStream> stream;
    std::string api;
    {
        std::lock_guard lock(m_kept->mutex);
        if (m_kept->stream && m_kept->buffers == buffers) {
            stream = std::move(m_kept->stream);
            api = m_kept->api;
        } else if (m_kept->stream) {
            m_worker->Post([stream = std::move(m_kept->stream)] { CloseStream(*stream); });
        }
    }
    if (!stream) {
        const uint32_t result = OpenNewStream(buffers, stream, api);
        if (result != kNoError)
            return result;
    }
    {
        std::lock_guard lock(stream->lock);
        stream->device = this;
    }
    std::lock_guard lock(m_mutex);
    m_stream = std::move(stream);
    m_buffers = buffers;
    m_api = std::move(api);
    m_open = true;
    m_running = false;
    m_failed = false;
    ++m_playback;
    m_latency_frames = m_options.buffer_frames * buffers;
    m_queued.clear();
    m_heard.clear();
    m_cursor = 0;
    m_consumed = 0;
    m_ran_dry = false;
    PostLocked(EventKind::Open, nullptr);
    return kNoError;
}

uint32_t RtDevice::OpenNewStream(unsigned buffers, std::shared_ptr<RtStream>& stream, std::string& api)
{
    // An open that is not answered in time finishes later, alone: what it
    // opened is closed on the supervising thread when the job lets go of it.
    auto opening = std::make_shared<Opening>();
    const unsigned bufferFrames = m_options.buffer_frames;
    if (!m_worker->Call([opening, bufferFrames, buffers] { OpenStream(*opening, bufferFrames, buffers); },
                        m_options.open_limit)) {
        // Whatever it opens is let go of on the supervising thread, not here.
        m_worker->Post([opening] {});
        return kNotEnabled;
    }
    if (opening->result == kNoError) {
        stream = std::move(opening->stream);
        api = std::move(opening->api);
    }
    return opening->result;
}

void RtDevice::PlanBlocks(uint32_t shortestBlockFrames)
{
    std::lock_guard lock(m_mutex);
    m_shortest_block = shortestBlockFrames;
}

uint32_t RtDevice::Prepare(WaveHeader* header)
{
    std::lock_guard lock(m_mutex);
    if (!m_open)
        return kInvalidHandle;
    header->dwFlags |= kHeaderPrepared;
    return kNoError;
}

uint32_t RtDevice::Write(WaveHeader* header)
{
    std::shared_ptr<RtStream> stream;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return kInvalidHandle;
        if (m_failed || !m_stream)
            return kNoDriver;
        if (!(header->dwFlags & kHeaderPrepared))
            return kUnprepared;
        const bool looping = (header->dwFlags & kHeaderBeginLoop) && (header->dwFlags & kHeaderEndLoop);
        if (m_ran_dry) {
            ++m_late_blocks;
            m_ran_dry = false;
        }
        header->dwFlags = (header->dwFlags & ~kHeaderDone) | kHeaderInQueue;
        m_queued.push_back({header, looping ? std::max<uint32_t>(header->dwLoops, 1) : 1});
        if (m_running)
            return kNoError;
        stream = m_stream;
    }
    // The first write after an open or a reset starts the stream. On failure
    // the block stays queued; a reset hands it back.
    auto started = std::make_shared<bool>(false);
    const auto start = [stream, started] {
        try {
            if (!stream->audio->isStreamRunning())
                stream->audio->startStream();
            *started = true;
        } catch (const RtAudioError&) {
        }
    };
    if (!OnLibrary(start, m_options.reset_limit, stream) || !*started)
        return kUnspecifiedError;
    std::lock_guard lock(m_mutex);
    m_running = m_stream == stream;
    return kNoError;
}

int RtDevice::Render(const RtStream* stream, int16_t* out, unsigned frames)
{
    std::lock_guard lock(m_mutex);
    unsigned filled = 0;
    // A stream being closed or given up plays silence and touches no block.
    const bool ours = m_stream.get() == stream && m_open && !m_failed;
    while (ours && filled < frames && !m_queued.empty()) {
        Queued& front = m_queued.front();
        const uint32_t blockFrames = front.header->dwBufferLength / 4;
        const uint32_t n = std::min<uint32_t>(blockFrames - m_cursor, frames - filled);
        if (n > 0) {
            if (front.header->lpData)
                std::memcpy(out + 2 * filled, front.header->lpData + 2 * m_cursor, 4 * size_t(n));
            else
                std::memset(out + 2 * filled, 0, 4 * size_t(n));
        }
        filled += n;
        m_cursor += n;
        if (m_cursor < blockFrames)
            continue;
        m_cursor = 0;
        if (front.loops_left > 1 && blockFrames > 0) {
            --front.loops_left;
            continue;
        }
        m_heard.push_back({front.header, m_consumed + filled + LatencyFrames()});
        m_queued.pop_front();
    }
    if (filled < frames) {
        std::memset(out + 2 * filled, 0, 4 * size_t(frames - filled));
        m_ran_dry = ours;
    }
    if (!ours)
        return 0;
    m_consumed += frames;
    // Frames still queued: when they are about to run out, the blocks waiting
    // to be heard come back at once, so the owner can queue the next block
    // in time. With nothing queued they wait to be heard, as a playback's
    // last block must before a close cuts the stream.
    uint64_t ahead = 0;
    for (const Queued& q : m_queued)
        ahead += uint64_t{q.header->dwBufferLength / 4} * q.loops_left;
    ahead -= std::min<uint64_t>(ahead, m_cursor);
    const bool starving = !m_queued.empty() && ahead < m_latency_frames;
    while (!m_heard.empty() && (starving || m_heard.front().done_at <= m_consumed)) {
        WaveHeader* header = m_heard.front().header;
        m_heard.pop_front();
        MarkHeaderDone(header);
        PostLocked(EventKind::Done, header);
    }
    return 0;
}

void RtDevice::AudioThreadError(RtStream* stream, const std::string& text)
{
    // The library names its own function first ("RtApiPulse::callbackEvent:
    // audio write error, ..."): the user gets what follows.
    std::string reason = text;
    const size_t scope = reason.find("::");
    const size_t colon = reason.find(": ");
    if (scope != std::string::npos && colon != std::string::npos && scope < colon)
        reason.erase(0, colon + 2);
    std::shared_ptr<RtStream> broken;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open || m_failed || m_stream.get() != stream)
            return;
        m_failed = true;
        m_running = false;
        broken = std::move(m_stream);
        PostLocked(EventKind::Failure, nullptr, std::move(reason));
    }
    // The caller holds the stream's lock: the stream lets go of us here, and
    // the supervising thread ends the spinning audio thread.
    stream->device = nullptr;
    m_worker->Post([broken = std::move(broken)] { CloseStream(*broken); });
}

uint32_t RtDevice::Reset()
{
    std::shared_ptr<RtStream> stream;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return kInvalidHandle;
        if (m_running)
            stream = m_stream;
    }
    if (stream && OnLibrary([stream] { AbortStream(*stream); }, m_options.reset_limit, stream)) {
        std::lock_guard lock(m_mutex);
        if (m_stream == stream)
            m_running = false;
    }
    // Blocks come back in the order they were written.
    std::lock_guard lock(m_mutex);
    for (const Heard& h : m_heard) {
        MarkHeaderDone(h.header);
        PostLocked(EventKind::Done, h.header);
    }
    for (const Queued& q : m_queued) {
        MarkHeaderDone(q.header);
        PostLocked(EventKind::Done, q.header);
    }
    m_heard.clear();
    m_queued.clear();
    m_cursor = 0;
    m_ran_dry = false;
    return kNoError;
}

uint32_t RtDevice::Close()
{
    std::shared_ptr<RtStream> stream;
    bool running = false;
    unsigned buffers = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return kInvalidHandle;
        if (!m_queued.empty() || !m_heard.empty())
            return kStillPlaying;
        stream = m_stream;
        running = m_running;
        buffers = m_buffers;
    }
    if (stream) {
        Release(*stream);
        if (!running && m_options.keep_closed.count() > 0)
            Keep(std::move(stream), buffers);
        else
            OnLibrary([stream] { CloseStream(*stream); }, m_options.close_limit, stream);
    }
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_running = false;
    m_stream.reset();
    PostLocked(EventKind::Close, nullptr);
    return kNoError;
}

void RtDevice::Keep(std::shared_ptr<RtStream> stream, unsigned buffers)
{
    std::string api;
    {
        std::lock_guard lock(m_mutex);
        api = m_api;
    }
    std::lock_guard lock(m_kept->mutex);
    if (m_kept->stream)
        m_worker->Post([old = std::move(m_kept->stream)] { CloseStream(*old); });
    m_kept->stream = std::move(stream);
    m_kept->buffers = buffers;
    m_kept->api = std::move(api);
    const uint64_t keeping = ++m_kept->keeping;
    m_worker->PostAfter(m_options.keep_closed, [kept = m_kept, keeping] {
        std::shared_ptr<RtStream> stream;
        {
            std::lock_guard lock(kept->mutex);
            if (kept->keeping == keeping)
                stream = std::move(kept->stream);
        }
        if (stream)
            CloseStream(*stream);
    });
}

uint32_t RtDevice::Unprepare(WaveHeader* header)
{
    std::lock_guard lock(m_mutex);
    if (header->dwFlags & kHeaderInQueue)
        return kStillPlaying;
    header->dwFlags &= ~kHeaderPrepared;
    return kNoError;
}

} // namespace zv::audio
