// SPDX-License-Identifier: GPL-3.0-or-later
// Times as frames and bytes of a stream's format.
#pragma once

#include "format/pcm_format.h"

#include <chrono>
#include <cstdint>

namespace zv::audio {

// Whole frames played in `time` at `rate` frames/s; none for a time not
// after zero.
inline uint64_t framesOf(std::chrono::steady_clock::duration time, uint32_t rate = kFramesPerSecond)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    return us > 0 ? static_cast<uint64_t>(us) * rate / 1000000 : 0;
}

// The whole frames played in `time`.
inline uint32_t framesIn(std::chrono::milliseconds time, uint32_t rate)
{
    return static_cast<uint32_t>(time.count() * rate / 1000);
}

// The bytes of the whole frames played in `time` in `format`.
inline uint32_t bytesOf(std::chrono::milliseconds time, StreamFormat format = {})
{
    return framesIn(time, static_cast<uint32_t>(format.rate)) * static_cast<uint32_t>(format.bytesPerFrame());
}

}  // namespace zv::audio
