// SPDX-License-Identifier: GPL-3.0-or-later
// The response measurement. The recording is deconvolved in one pass of
// FFTW's transforms, by the regularised spectral division of the recording
// by the sweep as it was played (its fades and level included):
// H = R conj(S) / (|S|^2 + e), cut to the sweep's band. The transform is
// long enough that the correlation does not wrap: the linear impulse lands
// at the device's delay, the harmonics' responses (which land before it)
// at the transform's end. The linear response is read against what the
// analysis makes of a plain copy (the band kept, windowed alike).
#include "measure/measurement.h"
#include "measure/real_fft.h"

#include "signals/signal_level.h"
#include "signals/sweeps.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <optional>

namespace zv::measure {

namespace {

using Complex = std::complex<double>;

// The regularisation, below the sweep's strongest bin: -100 dB, far below
// any bin of the sweep's band, so that the band is divided out exactly.
constexpr double kRegularisation = 1e-10;
// The band kept falls to nothing over half an octave outside the sweep's.
constexpr double kBandEdgeOctaves = 0.5;
const double kBandEdgeFactor = std::exp2(-kBandEdgeOctaves);
// Least silence after the sweep for the recording's own noise figure.
constexpr double kLeastSilenceSeconds = 0.1;

double raisedCosine(double x) { return 0.5 - 0.5 * std::cos(std::numbers::pi * std::clamp(x, 0.0, 1.0)); }

// 1 from low to high, falling to 0 over kBandEdgeOctaves outside them.
double bandGain(double f, double low, double high)
{
    if (f >= low && f <= high)
        return 1;
    if (f <= low * kBandEdgeFactor || f >= high / kBandEdgeFactor)
        return 0;
    return raisedCosine(1.0 + std::log2(f / low) / kBandEdgeOctaves) *
           raisedCosine(1.0 + std::log2(high / f) / kBandEdgeOctaves);
}

double sumSquares(std::span<const float> samples)
{
    long double sum = 0;
    for (const float x : samples)
        sum += static_cast<long double>(x) * x;
    return static_cast<double>(sum);
}

double peakOf(std::span<const float> samples)
{
    float peak = 0;
    for (const float x : samples)
        peak = std::max(peak, std::fabs(x));
    return peak;
}

// The window of a response cut from `pre` frames before where it lands to
// `post` after: half-Hann tapers over the first half of `pre` and the last
// fifth of `post`, flat between.
std::vector<double> responseWindow(int64_t pre, int64_t post)
{
    std::vector<double> w(static_cast<size_t>(pre + post), 1.0);
    const int64_t rise = pre / 2;
    for (int64_t i = 0; i < rise; ++i)
        w[static_cast<size_t>(i)] = raisedCosine((static_cast<double>(i) + 0.5) / static_cast<double>(rise));
    const int64_t fall = post / 5;
    for (int64_t i = 0; i < fall; ++i)
        w[static_cast<size_t>(pre + post - 1 - i)] =
            raisedCosine((static_cast<double>(i) + 0.5) / static_cast<double>(fall));
    return w;
}

// The spectrum of a response cut out of the circular impulse response `h`
// around `centre`, windowed, with its time zero at `centre`: rotated so
// that it stands at the transform's first frame.
class CutSpectrum {
public:
    CutSpectrum(std::span<const double> h, int64_t centre, int64_t pre, int64_t post, RealFft& fft) : m_size(fft.size())
    {
        const std::vector<double> w = responseWindow(pre, post);
        const auto n = static_cast<int64_t>(h.size());
        const int64_t m = fft.size();
        double* in = fft.real();
        std::fill(in, in + m, 0.0);
        for (int64_t j = 0; j < pre + post; ++j) {
            const int64_t at = ((centre - pre + j) % n + n) % n;
            in[((j - pre) % m + m) % m] = h[static_cast<size_t>(at)] * w[static_cast<size_t>(j)];
        }
        fft.forward();
        m_bins.assign(fft.spectrum(), fft.spectrum() + fft.bins());
    }
    // The spectrum at f Hz, between its bins.
    Complex at(double f, int32_t rate) const
    {
        const double p = f * static_cast<double>(m_size) / rate;
        const auto k = static_cast<size_t>(std::floor(p));
        if (k + 1 >= m_bins.size())
            return m_bins.back();
        const double t = p - static_cast<double>(k);
        return m_bins[k] * (1.0 - t) + m_bins[k + 1] * t;
    }

private:
    int64_t m_size;
    std::vector<Complex> m_bins;
};

double toDb(double power) { return power > 0 ? 10.0 * std::log10(power) : -std::numeric_limits<double>::infinity(); }

double wrapDegrees(double degrees)
{
    double d = std::fmod(degrees, 360.0);
    if (d <= -180.0)
        d += 360.0;
    else if (d > 180.0)
        d -= 360.0;
    return d;
}

}  // namespace

std::vector<double> logGrid(double lowHz, double highHz)
{
    std::vector<double> grid;
    if (!(lowHz > 0) || !(highHz >= lowHz))
        return grid;
    const auto first = static_cast<int64_t>(std::ceil(kPointsPerOctave * std::log2(lowHz / 1000.0) - 1e-9));
    const auto last = static_cast<int64_t>(std::floor(kPointsPerOctave * std::log2(highHz / 1000.0) + 1e-9));
    for (int64_t i = first; i <= last; ++i)
        grid.push_back(1000.0 * std::exp2(static_cast<double>(i) / kPointsPerOctave));
    return grid;
}

std::string sweepProblem(const signals::SignalRequest& request, int32_t rate)
{
    if (request.family != signals::Family::ExpSweep)
        return "A response is measured with the exponential sweep";
    if (std::string problem = signals::requestProblem(request, rate); !problem.empty())
        return problem;
    return signals::levelProblem(request.level, signals::sweepFigures(*signals::sweepShape(request, rate)));
}

Measurement analyze(std::span<const float> recording, const signals::SignalRequest& request, int32_t rate,
                    const AnalysisOptions& options)
{
    Measurement result;
    if (request.family != signals::Family::ExpSweep || !signals::requestProblem(request, rate).empty())
        return result;
    const signals::SweepShape shape = *signals::sweepShape(request, rate);
    // The sweep rendered once; its level's figures from the same samples,
    // as sweepFigures works them out (peak 1, RMS over the whole length).
    const std::vector<double> sweep = signals::sweepSamples(shape);
    long double sweepSquares = 0;
    for (const double x : sweep)
        sweepSquares += static_cast<long double>(x) * x;
    const signals::LevelFigures figures{
        1.0, static_cast<double>(std::sqrt(sweepSquares / static_cast<long double>(shape.lengthFrames()))), 1.0};
    if (!signals::levelProblem(request.level, figures).empty())
        return result;
    const double gain = signals::gainFor(request.level, figures);
    const auto sweepFrames = static_cast<int64_t>(shape.sweepFrames);
    const auto recorded = std::max(static_cast<int64_t>(recording.size()), static_cast<int64_t>(shape.lengthFrames()));

    // The windows: the linear response's from pre before where it lands to
    // post after, never reaching half way to H2's.
    const double lnTwoFrames = shape.rateConstant * std::numbers::ln2 * rate;
    const auto halfToH2 = static_cast<int64_t>(std::floor(0.5 * lnTwoFrames));
    const int64_t pre = std::max<int64_t>(2, std::min(static_cast<int64_t>(options.preWindowSeconds * rate), halfToH2));
    const int64_t post = std::max<int64_t>(10, static_cast<int64_t>(options.postWindowSeconds * rate));
    const auto lastHarmonic =
        static_cast<int64_t>(std::ceil(shape.rateConstant * std::log(static_cast<double>(kLastHarmonic)) * rate));

    // The deconvolution, long enough that nothing read wraps onto anything
    // else: the linear window up to the recording's end, the harmonics'
    // windows up to H5's before it.
    RealFft fft(smoothFftSize(recorded + std::max(post, lastHarmonic + pre) + 1));
    const int64_t n = fft.size();
    double* in = fft.real();
    std::fill(in, in + n, 0.0);
    for (int64_t i = 0; i < sweepFrames; ++i)
        in[i] = gain * sweep[static_cast<size_t>(i)];
    fft.forward();
    std::vector<Complex> s(fft.spectrum(), fft.spectrum() + fft.bins());
    std::copy(recording.begin(), recording.end(), in);
    std::fill(in + recording.size(), in + n, 0.0);
    fft.forward();
    double strongest = 0;
    for (const Complex& x : s)
        strongest = std::max(strongest, std::norm(x));
    const double floor = kRegularisation * strongest;
    const double binHz = static_cast<double>(rate) / static_cast<double>(n);
    const double low = std::min(shape.f1, shape.f2);
    const double high = std::max(shape.f1, shape.f2);
    const double scale = 1.0 / static_cast<double>(n);
    Complex* r = fft.spectrum();
    for (int64_t k = 0; k < fft.bins(); ++k) {
        const Complex& sk = s[static_cast<size_t>(k)];
        const double band = bandGain(static_cast<double>(k) * binHz, low, high);
        r[k] = band > 0 ? r[k] * std::conj(sk) * (band * scale / (std::norm(sk) + floor)) : 0.0;
    }
    fft.backward();
    const std::span<const double> h(fft.real(), static_cast<size_t>(n));

    // Where the linear impulse lands: the largest sample from no delay up
    // to where the sweep would end with the recording.
    const int64_t searched = std::max<int64_t>(1, recorded - sweepFrames);
    int64_t d = 0;
    for (int64_t i = 1; i < searched; ++i)
        if (std::fabs(h[static_cast<size_t>(i)]) > std::fabs(h[static_cast<size_t>(d)]))
            d = i;
    double fraction = 0;
    if (d > 0 && d + 1 < n) {
        const double a = std::fabs(h[static_cast<size_t>(d - 1)]);
        const double b = std::fabs(h[static_cast<size_t>(d)]);
        const double c = std::fabs(h[static_cast<size_t>(d + 1)]);
        const double curvature = a - 2 * b + c;
        if (curvature < 0)
            fraction = 0.5 * (a - c) / curvature;
    }
    result.rate = rate;
    result.delayFrames = d;
    result.delaySeconds = (static_cast<double>(d) + fraction) / rate;

    result.impulseZero = pre;
    result.impulse.resize(static_cast<size_t>(pre + post));
    for (int64_t j = 0; j < pre + post; ++j)
        result.impulse[static_cast<size_t>(j)] =
            static_cast<float>(h[static_cast<size_t>(((d - pre + j) % n + n) % n)]);

    // The spectra: zero-padded four times past the window, for a smooth
    // reading between bins.
    RealFft cutFft(smoothFftSize(std::max<int64_t>(4 * (pre + post), 1 << 16)));
    const CutSpectrum linear(h, d, pre, post, cutFft);
    // What the band kept and the window make of a plain copy: the response
    // is read against it, so that neither bends the response near the
    // band's ends.
    const int64_t m = cutFft.size();
    for (int64_t k = 0; k < cutFft.bins(); ++k)
        cutFft.spectrum()[k] =
            bandGain(static_cast<double>(k) * rate / static_cast<double>(m), low, high) / static_cast<double>(m);
    cutFft.backward();
    const std::vector<double> band(cutFft.real(), cutFft.real() + m);
    const CutSpectrum reference(band, 0, pre, post, cutFft);
    const double gridLow = options.lowestHz > low && options.lowestHz < high ? options.lowestHz : low;
    const double gridHigh = options.highestHz > gridLow && options.highestHz < high ? options.highestHz : high;
    const std::vector<double> grid = logGrid(gridLow, std::min(gridHigh, 0.5 * rate));
    Curve& response = result.response;
    response.hz = grid;
    std::vector<double> fundamental;
    for (const double f : grid) {
        const Complex x = linear.at(f, rate) / reference.at(f, rate);
        fundamental.push_back(std::norm(x));
        response.db.push_back(toDb(std::norm(x)));
        response.degrees.push_back(wrapDegrees(std::arg(x) * 180.0 / std::numbers::pi));
    }

    // The harmonics: each cut from half way to its neighbours on either side
    // (the linear response for H2), at most the linear one's window.
    const double harmonicTop = std::min(high, 0.5 * rate);
    for (int k = kFirstHarmonic; k <= kLastHarmonic; ++k) {
        const double at = shape.rateConstant * std::log(static_cast<double>(k)) * rate;
        const auto centre = static_cast<int64_t>(std::llround(static_cast<double>(d) - at));
        const auto before = static_cast<int64_t>(0.5 * shape.rateConstant * std::log((k + 1.0) / k) * rate);
        const auto after = static_cast<int64_t>(0.5 * shape.rateConstant * std::log(k / (k - 1.0)) * rate);
        const CutSpectrum cut(h, centre, std::max<int64_t>(2, std::min(pre, before)),
                              std::max<int64_t>(10, std::min(post, after)), cutFft);
        Curve& curve = result.harmonics[static_cast<size_t>(k - kFirstHarmonic)];
        for (size_t i = 0; i < grid.size() && k * grid[i] <= harmonicTop; ++i) {
            curve.hz.push_back(grid[i]);
            curve.db.push_back(toDb(std::norm(cut.at(k * grid[i], rate)) / fundamental[i]));
        }
    }

    // The signal against the noise.
    result.peak = peakOf(recording);
    const auto total = static_cast<int64_t>(recording.size());
    const int64_t sweepEnd = std::min(total, d + sweepFrames);
    const int64_t quietFrom = std::min(total, sweepEnd + post);
    double signal = 0;
    double noise = 0;
    if (total - quietFrom >= static_cast<int64_t>(kLeastSilenceSeconds * rate) && sweepEnd > d) {
        signal = sumSquares(recording.subspan(static_cast<size_t>(d), static_cast<size_t>(sweepEnd - d))) /
                 static_cast<double>(sweepEnd - d);
        noise = sumSquares(recording.subspan(static_cast<size_t>(quietFrom))) / static_cast<double>(total - quietFrom);
    } else {
        // The windowed response's energy against that of as long a stretch
        // of the deconvolution's noise, past the response's window and
        // short of the farthest harmonic's (a sweep's length before it).
        const std::vector<double> w = responseWindow(pre, post);
        const int64_t noiseFrom = d + post;
        const int64_t noiseFrames = std::min(pre + post, std::max<int64_t>(0, n - sweepFrames - post - pre));
        for (int64_t j = 0; j < pre + post; ++j) {
            const double x = h[static_cast<size_t>(((d - pre + j) % n + n) % n)] * w[static_cast<size_t>(j)];
            signal += x * x;
        }
        for (int64_t j = 0; j < noiseFrames; ++j) {
            const double x = h[static_cast<size_t>((noiseFrom + j) % n)] * w[static_cast<size_t>(j)];
            noise += x * x;
        }
    }
    result.snrDb = noise > 0 ? std::min(kNoNoiseDb, toDb(signal / noise)) : kNoNoiseDb;
    return result;
}

std::string recordingProblem(std::span<const float> recording)
{
    const double peak = peakOf(recording);
    if (peak < kSilentLevel)
        return "The input is silent";
    if (peak >= kClipLevel)
        return "The input clipped";
    return "";
}

std::string recordingProblem(std::span<const float> recording, const Measurement& measurement)
{
    if (std::string problem = recordingProblem(recording); !problem.empty())
        return problem;
    if (measurement.snrDb < kLeastSnrDb)
        return "The input is too quiet: the signal is only " +
               std::to_string(static_cast<int>(std::floor(measurement.snrDb))) + " dB above the noise";
    return "";
}

Measurement average(std::span<const Measurement> measurements)
{
    if (measurements.empty())
        return {};
    const Measurement& first = measurements.front();
    std::vector<const Measurement*> alike;
    for (const Measurement& m : measurements)
        if (m.rate == first.rate && m.response.hz == first.response.hz)
            alike.push_back(&m);
    const auto count = static_cast<double>(alike.size());

    Measurement result;
    result.rate = first.rate;
    result.snrDb = kNoNoiseDb;
    double delaySum = 0;
    double secondsSum = 0;
    for (const Measurement* m : alike) {
        delaySum += static_cast<double>(m->delayFrames);
        secondsSum += m->delaySeconds;
        result.snrDb = std::min(result.snrDb, m->snrDb);
        result.peak = std::max(result.peak, m->peak);
    }
    result.delayFrames = std::llround(delaySum / count);
    result.delaySeconds = secondsSum / count;

    // The responses, as complex numbers.
    const size_t points = first.response.size();
    result.response.hz = first.response.hz;
    for (size_t i = 0; i < points; ++i) {
        Complex sum = 0;
        for (const Measurement* m : alike) {
            const double degrees = m->response.degrees.empty() ? 0.0 : m->response.degrees[i];
            sum += std::polar(std::pow(10.0, m->response.db[i] / 20.0), degrees * std::numbers::pi / 180.0);
        }
        sum /= count;
        result.response.db.push_back(toDb(std::norm(sum)));
        result.response.degrees.push_back(wrapDegrees(std::arg(sum) * 180.0 / std::numbers::pi));
    }
    for (size_t h = 0; h < result.harmonics.size(); ++h) {
        size_t shortest = first.harmonics[h].size();
        for (const Measurement* m : alike)
            shortest = std::min(shortest, m->harmonics[h].size());
        Curve& curve = result.harmonics[h];
        curve.hz.assign(first.harmonics[h].hz.begin(),
                        first.harmonics[h].hz.begin() + static_cast<ptrdiff_t>(shortest));
        for (size_t i = 0; i < shortest; ++i) {
            double power = 0;
            for (const Measurement* m : alike)
                power += std::pow(10.0, m->harmonics[h].db[i] / 10.0);
            curve.db.push_back(toDb(power / count));
        }
    }

    // The impulse responses, aligned where each lands.
    int64_t before = std::numeric_limits<int64_t>::max();
    int64_t after = std::numeric_limits<int64_t>::max();
    for (const Measurement* m : alike) {
        before = std::min(before, m->impulseZero);
        after = std::min(after, static_cast<int64_t>(m->impulse.size()) - m->impulseZero);
    }
    result.impulseZero = before;
    result.impulse.assign(static_cast<size_t>(std::max<int64_t>(0, before + after)), 0.0f);
    for (int64_t j = 0; j < before + after; ++j) {
        double sum = 0;
        for (const Measurement* m : alike)
            sum += m->impulse[static_cast<size_t>(m->impulseZero - before + j)];
        result.impulse[static_cast<size_t>(j)] = static_cast<float>(sum / count);
    }
    return result;
}

Curve smooth(const Curve& curve, int n)
{
    if (n <= 0 || curve.size() < 2)
        return curve;
    const double spacing = std::log2(curve.hz[1] / curve.hz[0]);
    const auto half = static_cast<int64_t>(std::floor(1.0 / (2.0 * n * spacing) + 1e-6));
    const auto points = static_cast<int64_t>(curve.size());
    std::vector<double> powers(curve.size());
    for (size_t i = 0; i < curve.size(); ++i)
        powers[i] = std::pow(10.0, curve.db[i] / 10.0);
    Curve result = curve;
    for (int64_t i = 0; i < points; ++i) {
        const int64_t from = std::max<int64_t>(0, i - half);
        const int64_t to = std::min(points, i + half + 1);
        double sum = 0;
        for (int64_t j = from; j < to; ++j)
            sum += powers[static_cast<size_t>(j)];
        result.db[static_cast<size_t>(i)] = toDb(sum / static_cast<double>(to - from));
    }
    return result;
}

}  // namespace zv::measure
