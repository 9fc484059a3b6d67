// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals/sweeps.h"

#include "engine/render_limits.h"
#include "signals/families.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

namespace zv::signals {

namespace {

// Frames per block: each block's phase is taken afresh from t in long
// double, the frames within it in double from that anchor.
constexpr int kBlockFrames = 1024;
// The fades: over the sweep's first three cycles, and its last three or
// 5 ms, whichever is longer; each at most a tenth of the sweep.
constexpr double kFadeInCycles = 3.0;
constexpr double kFadeOutCycles = 3.0;
constexpr double kShortestFadeOutSeconds = 0.005;

std::string hzText(double hz)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", hz);
    std::string s = text;
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s + " Hz";
}

std::string secondsText(double seconds)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

bool isSweep(Family family) { return family == Family::ExpSweep || family == Family::Chirp; }

// The exponential sweep's whole number of turns f1 L.
double turnsOf(double f1, double f2, double seconds) { return std::round(f1 * seconds / std::log(f2 / f1)); }

// sin(2 pi x) for x of any size below 2^51 turns: x is brought to within a
// quarter turn of a whole or half turn, and the sine taken there by its
// Taylor series to the 15th power (error below 1e-11, 220 dB down). Written to
// vectorise: no branch, no library call.
inline double sinTurns(double x)
{
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to a whole number
    const double u = x - ((x + kRound) - kRound);  // -0.5 .. 0.5
    // sin(2 pi u) = sin(2 pi v): u reflected about the quarter turns.
    const double v = std::copysign(0.25 - std::fabs(std::fabs(u) - 0.25), u);
    const double y = 2.0 * std::numbers::pi * v;
    const double y2 = y * y;
    double p = -1.0 / 1307674368000.0;  // -1/15!
    p = p * y2 + 1.0 / 6227020800.0;
    p = p * y2 - 1.0 / 39916800.0;
    p = p * y2 + 1.0 / 362880.0;
    p = p * y2 - 1.0 / 5040.0;
    p = p * y2 + 1.0 / 120.0;
    p = p * y2 - 1.0 / 6.0;
    const double s = y + y * y2 * p;
    const double below = s > 1.0 ? 1.0 : s;
    return below < -1.0 ? -1.0 : below;
}

// How long the sweep takes for its first (or last) `cycles` cycles; not
// finite when it has fewer.
double cyclesSeconds(const SweepShape& shape, double cycles, bool first)
{
    if (shape.exponential) {
        const double L = shape.rateConstant;
        return first ? L * std::log1p(cycles / (shape.f1 * L)) : -L * std::log1p(-cycles / (shape.f2 * L));
    }
    // f t + slope t^2 / 2 = cycles, from the start forwards or the end back.
    const double slope = (shape.f2 - shape.f1) / shape.seconds * (first ? 1.0 : -1.0);
    const double f = first ? shape.f1 : shape.f2;
    return 2.0 * cycles / (f + std::sqrt(f * f + 2.0 * cycles * slope));
}

// Frames i0 .. i1 of an exponential block: phase(t0 + i) = fraction +
// scale (exp(i / (rate L)) - 1), growth[i] holding the second factor.
void exponentialBlock(double fraction, double scale, const double* growth, int i0, int i1, double* out)
{
    for (int i = i0; i < i1; ++i)
        out[i - i0] = sinTurns(fraction + scale * growth[i]);
}

// Frames i0 .. i1 of a linear block: phase(t0 + i) = fraction +
// i (step + i curve).
void linearBlock(double fraction, double step, double curve, int i0, int i1, double* out)
{
    for (int i = i0; i < i1; ++i) {
        const auto k = static_cast<double>(i);
        out[i - i0] = sinTurns(fraction + k * (step + k * curve));
    }
}

// The sweep's samples, any stretch of them on demand: each block of
// kBlockFrames (counted from the first frame) starts from its phase worked
// out from t in long double, so a frame is the same however the stretches
// fall.
class SweepOscillator {
public:
    explicit SweepOscillator(const SweepShape& shape) : m_shape(shape)
    {
        if (!shape.exponential)
            return;
        m_framesPerL = static_cast<long double>(shape.rateConstant) * shape.rate;
        m_turns = std::round(static_cast<long double>(shape.f1) * shape.rateConstant);
        auto growth = std::make_shared<std::vector<double>>(kBlockFrames);
        for (int i = 0; i < kBlockFrames; ++i)
            (*growth)[static_cast<size_t>(i)] =
                static_cast<double>(std::expm1(static_cast<long double>(i) / m_framesPerL));
        m_growth = std::move(growth);
    }

