// SPDX-License-Identifier: GPL-3.0-or-later
// The PCM format of the samples the program plays and saves.
#pragma once

#include <array>
#include <cstddef>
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

// The pink-noise source the engine loops, as zarvotone-pinkgen writes it:
// 16-bit mono at 44100 samples/s.
inline constexpr PcmFormat kPinkSourceFormat{
    kPcmFormatTag, 1, kFramesPerSecond, kFramesPerSecond * 2, 2, 16,
};

// A "fmt " chunk body that holds a PcmFormat: its fields in order, each
// little-endian.
inline constexpr size_t kFormatBodyBytes = 16;
using FormatBody = std::array<uint8_t, kFormatBodyBytes>;

namespace detail {

template <typename Field>
constexpr void put(FormatBody& body, size_t& at, Field value)
{
    for (size_t i = 0; i < sizeof value; ++i)
        body[at++] = static_cast<uint8_t>(value >> (8 * i));
}

// The field at `at`, or 0 where the first `size` bytes end before it does.
template <typename Field>
constexpr Field take(const uint8_t* body, size_t size, size_t& at)
{
    uint32_t value = 0;
    if (at + sizeof(Field) <= size)
        for (size_t i = 0; i < sizeof(Field); ++i)
            value |= static_cast<uint32_t>(body[at + i]) << (8 * i);
    at += sizeof(Field);
    return static_cast<Field>(value);
}

}  // namespace detail

constexpr FormatBody encodeFormatBody(const PcmFormat& format)
{
    FormatBody body{};
    size_t at = 0;
    detail::put(body, at, format.formatTag);
    detail::put(body, at, format.channels);
    detail::put(body, at, format.sampleRate);
    detail::put(body, at, format.bytesPerSecond);
    detail::put(body, at, format.bytesPerFrame);
    detail::put(body, at, format.bitsPerSample);
    return body;
}

// The fields that lie wholly within the first `size` bytes of a "fmt " body;
// the others are 0. Bytes past the 16th are not read.
constexpr PcmFormat decodeFormatBody(const uint8_t* body, size_t size)
{
    PcmFormat format;
    size_t at = 0;
    format.formatTag = detail::take<uint16_t>(body, size, at);
    format.channels = detail::take<uint16_t>(body, size, at);
    format.sampleRate = detail::take<uint32_t>(body, size, at);
    format.bytesPerSecond = detail::take<uint32_t>(body, size, at);
    format.bytesPerFrame = detail::take<uint16_t>(body, size, at);
    format.bitsPerSample = detail::take<uint16_t>(body, size, at);
    return format;
}

}  // namespace zv
