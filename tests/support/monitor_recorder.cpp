// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitor_recorder.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace zv::test {

namespace {

pa_sample_format_t serverFormat(SampleFormat format)
{
    switch (format) {
    case SampleFormat::S16: return PA_SAMPLE_S16LE;
    case SampleFormat::S24: return PA_SAMPLE_S24LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    }
    // Reached only by a value outside the enumerators; a stream then still opens, as S16.
    return PA_SAMPLE_S16LE;
}

// A frame is silent only when each byte is zero, so a float sample of negative zero (sign bit set)
// counts as sound.
bool silentFrame(const std::vector<uint8_t>& bytes, size_t frameBytes, size_t frame)
{
    const uint8_t* p = bytes.data() + frame * frameBytes;
    return std::all_of(p, p + frameBytes, [](uint8_t b) { return b == 0; });
}

}  // namespace

// At least one frame per read, so that neither the read buffer nor the fragment size can be zero.
MonitorRecorder::MonitorRecorder(std::string source, size_t readFrames, StreamFormat format)
    : m_source(std::move(source)), m_readFrames(std::max<size_t>(readFrames, 1)), m_format(format)
{
}

MonitorRecorder::~MonitorRecorder() { stop(); }

// Returns an empty string once the first read has arrived, otherwise the problem. It blocks for up
// to 5 s meanwhile, and on failure the thread and the stream are cleaned up again before it
// returns.
std::string MonitorRecorder::start()
{
    if (m_stream)
        return "already recording";
    pa_sample_spec format{};
    format.format = serverFormat(m_format.sample);
    format.rate = static_cast<uint32_t>(m_format.rate);
    format.channels = 2;
    // Fragments of one read: the server hands the samples over as soon as
    // a read's worth has left the sink.
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server's default. Only fragsize is chosen: reads of 480
    // frames in 16-bit stereo, 4 bytes a frame, ask for 1920 bytes.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(m_readFrames * static_cast<size_t>(m_format.bytesPerFrame()));
    int error = 0;
    m_stream = pa_simple_new(nullptr, "zarvotone-tests", PA_STREAM_RECORD, m_source.c_str(), "sink monitor", &format,
                             nullptr, &attr, &error);
    if (!m_stream)
        return std::string("cannot record ") + m_source + ": " + pa_strerror(error);

    {
        // Clears the last recording before the new thread runs. m_origin begins at the latest
        // possible time so that the first read's estimate replaces it.
        std::lock_guard lock(m_mutex);
        m_bytes.clear();
        m_frames = 0;
        m_error.clear();
        m_first = false;
        m_origin = Clock::time_point::max();
        m_readTimes.clear();
    }
    m_quit = false;
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(m_mutex);
    // The thread reports either its first read or an error. The predicate also covers a
    // notification sent before this wait began.
    if (!m_started.wait_for(lock, std::chrono::seconds(5), [this] { return m_first || !m_error.empty(); }))
        m_error = "no samples from " + m_source + " within 5 s";
    const std::string problem = m_error;
    // stop() joins the thread, which may need m_mutex to finish its read; holding the lock here
    // would deadlock.
    lock.unlock();
    if (!problem.empty())
        stop();
    return problem;
}

