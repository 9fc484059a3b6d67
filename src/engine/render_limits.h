// The sizes and bounds every renderer shares: the sample buffer a block or
// a loop period must fit, and the frequencies the oscillator can render.
#pragma once

#include <cstdint>

namespace zv {

inline constexpr int32_t kBufferSamples = 114660;             // 16-bit samples per sample buffer
inline constexpr int32_t kBufferFrames = kBufferSamples / 2;  // 57330 frames, 1.3 s
inline constexpr int32_t kMaxStepMs = 1300;                   // the longest block that fits a sample buffer
// The oscillator renders frequencies from 1 Hz to just below this: at 88200 Hz
// the phase increment no longer fits its 30-bit accumulator's half.
inline constexpr int32_t kHighestRenderableHz = 88200;

}  // namespace zv
