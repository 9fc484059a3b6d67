// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals/signal_renderer.h"

#include "signals/signal_level.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace zv::signals {

namespace {

// Frames the source renders at a time into the renderer's own buffer.
constexpr int64_t kChunkFrames = 1024;
// A periodic signal's repeated stretch: whole periods of at least the
// shorter bytes, for periods up to the longer.
constexpr int64_t kShortestRepeatBytes = 256 << 10;
constexpr int64_t kLongestRepeatBytes = 8 << 20;

}  // namespace

LevelFigures measureFigures(const SignalSource& source, int64_t frames)
{
    auto copy = source.clone();
    std::array<double, kChunkFrames> chunk{};
    long double sumSquares = 0;
    double largest = 0;
    int64_t measured = 0;
    while (measured < frames) {
        const int64_t n = copy->render(chunk.data(), std::min(kChunkFrames, frames - measured));
        if (n <= 0)
            break;
        for (int64_t i = 0; i < n; ++i) {
            sumSquares += static_cast<long double>(chunk[i]) * chunk[i];
            largest = std::max(largest, std::fabs(chunk[i]));
        }
        measured += n;
    }
    const double rms = measured > 0 ? static_cast<double>(std::sqrt(sumSquares / measured)) : 0.0;
    return {largest, rms, largest};
}

SignalRenderer::SignalRenderer(std::unique_ptr<SignalSource> source, StreamFormat format, Level level, bool dither)
    : m_source(std::move(source)),
      m_format(format),
      m_level(level),
      m_figures(m_source->levelFigures()),
      m_dither(dither)
{
    m_gain = m_target = targetGain();
}

SignalRenderer::SignalRenderer(const SignalRenderer& other)
    : m_source(other.m_source->clone()),
      m_format(other.m_format),
      m_level(other.m_level),
      m_inverted(other.m_inverted),
      m_rendered(other.m_rendered),
      m_figures(other.m_figures),
      m_gain(other.m_gain),
      m_target(other.m_target),
      m_rampStep(other.m_rampStep),
      m_rampLeft(other.m_rampLeft),
      m_dither(other.m_dither),
      m_ditherState(other.m_ditherState),
      m_clipped(other.m_clipped),
      m_repeat(other.m_repeat),
      m_repeatFrames(other.m_repeatFrames),
      m_repeatAt(other.m_repeatAt),
      m_repeatServed(other.m_repeatServed),
      m_repeatTried(other.m_repeatTried)
{
}

double SignalRenderer::targetGain() const
{
    const double gain = gainFor(m_level, m_figures);
    return m_inverted ? -gain : gain;
}

void SignalRenderer::setLevel(Level level)
{
    leaveRepeat();
    m_level = level;
    const double target = targetGain();
    if (!m_rendered) {
        m_gain = m_target = target;
        return;
    }
    if (target == m_target && m_rampLeft == 0)
        return;
    m_target = target;
    m_rampLeft = std::max<int64_t>(1, std::llround(kRampSeconds * m_format.rate));
    m_rampStep = (m_target - m_gain) / static_cast<double>(m_rampLeft);
}

void SignalRenderer::setInverted(bool inverted)
{
    if (inverted == m_inverted)
        return;
    m_inverted = inverted;
    setLevel(m_level);
}

bool SignalRenderer::setFrequencies(double f1, double f2)
{
    leaveRepeat();
    return m_source->setFrequencies(f1, f2);
}

void SignalRenderer::leaveRepeat()
{
    m_repeatTried = false;
    if (!m_repeat)
        return;
    // The source is periodic: it stands where the repeat does once it has
    // run on by what was served, less whole periods.
    const int64_t period = m_source->periodFrames();
    auto skip = static_cast<int64_t>(m_repeatServed % static_cast<uint64_t>(period));
    std::array<double, kChunkFrames> scratch{};
    while (skip > 0)
        skip -= m_source->render(scratch.data(), std::min(kChunkFrames, skip));
    m_repeat.reset();
    m_repeatServed = 0;
    m_repeatAt = 0;
}

void SignalRenderer::makeRepeat()
{
    // Tried again once a ramp running now has ended.
    m_repeatTried = m_rampLeft == 0;
    const int64_t period = m_source->periodFrames();
    const int64_t frameBytes = m_format.bytesPerFrame();
    if (period <= 0 || m_rampLeft > 0 || m_dither || period * frameBytes > kLongestRepeatBytes)
        return;
    // Whole periods filling at least kShortestRepeatBytes, so that each copy
    // out of it is long.
    const int64_t periods = std::max<int64_t>(1, kShortestRepeatBytes / (period * frameBytes));
    const int64_t frames = periods * period;
    auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(frames * frameBytes));
    // From a copy: the source itself stays at the stretch's start.
    SignalRenderer copy(*this);
    if (copy.renderFromSource(bytes->data(), frames) != frames || copy.m_clipped != m_clipped)
        return;
    m_repeat = std::move(bytes);
    m_repeatFrames = frames;
    m_repeatAt = 0;
    m_repeatServed = 0;
}

