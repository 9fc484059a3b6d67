#include "rt_device.h"

#include "mm_error.h"

#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <utility>

namespace zv::audio {

namespace {

// The library's error callback carries no user pointer: errors reach the
// device whose stream is open. One stream is open at a time.
std::atomic<RtDevice*> g_streaming{nullptr};
thread_local bool t_audio_thread = false;

int AudioCallback(void* output, void*, unsigned frames, double, RtAudioStreamStatus, void* user)
{
    t_audio_thread = true;
    return static_cast<RtDevice*>(user)->Render(static_cast<int16_t*>(output), frames);
}

void ErrorCallback(RtAudioError::Type, const std::string& text)
{
    // Errors on the owner thread come back from its own calls, which look at
    // the stream's state themselves; only the audio thread's errors mean the
    // stream broke.
    if (!t_audio_thread)
        return;
    if (RtDevice* device = g_streaming.load())
        device->AudioThreadError(text);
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
// before its warnings can be switched off. Owner thread only.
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

} // namespace

RtDevice::RtDevice(EventQueue& queue, Options options) : m_queue(queue), m_options(options)
{
    m_supervisor = std::thread([this] { Supervise(); });
}

RtDevice::~RtDevice()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_supervisor.join();
    std::lock_guard library(m_library);
    CloseStream();
}

uint64_t RtDevice::Playback() const
{
    std::lock_guard lock(m_mutex);
    return m_playback;
}

std::string RtDevice::ApiName() const
{
    auto* self = const_cast<RtDevice*>(this);
    std::lock_guard library(self->m_library);
    return m_audio ? RtAudio::getApiName(m_audio->getCurrentApi()) : std::string();
}

void RtDevice::PostLocked(EventKind kind, WaveHeader* header, std::string text)
{
    DeviceEvent event;
    event.kind = kind;
    event.header = header;
    event.playback = m_playback;
    event.text = std::move(text);
    m_queue.Post(std::move(event));
}

uint32_t RtDevice::Open(const WaveFormat& format)
{
    std::lock_guard library(m_library);
    {
        std::lock_guard lock(m_mutex);
        if (m_open)
            return kAllocated;
    }
    if (!IsOurFormat(format))
        return kBadFormat;

    // Without a server, opening a stream throws: count the devices first.
    unsigned devices = 0;
    std::unique_ptr<RtAudio> audio = MakeAudio(RtAudio::LINUX_PULSE, devices);
    if (!audio || devices == 0)
        audio = MakeAudio(RtAudio::UNSPECIFIED, devices);
    if (!audio || devices == 0)
        return kBadDeviceId;

    const uint32_t longBuffering = m_options.buffer_frames * m_options.number_of_buffers;
    const unsigned buffers = m_shortest_block == 0 || m_shortest_block >= longBuffering
                                 ? m_options.number_of_buffers
                                 : m_options.short_block_buffers;
    RtAudio::StreamParameters parameters;
    RtAudio::StreamOptions options;
    try {
        parameters.deviceId = audio->getDefaultOutputDevice();
        parameters.nChannels = 2;
        parameters.firstChannel = 0;
        options.numberOfBuffers = buffers;
        options.streamName = "Zarvotone";
        unsigned frames = m_options.buffer_frames;
        audio->openStream(&parameters, nullptr, RTAUDIO_SINT16, 44100, &frames, &AudioCallback, this, &options,
                          &ErrorCallback);
    } catch (const RtAudioError& e) {
        return OpenErrorCode(e.getType());
    }
    if (!audio->isStreamOpen())
        return kNotEnabled;

    m_audio = std::move(audio);
    g_streaming.store(this);
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_failed = false;
    ++m_playback;
    m_latency_frames = m_options.buffer_frames * buffers;
    m_queued.clear();
    m_heard.clear();
    m_cursor = 0;
    m_consumed = 0;
    PostLocked(EventKind::Open, nullptr);
    return kNoError;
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
    std::lock_guard library(m_library);
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return kInvalidHandle;
        if (m_failed)
            return kNoDriver;
        if (!(header->dwFlags & kHeaderPrepared))
            return kUnprepared;
        const bool looping = (header->dwFlags & kHeaderBeginLoop) && (header->dwFlags & kHeaderEndLoop);
        header->dwFlags = (header->dwFlags & ~kHeaderDone) | kHeaderInQueue;
        m_queued.push_back({header, looping ? std::max<uint32_t>(header->dwLoops, 1) : 1});
    }
    try {
        if (!m_audio->isStreamRunning())
            m_audio->startStream();
    } catch (const RtAudioError&) {
        // The block stays queued; a reset hands it back.
        return kUnspecifiedError;
    }
    return kNoError;
}

int RtDevice::Render(int16_t* out, unsigned frames)
{
    std::lock_guard lock(m_mutex);
    unsigned filled = 0;
    while (!m_failed && filled < frames && !m_queued.empty()) {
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
    if (filled < frames)
        std::memset(out + 2 * filled, 0, 4 * size_t(frames - filled));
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

void RtDevice::AudioThreadError(const std::string& text)
{
    // The library names its own function first ("RtApiPulse::callbackEvent:
    // audio write error, ..."): the user gets what follows.
    std::string reason = text;
    const size_t scope = reason.find("::");
    const size_t colon = reason.find(": ");
    if (scope != std::string::npos && colon != std::string::npos && scope < colon)
        reason.erase(0, colon + 2);
    {
        std::lock_guard lock(m_mutex);
        if (!m_open || m_failed)
            return;
        m_failed = true;
        m_failure_pending = true;
        m_failure_text = reason;
    }
    m_wake.notify_all();
}

void RtDevice::Supervise()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || m_failure_pending; });
        if (m_quit)
            return;
        m_failure_pending = false;
        std::string text = m_failure_text;
        lock.unlock();
        {
            // Ends the spinning audio thread; the owner's reset and close
            // then only hand the blocks back and post the close.
            std::lock_guard library(m_library);
            CloseStream();
        }
        lock.lock();
        if (m_open)
            PostLocked(EventKind::Failure, nullptr, std::move(text));
    }
}

void RtDevice::CloseStream()
{
    if (!m_audio)
        return;
    try {
        if (m_audio->isStreamRunning())
            m_audio->abortStream();
    } catch (const RtAudioError&) {
    }
    try {
        if (m_audio->isStreamOpen())
            m_audio->closeStream();
    } catch (const RtAudioError&) {
    }
    m_audio.reset();
    RtDevice* self = this;
    g_streaming.compare_exchange_strong(self, nullptr);
}

uint32_t RtDevice::Reset()
{
    std::lock_guard library(m_library);
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return kInvalidHandle;
    }
    if (m_audio) {
        try {
            if (m_audio->isStreamRunning())
                m_audio->abortStream();
        } catch (const RtAudioError&) {
        }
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
    return kNoError;
}

uint32_t RtDevice::Close()
{
    std::lock_guard library(m_library);
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return kInvalidHandle;
        if (!m_queued.empty() || !m_heard.empty())
            return kStillPlaying;
        m_open = false;
    }
    CloseStream();
    std::lock_guard lock(m_mutex);
    PostLocked(EventKind::Close, nullptr);
    return kNoError;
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
