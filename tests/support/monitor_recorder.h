// SPDX-License-Identifier: GPL-3.0-or-later
// Records what reaches a sound server's sink, from the sink's monitor source,
// for the tests and benchmarks that check what we actually play.
//
// It talks to the server through libpulse-simple on a thread of its own
// rather than running `parec`: Start returns only once samples flow, so
// nothing played afterwards can be missed; every read is time-stamped, which
// places each recorded frame on the steady clock (latency figures); and the
// samples arrive in memory, with no WAVE file to parse.
//
// The server is the one PULSE_SERVER names (the client library's default
// otherwise). Samples are interleaved stereo, 16-bit at 44100 frames/s
// unless another stream format is asked for.
#pragma once

#include "format/pcm_format.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pa_simple;

namespace zv::test {

class MonitorRecorder {
public:
    using Clock = std::chrono::steady_clock;

    // Reads of `readFrames` frames: smaller reads make the server deliver
    // sooner and the time stamps closer, at more wake-ups. Recorded in
    // `format`: at a monitor's own format, what reached the sink as it is.
    explicit MonitorRecorder(std::string source = "zv.monitor", size_t readFrames = 441, zv::StreamFormat format = {});
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // For recordings too long to keep: each read goes to `consumer` on the
    // recording thread instead of being kept (samples() stays empty). Set
    // before start(); 16-bit recordings only.
    using Consumer = std::function<void(const int16_t* samples, size_t frames)>;
    void setConsumer(Consumer consumer) { m_consumer = std::move(consumer); }

    // Connects and starts recording; returns once the first samples have
    // arrived. "" when recording, else why not.
    std::string start();
    // Ends the recording (within one read, about 10 ms) and disconnects.
    void stop();

    // Interleaved left/right samples recorded so far, of a 16-bit recording.
    std::vector<int16_t> samples() const;
    // The bytes recorded so far, in the recording's format.
    std::vector<uint8_t> bytes() const;
    zv::StreamFormat format() const { return m_format; }
    size_t frames() const;
    // Why the recording ended early (the server went away), or "".
    std::string error() const;

    // When recorded frame `frame` left the sink, on the steady clock. Frame
    // 0 is placed at the earliest of (end of a read - frames read by then)
    // over all reads. The sink renders ahead of time by up to about one read,
    // so a time may be that much early; it is late by no more than the
    // quickest delivery.
    Clock::time_point timeOf(size_t frame) const;
    // How many frames the sink hands over at once, as the recording saw it:
    // reads that arrive within a millisecond of the one before belong to
    // one delivery, and this is the median delivery's size in frames (a
    // period, on a server whose graph takes one at a time; a read where the
    // sink delivers as it plays). 0 before three deliveries.
    size_t deliveryFrames() const;

private:
    void run();

    const std::string m_source;
    const size_t m_readFrames;
    const zv::StreamFormat m_format;
    pa_simple* m_stream = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_quit{false};
    Consumer m_consumer;

    mutable std::mutex m_mutex;
    std::condition_variable m_started;  // the first read, or an error
    std::vector<uint8_t> m_bytes;
    size_t m_frames = 0;  // recorded so far, kept or not
    std::string m_error;
    bool m_first = false;
    Clock::time_point m_origin = Clock::time_point::max();  // estimated time of frame 0
    std::vector<Clock::time_point> m_readTimes;             // when each read arrived
};

// Index of the first frame of interleaved stereo `samples` where either
// channel is not zero, from frame `from` on; npos when there is none.
size_t firstSound(const std::vector<int16_t>& samples, size_t from = 0);
// One past the last frame where either channel is not zero; 0 when silent.
size_t endOfSound(const std::vector<int16_t>& samples);

// The same over the bytes of frames in `format`: a frame is silent when
// every byte of it is zero.
size_t firstSound(const std::vector<uint8_t>& bytes, zv::StreamFormat format, size_t from = 0);
size_t endOfSound(const std::vector<uint8_t>& bytes, zv::StreamFormat format);

// Sample `index` (interleaved, left first) of `bytes` in `format`, as a
// fraction of full scale: 16-bit over 32768, 24-bit over 8388608, float as it is.
double sampleAt(const std::vector<uint8_t>& bytes, zv::SampleFormat format, size_t index);

inline constexpr size_t kNoSound = static_cast<size_t>(-1);

// Where `expected` (frames in `format`, from a playback's frame 0) begins in
// `heard`, lined up by their first sound; kNoSound when either is silent or
// `heard` sounds too soon.
size_t lineUp(const std::vector<uint8_t>& heard, const std::vector<uint8_t>& expected, zv::StreamFormat format);
// The first frame of `expected` that `heard` (from its frame `start` on)
// does not hold byte for byte, or kNoSound when it holds every one.
size_t firstDifference(const std::vector<uint8_t>& heard, size_t start, const std::vector<uint8_t>& expected,
                       zv::StreamFormat format);

// The sink's rate, frames per second.
inline constexpr int kSinkRate = 44100;

// Waits (at most 10 s) until the recording holds a tenth of a second of
// silence after some sound: the end of a playback has reached it.
bool waitForSilence(const MonitorRecorder& recorder);

// A duration on the recorder's clock, in seconds.
inline double seconds(MonitorRecorder::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace zv::test
