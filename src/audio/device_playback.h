// SPDX-License-Identifier: GPL-3.0-or-later
// The real device's state of one playback, from its open to its close: made
// anew at each open. A plain record the device keeps under its lock; the
// rules that read it are the device's.
#pragma once

#include "audio/stream_block.h"
#include "audio/stream_timing.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace zv::audio {

struct DevicePlayback {
    // A block written, not yet all handed over.
    struct Queued {
        StreamBlock* block;
        uint32_t loopsLeft;
        uint32_t sent;           // bytes of the present loop already handed over
        bool announced = false;  // its first frame is waiting to be heard
    };
    // A block handed over (in part), not yet heard.
    struct Pending {
        uintptr_t blockId;
        uint64_t firstFrame;
    };
    // A fade-out asked for and not yet written. It is written on the
    // library's thread, in the callback of the first timing answer to a
    // question asked after the request: the write leaves as the fade is
    // placed, without waiting for the library's thread to be woken again.
    struct FadeRequest {
        enum class State { Asking, Written, Failed };
        State state = State::Asking;
        uint64_t notBefore = 0;
        std::chrono::steady_clock::time_point askedAt;   // answers to earlier questions are stale
        std::chrono::steady_clock::time_point giveUpAt;  // waiting for a server about to read
        std::optional<uint64_t> lastRead;                // the read index at the last answer
    };

    // A looping block being handed over, and the frame that the first byte
    // of its first pass handed over went to: what it handed over is read
    // back from the block itself while the block is queued, and copied to
    // the history only when it comes back.
    struct LoopSource {
        StreamBlock* block = nullptr;
        uint64_t firstFrame = 0;
    };

    bool failed = false;   // a Failed event was posted for this playback
    bool flushed = false;  // reset: nothing more is played
    std::deque<Queued> queued;
    std::deque<Pending> pending;
    // The block heard last: the one the speaker plays, where a take-back at a
    // frame may cut.
    std::optional<Pending> lastHeard;
    std::optional<LoopSource> loop;
    uint64_t writtenFrames = 0;  // where the next frame handed over goes
    uint64_t highWater = 0;      // the furthest frame handed over
    // After a take-back: the next write goes to writtenFrames, back in the
    // stream, and this much more may be written than the server has asked
    // for (it asks for what the take-back dropped only later).
    bool seekPending = false;
    uint64_t credit = 0;

    // A fade-out is written: nothing more is handed over, and a close waits
    // until the server says it has played past fadeEnd (or until
    // fadeDeadline), when what the server holds after the fade is dropped.
    bool fading = false;
    bool fadeHeard = false;  // and the server has played past it
    bool closePending = false;
    uint64_t fadeEnd = 0;
    std::chrono::steady_clock::time_point fadeDeadline;
    std::optional<FadeRequest> fadeRequest;

    StreamTiming timing;
};

}  // namespace zv::audio