void MonitorRecorder::run()
{
    const auto frameBytes = static_cast<size_t>(m_format.bytesPerFrame());
    std::vector<uint8_t> chunk(frameBytes * m_readFrames);
    std::vector<int16_t> forConsumer;
    while (!m_quit) {
        int error = 0;
        if (pa_simple_read(m_stream, chunk.data(), chunk.size(), &error) < 0) {
            // The thread ends here but leaves the stream open; stop() frees it. After start() has
            // returned, the failure shows only through error().
            std::lock_guard lock(m_mutex);
            m_error = std::string("recording ended: ") + pa_strerror(error);
            m_started.notify_all();
            return;
        }
        const Clock::time_point now = Clock::now();
        // The consumer runs on this thread without the lock, so it can call frames() or error().
        // The count does not yet include the chunk it is given.
        if (m_consumer) {
            forConsumer.resize(chunk.size() / sizeof(int16_t));
            std::memcpy(forConsumer.data(), chunk.data(), forConsumer.size() * sizeof(int16_t));
            m_consumer(forConsumer.data(), m_readFrames);
        }
        std::lock_guard lock(m_mutex);
        // With a consumer the bytes are not kept: samples() and bytes() stay empty while frames()
        // still counts.
        if (!m_consumer)
            m_bytes.insert(m_bytes.end(), chunk.begin(), chunk.end());
        m_frames += m_readFrames;
        m_readTimes.push_back(now);
        const auto recorded = std::chrono::duration<double>(static_cast<double>(m_frames) / m_format.rate);
        // Each read dates frame 0 as its arrival time less the length recorded so far. Late reads
        // only push that estimate later, so the earliest is kept: at 48000 Hz, 480 frames at 15 ms
        // give 5 ms, then 960 frames at 21 ms give 1 ms, and 1 ms stays.
        m_origin = std::min(m_origin, now - std::chrono::duration_cast<Clock::duration>(recorded));
        if (!m_first) {
            m_first = true;
            m_started.notify_all();
        }
    }
}

// The order matters: the thread must have left its last read before the stream it uses is freed.
// What was recorded stays readable, and a second call does nothing.
void MonitorRecorder::stop()
{
    m_quit = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_stream) {
        pa_simple_free(m_stream);
        m_stream = nullptr;
    }
}

std::vector<int16_t> MonitorRecorder::samples() const
{
    std::lock_guard lock(m_mutex);
    if (m_format.sample != SampleFormat::S16)
        return {};
    std::vector<int16_t> samples(m_bytes.size() / sizeof(int16_t));
    std::memcpy(samples.data(), m_bytes.data(), samples.size() * sizeof(int16_t));
    return samples;
}

std::vector<uint8_t> MonitorRecorder::bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