namespace {

// Stores n frames of x[i] * gain (full scale 1.0) in both channels at `at`,
// writer W's way; returns how many samples passed full scale. The gain is
// the same for every frame: the loop the compiler can make tight.
template <typename W>
uint64_t storeFrames(uint8_t* at, const double* x, int64_t n, double gain, Dither* dither)
{
    constexpr double kScale = static_cast<double>(W::kSineScale);
    const int sampleBytes = sampleFormatTraits(W::kFormat).bytes;
    uint64_t clipped = 0;
    if (dither) {
        for (int64_t i = 0; i < n; ++i, at += 2 * sampleBytes) {
            const double v = x[i] * gain;
            clipped += std::fabs(v) > 1.0 ? 2 : 0;
            putSample<W>(at, v * kScale, dither);
            putSample<W>(at + sampleBytes, v * kScale, dither);
        }
        return clipped;
    }
    // Counted apart, as a sum the compiler can take several at a time.
    int64_t over = 0;
    for (int64_t i = 0; i < n; ++i)
        over += std::fabs(x[i] * gain) > 1.0;
    clipped = 2 * static_cast<uint64_t>(over);
    if constexpr (W::kInteger) {
        // Held to the range and rounded in double, then stored: each loop
        // on its own is one the compiler vectorises.
        constexpr double kMin = W::kMin;
        constexpr double kMax = W::kMax;
        const double scaled = gain * kScale;
        std::array<int32_t, kChunkFrames> ints;
        for (int64_t from = 0; from < n; from += kChunkFrames) {
            const int64_t m = std::min(kChunkFrames, n - from);
            // To nearest, ties to even, as roundToInteger does; through a
            // 32-bit conversion, which the vector units have.
            constexpr double kShift = 0x1.8p52;
            for (int64_t i = 0; i < m; ++i)
                ints[i] = static_cast<int32_t>((std::clamp(x[from + i] * scaled, kMin, kMax) + kShift) - kShift);
            uint8_t* to = at + from * 2 * sampleBytes;
            for (int64_t i = 0; i < m; ++i) {
                if constexpr (W::kFormat == SampleFormat::S16) {
                    const uint32_t pair = static_cast<uint16_t>(ints[i]) * 0x10001u;
                    std::memcpy(to + 4 * i, &pair, 4);
                } else {
                    // Both 3-byte samples of the frame in one 6-byte store.
                    const uint64_t low = static_cast<uint32_t>(ints[i]) & 0xFFFFFFu;
                    const uint64_t pair = low | (low << 24);
                    std::memcpy(to + 6 * i, &pair, 6);
                }
            }
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            const auto f = static_cast<float>(x[i] * gain);
            const float pair[2] = {f, f};
            std::memcpy(at + 8 * i, pair, 8);
        }
    }
    return clipped;
}

}  // namespace

int64_t SignalRenderer::render(uint8_t* out, int64_t frames)
{
    if (!m_repeatTried)
        makeRepeat();
    if (!m_repeat)
        return renderFromSource(out, frames);
    m_rendered = true;
    const int64_t frameBytes = m_format.bytesPerFrame();
    int64_t done = 0;
    while (done < frames) {
        const int64_t n = std::min(frames - done, m_repeatFrames - m_repeatAt);
        std::memcpy(out + done * frameBytes, m_repeat->data() + m_repeatAt * frameBytes,
                    static_cast<size_t>(n * frameBytes));
        done += n;
        m_repeatAt = (m_repeatAt + n) % m_repeatFrames;
    }
    m_repeatServed += static_cast<uint64_t>(frames);
    return frames;
}

int64_t SignalRenderer::renderFromSource(uint8_t* out, int64_t frames)
{
    m_rendered = true;
    return withSampleWriter(m_format.sample, [&](auto writer) -> int64_t {
        using W = decltype(writer);
        const int64_t frameBytes = 2 * sampleFormatTraits(W::kFormat).bytes;
        std::array<double, kChunkFrames> chunk{};
        Dither* dither = (m_dither && W::kInteger) ? &m_ditherState : nullptr;
        int64_t done = 0;
        while (done < frames) {
            const int64_t asked = std::min(kChunkFrames, frames - done);
            const int64_t n = m_source->render(chunk.data(), asked);
            if (n <= 0)
                break;
            uint8_t* at = out + done * frameBytes;
            int64_t i = 0;
            // A ramp moves the gain frame by frame; then it holds.
            for (; i < n && m_rampLeft > 0; ++i) {
                m_gain = --m_rampLeft == 0 ? m_target : m_gain + m_rampStep;
                m_clipped += storeFrames<W>(at + i * frameBytes, chunk.data() + i, 1, m_gain, dither);
            }
            m_clipped += storeFrames<W>(at + i * frameBytes, chunk.data() + i, n - i, m_gain, dither);
            done += n;
            if (n < asked)
                break;
        }
        return done;
    });
}

}  // namespace zv::signals
