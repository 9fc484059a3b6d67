// SPDX-License-Identifier: GPL-3.0-or-later
// The inverse filter of a sweep, and deconvolving a recording of it.
//
// The filter is worked out in the frequency domain from the sweep as it is
// rendered (fades included): H = conj(S) W / (|S|^2 + e), delayed, where W
// is the band kept (1 from 2 f1 to 2^(-1/8) f2, a raised-cosine edge in log
// frequency down to 0 at f1 and at f2) and e a regularisation far below the sweep's weakest part
// in the band. S H is then W, flat to a few thousandths of a decibel, and
// its impulse the band-limited one of W.
#include "signals/sweeps.h"
#include "signals/fft_planner.h"

#include "riff/riff.h"
#include "signals/signal_level.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>

namespace zv::signals {

namespace {

// Below the sweep's strongest bin, the regularisation: -60 dB.
constexpr double kRegularisation = 1e-6;
// The band's edges: an octave up from f1, an eighth of an octave down to f2.
constexpr double kLowEdgeOctaves = 1.0;
constexpr double kHighEdgeOctaves = 0.125;
// Room kept on either side of the time-reversed sweep for the band edges'
// ringing: this many periods of the lowest frequency.
constexpr double kMarginPeriods = 4.0;

// The smallest size from `least` up with no prime factor above 5.
size_t fftSize(size_t least)
{
    for (size_t n = std::max<size_t>(least, 2);; ++n) {
        size_t m = n;
        for (const size_t p : {2u, 3u, 5u})
            while (m % p == 0)
                m /= p;
        if (m == 1)
            return n;
    }
}

// A forward or backward real transform of `size` points over real/spectrum.
class RealTransform {
public:
    explicit RealTransform(size_t size)
        : m_size(size), m_real(fftw_alloc_real(size)), m_spectrum(fftw_alloc_complex(size / 2 + 1))
    {
        const std::lock_guard lock(fftPlannerLock());
        const auto n = static_cast<int>(size);
        m_forward = fftw_plan_dft_r2c_1d(n, m_real.get(), m_spectrum.get(), FFTW_ESTIMATE);
        m_backward = fftw_plan_dft_c2r_1d(n, m_spectrum.get(), m_real.get(), FFTW_ESTIMATE);
    }
    ~RealTransform()
    {
        const std::lock_guard lock(fftPlannerLock());
        fftw_destroy_plan(m_forward);
        fftw_destroy_plan(m_backward);
    }
    RealTransform(const RealTransform&) = delete;
    RealTransform& operator=(const RealTransform&) = delete;

    size_t size() const { return m_size; }
    size_t bins() const { return m_size / 2 + 1; }
    double* real() { return m_real.get(); }
    std::complex<double>* spectrum() { return reinterpret_cast<std::complex<double>*>(m_spectrum.get()); }

