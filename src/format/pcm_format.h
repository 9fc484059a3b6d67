// SPDX-License-Identifier: GPL-3.0-or-later
// The PCM format of the samples the program plays and saves.
#pragma once

#include <cstdint>

namespace zv {

// A PCM format. Its fields, in this order and little-endian, are the 16 bytes
// of a saved file's "fmt " chunk body.
struct PcmFormat {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t bytesPerSecond = 0;
    uint16_t bytesPerFrame = 0;
    uint16_t bitsPerSample = 0;

    friend constexpr bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

inline constexpr uint16_t kPcmFormatTag = 1;  // integer samples
inline constexpr int32_t kFramesPerSecond = 44100;

// What the engine renders, plays and saves: 16-bit stereo at 44100 frames/s.
inline constexpr PcmFormat kOutputFormat{
    kPcmFormatTag, 2, kFramesPerSecond, kFramesPerSecond * 4, 4, 16,
};

}  // namespace zv
