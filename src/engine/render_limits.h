// SPDX-License-Identifier: GPL-3.0-or-later
// The sizes and bounds every renderer shares: the sample buffer a block or
// a loop period must fit, and the frequencies a tone may take.
#pragma once

#include "format/pcm_format.h"

#include <cstddef>
#include <cstdint>

namespace zv {

inline constexpr int32_t kBufferSamples = 114660;             // 16-bit samples per sample buffer
inline constexpr int32_t kBufferFrames = kBufferSamples / 2;  // 57330 frames, 1.3 s
inline constexpr int32_t kMaxStepMs = 1300;                   // the longest block that fits a sample buffer
// The oscillator renders frequencies from 1 Hz to just below this: at 88200 Hz
// the phase increment no longer fits its 30-bit accumulator's half.
inline constexpr int32_t kHighestRenderableHz = 88200;
// A tone must lie below half the frame rate: from there up, a frequency f
// sounds as kFramesPerSecond - f, and half the frame rate itself meets the
// sine at the same two points of every period. F1 and F2 are refused from
// here up, and a manual step stops at kHighestToneHz.
inline constexpr int32_t kNyquistHz = kFramesPerSecond / 2;  // 22050
// The highest whole hertz a tone may take.
inline constexpr int32_t kHighestToneHz = kNyquistHz - 1;
static_assert(kNyquistHz < kHighestRenderableHz, "every tone allowed must be one the oscillator renders");

// The same sizes and bounds at any frame rate; at 44100 they are the
// constants above.
// Frames of a sample buffer, 1.3 s: 13 * rate div 10.
constexpr int32_t bufferFrames(int32_t rate) { return static_cast<int32_t>(13LL * rate / 10); }
// Half the rate: a tone must lie below it.
constexpr int32_t nyquistHz(int32_t rate) { return rate / 2; }
// The highest whole hertz a tone may take at the rate.
constexpr int32_t highestToneHz(int32_t rate) { return (rate + 1) / 2 - 1; }
// A buffer big enough for any format at any rate: the longest loop or block.
inline constexpr int32_t kMaxBufferFrames = bufferFrames(kHighestFrameRate);
inline constexpr size_t kMaxBufferBytes = static_cast<size_t>(kMaxBufferFrames) * 2 * 4;
static_assert(bufferFrames(kFramesPerSecond) == kBufferFrames && highestToneHz(kFramesPerSecond) == kHighestToneHz);

}  // namespace zv