    // Zero-padded `samples` into the spectrum.
    void forward(const std::vector<double>& samples)
    {
        std::copy(samples.begin(), samples.end(), m_real.get());
        std::fill(m_real.get() + samples.size(), m_real.get() + m_size, 0.0);
        fftw_execute(m_forward);
    }
    // The spectrum back into real(), scaled by 1/size (FFTW's is not).
    void backward()
    {
        fftw_execute(m_backward);
        const double scale = 1.0 / static_cast<double>(m_size);
        for (size_t i = 0; i < m_size; ++i)
            m_real[i] *= scale;
    }

private:
    size_t m_size;
    RealArray m_real;
    ComplexArray m_spectrum;
    fftw_plan m_forward = nullptr;
    fftw_plan m_backward = nullptr;
};

double raisedCosine(double x) { return 0.5 - 0.5 * std::cos(std::numbers::pi * std::clamp(x, 0.0, 1.0)); }

// The band kept, at f Hz: it rises from low over an octave and falls to high
// over an eighth of one, inside the sweep's own band, where the sweep has
// the energy to be inverted.
double bandGain(double f, double low, double high)
{
    if (f <= 0)
        return 0;
    return raisedCosine(std::log2(f / low) / kLowEdgeOctaves) * raisedCosine(std::log2(high / f) / kHighEdgeOctaves);
}

struct InversePlan {
    SweepShape shape;
    uint64_t margin = 0;  // frames before and after the time-reversed sweep
    uint64_t delay() const { return shape.sweepFrames - 1 + margin; }
    uint64_t frames() const { return shape.sweepFrames + 2 * margin; }
};

std::optional<InversePlan> inversePlan(const SignalRequest& request, int32_t rate)
{
    const std::optional<SweepShape> shape = sweepShape(request, rate);
    if (!shape)
        return std::nullopt;
    const double lowest = std::min(shape->f1, shape->f2);
    const auto margin = static_cast<uint64_t>(std::llround(kMarginPeriods / lowest * rate));
    return InversePlan{*shape, std::min(margin, shape->sweepFrames)};
}

}  // namespace

uint64_t inverseFilterDelay(const SignalRequest& request, int32_t rate)
{
    const std::optional<InversePlan> plan = inversePlan(request, rate);
    return plan ? plan->delay() : 0;
}

std::vector<double> inverseFilter(const SignalRequest& request, int32_t rate)
{
    const std::optional<InversePlan> plan = inversePlan(request, rate);
    if (!plan)
        return {};
    const SweepShape& shape = plan->shape;
    const std::vector<double> sweep = sweepSamples(shape);
    const double gain = gainFor(request.level, sweepFigures(shape));

    RealTransform fft(fftSize(2 * plan->frames()));
    fft.forward(sweep);
    std::complex<double>* s = fft.spectrum();
    double strongest = 0;
    for (size_t k = 0; k < fft.bins(); ++k)
        strongest = std::max(strongest, std::norm(s[k]));
    const double floor = kRegularisation * strongest;
    const double binHz = static_cast<double>(rate) / static_cast<double>(fft.size());
    const double low = std::min(shape.f1, shape.f2);
    const double high = std::max(shape.f1, shape.f2);
    const double turnsPerBin = static_cast<double>(plan->delay()) / static_cast<double>(fft.size());
    for (size_t k = 0; k < fft.bins(); ++k) {
        const double band = bandGain(static_cast<double>(k) * binHz, low, high);
        // The delay, as a whole number of turns dropped before the sine.
        const double turns = std::fmod(static_cast<double>(k) * turnsPerBin, 1.0);
        const std::complex<double> delay = std::polar(1.0, -2.0 * std::numbers::pi * turns);
        s[k] = std::conj(s[k]) * (band / ((std::norm(s[k]) + floor) * gain)) * delay;
    }
    fft.backward();
    return std::vector<double>(fft.real(), fft.real() + plan->frames());
}

std::vector<double> deconvolve(const std::vector<double>& recording, const SignalRequest& request, int32_t rate)
{
    const std::vector<double> inverse = inverseFilter(request, rate);
    if (inverse.empty() || recording.empty())
        return {};
    const size_t frames = recording.size() + inverse.size() - 1;
    RealTransform fft(fftSize(frames));
    fft.forward(inverse);
    std::vector<std::complex<double>> h(fft.spectrum(), fft.spectrum() + fft.bins());
    fft.forward(recording);
    for (size_t k = 0; k < fft.bins(); ++k)
        fft.spectrum()[k] *= h[k];
    fft.backward();
    return std::vector<double>(fft.real(), fft.real() + frames);
}

SaveResult saveInverseFilter(const SignalRequest& request, int32_t rate, const std::string& path,
                             const std::string& date)
{
    if (const std::string problem = requestProblem(request, rate); !problem.empty())
        return {false, "Cannot save the inverse filter (" + path + "): " + problem};
    if (request.family != Family::ExpSweep && request.family != Family::Chirp)
        return {false, "Cannot save the inverse filter (" + path + "): only a sweep has one"};
    // The filter answers the sweep at its level: one that cannot be saved
    // has none.
    if (const std::string problem = levelProblem(request.level, sweepFigures(*sweepShape(request, rate)));
        !problem.empty())
        return {false, "Cannot save the inverse filter (" + path + "): " + problem};
    const std::vector<double> inverse = inverseFilter(request, rate);
    const StreamFormat format{rate, SampleFormat::F32};
    if (inverse.size() > maxPlainFrames(format))
        return {false, "Cannot save the inverse filter (" + path + "): too long for a wave file"};
    const std::vector<float> samples(inverse.begin(), inverse.end());
    return saveFloatWave(path, samples, rate, date);
}

}  // namespace zv::signals
