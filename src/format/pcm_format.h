// SPDX-License-Identifier: GPL-3.0-or-later
// The PCM format of the samples the program plays and saves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

inline constexpr uint16_t kPcmFormatTag = 1;    // integer samples
inline constexpr uint16_t kFloatFormatTag = 3;  // IEEE float samples
// The frame rate of a saved file unless another is chosen, and of the
// pink-noise source the build writes.
inline constexpr int32_t kFramesPerSecond = 44100;

// The frame rates the engine renders at, lowest first.
inline constexpr std::array<int32_t, 6> kFrameRates{44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr int32_t kHighestFrameRate = 192000;
constexpr bool isFrameRate(int32_t rate)
{
    for (const int32_t r : kFrameRates)
        if (r == rate)
            return true;
    return false;
}

// How one sample is stored: little-endian 16-bit or packed 24-bit integers,
// or 32-bit IEEE floats with full scale at 1.0. What each format is made of
// is in sampleFormatTraits: a new format is added there.
enum class SampleFormat : uint8_t { S16, S24, F32 };
inline constexpr std::array<SampleFormat, 3> kSampleFormats{SampleFormat::S16, SampleFormat::S24, SampleFormat::F32};

struct SampleFormatTraits {
    std::string_view name;  // the render tool's word for it: "s16", "s24", "f32"
    std::string_view text;  // what the user reads: "16-bit", "24-bit", "32-bit float"
    uint16_t bytes = 0;     // per sample
    uint16_t bits = 0;
    uint16_t formatTag = 0;  // kPcmFormatTag or kFloatFormatTag
};
constexpr SampleFormatTraits sampleFormatTraits(SampleFormat format)
{
    switch (format) {
    case SampleFormat::S16: return {"s16", "16-bit", 2, 16, kPcmFormatTag};
    case SampleFormat::S24: return {"s24", "24-bit", 3, 24, kPcmFormatTag};
    case SampleFormat::F32: return {"f32", "32-bit float", 4, 32, kFloatFormatTag};
    }
    return {};
}
// The format whose name is `name` ("s16", "s24", "f32"), or nothing.
constexpr std::optional<SampleFormat> sampleFormatNamed(std::string_view name)
{
    for (const SampleFormat f : kSampleFormats)
        if (sampleFormatTraits(f).name == name)
            return f;
    return std::nullopt;
}

// What a playback or a save renders: stereo frames at `rate` in `sample`.
struct StreamFormat {
    int32_t rate = kFramesPerSecond;
    SampleFormat sample = SampleFormat::S16;

    constexpr int32_t bytesPerFrame() const { return 2 * sampleFormatTraits(sample).bytes; }
    friend constexpr bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// What the engine renders, plays and saves: 16-bit stereo at 44100 frames/s.
inline constexpr PcmFormat kOutputFormat{
    kPcmFormatTag, 2, kFramesPerSecond, kFramesPerSecond * 4, 4, 16,
};

// The PCM format of a stream format: stereo, its rate and sample format.
constexpr PcmFormat pcmFormat(StreamFormat format)
{
    const SampleFormatTraits traits = sampleFormatTraits(format.sample);
    const auto frameBytes = static_cast<uint16_t>(2 * traits.bytes);
    return {traits.formatTag,
            2,
            static_cast<uint32_t>(format.rate),
            static_cast<uint32_t>(format.rate) * frameBytes,
            frameBytes,
            traits.bits};
}
// The stream format a PCM format describes: stereo, a rate above 0 and one of
// the sample formats with its own frame size; nothing otherwise.
constexpr std::optional<StreamFormat> streamFormatOf(const PcmFormat& format)
{
    if (format.sampleRate == 0 || format.sampleRate > 0x7FFFFFFFu)
        return std::nullopt;
    for (const SampleFormat f : kSampleFormats) {
        const StreamFormat candidate{static_cast<int32_t>(format.sampleRate), f};
        if (pcmFormat(candidate) == format)
            return candidate;
    }
    return std::nullopt;
}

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
