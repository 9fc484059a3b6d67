// SPDX-License-Identifier: GPL-3.0-or-later
// How the renderers store a sample in each sample format: its bytes, its full
// scale and how a value is rounded to it. A new sample format is added here
// (a struct and a case of withSampleWriter) and every renderer takes it.
#pragma once

#include "engine/numeric.h"
#include "format/pcm_format.h"

#include <bit>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zv {

// The triangular (TPDF) dither of the integer formats: the difference of two
// uniform draws, in (-1, 1) least significant bits. A generator of its own
// (a 64-bit linear congruential sequence), so that the white-noise sequence
// is the same with dither or without.
class Dither {
public:
    double next() noexcept
    {
        const double a = draw();
        return a - draw();
    }

private:
    double draw() noexcept
    {
        m_state = m_state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<double>(m_state >> 11) * 0x1p-53;
    }
    uint64_t m_state = 0x853C49E6748FEA9Bu;
};

static_assert(std::endian::native == std::endian::little, "samples are stored as the machine holds them");

namespace samples {

// Little-endian 16-bit integers. The sine's full scale is 32767 (the tables'
// peak), the noises' 32768 (their draw spans -32768 .. 32767).
struct S16 {
    static constexpr SampleFormat kFormat = SampleFormat::S16;
    static constexpr bool kInteger = true;
    static constexpr int32_t kMin = -32768;
    static constexpr int32_t kMax = 32767;
    static constexpr long double kSineScale = 32767.0L;
    static constexpr long double kNoiseScale = 32768.0L;
    static void store(uint8_t* at, int64_t v)
    {
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(v));
        std::memcpy(at, &s, sizeof s);  // little-endian, as the format is
    }
};

// Packed little-endian 24-bit integers.
struct S24 {
    static constexpr SampleFormat kFormat = SampleFormat::S24;
    static constexpr bool kInteger = true;
    static constexpr int32_t kMin = -8388608;
    static constexpr int32_t kMax = 8388607;
    static constexpr long double kSineScale = 8388607.0L;
    static constexpr long double kNoiseScale = 8388608.0L;
    static void store(uint8_t* at, int64_t v)
    {
        // The low two bytes in one store (this machine is little-endian, as
        // the format is), the top one after them.
        const auto s = static_cast<uint32_t>(static_cast<int32_t>(v));
        const auto low = static_cast<uint16_t>(s);
        std::memcpy(at, &low, sizeof low);
        at[2] = static_cast<uint8_t>(s >> 16);
    }
};

// 32-bit IEEE floats, full scale 1.0; never dithered.
struct F32 {
    static constexpr SampleFormat kFormat = SampleFormat::F32;
    static constexpr bool kInteger = false;
    static constexpr long double kSineScale = 1.0L;
    static constexpr long double kNoiseScale = 1.0L;
    static void store(uint8_t* at, float v) { std::memcpy(at, &v, sizeof v); }
};

}  // namespace samples

// Calls fn with the writer of `format` (a samples:: struct, by value).
template <typename Fn>
decltype(auto) withSampleWriter(SampleFormat format, Fn&& fn)
{
    switch (format) {
    case SampleFormat::S16: return fn(samples::S16{});
    case SampleFormat::S24: return fn(samples::S24{});
    case SampleFormat::F32: return fn(samples::F32{});
    }
    return fn(samples::S16{});
}

// Stores x (in the writer's units: least significant bits, or 1.0 at full
// scale) at `at`: an integer format rounds it to nearest (ties to even) after
// adding the dither when one is given, and holds it to its range.
// x to the nearest integer, ties to even, for |x| below 2^51 (the
// oscillator's values are within its format's range by construction): the
// sum's units fall on the last bit of its mantissa, where the default
// rounding mode rounds it, as lrint would, without a call.
inline int64_t roundToInteger(double x)
{
    constexpr double kShift = 0x1.8p52;
    const double shifted = x + kShift;
    return static_cast<int64_t>(shifted - kShift);
}

template <typename W>
inline void putSample(uint8_t* at, double x, Dither* dither)
{
    if constexpr (W::kInteger) {
        if (dither)
            x += dither->next();
        W::store(at, std::clamp<int64_t>(roundToInteger(x), W::kMin, W::kMax));
    } else {
        W::store(at, static_cast<float>(x));
    }
}
// The same in long double arithmetic, as the noises round their samples.
template <typename W>
inline void putSample(uint8_t* at, long double x, Dither* dither)
{
    if constexpr (W::kInteger) {
        if (dither)
            x += dither->next();
        W::store(at, std::clamp<int64_t>(roundUnchecked(x), W::kMin, W::kMax));
    } else {
        W::store(at, static_cast<float>(x));
    }
}

}  // namespace zv
