// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals/signal_renderer.h"

#include "signals/signal_level.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zv::signals {

namespace {

// Frames the source renders at a time into the renderer's own buffer.
constexpr int64_t kChunkFrames = 1024;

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
      m_clipped(other.m_clipped)
{
}

double SignalRenderer::targetGain() const
{
    const double gain = gainFor(m_level, m_figures);
    return m_inverted ? -gain : gain;
}

void SignalRenderer::setLevel(Level level)
{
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

bool SignalRenderer::setFrequencies(double f1, double f2) { return m_source->setFrequencies(f1, f2); }

int64_t SignalRenderer::render(uint8_t* out, int64_t frames)
{
    m_rendered = true;
    return withSampleWriter(m_format.sample, [&](auto writer) -> int64_t {
        using W = decltype(writer);
        constexpr double kScale = static_cast<double>(W::kSineScale);
        const int sampleBytes = sampleFormatTraits(W::kFormat).bytes;
        std::array<double, kChunkFrames> chunk{};
        Dither* dither = (m_dither && W::kInteger) ? &m_ditherState : nullptr;
        int64_t done = 0;
        while (done < frames) {
            const int64_t n = m_source->render(chunk.data(), std::min(kChunkFrames, frames - done));
            if (n <= 0)
                break;
            uint8_t* at = out + done * 2 * sampleBytes;
            for (int64_t i = 0; i < n; ++i) {
                if (m_rampLeft > 0) {
                    m_gain = --m_rampLeft == 0 ? m_target : m_gain + m_rampStep;
                }
                const double x = chunk[i] * m_gain;
                if (std::fabs(x) > 1.0)
                    m_clipped += 2;
                putSample<W>(at, x * kScale, dither);
                putSample<W>(at + sampleBytes, x * kScale, dither);
                at += 2 * sampleBytes;
            }
            done += n;
            if (n < std::min(kChunkFrames, frames - (done - n)))
                break;
        }
        return done;
    });
}

}  // namespace zv::signals
