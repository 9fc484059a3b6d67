// SPDX-License-Identifier: GPL-3.0-or-later
// The square, triangle and sawtooth waves: band-limited sums of the ideal
// forms' harmonics below half the rate, or the plain square of exact +-1.
//
// The phase runs in whole units of 1/(1000 * rate) cycle, so that a frequency
// in millihertz advances it by a whole number each frame and it never drifts.
// A frequency whose period is a whole number of frames no longer than the
// longest tile is rendered over one period and repeated; any other is summed
// frame by frame from a table of the band-limited form and its derivatives.
#pragma once

#include "signals/signal_request.h"

#include <cstdint>
#include <memory>

namespace zv::signals {

// The lowest frequency of a waveform: it bounds the number of harmonics
// (95999 at 192000 Hz).
inline constexpr double kLowestWaveformHz = 1.0;
inline constexpr double kLowestDutyPercent = 0.1;
inline constexpr double kHighestDutyPercent = 99.9;
// The longest period, in frames, that is rendered once and repeated.
inline constexpr int64_t kLongestTileFrames = int64_t{1} << 20;

// makeWaveform with a longest tile of its own (0: every frequency summed
// frame by frame, as one without a short period is).
std::unique_ptr<SignalSource> makeWaveformSource(const SignalRequest& request, int32_t rate, int64_t longestTile);

}  // namespace zv::signals
