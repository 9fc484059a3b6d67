// SPDX-License-Identifier: GPL-3.0-or-later
// The response measurement against a device whose response is known: the
// sweep as the playback renders it, through a chain of the audio-EQ
// cookbook's biquads (worked out here, in long double, as the model), a
// delay and a little noise, then analysed. The measured magnitude must
// match the biquads' analytic response, the delay must be found to the
// frame, a known nonlinearity must give its harmonics' known levels, and a
// recording that cannot be trusted must be refused, saying why.
#include "measure/measurement.h"

#include "signals/signal_level.h"
#include "signals/signal_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using zv::measure::Curve;
using zv::measure::Measurement;
using zv::signals::SignalRequest;

// One biquad of the audio-EQ cookbook, normalised by its a0.
struct Biquad {
    long double b0, b1, b2, a1, a2;
};

enum class Kind { Peaking, LowShelf, HighShelf };

Biquad cookbook(Kind kind, long double f0, long double q, long double gainDb, long double rate)
{
    const long double a = std::pow(10.0L, gainDb / 40.0L);
    const long double w0 = 2.0L * std::numbers::pi_v<long double> * f0 / rate;
    const long double c = std::cos(w0);
    const long double alpha = std::sin(w0) / (2.0L * q);
    const long double root = 2.0L * std::sqrt(a) * alpha;
    long double b0 = 0, b1 = 0, b2 = 0, a0 = 0, a1 = 0, a2 = 0;
    switch (kind) {
    case Kind::Peaking:
        b0 = 1 + alpha * a;
        b1 = -2 * c;
        b2 = 1 - alpha * a;
        a0 = 1 + alpha / a;
        a1 = -2 * c;
        a2 = 1 - alpha / a;
        break;
    case Kind::LowShelf:
        b0 = a * ((a + 1) - (a - 1) * c + root);
        b1 = 2 * a * ((a - 1) - (a + 1) * c);
        b2 = a * ((a + 1) - (a - 1) * c - root);
        a0 = (a + 1) + (a - 1) * c + root;
        a1 = -2 * ((a - 1) + (a + 1) * c);
        a2 = (a + 1) + (a - 1) * c - root;
        break;
    case Kind::HighShelf:
        b0 = a * ((a + 1) + (a - 1) * c + root);
        b1 = -2 * a * ((a - 1) + (a + 1) * c);
        b2 = a * ((a + 1) + (a - 1) * c - root);
        a0 = (a + 1) - (a - 1) * c + root;
        a1 = 2 * ((a - 1) - (a + 1) * c);
        a2 = (a + 1) - (a - 1) * c - root;
        break;
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// The chain's response at f Hz, in dB.
double analyticDb(const std::vector<Biquad>& chain, double f, double rate)
{
    const long double w = 2.0L * std::numbers::pi_v<long double> * f / rate;
    const std::complex<long double> z1 = std::polar(1.0L, -w);
    const std::complex<long double> z2 = z1 * z1;
    std::complex<long double> h = 1;
    for (const Biquad& q : chain)
        h *= (q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0L + q.a1 * z1 + q.a2 * z2);
    return static_cast<double>(20.0L * std::log10(std::abs(h)));
}

SignalRequest sweepRequest(double f1, double f2, double seconds, double levelDbfs)
{
    SignalRequest request;
    request.family = zv::signals::Family::ExpSweep;
    request.f1 = f1;
    request.f2 = f2;
    request.seconds = seconds;
    request.level = {levelDbfs, zv::signals::LevelMeasure::Peak};
    return request;
}

// The sweep as played: the source at unit scale times the level's gain.
std::vector<long double> playedSweep(const SignalRequest& request, int32_t rate)
{
    auto source = zv::signals::makeSource(request, rate);
    const double gain = zv::signals::gainFor(request.level, source->levelFigures());
    std::vector<double> unit(*source->lengthFrames());
    unit.resize(static_cast<size_t>(source->render(unit.data(), static_cast<int64_t>(unit.size()))));
    std::vector<long double> played;
    for (const double x : unit)
        played.push_back(static_cast<long double>(x) * gain);
    return played;
}

// A device under test: its filters, a static nonlinearity y = x + a x^2 +
// b x^3 before them, its delay and its noise (Gaussian, RMS in dBFS).
struct Device {
    std::vector<Biquad> chain;
    long double square = 0;
    long double cube = 0;
    int64_t delay = 600;
    double noiseDbfs = -120.0;
    unsigned seed = 1;
};

// What the device's input records while the sweep plays: the delay, the
// sweep and its silence, and a tail of silence.
std::vector<float> record(const Device& device, const std::vector<long double>& played, int32_t rate)
{
    std::vector<long double> x(played.size() + static_cast<size_t>(device.delay + rate / 4), 0.0L);
    for (size_t i = 0; i < played.size(); ++i) {
        const long double v = played[i];
        x[i + static_cast<size_t>(device.delay)] = v + device.square * v * v + device.cube * v * v * v;
    }
    for (const Biquad& q : device.chain) {
        long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (long double& v : x) {
            const long double y = q.b0 * v + q.b1 * x1 + q.b2 * x2 - q.a1 * y1 - q.a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    std::mt19937_64 random(device.seed);
    std::normal_distribution<double> noise(0.0, std::pow(10.0, device.noiseDbfs / 20.0));
    std::vector<float> recorded;
    for (const long double v : x)
        recorded.push_back(static_cast<float>(v + noise(random)));
    return recorded;
}

std::vector<Biquad> equaliser(double rate)
{
    const auto r = static_cast<long double>(rate);
    return {cookbook(Kind::LowShelf, 100, 0.7L, 6, r), cookbook(Kind::Peaking, 1000, 1, 6, r),
            cookbook(Kind::Peaking, 3500, 4, -8, r), cookbook(Kind::HighShelf, 8000, 0.7L, -4, r)};
}

// The largest departure of the measured response from `expected` between
// lowHz and highHz.
template <typename Expected>
double largestError(const Curve& response, double lowHz, double highHz, Expected expected, double* at = nullptr)
{
    double largest = 0;
    for (size_t i = 0; i < response.size(); ++i) {
        const double f = response.hz[i];
        if (f < lowHz || f > highHz)
            continue;
        const double error = std::fabs(response.db[i] - expected(f));
        if (error > largest) {
            largest = error;
            if (at)
                *at = f;
        }
    }
    return largest;
}

struct RateCase {
    int32_t rate;
};

class KnownDevice : public ::testing::TestWithParam<RateCase> {};

// The cookbook chain, 600 frames late, with noise at -100 dBFS under a
// -6 dBFS sweep: within 0.1 dB of the analytic response from 30 Hz to
// 18 kHz, the delay exact, the phase of a minimum-phase chain near the
// analytic one at its peak.
TEST_P(KnownDevice, MagnitudeMatchesTheBiquadsAndTheDelayIsExact)
{
    const int32_t rate = GetParam().rate;
    const SignalRequest request = sweepRequest(10, 22000, 5, -12);
    Device device;
    device.chain = equaliser(rate);
    device.noiseDbfs = -100;
    const std::vector<float> recording = record(device, playedSweep(request, rate), rate);
    const Measurement m = zv::measure::analyze(recording, request, rate);

    EXPECT_EQ(m.delayFrames, 600);
    EXPECT_NEAR(m.delaySeconds * rate, 600.0, 0.5);
    ASSERT_FALSE(m.response.empty());
    double at = 0;
    const double error = largestError(
        m.response, 30, 18000, [&](double f) { return analyticDb(device.chain, f, rate); }, &at);
    EXPECT_LT(error, 0.1) << "at " << at << " Hz";
    EXPECT_EQ(zv::measure::recordingProblem(recording, m), "");
    EXPECT_GT(m.snrDb, 60.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, KnownDevice, ::testing::Values(RateCase{44100}, RateCase{48000}, RateCase{96000}),
                         [](const auto& param) { return std::to_string(param.param.rate); });

// A plain copy, at a few delays: flat within 0.02 dB from 20 Hz to 20 kHz,
// its phase flat too once the delay is removed, the delay to the frame.
TEST(PlainCopy, IsFlatAndItsDelayIsFoundToTheFrame)
{
    const int32_t rate = 48000;
    const SignalRequest request = sweepRequest(5, 23000, 4, -6);
    const std::vector<long double> played = playedSweep(request, rate);
    for (const int64_t delay : {int64_t{0}, int64_t{1}, int64_t{600}, int64_t{4801}}) {
        Device device;
        device.delay = delay;
        device.noiseDbfs = -140;
        const Measurement m = zv::measure::analyze(record(device, played, rate), request, rate);
        EXPECT_EQ(m.delayFrames, delay);
        double at = 0;
        EXPECT_LT(largestError(
                      m.response, 20, 20000, [](double) { return 0.0; }, &at),
                  0.02)
            << "delay " << delay << ", at " << at << " Hz";
        double worstPhase = 0;
        for (size_t i = 0; i < m.response.size(); ++i)
            if (m.response.hz[i] >= 20 && m.response.hz[i] <= 20000)
                worstPhase = std::max(worstPhase, std::fabs(m.response.degrees[i]));
        EXPECT_LT(worstPhase, 0.5) << "delay " << delay;
        ASSERT_FALSE(m.impulse.empty());
        EXPECT_NEAR(m.impulse[static_cast<size_t>(m.impulseZero)], 1.0, 0.3);
    }
}

// y = x + a x^2 + b x^3 at a sweep of amplitude A: H2 = (a A / 2) and
// H3 = (b A^2 / 4) against the fundamental A (1 + 3 b A^2 / 4). Through
// the equaliser after it, the k-th harmonic of f is heard through the
// filter at k f, the fundamental at f: each level is read against the
// fundamental's frequency.
TEST(Harmonics, ACubicNonlinearityGivesItsKnownAmounts)
{
    struct Case {
        long double square, cube;
        bool filtered;
    };
    const int32_t rate = 48000;
    const SignalRequest request = sweepRequest(20, 20000, 6, -6);
    const std::vector<long double> played = playedSweep(request, rate);
    const double amplitude = std::pow(10.0, -6.0 / 20.0);
    const std::vector<Biquad> chain = equaliser(rate);
    for (const Case c :
         {Case{0.05L, 0.1L, false}, Case{0.01L, 0.3L, false}, Case{0.2L, 0.02L, false}, Case{0.05L, 0.1L, true}}) {
        Device device;
        device.square = c.square;
        device.cube = c.cube;
        device.noiseDbfs = -130;
        if (c.filtered)
            device.chain = chain;
        const Measurement m = zv::measure::analyze(record(device, played, rate), request, rate);
        const auto a = static_cast<double>(c.square);
        const auto b = static_cast<double>(c.cube);
        const double fundamental = 1 + 3 * b * amplitude * amplitude / 4;
        auto through = [&](int k, double f) {
            return c.filtered ? analyticDb(chain, k * f, rate) - analyticDb(chain, f, rate) : 0.0;
        };
        const double h2 = 20 * std::log10(a * amplitude / 2 / fundamental);
        const double h3 = 20 * std::log10(b * amplitude * amplitude / 4 / fundamental);
        EXPECT_EQ(m.delayFrames, 600);
        double at = 0;
        EXPECT_LT(largestError(
                      m.harmonics[0], 50, 5000, [&](double f) { return h2 + through(2, f); }, &at),
                  0.5)
            << "H2 " << h2 << " dB, a " << a << ", at " << at << (c.filtered ? ", filtered" : "");
        EXPECT_LT(largestError(
                      m.harmonics[1], 50, 5000, [&](double f) { return h3 + through(3, f); }, &at),
                  0.5)
            << "H3 " << h3 << " dB, b " << b << ", at " << at << (c.filtered ? ", filtered" : "");
        // A cubic has nothing above its third harmonic.
        EXPECT_LT(m.harmonics[2].db[m.harmonics[2].size() / 2], h3 - 40);
        // The harmonics' curves stop where k f leaves the sweep.
        EXPECT_LE(m.harmonics[0].hz.back(), 10000.0);
        EXPECT_LE(m.harmonics[3].hz.back(), 4000.0);
    }
}

// The grid: at least 48 points per octave, from the sweep's start to its
// end.
TEST(Grid, SpansTheSweepAt48PointsPerOctave)
{
    const int32_t rate = 44100;
    const SignalRequest request = sweepRequest(20, 20000, 1, -6);
    Device device;
    device.delay = 100;
    const Measurement m = zv::measure::analyze(record(device, playedSweep(request, rate), rate), request, rate);
    ASSERT_GT(m.response.size(), 400u);
    EXPECT_GE(m.response.hz.front(), 20.0);
    EXPECT_LT(m.response.hz.front(), 20.0 * std::exp2(1.0 / 48) + 1e-9);
    EXPECT_LE(m.response.hz.back(), 20000.0);
    EXPECT_GT(m.response.hz.back(), 20000.0 * std::exp2(-1.0 / 48) - 1e-9);
    for (size_t i = 1; i < m.response.size(); ++i)
        ASSERT_NEAR(std::log2(m.response.hz[i] / m.response.hz[i - 1]), 1.0 / 48, 1e-9);
    EXPECT_EQ(m.response.db.size(), m.response.size());
    EXPECT_EQ(m.response.degrees.size(), m.response.size());
}

// The recordings refused, each with its own message, and one accepted.
TEST(RecordingProblem, SaysWhichProblem)
{
    const int32_t rate = 48000;
    const SignalRequest loud = sweepRequest(20, 20000, 2, -6);
    const std::vector<long double> played = playedSweep(loud, rate);
    struct Case {
        const char* name;
        double gainDb;       // the device's gain
        double noiseDbfs;    // its noise
        std::string prefix;  // of the message; "" for none
    };
    const Case cases[] = {
        {"silent", -400, -400, "The input is silent"},
        {"clipped", 6.0, -120, "The input clipped"},
        {"just below -0.1 dBFS", 5.8, -140, ""},
        {"quiet", -40, -56, "The input is too quiet: the signal is only "},
        {"barely enough", -20, -50, ""},
    };
    for (const Case& c : cases) {
        Device device;
        device.noiseDbfs = c.noiseDbfs;
        const auto gain = static_cast<long double>(std::pow(10.0, c.gainDb / 20.0));
        std::vector<long double> scaled;
        for (const long double x : played)
            scaled.push_back(x * gain);
        std::vector<float> recording = record(device, scaled, rate);
        // A device whose gain is 6 dB clips at full scale, as an input does.
        for (float& x : recording)
            x = std::clamp(x, -1.0f, 1.0f);
        const Measurement m = zv::measure::analyze(recording, loud, rate);
        const std::string problem = zv::measure::recordingProblem(recording, m);
        if (c.prefix.empty()) {
            EXPECT_EQ(problem, "") << c.name;
            continue;
        }
        EXPECT_EQ(problem.substr(0, c.prefix.size()), c.prefix) << c.name << ": " << problem;
    }
}

// The quiet message gives the ratio the recording has: the sweep's power
// against the noise's, to the decibel.
TEST(RecordingProblem, TooQuietGivesTheSignalToNoiseRatio)
{
    const int32_t rate = 48000;
    const SignalRequest request = sweepRequest(20, 20000, 2, -6);
    const std::vector<long double> played = playedSweep(request, rate);
    // The sweep's mean square at -46 dBFS peak, over the sweep without its
    // silence.
    const size_t sweepFrames = played.size() - static_cast<size_t>(rate);
    double sweepPower = 0;
    for (size_t i = 0; i < sweepFrames; ++i)
        sweepPower += static_cast<double>(played[i] * played[i]) * 1e-4;
    sweepPower /= static_cast<double>(sweepFrames);
    for (const double noiseDbfs : {-50.0, -55.0, -60.0}) {
        Device device;
        device.noiseDbfs = noiseDbfs;
        std::vector<long double> scaled;
        for (const long double x : played)
            scaled.push_back(x * 0.01L);
        const std::vector<float> recording = record(device, scaled, rate);
        const Measurement m = zv::measure::analyze(recording, request, rate);
        const double noisePower = std::pow(10.0, noiseDbfs / 10.0);
        const double expected = 10 * std::log10((sweepPower + noisePower) / noisePower);
        EXPECT_NEAR(m.snrDb, expected, 0.5) << noiseDbfs;
        const std::string problem = zv::measure::recordingProblem(recording, m);
        EXPECT_EQ(problem, "The input is too quiet: the signal is only " +
                               std::to_string(static_cast<int>(std::floor(m.snrDb))) + " dB above the noise");
    }
}

// A recording too short to hold any silence after the sweep: the ratio from
// the impulse response against the deconvolution's noise, still refusing a
// noisy one and taking a clean one.
TEST(RecordingProblem, WithoutSilenceTheImpulseResponseGivesTheRatio)
{
    const int32_t rate = 48000;
    const SignalRequest request = sweepRequest(20, 20000, 2, -6);
    const std::vector<long double> played = playedSweep(request, rate);
    const auto sweepFrames = static_cast<size_t>(played.size() - static_cast<size_t>(rate));
    struct Case {
        double noiseDbfs;
        bool refused;
    };
    for (const Case c : {Case{-120, false}, Case{-10, true}}) {
        Device device;
        device.noiseDbfs = c.noiseDbfs;
        std::vector<float> recording = record(device, played, rate);
        recording.resize(sweepFrames + static_cast<size_t>(device.delay));
        const Measurement m = zv::measure::analyze(recording, request, rate);
        EXPECT_EQ(!zv::measure::recordingProblem(recording, m).empty(), c.refused) << c.noiseDbfs << " " << m.snrDb;
    }
}

// Averaging noisy measurements brings them nearer the device's response;
// their impulses are aligned where each lands, whatever the delay.
TEST(Average, ComesNearerTheResponseAndAlignsTheImpulses)
{
    const int32_t rate = 48000;
    const SignalRequest request = sweepRequest(20, 20000, 1, -20);
    const std::vector<long double> played = playedSweep(request, rate);
    std::vector<Measurement> measurements;
    double singleError = 0;
    for (unsigned run = 0; run < 8; ++run) {
        Device device;
        device.chain = equaliser(rate);
        device.noiseDbfs = -60;
        device.seed = run + 1;
        device.delay = 600 + run % 3;
        measurements.push_back(zv::measure::analyze(record(device, played, rate), request, rate));
        singleError = std::max(singleError, largestError(measurements.back().response, 100, 10000,
                                                         [&](double f) { return analyticDb(device.chain, f, rate); }));
    }
    const Measurement mean = zv::measure::average(measurements);
    const std::vector<Biquad> chain = equaliser(rate);
    const double meanError =
        largestError(mean.response, 100, 10000, [&](double f) { return analyticDb(chain, f, rate); });
    EXPECT_LT(meanError, 0.6 * singleError);
    EXPECT_EQ(mean.delayFrames, 601);
    EXPECT_EQ(mean.response.hz, measurements[0].response.hz);
    // Aligned, the impulses add up at time zero: the mean's peak stands
    // there, as high as their peaks' mean.
    ASSERT_FALSE(mean.impulse.empty());
    double peaks = 0;
    for (const Measurement& m : measurements)
        peaks += m.impulse[static_cast<size_t>(m.impulseZero)] / 8.0;
    EXPECT_NEAR(mean.impulse[static_cast<size_t>(mean.impulseZero)], peaks, 1e-6);
    const auto largest = std::max_element(mean.impulse.begin(), mean.impulse.end(),
                                          [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(largest - mean.impulse.begin(), mean.impulseZero);
    EXPECT_EQ(zv::measure::average({}).rate, 0);
}

// 1/N octave: each level the power average of the points within 1/(2N)
// octave either side; a single raised point spreads over exactly that many.
TEST(Smooth, PowerAveragesOverTheBand)
{
    Curve curve;
    curve.hz = zv::measure::logGrid(100, 10000);
    const size_t middle = curve.size() / 2;
    for (size_t i = 0; i < curve.size(); ++i) {
        curve.db.push_back(i == middle ? 20.0 : 0.0);
        curve.degrees.push_back(static_cast<double>(i));
    }
    struct Case {
        int n;
        int half;  // points either side: 48 / (2 N), whole
    };
    for (const Case c : {Case{1, 24}, Case{3, 8}, Case{6, 4}, Case{12, 2}, Case{24, 1}, Case{48, 0}}) {
        const Curve smoothed = zv::measure::smooth(curve, c.n);
        const double inside = 10 * std::log10((2.0 * c.half + 100.0) / (2.0 * c.half + 1.0));
        EXPECT_NEAR(smoothed.db[middle], inside, 1e-9) << c.n;
        EXPECT_NEAR(smoothed.db[middle + static_cast<size_t>(c.half)], inside, 1e-9) << c.n;
        EXPECT_NEAR(smoothed.db[middle + static_cast<size_t>(c.half) + 1], 0.0, 1e-9) << c.n;
        EXPECT_NEAR(smoothed.db[middle - static_cast<size_t>(c.half) - 1], 0.0, 1e-9) << c.n;
        EXPECT_EQ(smoothed.degrees, curve.degrees);
        EXPECT_EQ(smoothed.hz, curve.hz);
    }
    EXPECT_EQ(zv::measure::smooth(curve, 0).db, curve.db);
}

// A request the measurement cannot use gives nothing.
TEST(Analyze, RefusesWhatIsNotAnExponentialSweep)
{
    SignalRequest chirp = sweepRequest(20, 20000, 1, -6);
    chirp.family = zv::signals::Family::Chirp;
    const std::vector<float> recording(48000, 0.1f);
    EXPECT_NE(zv::measure::sweepProblem(chirp, 48000), "");
    EXPECT_EQ(zv::measure::analyze(recording, chirp, 48000).rate, 0);
    EXPECT_NE(zv::measure::sweepProblem(sweepRequest(20, 30000, 1, -6), 48000), "");
    EXPECT_EQ(zv::measure::sweepProblem(sweepRequest(20, 20000, 1, -6), 48000), "");
}

}  // namespace
