// SPDX-License-Identifier: GPL-3.0-or-later
// The fade-out a stop or a restart plays instead of cutting the sound.
//
// A raised cosine from full level to silence: frame i of a fade `length`
// frames long is the original frame scaled by (1 + cos(pi (i + 1) / (length
// + 1))) / 2, so the first frame is just below full level and the frame after
// the last would be silent. Its steepest step is pi / (2 (length + 1)) of
// the level per frame, against a whole level for a cut.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace zv::audio {

// 10 ms at 44100 frames/s: long enough to be heard as an end, not a click.
inline constexpr uint32_t kFadeFrames = 441;
// The shortest fade a stop shortens it to, where the sound server holds too
// much already out of reach for a whole fade within the stop's time (2 ms).
inline constexpr uint32_t kShortestFadeFrames = 88;

// The fade's gain at frame `frame` of `length`.
inline double fadeGain(uint32_t frame, uint32_t length)
{
    if (frame >= length)
        return 0.0;
    return 0.5 * (1.0 + std::cos(std::numbers::pi * (frame + 1.0) / (length + 1.0)));
}

// A sample as frame `frame` of a fade `length` frames long plays it.
inline int16_t fadedSample(int16_t sample, uint32_t frame, uint32_t length)
{
    return static_cast<int16_t>(std::lround(sample * fadeGain(frame, length)));
}

// Scales the first `length` interleaved stereo frames of `samples` in place
// as a fade `length` frames long.
inline void applyFade(int16_t* samples, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        for (size_t c = 0; c < 2; ++c)
            samples[2 * size_t{i} + c] = fadedSample(samples[2 * size_t{i} + c], i, length);
}

}  // namespace zv::audio