size_t MonitorRecorder::frames() const
{
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::string MonitorRecorder::error() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

// Needs a first read to have set m_origin. While recording goes on, a later read can move the
// origin, and so the answer, earlier.
MonitorRecorder::Clock::time_point MonitorRecorder::timeOf(size_t frame) const
{
    std::lock_guard lock(m_mutex);
    const auto offset = std::chrono::duration<double>(static_cast<double>(frame) / m_format.rate);
    return m_origin + std::chrono::duration_cast<Clock::duration>(offset);
}

// The median number of frames the server hands over at once. Reads at most 1 ms apart belong to
// one delivery: four quick reads of 256 frames, then a gap, make 1024. The last delivery is left
// out, since it may be incomplete; fewer than three finished ones give 0.
size_t MonitorRecorder::deliveryFrames() const
{
    std::lock_guard lock(m_mutex);
    std::vector<size_t> deliveries;
    size_t reads = 0;
    for (size_t i = 0; i < m_readTimes.size(); ++i) {
        if (i > 0 && m_readTimes[i] - m_readTimes[i - 1] > std::chrono::milliseconds(1)) {
            deliveries.push_back(reads * m_readFrames);
            reads = 0;
        }
        ++reads;
    }
    // The first delivery holds what the sink had before the recording began.
    if (deliveries.size() < 3)
        return 0;
    deliveries.erase(deliveries.begin());
    std::nth_element(deliveries.begin(), deliveries.begin() + static_cast<std::ptrdiff_t>(deliveries.size() / 2),
                     deliveries.end());
    return deliveries[deliveries.size() / 2];
}

size_t firstSound(const std::vector<int16_t>& samples, size_t from)
{
    for (size_t i = from; i < samples.size() / 2; ++i)
        if (samples[2 * i] != 0 || samples[2 * i + 1] != 0)
            return i;
    return kNoSound;
}

// Returns one past the last frame with sound, so 0 means silence throughout.
size_t endOfSound(const std::vector<int16_t>& samples)
{
    for (size_t i = samples.size() / 2; i > 0; --i)
        if (samples[2 * i - 2] != 0 || samples[2 * i - 1] != 0)
            return i;
    return 0;
}

size_t firstSound(const std::vector<uint8_t>& bytes, StreamFormat format, size_t from)
{
    const auto frameBytes = static_cast<size_t>(format.bytesPerFrame());
    for (size_t i = from; i < bytes.size() / frameBytes; ++i)
        if (!silentFrame(bytes, frameBytes, i))
            return i;
    return kNoSound;
}

size_t endOfSound(const std::vector<uint8_t>& bytes, StreamFormat format)
{
    const auto frameBytes = static_cast<size_t>(format.bytesPerFrame());
    for (size_t i = bytes.size() / frameBytes; i > 0; --i)
        if (!silentFrame(bytes, frameBytes, i - 1))
            return i;
    return 0;
}

// The frame of `heard` where `expected` begins, found by matching their first sounds: 1200 and 200
// give 1000. If `heard` sounds earlier than `expected` does, its beginning is missing and the
// unsigned subtraction would wrap.
size_t lineUp(const std::vector<uint8_t>& heard, const std::vector<uint8_t>& expected, StreamFormat format)
{
    const size_t firstHeard = firstSound(heard, format);
    const size_t firstExpected = firstSound(expected, format);
    if (firstHeard == kNoSound || firstExpected == kNoSound || firstHeard < firstExpected)
        return kNoSound;
    return firstHeard - firstExpected;
}

// The result counts frames from the start of `expected`: a mismatch at byte 10 with 4-byte frames
// is frame 2. Running out of `heard` counts as a difference; anything after the expected length is
// ignored.
size_t firstDifference(const std::vector<uint8_t>& heard, size_t start, const std::vector<uint8_t>& expected,
                       StreamFormat format)
{
    const auto frameBytes = static_cast<size_t>(format.bytesPerFrame());
    for (size_t i = 0; i < expected.size(); ++i)
        if (start * frameBytes + i >= heard.size() || heard[start * frameBytes + i] != expected[i])
            return i / frameBytes;
    return kNoSound;
}

// Polls until some sound has been followed by a tenth of a second of silence, 4800 frames at 48000
// Hz. Silence alone never suffices, so a recorder with a consumer, which keeps no bytes, ends in
// false after 10 s.
bool waitForSilence(const MonitorRecorder& recorder)
{
    const StreamFormat format = recorder.format();
    const auto limit = MonitorRecorder::Clock::now() + std::chrono::seconds(10);
    for (; MonitorRecorder::Clock::now() < limit; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        const size_t end = endOfSound(recorder.bytes(), format);
        if (end > 0 && recorder.frames() >= end + static_cast<size_t>(format.rate / 10))
            return true;
    }
    return false;
}

// `index` counts single samples, not frames, and is not checked against the size. Integer formats
// scale to -1.0 up to just below 1.0.
double sampleAt(const std::vector<uint8_t>& bytes, SampleFormat format, size_t index)
{
    switch (format) {
    case SampleFormat::S16: {
        const uint8_t* p = bytes.data() + 2 * index;
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))) / 32768.0;
    }
    case SampleFormat::S24: {
        const uint8_t* p = bytes.data() + 3 * index;
        const uint32_t raw = p[0] | (p[1] << 8) | (uint32_t{p[2]} << 16);
        // Moving the 24 bits to the top and back copies the sign bit down: 0xFFFFFF becomes -1,
        // not 16777215.
        return (static_cast<int32_t>(raw << 8) >> 8) / 8388608.0;
    }
    case SampleFormat::F32: {
        float f = 0;
        std::memcpy(&f, bytes.data() + 4 * index, sizeof f);
        return f;
    }
    }
    return 0;
}

}  // namespace zv::test
