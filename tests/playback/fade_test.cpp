// SPDX-License-Identifier: GPL-3.0-or-later
// The fade-out's shape: a raised cosine that starts just below full level,
// falls all the way, never faster than its stated steepest step (which the
// recorded checks of a stop rely on), and leaves silence after it.

#include "audio/fade.h"

#include <gtest/gtest.h>

#include <numbers>
#include <vector>

namespace {

using zv::audio::applyFade;
using zv::audio::fadeGain;

TEST(Fade, FallsFromFullLevelToSilenceNoFasterThanItsSteepestStep)
{
    for (const uint32_t length : {zv::audio::kFadeFrames, zv::audio::kShortestFadeFrames, 1u}) {
        SCOPED_TRACE(length);
        const double steepest = std::numbers::pi / (2.0 * (length + 1));
        double before = 1.0;  // the frame before the fade, at full level
        for (uint32_t i = 0; i <= length; ++i) {
            const double gain = fadeGain(i, length);
            EXPECT_LT(gain, before) << "frame " << i;
            EXPECT_LE(before - gain, steepest + 1e-12) << "frame " << i;
            before = gain;
        }
        EXPECT_EQ(fadeGain(length, length), 0.0);
        EXPECT_EQ(fadeGain(length + 100, length), 0.0);

        // Full-scale frames, both channels, opposite signs: rounded, the
        // first stays within a step of full scale, the last within the
        // square of one of silence, and the channels stay mirrored.
        std::vector<int16_t> samples;
        for (uint32_t i = 0; i < length; ++i)
            samples.insert(samples.end(), {32767, -32767});
        applyFade(samples.data(), length);
        EXPECT_GE(samples[0], 32767 - 32767 * steepest - 1);
        EXPECT_EQ(samples[1], -samples[0]);
        EXPECT_LE(samples[2 * length - 2], 32767 * steepest * steepest);
        EXPECT_EQ(samples[2 * length - 1], -samples[2 * length - 2]);
    }
}

}  // namespace
