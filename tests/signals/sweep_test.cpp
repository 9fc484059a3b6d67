// SPDX-License-Identifier: GPL-3.0-or-later
// The continuous sweeps: their frequency laws, the synchronized exponential
// sweep's harmonics, its inverse filter, their lengths and refusals.
#include "signals/signal_renderer.h"
#include "signals/signal_request.h"
#include "signals/sweeps.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace zv::signals {
namespace {

using Complex = std::complex<double>;

SignalRequest sweepRequest(Family family, double f1, double f2, double seconds)
{
    SignalRequest r;
    r.family = family;
    r.f1 = f1;
    r.f2 = f2;
    r.seconds = seconds;
    r.level = {0.0, LevelMeasure::Peak};
    return r;
}

// The whole signal a source renders, in chunks of an odd size.
std::vector<double> renderAll(SignalSource& source)
{
    std::vector<double> out(*source.lengthFrames() + 100);
    size_t done = 0;
    while (done < out.size()) {
        const int64_t n =
            source.render(out.data() + done, std::min<int64_t>(777, static_cast<int64_t>(out.size() - done)));
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

// A complex transform of x, forward or backward (unscaled).
std::vector<Complex> transform(std::vector<Complex> x, int sign)
{
    auto* data = reinterpret_cast<fftw_complex*>(x.data());
    fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(x.size()), data, data, sign, FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return x;
}

// The analytic signal of x: x plus i times its Hilbert transform.
std::vector<Complex> analytic(const std::vector<double>& x)
{
    std::vector<Complex> z = transform(std::vector<Complex>(x.begin(), x.end()), FFTW_FORWARD);
    const size_t n = z.size();
    for (size_t k = 1; k < n; ++k)
        z[k] *= k < (n + 1) / 2 ? 2.0 : (2 * k == n ? 1.0 : 0.0);
    z = transform(std::move(z), FFTW_BACKWARD);
    for (Complex& v : z)
        v /= static_cast<double>(n);
    return z;
}

// The instantaneous frequency between frames n and n + 1, from the
// analytic signal's phase.
double frequencyAt(const std::vector<Complex>& z, size_t n, int32_t rate)
{
    return std::arg(z[n + 1] * std::conj(z[n])) / (2 * std::numbers::pi) * rate;
}

struct LawCase {
    Family family;
    double f1, f2, seconds;
    int32_t rate;
};

// A case's name, for the test's: "Exp20To20000At48000".
template <typename Case>
std::string caseName(const Case& c)
{
    return std::string(c.family == Family::ExpSweep ? "Exp" : "Chirp") + std::to_string(std::llround(c.f1)) + "To" +
           std::to_string(std::llround(c.f2)) + "At" + std::to_string(c.rate);
}
template <typename Case>
std::string paramName(const testing::TestParamInfo<Case>& info)
{
    return caseName(info.param);
}
void PrintTo(const LawCase& c, std::ostream* out) { *out << caseName(c); }

class SweepLaw : public testing::TestWithParam<LawCase> {};

// Away from the fades, every frame's frequency is the law's within 0.1 %:
// f1 exp(t ln(f2/f1) / T) with T the sweep's own (rounded) length, or the
// chirp's f1 + (f2 - f1) t / T.
TEST_P(SweepLaw, InstantaneousFrequencyFollowsTheLaw)
{
    const LawCase c = GetParam();
    const SignalRequest request = sweepRequest(c.family, c.f1, c.f2, c.seconds);
    const std::optional<SweepShape> shape = sweepShape(request, c.rate);
    ASSERT_TRUE(shape);
    const std::vector<Complex> z = analytic(sweepSamples(*shape));
    const double T = shape->seconds;
    const uint64_t guard = shape->sweepFrames / 50;
    double worst = 0;
    for (uint64_t n = shape->fadeInFrames + guard; n + shape->fadeOutFrames + guard < shape->sweepFrames; n += 3) {
        const double t = (static_cast<double>(n) + 0.5) / c.rate;
        const double expected = c.family == Family::ExpSweep ? c.f1 * std::exp(t * std::log(c.f2 / c.f1) / T)
                                                             : c.f1 + (c.f2 - c.f1) * t / T;
        worst = std::max(worst, std::fabs(frequencyAt(z, n, c.rate) / expected - 1.0));
    }
    EXPECT_LT(worst, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SweepLaw,
                         testing::Values(LawCase{Family::ExpSweep, 20, 20000, 10, 48000},
                                         LawCase{Family::ExpSweep, 15.5, 2000.25, 6, 44100},
                                         LawCase{Family::ExpSweep, 1000, 90000, 2, 192000},
                                         LawCase{Family::Chirp, 20, 20000, 5, 48000},
                                         LawCase{Family::Chirp, 15000, 100.5, 3, 44100}),
                         paramName<LawCase>);

// Every sample against the sweep's law worked out in long double from t:
// sin(2 pi f1 L (exp(t / L) - 1)), or sin(2 pi (f1 t + (f2 - f1) t^2 / 2T)),
// times the half-Hann fades.
TEST_P(SweepLaw, SamplesMatchTheLawInLongDouble)
{
    const LawCase c = GetParam();
    const std::optional<SweepShape> shape = sweepShape(sweepRequest(c.family, c.f1, c.f2, c.seconds), c.rate);
    ASSERT_TRUE(shape);
    const std::vector<double> samples = sweepSamples(*shape);
    ASSERT_EQ(samples.size(), shape->sweepFrames);
    const long double pi = std::numbers::pi_v<long double>;
    const long double L = shape->rateConstant;
    const long double turns = std::round(static_cast<long double>(c.f1) * L);
    double worst = 0;
    for (uint64_t n = 0; n < samples.size(); ++n) {
        const long double t = static_cast<long double>(n) / c.rate;
        const long double phase = c.family == Family::ExpSweep
                                      ? turns * std::expm1(t / L)
                                      : c.f1 * t + (static_cast<long double>(c.f2) - c.f1) * t * t / (2 * c.seconds);
        long double w = 1;
        if (n < shape->fadeInFrames)
            w = 0.5L - 0.5L * std::cos(pi * n / shape->fadeInFrames);
        if (const uint64_t fromEnd = shape->sweepFrames - 1 - n; fromEnd < shape->fadeOutFrames)
            w = 0.5L - 0.5L * std::cos(pi * fromEnd / shape->fadeOutFrames);
        const long double model = w * std::sin(2 * pi * (phase - std::floor(phase)));
        worst = std::max(worst, static_cast<double>(std::fabs(model - samples[n])));
    }
    EXPECT_LT(worst, 1e-10);
}

TEST(ExpSweep, LengthIsRoundedToWholeTurnsWithFadesAndSilence)
{
    const SignalRequest request = sweepRequest(Family::ExpSweep, 20, 20000, 10);
    const std::optional<SweepShape> shape = sweepShape(request, 48000);
    ASSERT_TRUE(shape);
    // f1 L = round(20 * 10 / ln 1000) = 29, so L = 1.45 s and T = 10.0165 s.
    EXPECT_DOUBLE_EQ(shape->rateConstant, 29.0 / 20.0);
    EXPECT_NEAR(shape->seconds, 1.45 * std::log(1000.0), 1e-12);
    EXPECT_EQ(shape->sweepFrames, static_cast<uint64_t>(std::llround(1.45 * std::log(1000.0) * 48000)));
    EXPECT_EQ(shape->silenceFrames, 48000u);

    auto source = makeSource(request, 48000);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->lengthFrames(), shape->lengthFrames());
    const std::vector<double> all = renderAll(*source);
    ASSERT_EQ(all.size(), shape->lengthFrames());
    // Rendered in chunks, the same samples as in one piece.
    const std::vector<double> sweep = sweepSamples(*shape);
    ASSERT_TRUE(std::equal(sweep.begin(), sweep.end(), all.begin()));
    EXPECT_TRUE(
        std::all_of(all.begin() + static_cast<ptrdiff_t>(sweep.size()), all.end(), [](double x) { return x == 0.0; }));
    // Faded from and to silence: the first and last frames 0, the fades'
    // ends small, the middle at full amplitude.
    EXPECT_EQ(sweep.front(), 0.0);
    EXPECT_NEAR(sweep.back(), 0.0, 1e-12);
    EXPECT_LT(std::fabs(sweep[10]), 0.001);
    // The first three cycles: 29 (exp(t / L) - 1) = 3.
    EXPECT_EQ(shape->fadeInFrames, static_cast<uint64_t>(std::llround(1.45 * std::log(32.0 / 29.0) * 48000)));
    EXPECT_EQ(shape->fadeOutFrames, 240u);  // 5 ms
    const double largest = std::fabs(
        *std::max_element(sweep.begin(), sweep.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
    EXPECT_LE(largest, 1.0);
    EXPECT_GT(largest, 0.9999);

    // Its figures: peak 1, the RMS of the whole length, silence included.
    const LevelFigures figures = source->levelFigures();
    const LevelFigures measured = measureFigures(*makeSource(request, 48000), static_cast<int64_t>(all.size()));
    EXPECT_EQ(figures.peak, 1.0);
    EXPECT_EQ(figures.samplePeak, 1.0);
    EXPECT_NEAR(figures.rms, measured.rms, 1e-9);
    EXPECT_LT(figures.rms, std::sqrt(0.5));
}

// Deconvolved, the response of x + a x^2 + b x^3 shows its second and third
// harmonics' impulses L ln 2 and L ln 3 before the linear one, within a
// frame. Any exponential sweep puts them there; the synchronized one also
// gives them the phase of the harmonic itself (the sweep's phase is a whole
// number of turns at L ln k): x^3 holds -sin(3 phi) / 4, an impulse of
// phase pi, and x^2 holds -cos(2 phi) / 2, one of phase -pi/2 (or pi/2, as
// the analytic signal turns).
TEST(ExpSweep, HarmonicsLandAtLnKBeforeTheLinearResponseInPhase)
{
    constexpr int32_t kRate = 48000;
    const SignalRequest request = sweepRequest(Family::ExpSweep, 50, 5000, 4);
    const std::optional<SweepShape> shape = sweepShape(request, kRate);
    ASSERT_TRUE(shape);
    std::vector<double> recording = sweepSamples(*shape);
    for (double& x : recording)
        x = 0.5 * x + 0.1 * x * x + 0.05 * x * x * x;
    const std::vector<double> response = deconvolve(recording, request, kRate);
    const uint64_t delay = inverseFilterDelay(request, kRate);
    ASSERT_GT(response.size(), delay);

    const std::vector<Complex> z = analytic(response);
    // Where the envelope peaks within 20 ms of where an impulse should be,
    // from there.
    const auto peakNear = [&](ptrdiff_t centre) {
        const auto window = static_cast<ptrdiff_t>(0.02 * kRate);
        const auto from = z.begin() + centre - window;
        const auto peak = std::max_element(from, from + 2 * window + 1,
                                           [](Complex a, Complex b) { return std::abs(a) < std::abs(b); });
        return std::distance(z.begin(), peak) - centre;
    };
    const auto at = [&](int k) {
        const double L = shape->rateConstant * kRate;
        return static_cast<ptrdiff_t>(std::llround(static_cast<double>(delay) - L * std::log(k)));
    };
    // A frame off the centre of a pulse turns its phase by up to
    // 2 pi f / rate / 2 at the band's middle: 0.17 rad here.
    constexpr double kPhaseSlack = 0.3;
    EXPECT_EQ(peakNear(at(1)), 0);
    EXPECT_NEAR(std::arg(z[static_cast<size_t>(at(1))]), 0.0, kPhaseSlack);
    for (int k : {2, 3}) {
        EXPECT_LE(std::abs(peakNear(at(k))), 1) << "harmonic " << k << " expected at " << at(k);
        const double phase = std::fabs(std::arg(z[static_cast<size_t>(at(k))]));
        EXPECT_NEAR(phase, k == 2 ? std::numbers::pi / 2 : std::numbers::pi, kPhaseSlack) << "harmonic " << k;
    }
}

struct InverseCase {
    Family family;
    double f1, f2, seconds;
    int32_t rate;
    Level level;
};
void PrintTo(const InverseCase& c, std::ostream* out) { *out << caseName(c) << " at " << c.level.dbfs << " dBFS"; }

class SweepInverse : public testing::TestWithParam<InverseCase> {};

// The sweep as rendered at its level, convolved with its inverse: an
// impulse at inverseFilterDelay whose largest value beyond 10 ms of it is
// 60 dB down, and whose magnitude is 0 dB within 0.1 dB from 2 f1 to f2/1.2.
TEST_P(SweepInverse, SweepConvolvedWithItsInverseIsAFlatImpulse)
{
    const InverseCase c = GetParam();
    SignalRequest request = sweepRequest(c.family, c.f1, c.f2, c.seconds);
    request.level = c.level;
    std::unique_ptr<SignalSource> source = makeSource(request, c.rate);
    ASSERT_TRUE(source);
    SignalRenderer renderer(std::move(source), {c.rate, SampleFormat::F32}, c.level);
    std::vector<float> frames(2 * *renderer.lengthFrames());
    ASSERT_EQ(renderer.render(reinterpret_cast<uint8_t*>(frames.data()), static_cast<int64_t>(frames.size() / 2)),
              static_cast<int64_t>(frames.size() / 2));
    std::vector<double> saved(frames.size() / 2);
    for (size_t i = 0; i < saved.size(); ++i)
        saved[i] = frames[2 * i];

    const std::vector<double> y = deconvolve(saved, request, c.rate);
    const uint64_t delay = inverseFilterDelay(request, c.rate);
    ASSERT_GT(y.size(), delay);
    const auto peakAt = std::distance(y.begin(), std::max_element(y.begin(), y.end()));
    EXPECT_EQ(static_cast<uint64_t>(peakAt), delay);
    const double peak = y[delay];
    const auto away = static_cast<uint64_t>(0.01 * c.rate);
    double lobe = 0;
    for (uint64_t n = 0; n < y.size(); ++n)
        if (n + away < delay || n > delay + away)
            lobe = std::max(lobe, std::fabs(y[n]));
    EXPECT_LT(20 * std::log10(lobe / peak), -60.0);

    const std::vector<Complex> spectrum = transform(std::vector<Complex>(y.begin(), y.end()), FFTW_FORWARD);
    const double binHz = static_cast<double>(c.rate) / static_cast<double>(y.size());
    const double low = std::min(c.f1, c.f2), high = std::max(c.f1, c.f2);
    double lowest = 0, highest = -1e9;
    for (auto k = static_cast<size_t>(std::ceil(2 * low / binHz)); static_cast<double>(k) * binHz <= high / 1.2; ++k) {
        const double db = 20 * std::log10(std::abs(spectrum[k]));
        lowest = std::min(lowest, db);
        highest = std::max(highest, db);
    }
    EXPECT_GT(lowest, -0.1);
    EXPECT_LT(highest, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SweepInverse,
                         testing::Values(InverseCase{Family::ExpSweep, 20, 20000, 10, 48000, {0.0, LevelMeasure::Peak}},
                                         InverseCase{Family::ExpSweep, 10, 22000, 3, 44100, {-20.0, LevelMeasure::Rms}},
                                         InverseCase{
                                             Family::ExpSweep, 100, 90000, 2, 192000, {-6.0, LevelMeasure::Peak}},
                                         InverseCase{Family::Chirp, 20, 20000, 5, 48000, {-3.0, LevelMeasure::Peak}}),
                         paramName<InverseCase>);

// The saved inverse: a float WAVE of the filter in both channels.
TEST(ExpSweep, InverseFilterSavesAsAFloatWave)
{
    const SignalRequest request = sweepRequest(Family::ExpSweep, 40, 16000, 1);
    const auto folder = std::filesystem::temp_directory_path() / ("zv-sweep-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "inverse.wav").string();
    const SaveResult saved = saveInverseFilter(request, 44100, path, "2027-01-04");
    ASSERT_TRUE(saved.saved) << saved.message;

    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<double> inverse = inverseFilter(request, 44100);
    const WaveLayout layout = waveLayout({44100, SampleFormat::F32}, inverse.size(), "2027-01-04");
    ASSERT_EQ(file.size(), layout.head.size() + layout.dataBytes + layout.tail.size());
    EXPECT_TRUE(std::equal(layout.head.begin(), layout.head.end(), file.begin()));
    for (size_t i = 0; i < inverse.size(); ++i) {
        float left, right;
        std::memcpy(&left, &file[layout.head.size() + 8 * i], 4);
        std::memcpy(&right, &file[layout.head.size() + 8 * i + 4], 4);
        ASSERT_EQ(left, static_cast<float>(inverse[i])) << i;
        ASSERT_EQ(right, left) << i;
    }

    // Nor has a sweep at a level that would clip, nor anything but a sweep;
    // nothing is written for them.
    SignalRequest loud = request;
    loud.level = {0.0, LevelMeasure::Rms};
    const SaveResult clipping = saveInverseFilter(loud, 44100, (folder / "loud.wav").string(), "2027-01-04");
    EXPECT_FALSE(clipping.saved);
    EXPECT_NE(clipping.message.find("would clip: the highest possible is -"), std::string::npos) << clipping.message;
    EXPECT_FALSE(std::filesystem::exists(folder / "loud.wav"));
    SignalRequest square;
    const std::string other = (folder / "square.wav").string();
    EXPECT_FALSE(saveInverseFilter(square, 44100, other, "2027-01-04").saved);
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_TRUE(inverseFilter(square, 44100).empty());
    std::filesystem::remove_all(folder);
}

struct RefusalCase {
    Family family;
    double f1, f2, seconds;
    int32_t rate;
    const char* message;
};

TEST(Sweeps, RefusalsNameWhatIsAllowed)
{
    const RefusalCase cases[] = {
        {Family::ExpSweep, 1000, 1000, 10, 48000,
         "The exponential sweep's F2 must be above its F1 (1000 Hz), up to 23999 Hz"},
        {Family::ExpSweep, 2000, 20.5, 10, 48000,
         "The exponential sweep's F2 must be above its F1 (2000 Hz), up to 23999 Hz"},
        {Family::Chirp, 440.25, 440.25, 10, 48000, "The chirp's F2 must differ from its F1 (440.25 Hz)"},
        {Family::ExpSweep, 20, 22050, 10, 44100, "The sweep's F2 must be from 1 Hz to 22049 Hz at 44100 frames/s"},
        {Family::Chirp, 0.5, 1000, 10, 96000, "The sweep's F1 must be from 1 Hz to 47999 Hz at 96000 frames/s"},
        {Family::Chirp, std::nan(""), 1000, 10, 96000,
         "The sweep's F1 must be from 1 Hz to 47999 Hz at 96000 frames/s"},
        {Family::ExpSweep, 20, 20000, 0.09, 48000, "The sweep's length must be from 0.10 s to 60.00 s"},
        {Family::Chirp, 20, 20000, 60.5, 48000, "The sweep's length must be from 0.10 s to 60.00 s"},
        {Family::ExpSweep, 2, 20000, 2, 48000,
         "An exponential sweep from 2 Hz to 20000 Hz must be at least 2.31 s long"},
    };
    for (const RefusalCase& c : cases) {
        const SignalRequest request = sweepRequest(c.family, c.f1, c.f2, c.seconds);
        EXPECT_EQ(requestProblem(request, c.rate), c.message) << c.f1 << " " << c.f2 << " " << c.seconds;
        EXPECT_EQ(makeSource(request, c.rate), nullptr);
        EXPECT_FALSE(sweepShape(request, c.rate));
    }
    // The edges themselves are allowed.
    for (const RefusalCase& c :
         {RefusalCase{Family::ExpSweep, 1, 23999, 60, 48000, ""}, RefusalCase{Family::Chirp, 23999, 1, 0.1, 48000, ""},
          RefusalCase{Family::ExpSweep, 2, 20000, 2.31, 48000, ""}})
        EXPECT_EQ(requestProblem(sweepRequest(c.family, c.f1, c.f2, c.seconds), c.rate), "") << c.f1;
}

}  // namespace
}  // namespace zv::signals
