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
// without a lead of silence.
//
// Threads: the owner thread makes every call; the audio thread only copies
// samples and posts events, under a short lock that the owner never holds
// while calling into the library. A write error on the audio thread (the
// server went away) is handed to a supervising thread, which ends the stream
// at once and posts one Failure event.
#pragma once

#include "device.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class RtAudio;

namespace zv::audio {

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
    };

    explicit RtDevice(EventQueue& queue) : RtDevice(queue, Options{}) {}
    RtDevice(EventQueue& queue, Options options);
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

    // The audio thread's side; public for the library's C callbacks only.
    int Render(int16_t* out, unsigned frames);
    void AudioThreadError(const std::string& text);

private:
    struct Queued {
        WaveHeader* header;
        uint32_t loops_left;
    };
    struct Heard {
        WaveHeader* header;
        uint64_t done_at;  // consumed-frame count at which it has been heard
    };

    void Supervise();
    void PostLocked(EventKind kind, WaveHeader* header, std::string text = {});
    void CloseStream();  // with m_library held

    EventQueue& m_queue;
    const Options m_options;
    uint32_t m_shortest_block = 0;  // from PlanBlocks, for the next open

    // Serialises every call into the library (owner thread and supervisor).
    std::mutex m_library;
    std::unique_ptr<RtAudio> m_audio;

    // Everything below is shared with the audio thread.
    mutable std::mutex m_mutex;
    bool m_open = false;
    bool m_failed = false;
    uint64_t m_playback = 0;
    std::deque<Queued> m_queued;  // written, not yet fully consumed
    uint32_t m_cursor = 0;        // frames of the front block consumed
    std::deque<Heard> m_heard;    // consumed, waiting to be heard
    uint64_t m_consumed = 0;      // frames handed to the library since the open
    uint32_t m_latency_frames = 0;

    // The supervisor: ends a failed stream from outside the audio thread.
    std::thread m_supervisor;
    std::condition_variable m_wake;
    bool m_quit = false;
    bool m_failure_pending = false;
    std::string m_failure_text;
};

} // namespace zv::audio
