// SPDX-License-Identifier: GPL-3.0-or-later
// Tone bursts: a sine at F1 for a number of cycles, then silence for a
// number of cycles or milliseconds, repeated.
//
// Every burst starts on a frame, with the sine's phase 0 there, so that a
// rectangular burst starts at a zero crossing and ends at one after exactly
// its whole cycles; a Hann burst lies under one Hann window over its
// on-time. Burst k starts at the frame nearest k times the repeat period,
// worked out from k each time in long double, so the bursts keep their rate
// exactly on average even when a cycle is not a whole number of frames,
// and no rounding builds up. As every burst starts on a frame, every burst
// has the same samples: they are worked out once and copied.
#include "signals/families.h"
#include "signals/tones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace zv::signals {

namespace {

constexpr double kMostCyclesOn = 10000;
constexpr int kMostCyclesOff = 100000;
constexpr double kLongestOffMs = 60000;
// Bursts up to this many frames keep their samples in a table (8 MiB);
// longer ones work each sample out as it is rendered.
constexpr int64_t kLargestTable = int64_t{1} << 20;

double cyclesOnOf(const SignalRequest& request)
{
    return request.burstCycles > 0 ? request.burstCycles : static_cast<double>(request.cyclesOn);
}

class BurstSource final : public SignalSource {
public:
    BurstSource(const SignalRequest& request, int32_t rate)
        : m_cyclesPerFrame(static_cast<long double>(request.f1) / rate), m_hann(request.hann)
    {
        const long double cycles = cyclesOnOf(request);
        m_onExact = cycles * rate / request.f1;
        m_onFrames = static_cast<int64_t>(std::ceil(m_onExact - 1e-9L));
        const long double off = request.offMs > 0 ? static_cast<long double>(request.offMs) * rate / 1000
                                                  : static_cast<long double>(request.cyclesOff) * rate / request.f1;
        m_repeatExact = m_onExact + off;
        m_nextStart = startOf(1);
        // A repeat of whole frames makes every burst start on its exact
        // frame and hold the same samples: the signal is periodic.
        const long double whole = std::round(m_repeatExact);
        if (std::fabs(m_repeatExact - whole) < 1e-9L)
            m_periodFrames = static_cast<int64_t>(whole);

        const int64_t tabled = std::min(m_onFrames, kLargestTable);
        auto table = std::make_shared<std::vector<double>>(static_cast<size_t>(tabled));
        long double sumSquares = 0;
        for (int64_t j = 0; j < tabled; ++j) {
            (*table)[static_cast<size_t>(j)] = sampleAt(j);
            sumSquares += static_cast<long double>((*table)[static_cast<size_t>(j)]) * (*table)[static_cast<size_t>(j)];
        }
        m_table = std::move(table);
        // The RMS over one repeat period: summed over the burst's own
        // samples, or for a burst too long for the table the integral of the
        // sine's square (1/2) under its window (3/8 of a Hann window's
        // square), which whole and half cycles meet exactly.
        const long double energy = m_onFrames <= kLargestTable ? sumSquares : m_onExact * (m_hann ? 3.0L / 16 : 0.5L);
        m_figures = {1.0, static_cast<double>(std::sqrt(energy / m_repeatExact)), 1.0};
    }

    int64_t render(double* out, int64_t frames) override
    {
        int64_t done = 0;
        while (done < frames) {
            if (m_at >= m_nextStart) {
                ++m_burst;
                m_start = m_nextStart;
                m_nextStart = startOf(m_burst + 1);
            }
            const int64_t local = m_at - m_start;
            int64_t n = std::min(frames - done, m_nextStart - m_at);
            if (local < m_onFrames) {
                n = std::min(n, m_onFrames - local);
                copyOn(out + done, local, n);
            } else {
                std::fill_n(out + done, n, 0.0);
            }
            m_at += n;
            done += n;
        }
        return done;
    }

    LevelFigures levelFigures() const override { return m_figures; }

    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<BurstSource>(*this); }
    int64_t periodFrames() const override { return m_periodFrames; }

private:
    // The first frame of burst k.
    int64_t startOf(int64_t k) const { return std::llround(static_cast<long double>(k) * m_repeatExact); }

    // Sample j of a burst, from its phase in cycles, reduced in long double.
    double sampleAt(int64_t j) const
    {
        const long double cycles = static_cast<long double>(j) * m_cyclesPerFrame;
        const auto phase = static_cast<double>(cycles - std::floor(cycles));
        double x = std::sin(2.0 * M_PI * phase);
        if (m_hann)
            x *= 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(static_cast<long double>(j) / m_onExact));
        return x;
    }

    void copyOn(double* out, int64_t from, int64_t n) const
    {
        const auto tabled = static_cast<int64_t>(m_table->size());
        const int64_t fromTable = std::clamp<int64_t>(tabled - from, 0, n);
        if (fromTable > 0)
            std::memcpy(out, m_table->data() + from, static_cast<size_t>(fromTable) * sizeof(double));
        for (int64_t i = fromTable; i < n; ++i)
            out[i] = sampleAt(from + i);
    }

    long double m_cyclesPerFrame;
    bool m_hann;
    long double m_onExact = 0;      // the on-time in frames, unrounded
    int64_t m_onFrames = 0;         // the frames j < m_onExact
    long double m_repeatExact = 0;  // on and off, in frames, unrounded
    std::shared_ptr<const std::vector<double>> m_table;
    LevelFigures m_figures;
    int64_t m_at = 0;  // the next frame
    int64_t m_burst = 0;
    int64_t m_start = 0;  // of m_burst
    int64_t m_nextStart = 0;
    int64_t m_periodFrames = 0;  // a repeat of whole frames, or 0
};

}  // namespace

std::string burstProblem(const SignalRequest& request, int32_t rate)
{
    if (std::string problem = toneFrequencyProblem("F1", request.f1, rate); !problem.empty())
        return problem;
    const double cycles = cyclesOnOf(request);
    const double unit = request.hann ? 0.5 : 1.0;
    if (!(cycles >= 1 && cycles <= kMostCyclesOn) || std::fabs(cycles / unit - std::round(cycles / unit)) > 1e-9)
        return request.hann ? "The cycles on must be from 1 to 10000, in whole or half cycles (6.5, say)"
                            : "The cycles on must be from 1 to 10000, in whole cycles (half cycles only for a Hann "
                              "burst)";
    if (!(request.offMs >= 0 && request.offMs <= kLongestOffMs))
        return "The time off must be from 0 to 60000 ms";
    if (request.offMs == 0 && (request.cyclesOff < 0 || request.cyclesOff > kMostCyclesOff))
        return "The cycles off must be from 0 to 100000";
    return "";
}

std::unique_ptr<SignalSource> makeBurst(const SignalRequest& request, int32_t rate)
{
    return std::make_unique<BurstSource>(request, rate);
}

}  // namespace zv::signals
