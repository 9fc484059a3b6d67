// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/placement.h"

#include "audio/fade.h"

#include <algorithm>

namespace zv::audio {

namespace {

// The fade's first frame by the server's read and the speaker alone, before
// the frame the owner asked for is taken into account.
uint64_t soonestFadeFrame(const FadePlacementInput& input)
{
    const ReadsSeen& reads = input.reads;
    uint64_t beyond = 0;
    // Without a measured step, the furthest read-ahead stands in for the period; it is at least
    // fadeAheadFrames here, since serverAboutToRead() requires that.
    if (serverAboutToRead(input))
        beyond = reads.readStepFrames ? reads.readStepFrames : reads.furthestReadAheadFrames;
    uint64_t soonest = input.readFrame + beyond + input.margins.fadeLeadFrames;
    if (input.clockRunning && !readsPeriodsAhead(reads, input.margins))
        soonest = std::max(soonest, input.heardFrame + input.margins.fadeAheadFrames);
    return soonest;
}

}  // namespace

bool readsPeriodsAhead(const ReadsSeen& reads, const PlacementMargins& margins)
{
    // A zero margin makes this true even before any read-ahead has been seen.
    return reads.furthestReadAheadFrames >= margins.fadeAheadFrames;
}

bool serverAboutToRead(const FadePlacementInput& input)
{
    // The lead is added to the speaker rather than subtracted from the read, so the unsigned
    // frames cannot wrap below zero.
    return readsPeriodsAhead(input.reads, input.margins) && input.clockRunning &&
           input.heardFrame + input.margins.fadeLeadFrames > input.readFrame && input.readUnmoved;
}

uint64_t fadeStartFrame(const FadePlacementInput& input)
{
    return std::max(soonestFadeFrame(input), input.notBeforeFrame);
}

uint32_t fadeLengthFrames(const FadePlacementInput& input)
{
    const uint64_t soonest = soonestFadeFrame(input);
    const uint64_t first = std::max(soonest, input.notBeforeFrame);
    // An owner's frame later than the soonest leaves the stop limit out of play, and without a
    // running clock heardFrame is too rough to shorten by.
    if (first != soonest || !input.clockRunning)
        return input.margins.fadeFrames;
    const uint64_t limit = input.margins.stopLimitFrames;
    const uint64_t used = first > input.heardFrame ? first - input.heardFrame : 0;
    // With the speaker at 5000, first at 5700 and a limit of 1000, 300 frames remain, kept if
    // within the bounds. clamp needs shortestFadeFrames no greater than fadeFrames.
    return static_cast<uint32_t>(std::clamp<uint64_t>(limit > used ? limit - used : 0, input.margins.shortestFadeFrames,
                                                      input.margins.fadeFrames));
}

uint64_t takeBackStartFrame(const TakeBackInput& input)
{
    uint64_t first = input.heardFrame + input.margins.takeBackLeadFrames;
    if (readsPeriodsAhead(input.reads, input.margins))
        first = std::max(first, input.heardFrame + input.reads.furthestReadAheadFrames + input.margins.fadeAheadFrames);
    return first;
}

}  // namespace zv::audio