    const SweepShape& shape() const { return m_shape; }

    // Frames first .. first + count (all within the sweep) into out.
    void render(uint64_t first, uint64_t count, double* out) const
    {
        const uint64_t end = first + count;
        for (uint64_t at = first; at < end;) {
            const uint64_t start = at / kBlockFrames * kBlockFrames;
            const auto i0 = static_cast<int>(at - start);
            const auto i1 = static_cast<int>(std::min<uint64_t>(end - start, kBlockFrames));
            block(start, i0, i1, out + (at - first));
            at = start + static_cast<uint64_t>(i1);
        }
        fade(first, count, out);
    }

private:
    void block(uint64_t start, int i0, int i1, double* out) const
    {
        if (m_shape.exponential) {
            const long double phase = m_turns * std::expm1(static_cast<long double>(start) / m_framesPerL);
            const auto fraction = static_cast<double>(phase - std::floor(phase));
            const auto scale = static_cast<double>(m_turns + phase);  // f1 L exp(t0 / L)
            exponentialBlock(fraction, scale, m_growth->data(), i0, i1, out);
            return;
        }
        const long double rate = m_shape.rate;
        const long double f1 = m_shape.f1;
        const long double slope = (static_cast<long double>(m_shape.f2) - f1) / m_shape.seconds;  // Hz per second
        const long double t = static_cast<long double>(start) / rate;
        const long double phase = f1 * t + slope * t * t / 2;
        const auto fraction = static_cast<double>(phase - std::floor(phase));
        const auto step = static_cast<double>((f1 + slope * t) / rate);  // turns per frame at t0
        const auto curve = static_cast<double>(slope / (2 * rate * rate));
        linearBlock(fraction, step, curve, i0, i1, out);
    }

    // The half-Hann fades, 0 at the first and the last frame:
    // sin^2(pi i / (2 F)) for the i-th frame from the end.
    void fade(uint64_t first, uint64_t count, double* out) const
    {
        const uint64_t end = first + count;
        const auto in = static_cast<double>(m_shape.fadeInFrames);
        for (uint64_t n = first; n < std::min(end, m_shape.fadeInFrames); ++n) {
            const double w = sinTurns(static_cast<double>(n) / (4.0 * in));
            out[n - first] *= w * w;
        }
        const uint64_t outFrom = m_shape.sweepFrames - m_shape.fadeOutFrames;
        const auto outFrames = static_cast<double>(m_shape.fadeOutFrames);
        for (uint64_t n = std::max(first, outFrom); n < end; ++n) {
            const double w = sinTurns(static_cast<double>(m_shape.sweepFrames - 1 - n) / (4.0 * outFrames));
            out[n - first] *= w * w;
        }
    }

    SweepShape m_shape;
    long double m_framesPerL = 0;
    long double m_turns = 0;
    std::shared_ptr<const std::vector<double>> m_growth;  // exp(i / (rate L)) - 1, shared by copies
};

class SweepSource : public SignalSource {
public:
    explicit SweepSource(const SweepShape& shape) : m_oscillator(shape), m_figures(sweepFigures(shape)) {}

    int64_t render(double* out, int64_t frames) override
    {
        const SweepShape& shape = m_oscillator.shape();
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(frames), shape.lengthFrames() - m_at);
        const uint64_t fromSweep = m_at < shape.sweepFrames ? std::min(shape.sweepFrames - m_at, n) : 0;
        m_oscillator.render(m_at, fromSweep, out);
        std::fill(out + fromSweep, out + n, 0.0);
        m_at += n;
        return static_cast<int64_t>(n);
    }
    std::optional<uint64_t> lengthFrames() const override { return m_oscillator.shape().lengthFrames(); }
    LevelFigures levelFigures() const override { return m_figures; }
    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<SweepSource>(*this); }

private:
    SweepOscillator m_oscillator;
    LevelFigures m_figures;
    uint64_t m_at = 0;
};

}  // namespace

