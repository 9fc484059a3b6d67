// SPDX-License-Identifier: GPL-3.0-or-later
// Where the real device places a fade-out and a take-back in the stream:
// pure arithmetic over what the device knows under its lock, so that the
// rules can be checked without a sound server.
//
// Every frame here counts from the open of the playback, every length is in
// frames at the output's rate. The speaker's frame is the device's clock
// carried forward between timing answers, which bounds the speaker from
// above; the read frame is where the server takes samples from the stream.
// A server reads either just ahead of the speaker as it plays (PulseAudio)
// or a whole period at a time, up to a period ahead (PipeWire's graph), and
// plays what it has read as it was: a write must land beyond that read.
#pragma once

#include "audio/fade.h"

#include <cstdint>

namespace zv::audio {

// The device's margins (its Options), in frames.
struct PlacementMargins {
    uint64_t fadeLeadFrames = 0;      // a fade starts this far beyond the read
    uint64_t fadeAheadFrames = 0;     // and this far beyond the speaker on a server that reads as it plays
    uint64_t takeBackLeadFrames = 0;  // a taken-back block starts this far beyond the speaker
    uint64_t stopLimitFrames = 0;     // a fade placed at the soonest ends within this of the speaker
    // A whole fade, and the shortest a stop shortens it to (10 ms and 2 ms
    // at the stream's rate).
    uint32_t fadeFrames = kFadeFrames;
    uint32_t shortestFadeFrames = kShortestFadeFrames;
};

// What the device has seen of the server's reads in this playback.
struct ReadsSeen {
    // The furthest the read index has been seen ahead of the speaker.
    uint64_t furthestReadAheadFrames = 0;
    // The least it has been seen to move between two timing answers: a
    // period, on a server that reads a period at a time; 0 when not seen.
    uint64_t readStepFrames = 0;
};

// Whether the server has been seen to read as far ahead of the speaker as a
// fade's margin ahead of it, or further: whole periods, not just ahead as it
// plays.
bool readsPeriodsAhead(const ReadsSeen& reads, const PlacementMargins& margins);

struct FadePlacementInput {
    // Whether the device's clock runs (it has seen the server play).
    bool clockRunning = false;
    // The speaker now: the clock's estimate, or before the clock runs the
    // time since the open.
    uint64_t heardFrame = 0;
    // The read now: the read index of the last timing answer, carried
    // forward by the time since its question.
    uint64_t readFrame = 0;
    // The answered read index is the one seen before the device last waited
    // for the server to read (true too when it has not waited yet).
    bool readUnmoved = true;
    ReadsSeen reads;
    // The first frame the owner wants faded, at the earliest.
    uint64_t notBeforeFrame = 0;
    PlacementMargins margins;
};

// Whether a server that reads periods ahead is about to take its next period
// before a fade written now could reach it: the speaker is within the fade's
// lead of the read and the read has not moved while the device waited. The
// device then waits a little and asks again, for a while.
bool serverAboutToRead(const FadePlacementInput& input);

// The fade's first frame, once the device waits no longer: the fade's lead
// beyond the read, one period further still on a server still about to read
// (it may take that period before the write reaches it), at least the fade's
// margin beyond the speaker on a server that reads as it plays, and never
// before the frame asked for.
uint64_t fadeStartFrame(const FadePlacementInput& input);

// The fade's length in frames: the margins' whole fade, or where a fade
// placed at the soonest would end more than the stop limit beyond the
// speaker, what is left of that limit, no shorter than their shortest.
uint32_t fadeLengthFrames(const FadePlacementInput& input);

struct TakeBackInput {
    // The speaker now: the clock's estimate, or before the clock runs the
    // time since the open.
    uint64_t heardFrame = 0;
    ReadsSeen reads;
    PlacementMargins margins;
};

// The first frame a block may start at to be taken back: the take-back's
// lead beyond the speaker, and on a server that reads periods ahead also
// beyond the furthest it has read ahead by the fade's margin (that distance
// was measured against the clock, which bounds the speaker from above).
uint64_t takeBackStartFrame(const TakeBackInput& input);

}  // namespace zv::audio
