// SPDX-License-Identifier: GPL-3.0-or-later
// The real device's copy of the frames it handed over, which a fade renders
// again: whole frames back as they went, across the end of its ring.

#include "audio/sample_history.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using zv::audio::SampleHistory;

constexpr size_t kFrameBytes = 4;

// Frame `frame`'s bytes: its number, so that a frame read from the wrong
// place shows.
std::array<uint8_t, kFrameBytes> frameBytes(uint64_t frame)
{
    return {static_cast<uint8_t>(frame), static_cast<uint8_t>(frame >> 8), static_cast<uint8_t>(frame >> 16),
            static_cast<uint8_t>(frame >> 24)};
}

void keepFrames(SampleHistory& history, uint64_t first, uint64_t count)
{
    std::vector<uint8_t> data;
    for (uint64_t f = first; f < first + count; ++f) {
        const auto bytes = frameBytes(f);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    history.keep(first, data.data(), data.size());
}

TEST(SampleHistory, GivesBackTheLastFramesKeptAcrossTheEndOfItsRing)
{
    constexpr uint64_t kEnd = uint64_t{1} << 18;
    SampleHistory history(kFrameBytes, kEnd);
    // A first stretch, then one that runs over the ring's end and wraps.
    keepFrames(history, 0, kEnd - 100);
    keepFrames(history, kEnd - 100, 300);
    for (const uint64_t frame : {uint64_t{200}, kEnd - 101, kEnd - 100, kEnd - 1, kEnd, kEnd + 199}) {
        SCOPED_TRACE(frame);
        std::array<uint8_t, kFrameBytes> out{};
        history.copyFrame(frame, out.data());
        EXPECT_EQ(out, frameBytes(frame));
    }
}

}  // namespace