std::string sweepProblem(const SignalRequest& request, int32_t rate)
{
    if (!isSweep(request.family))
        return "Not a sweep";
    const double highest = highestToneHz(rate);
    const bool exponential = request.family == Family::ExpSweep;
    const std::string range =
        hzText(kLowestSweepHz) + " to " + hzText(highest) + " at " + std::to_string(rate) + " frames/s";
    if (!std::isfinite(request.f1) || request.f1 < kLowestSweepHz || request.f1 > highest)
        return "The sweep's F1 must be from " + range;
    if (!std::isfinite(request.f2) || request.f2 < kLowestSweepHz || request.f2 > highest)
        return "The sweep's F2 must be from " + range;
    if (exponential && request.f2 <= request.f1)
        return "The exponential sweep's F2 must be above its F1 (" + hzText(request.f1) + "), up to " + hzText(highest);
    if (!exponential && request.f2 == request.f1)
        return "The chirp's F2 must differ from its F1 (" + hzText(request.f1) + ")";
    if (!std::isfinite(request.seconds) || request.seconds < kShortestSweepSeconds ||
        request.seconds > kLongestSweepSeconds)
        return "The sweep's length must be from " + secondsText(kShortestSweepSeconds) + " to " +
               secondsText(kLongestSweepSeconds);
    if (exponential && turnsOf(request.f1, request.f2, request.seconds) < 1.0) {
        // The shortest length whose f1 L rounds to 1.
        const double shortest = 0.5 * std::log(request.f2 / request.f1) / request.f1;
        return "An exponential sweep from " + hzText(request.f1) + " to " + hzText(request.f2) + " must be at least " +
               secondsText(std::ceil(shortest * 100.0) / 100.0) + " long";
    }
    return "";
}

std::optional<SweepShape> sweepShape(const SignalRequest& request, int32_t rate)
{
    if (!sweepProblem(request, rate).empty())
        return std::nullopt;
    SweepShape shape;
    shape.exponential = request.family == Family::ExpSweep;
    shape.rate = rate;
    shape.f1 = request.f1;
    shape.f2 = request.f2;
    shape.seconds = request.seconds;
    if (shape.exponential) {
        const double turns = turnsOf(request.f1, request.f2, request.seconds);
        shape.rateConstant = turns / request.f1;
        shape.seconds = shape.rateConstant * std::log(request.f2 / request.f1);
    }
    shape.sweepFrames = static_cast<uint64_t>(std::llround(shape.seconds * rate));
    const auto framesOf = [&](double seconds) {
        const double tenth = static_cast<double>(shape.sweepFrames / 10);
        return static_cast<uint64_t>(std::isfinite(seconds) ? std::min(tenth, std::round(seconds * rate)) : tenth);
    };
    shape.fadeInFrames = framesOf(cyclesSeconds(shape, kFadeInCycles, true));
    shape.fadeOutFrames = framesOf(std::max(kShortestFadeOutSeconds, cyclesSeconds(shape, kFadeOutCycles, false)));
    shape.silenceFrames = static_cast<uint64_t>(std::llround(kSweepSilenceSeconds * rate));
    return shape;
}

std::vector<double> sweepSamples(const SweepShape& shape)
{
    std::vector<double> samples(shape.sweepFrames);
    SweepOscillator(shape).render(0, shape.sweepFrames, samples.data());
    return samples;
}

LevelFigures sweepFigures(const SweepShape& shape)
{
    // Rendered a block at a time, never stored; four partial sums, so that
    // the sum need not wait on each addition.
    const SweepOscillator oscillator(shape);
    std::array<double, kBlockFrames> block{};
    std::array<double, 4> sums{};
    for (uint64_t at = 0; at < shape.sweepFrames; at += kBlockFrames) {
        const uint64_t n = std::min<uint64_t>(kBlockFrames, shape.sweepFrames - at);
        oscillator.render(at, n, block.data());
        std::fill(block.begin() + static_cast<ptrdiff_t>(n), block.end(), 0.0);
        for (size_t i = 0; i < kBlockFrames; i += 4)
            for (size_t j = 0; j < 4; ++j)
                sums[j] += block[i + j] * block[i + j];
    }
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    const uint64_t length = shape.lengthFrames();
    const double rms = length > 0 ? std::sqrt(sum / static_cast<double>(length)) : 0.0;
    return {1.0, rms, 1.0};
}

std::unique_ptr<SignalSource> makeSweep(const SignalRequest& request, int32_t rate)
{
    const std::optional<SweepShape> shape = sweepShape(request, rate);
    if (!shape)
        return nullptr;
    return std::make_unique<SweepSource>(*shape);
}

}  // namespace zv::signals
