// SPDX-License-Identifier: GPL-3.0-or-later
// Times as frames and bytes of the output format.
#pragma once

#include "format/pcm_format.h"

#include <chrono>
#include <cstdint>

namespace zv::audio {

// Whole frames played in `time`; none for a time not after zero.
inline uint64_t framesOf(std::chrono::steady_clock::duration time)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    return us > 0 ? static_cast<uint64_t>(us) * kOutputFormat.sampleRate / 1000000 : 0;
}

// The bytes of the whole frames played in `time`.
inline uint32_t bytesOf(std::chrono::milliseconds time)
{
    return static_cast<uint32_t>(time.count() * kOutputFormat.sampleRate / 1000) * kOutputFormat.bytesPerFrame;
}

}  // namespace zv::audio
