// The real output device: the computer's sound output through RtAudio,
// PulseAudio first (PipeWire desktops serve it too), the library's own order
// of back ends when PulseAudio has no device.
//
// Blocks are copied into the library's stream by its audio thread, back to
// back, a looping block as many times as it asks. A block counts as played,
// and its Done event is posted, once the stream has consumed the block and
// the buffering configured ahead of the speaker after it (the server reports
// no latency of its own); sooner once the blocks still queued would run out
// within that buffering. The server takes samples in bursts, so this leaves
// the owner most of the buffering to refill and queue the next block before
// the stream would play a gap, even when a block is shorter than the
// buffering (half of it proved too little under load). The stream starts at
// the first write after an open or a reset, so the first block is heard
// without a lead of silence. A closed stream is kept for a moment, stopped,
// for an open that follows at once (a restart).
//
// Threads: the owner thread makes every call. The audio thread only copies
// samples and posts events, under a short lock that the owner never holds
// while waiting. Every call into the library runs on a supervising thread,
// and the owner waits for it only so long: a sound server that stops
// answering without closing its connection blocks the library (a write on the
// audio thread holds the stream while it waits for the server, so a stop
// would wait with it). When a stop or a close is not answered in time the
// device gives the stream up: the blocks come back at once, a Failure event
// reports it, the playback ends, and the supervising thread closes the stream
// whenever the server answers again. An open that is not answered in time
// fails with kNotEnabled. A write error on the audio thread (the server went
// away) ends the stream the same way, with the library's reason.
#pragma once

#include "device.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zv::audio {

// One open of the library's stream, shared by the device and the supervising
// thread's work on it (defined with the device).
struct RtStream;
struct KeptStream;
class LibraryWorker;

class RtDevice : public OutputDevice {
public:
    struct Options {
        unsigned buffer_frames = 512;  // frames per library callback
        // Buffers queued at the server: 16 (186 ms) takes half the wake-ups
        // (CPU time) of 8, but two blocks shorter than that buffering leave
        // too little time to refill one under load; playbacks with such
        // blocks get 8 (93 ms). Both were gapless with both cores busy.
        unsigned number_of_buffers = 16;
        unsigned short_block_buffers = 8;
        // How long a reset (the library's abort, usually 40-60 ms: it waits
        // for the audio thread's current write) and then a close may wait for
        // the library before the stream is given up. Together they keep a
        // stop within half a second.
        std::chrono::milliseconds reset_limit{300};
        std::chrono::milliseconds close_limit{150};
        // How long an open (a new connection to the server) may take.
        std::chrono::milliseconds open_limit{1000};
        // How long a closed stream is kept for the next open, which then
        // needs no new connection: a restart (a close, then an open) is
        // quicker, and the audio library's small losses of memory at each
        // connection (about 0.9 KiB) are not paid. 0: closed at once.
        std::chrono::milliseconds keep_closed{1000};
    };

    explicit RtDevice(EventQueue& queue) : RtDevice(queue, Options{}) {}
    RtDevice(EventQueue& queue, Options options);
    // Closes the stream; one that does not answer is left to the supervising
    // thread, which finishes on its own, so this returns promptly.
    ~RtDevice() override;
    RtDevice(const RtDevice&) = delete;
    RtDevice& operator=(const RtDevice&) = delete;

    uint32_t Open(const WaveFormat& format) override;
    uint32_t Prepare(WaveHeader* header) override;
    uint32_t Write(WaveHeader* header) override;
    uint32_t Reset() override;
    uint32_t Close() override;
    uint32_t Unprepare(WaveHeader* header) override;
    uint64_t Playback() const override;
    void PlanBlocks(uint32_t shortestBlockFrames) override;

    // Frames between the library consuming a frame and the frame being
    // heard, as configured for the present (or last) open.
    uint32_t LatencyFrames() const { return m_latency_frames; }
    // The library back end of the open stream ("pulse", "alsa", ...), or "".
    std::string ApiName() const;
    // Callbacks in which the library reported an output underflow, over the
    // device's life. (The library's PulseAudio back end never reports one;
    // its ALSA back end does.)
    uint64_t OutputUnderflows() const { return m_underflows.load(); }
    // Blocks written after the stream had run out of queued sound in the
    // middle of a playback: each one came too late, and a stretch of silence
    // was played before it. Over the device's life.
    uint64_t LateBlocks() const { return m_late_blocks.load(); }
    // Streams given up because the library did not answer in time, and of
    // those, the ones the supervising thread has closed since.
    uint64_t StreamsGivenUp() const { return m_given_up.load(); }
    uint64_t GivenUpStreamsClosed() const;

    // The audio thread's side; public for the library's C callbacks only.
    // Both are called with the stream's own lock held.
    int Render(const RtStream* stream, int16_t* out, unsigned frames);
    void AudioThreadError(RtStream* stream, const std::string& text);
    void CountUnderflow() { ++m_underflows; }

private:
    struct Queued {
        WaveHeader* header;
        uint32_t loops_left;
    };
    struct Heard {
        WaveHeader* header;
        uint64_t done_at;  // consumed-frame count at which it has been heard
    };

    // Opens a stream of `buffers` through the supervising thread.
    uint32_t OpenNewStream(unsigned buffers, std::shared_ptr<RtStream>& stream, std::string& api);
    // Keeps a closed, stopped stream for the next open, for a while.
    void Keep(std::shared_ptr<RtStream> stream, unsigned buffers);
    // Runs `job` on the supervising thread, waiting at most `limit`. When it
    // does not finish in time, `stream` is given up and false returned.
    bool OnLibrary(std::function<void()> job, std::chrono::milliseconds limit, std::shared_ptr<RtStream> stream);
    // Lets go of a stream that does not answer: it is closed whenever the
    // library returns. A Failure event tells the owner, once per playback.
    void GiveUp(std::shared_ptr<RtStream> stream);
    void PostLocked(EventKind kind, WaveHeader* header, std::string text = {});

    EventQueue& m_queue;
    const Options m_options;
    std::unique_ptr<LibraryWorker> m_worker;
    std::shared_ptr<KeptStream> m_kept;  // shared with the supervising thread

    // Everything below is shared with the audio thread.
    mutable std::mutex m_mutex;
    std::shared_ptr<RtStream> m_stream;  // the open stream, if it still answers
    unsigned m_buffers = 0;              // its buffering
    std::string m_api;
    uint32_t m_shortest_block = 0;  // from PlanBlocks, for the next open
    bool m_open = false;
    bool m_running = false;  // the stream was started and not aborted since
    bool m_failed = false;   // the stream broke or was given up: a Failure was posted
    uint64_t m_playback = 0;
    std::deque<Queued> m_queued;  // written, not yet fully consumed
    uint32_t m_cursor = 0;        // frames of the front block consumed
    std::deque<Heard> m_heard;    // consumed, waiting to be heard
    uint64_t m_consumed = 0;      // frames handed to the library since the open
    uint32_t m_latency_frames = 0;
    bool m_ran_dry = false;  // the stream played silence for want of a block
    std::atomic<uint64_t> m_underflows{0};
    std::atomic<uint64_t> m_late_blocks{0};
    std::atomic<uint64_t> m_given_up{0};
    std::shared_ptr<std::atomic<uint64_t>> m_given_up_closed = std::make_shared<std::atomic<uint64_t>>(0);
};

} // namespace zv::audio
