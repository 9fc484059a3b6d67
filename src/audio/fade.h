// SPDX-License-Identifier: GPL-3.0-or-later
// The fade-out a stop or a restart plays instead of cutting the sound.
//
// A raised cosine from full level to silence: frame i of a fade `length`
// frames long is the original frame scaled by (1 + cos(pi (i + 1) / (length
// + 1))) / 2, so the first frame is just below full level and the frame after
// the last would be silent. Its steepest step is pi / (2 (length + 1)) of
// the level per frame, against a whole level for a cut.
#pragma once

#include "format/pcm_format.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace zv::audio {

// 10 ms at 44100 frames/s: long enough to be heard as an end, not a click.
inline constexpr uint32_t kFadeFrames = 441;
// The shortest fade a stop shortens it to, where the sound server holds too
// much already out of reach for a whole fade within the stop's time (2 ms).
inline constexpr uint32_t kShortestFadeFrames = 88;

// The same 10 ms and 2 ms at `rate` frames/s.
constexpr uint32_t fadeFrames(uint32_t rate) { return rate / 100; }
constexpr uint32_t shortestFadeFrames(uint32_t rate) { return rate * 2 / 1000; }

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

// The same for a 24-bit sample (held in an int32_t) and a float one.
inline int32_t fadedSample24(int32_t sample, uint32_t frame, uint32_t length)
{
    return static_cast<int32_t>(std::lround(sample * fadeGain(frame, length)));
}
inline float fadedSampleFloat(float sample, uint32_t frame, uint32_t length)
{
    return static_cast<float>(sample * fadeGain(frame, length));
}

// Scales the first `length` interleaved stereo frames of `samples` in place
// as a fade `length` frames long.
inline void applyFade(int16_t* samples, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        for (size_t c = 0; c < 2; ++c)
            samples[2 * size_t{i} + c] = fadedSample(samples[2 * size_t{i} + c], i, length);
}

// The same over the bytes of `length` stereo frames in `format`: 16-bit and
// packed 24-bit little-endian integers, or floats.
inline void applyFade(uint8_t* frames, uint32_t length, SampleFormat format)
{
    for (uint32_t i = 0; i < length; ++i) {
        for (size_t c = 0; c < 2; ++c) {
            const size_t at = 2 * size_t{i} + c;
            switch (format) {
            case SampleFormat::S16: {
                uint8_t* p = frames + 2 * at;
                const auto s = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
                const auto out = static_cast<uint16_t>(fadedSample(s, i, length));
                p[0] = static_cast<uint8_t>(out);
                p[1] = static_cast<uint8_t>(out >> 8);
                break;
            }
            case SampleFormat::S24: {
                uint8_t* p = frames + 3 * at;
                // Sign-extended from its top byte.
                const uint32_t raw = p[0] | (p[1] << 8) | (uint32_t{p[2]} << 16);
                const int32_t s = static_cast<int32_t>(raw << 8) >> 8;
                const auto out = static_cast<uint32_t>(fadedSample24(s, i, length));
                p[0] = static_cast<uint8_t>(out);
                p[1] = static_cast<uint8_t>(out >> 8);
                p[2] = static_cast<uint8_t>(out >> 16);
                break;
            }
            case SampleFormat::F32: {
                uint8_t* p = frames + 4 * at;
                float s = 0;
                std::memcpy(&s, p, sizeof s);
                const float out = fadedSampleFloat(s, i, length);
                std::memcpy(p, &out, sizeof out);
                break;
            }
            }
        }
    }
}

}  // namespace zv::audio
