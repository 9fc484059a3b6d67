// SPDX-License-Identifier: GPL-3.0-or-later
// The output device as the playback code sees it.
//
// The operations mirror a classic queued wave-out device: open for a fixed
// format, prepare a block, write it behind the blocks already queued,
// reset (stop at once and hand every queued block back), close, unprepare;
// and a fade-out, the stop the user hears.
// The device answers with notifications: open; done, one per block whose
// buffer may be used again (its samples are safely with the sound output);
// heard, once a block's first sample reaches the speaker; drained, once
// everything written has been heard after a drain; and close. Returned and heard
// are two different moments: a deep device hands a block back long before it
// is heard. Notifications are never delivered inside the call that caused
// them: the device posts them to an EventQueue, and the thread that owns the
// owner takes them out one at a time, in the order posted.
//
// A real device may also post a failure (the sound server went away, or
// stopped answering), or that the output chosen for the playback has gone
// (OutputLost); the playback code ends the playback and shows its text once.
#pragma once

#include "audio/event_queue.h"
#include "audio/frame_clock.h"
#include "format/pcm_format.h"
#include "audio/stream_block.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::audio {

// What a failure to reach any sound server says, after the library's own text.
inline constexpr const char* kNoSoundServer = "No sound server is running (PulseAudio or PipeWire)";

// One of the sound server's outputs (a sink).
struct Output {
    std::string name;         // the server's name for it, stable between runs
    std::string description;  // what the user knows it by
    bool isDefault = false;   // the server's default output
    // The rate and sample format the output itself runs at, as the server
    // tells it (integers wider than 16 bits as 24-bit, float as float, the
    // rest as 16-bit); nothing when the server did not say, or at a rate not
    // among kFrameRates.
    std::optional<StreamFormat> format;
};

// The server's outputs, its default first; or, when they could not be
// asked for, why not.
struct OutputList {
    std::vector<Output> outputs;
    std::string error;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;

    // Opens the device for `format`. 0: opened, an Opened event follows.
    // kBadFormat: the format is refused. Anything else: an error code.
    virtual uint32_t open(const PcmFormat& format) = 0;
    // Makes a block ready for write().
    virtual uint32_t prepare(StreamBlock* block) = 0;
    // Queues the block behind those already queued. A block with both loop
    // flags plays loopCount() times before it comes back.
    virtual uint32_t write(StreamBlock* block) = 0;
    // Silences the device at once and hands every queued block back, each
    // with its own BlockReturned event. Fails without effect when closed.
    virtual uint32_t reset() = 0;
    // Ends the sound with a fade-out (see fade.h) instead of a cut: what is
    // heard goes on unchanged up to a frame the sound output can still
    // change, `notBefore` (frames since the open) or later, fades to silence
    // from there, and nothing follows. Every queued block comes back, each
    // with its own BlockReturned event, as at a reset; a reset() afterwards
    // leaves the fade to play out, and close() posts Closed once it has.
    // Fails without effect when closed. A device that cannot fade resets.
    virtual uint32_t fadeOut(uint64_t /*notBefore*/) { return reset(); }
    // With nothing queued, closes the device; a Closed event follows. Fails
    // without effect when closed, and with kStillPlaying while blocks are
    // queued.
    virtual uint32_t close() = 0;
    virtual uint32_t unprepare(StreamBlock* block) = 0;

    // No block follows those written: once the last of them has been heard a
    // Drained event follows (at once when nothing is queued). Fails without
    // effect when closed.
    virtual uint32_t drain() = 0;

    // Takes back the blocks written that the speaker will not reach for a
    // while yet: they are dropped unheard, and what is written next plays in
    // their place, from the first of them on. Blocks still queued come back,
    // each with its BlockReturned event. Returns the first block taken back
    // (its id when written), or nothing when none can be. A device that
    // holds little ahead of the speaker need not take anything back.
    virtual std::optional<uintptr_t> takeBackUnheard() { return std::nullopt; }

    // Where a take-back at a frame cut the stream: the block it fell in and
    // the frames of it kept (played before the cut; 0 when the whole block
    // was dropped, and then it sends no BlockHeard).
    struct TakeBack {
        uintptr_t block = 0;
        uint64_t framesKept = 0;
    };
    // As takeBackUnheard, but from the first frame at least `lead` ahead of
    // the speaker (and beyond what the server may have read), wherever in a
    // block that falls: what is written next plays from there. For a stream
    // of long blocks that must change soon. The default takes back whole
    // blocks, as takeBackUnheard does.
    virtual std::optional<TakeBack> takeBackFrom(std::chrono::milliseconds lead)
    {
        static_cast<void>(lead);
        if (const std::optional<uintptr_t> first = takeBackUnheard())
            return TakeBack{*first, 0};
        return std::nullopt;
    }

    // Why the last open() failed, in plain words ("the sound server does not
    // answer."), or "" when the result code says it all.
    virtual std::string openFailureReason() const { return {}; }

    // The output the next opens play to; an empty name: the server's default.
    virtual void chooseOutput(const Output& output) { static_cast<void>(output); }
    virtual Output chosenOutput() const { return {}; }
    // The output chosen that was not there at the last open, which then
    // played to the default output instead; nothing when there was none.
    virtual std::optional<Output> missingOutput() const { return std::nullopt; }
    // The rate and sample format of the output the next open plays to (the
    // chosen one, else the server's default), asked of the server now;
    // nothing when it cannot be asked, says nothing, or the output runs at a
    // rate not among kFrameRates. A playback at this format reaches the
    // output unconverted.
    virtual std::optional<StreamFormat> outputFormat() { return std::nullopt; }
    // Asks the sound server for its outputs (connecting first when need be).
    virtual OutputList listOutputs() { return {{}, "this sound output has no choice of outputs."}; }

    // Underflows the sound output reported in the present (or last)
    // playback: each one is a stretch of silence for want of samples.
    virtual uint64_t playbackUnderflows() const { return 0; }

    // Where the present playback's speaker stands on the system clock (see
    // frame_clock.h), from the server's latest timing answers; nothing
    // until it has answered, or for a device without such a clock.
    virtual std::optional<ClockPoint> speakerClock() const { return std::nullopt; }

    // Number of the present (or last) open; every event carries the number of
    // the open it belongs to, so a late event of an earlier playback can be
    // told apart and dropped.
    virtual uint64_t playbackId() const = 0;
};

}  // namespace zv::audio
