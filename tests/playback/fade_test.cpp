// SPDX-License-Identifier: GPL-3.0-or-later
// The fade-out's shape: a raised cosine that starts just below full level,
// falls all the way, never faster than its stated steepest step (which the
// recorded checks of a stop rely on), and leaves silence after it.

#include "audio/fade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// The fade over the bytes of each sample format: every sample scaled by the
// same gain and kept at the format's own resolution, negative samples (the
// sign of a packed 24-bit one lies in its top byte) as well as positive,
// little-endian; the 16-bit bytes exactly what the 16-bit samples get.
TEST(Fade, ScalesTheSamplesOfEachFormatInPlace)
{
    struct Case {
        zv::SampleFormat format;
        double fullScale;  // 0: float
    };
    const Case cases[] = {{zv::SampleFormat::S16, 32767}, {zv::SampleFormat::S24, 8388607}, {zv::SampleFormat::F32, 0}};
    const uint32_t length = zv::audio::fadeFrames(96000);
    ASSERT_EQ(length, 960u);
    for (const Case& c : cases) {
        SCOPED_TRACE(zv::sampleFormatTraits(c.format).name);
        const size_t sampleBytes = zv::sampleFormatTraits(c.format).bytes;
        // Left 0.9 of full scale, right -0.7, in the format's own bytes.
        const double values[2] = {0.9, -0.7};
        std::vector<uint8_t> bytes(2 * length * sampleBytes);
        for (size_t i = 0; i < 2 * length; ++i) {
            uint8_t* p = bytes.data() + i * sampleBytes;
            const double v = values[i % 2];
            if (c.fullScale == 0) {
                const auto f = static_cast<float>(v);
                std::memcpy(p, &f, sizeof f);
            } else {
                const auto s = static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * c.fullScale)));
                for (size_t b = 0; b < sampleBytes; ++b)
                    p[b] = static_cast<uint8_t>(s >> (8 * b));
            }
        }
        std::vector<int16_t> samples16;
        for (size_t i = 0; i < 2 * length; ++i)
            samples16.push_back(static_cast<int16_t>(std::lround(values[i % 2] * 32767)));

        applyFade(bytes.data(), length, c.format);
        applyFade(samples16.data(), length);
        for (size_t i = 0; i < 2 * length; ++i) {
            const uint8_t* p = bytes.data() + i * sampleBytes;
            const double gain = fadeGain(static_cast<uint32_t>(i / 2), length);
            if (c.fullScale == 0) {
                float f = 0;
                std::memcpy(&f, p, sizeof f);
                ASSERT_EQ(f, static_cast<float>(static_cast<float>(values[i % 2]) * gain)) << "sample " << i;
                continue;
            }
            uint32_t raw = 0;
            for (size_t b = 0; b < sampleBytes; ++b)
                raw |= uint32_t{p[b]} << (8 * b);
            const int shift = static_cast<int>(32 - 8 * sampleBytes);
            const int32_t s = static_cast<int32_t>(raw << shift) >> shift;
            const double written = std::round(values[i % 2] * c.fullScale);
            ASSERT_EQ(s, std::lround(written * gain)) << "sample " << i;
            if (c.format == zv::SampleFormat::S16) {
                ASSERT_EQ(s, samples16[i]) << "sample " << i;
            }
        }
    }
}

}  // namespace
