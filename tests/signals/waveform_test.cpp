// SPDX-License-Identifier: GPL-3.0-or-later
// Square, triangle and sawtooth waves against their Fourier series: the
// spectrum of an exact number of periods, the plain square's samples, the
// level figures, live frequency changes, a long render's phase, and what a
// request may ask.
#include "signals/signal_renderer.h"
#include "signals/signal_request.h"
#include "signals/waveform.h"

#include "engine/render_limits.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace zv::signals {
namespace {

using LongComplex = std::complex<long double>;
constexpr long double kPi = std::numbers::pi_v<long double>;

// The ideal form's harmonic k at unit peak, as a cos + i b of
// a cos(2 pi k phase) + b sin(2 pi k phase); a square's DC left out.
LongComplex modelHarmonic(Family family, long double duty, int k)
{
    const long double kk = k;
    switch (family) {
    // With a duty of 0.5 the sine term vanishes and 1 - cos(pi k) is 2 for odd k and 0 for even k,
    // which leaves b = 4 / (pi k) on the odd harmonics alone. Other duties bring in even harmonics
    // and cosine terms: at 0.25 harmonic 2 has b = 2 / pi, and harmonic 4 vanishes.
    case Family::Square:
        // Twice the integral over a cycle of +1 up to the duty, -1 after it.
        return {2 * std::sin(2 * kPi * kk * duty) / (kPi * kk), 2 * (1 - std::cos(2 * kPi * kk * duty)) / (kPi * kk)};
    case Family::Triangle:
        if (k % 2 == 0)
            return {};
        // The integer division makes the sign alternate over the odd harmonics: k = 1, 3, 5 give
        // +8, -8, +8. At phase 0.25 the sines alternate the same way, so all terms add up there to
        // the peak of 1.
        return {0, ((k - 1) / 2 % 2 == 0 ? 8 : -8) / (kPi * kPi * kk * kk)};
    // The sawtooth rises through 0 at phase 0 and jumps from +1 to -1 at phase 0.5, hence the
    // alternating sign. Its value before the jump is twice the phase.
    default: return {0, (k % 2 == 1 ? 2 : -2) / (kPi * kk)};
    }
}

// The harmonics below half the rate.
int harmonicCount(double f, int32_t rate)
{
    // The comparison is strict, so a harmonic exactly on half the rate is left out: 8000 Hz at
    // 48000 keeps 2, since the 3rd falls on 24000. `f` must be above zero, or the loop has no end.
    int k = 0;
    while ((k + 1) * f < rate / 2.0)
        ++k;
    return k;
}

// The band-limited form at `phase` cycles with `count` harmonics.
long double modelValue(Family family, long double duty, int count, long double phase)
{
    // One sine and cosine serve the whole sum: each multiplication by `turn` steps the angle on by
    // one more turn of the phase, so `at` holds cos and sin of 2 pi k phase when harmonic k is
    // added. Long double keeps the rounding of up to 20000 such steps far below the tolerances of
    // the tests.
    const LongComplex turn = std::polar(1.0L, 2 * kPi * phase);
    LongComplex at = turn;
    long double x = 0;
    for (int k = 1; k <= count; ++k, at *= turn) {
        const LongComplex h = modelHarmonic(family, duty, k);
        x += h.real() * at.real() + h.imag() * at.imag();
    }
    return x;
}

// The duty is in percent here, while modelHarmonic and modelValue take it as a fraction of the
// cycle.
SignalRequest requestOf(Family family, double f, double duty = 50.0, bool digital = false)
{
    SignalRequest request;
    request.family = family;
    request.f1 = f;
    request.dutyPercent = duty;
    request.digital = digital;
    return request;
}

std::unique_ptr<SignalSource> sourceOf(const SignalRequest& request, int32_t rate, bool tiled)
{
    // A tile limit of 0 frames makes the source sum its harmonics frame by frame; the other limit
    // lets it repeat a stored tile where the frequency allows one. The tests run both ways against
    // the same expectations.
    auto source = makeWaveformSource(request, rate, tiled ? kLongestTileFrames : 0);
    // ASSERT_NE needs a function returning void, so a refused request is recorded here with its
    // reason and the null pointer still goes back to the caller.
    EXPECT_NE(source, nullptr) << requestProblem(request, rate);
    return source;
}

std::vector<double> renderDoubles(SignalSource& source, int64_t frames)
{
    std::vector<double> out(static_cast<size_t>(frames));
    // In uneven pieces, as a playback asks.
    for (int64_t done = 0, piece = 1; done < frames; piece = piece * 3 % 2000 + 1) {
        // The pieces run 1, 4, 13, 40, 121, 364, 1093, 1280 and so on, never above 2000, and the
        // last one is cut so that exactly `frames` frames are asked for. State lost between two
        // render calls would show as a break at these uneven joins.
        const int64_t n = std::min(piece, frames - done);
        EXPECT_EQ(source.render(out.data() + done, n), n);
        done += n;
    }
    return out;
}

// The left channel of `frames` frames rendered in `sample`, at full scale 1.
std::vector<double> renderedSamples(SignalRenderer& renderer, int64_t frames)
{
    const StreamFormat format = renderer.format();
    std::vector<uint8_t> bytes(static_cast<size_t>(frames * format.bytesPerFrame()));
    EXPECT_EQ(renderer.render(bytes.data(), frames), frames);
    std::vector<double> out;
    const size_t b = sampleFormatTraits(format.sample).bytes;
    // A frame holds two samples of `b` bytes, so the stride of 2 * b skips the right channel.
    for (size_t at = 0; at < bytes.size(); at += 2 * b) {
        if (format.sample == SampleFormat::F32) {
            float f;
            std::memcpy(&f, &bytes[at], 4);
            out.push_back(f);
        } else {
            // Little-endian 24-bit: the two low bytes are unsigned and the top byte carries the
            // sign through int8_t. Bytes FF FF FF give 65535 | -65536 = -1. The multiplication
            // extends the sign without shifting a negative number.
            const int32_t v = bytes[at] | (bytes[at + 1] << 8) | (static_cast<int8_t>(bytes[at + 2]) * 65536);
            out.push_back(v / 8388607.0);
        }
    }
    return out;
}

// One row of the spectrum test, with the duty in percent. `f` times `seconds` must be a whole
// number, which checkSpectrum asserts, because only then does each harmonic fall on a single bin.
struct SpectrumCase {
    Family family;
    double f;
    int32_t rate;
    double duty;
    bool tiled;
    int seconds;  // a whole number of periods
};

std::string caseName(const SpectrumCase& c)
{
    // Frequency and duty are scaled to whole numbers to keep a decimal point out of the name:
    // 1234.5 Hz becomes 1234500mHz and 33.3 % becomes duty333.
    std::string name = std::string(familyInfo(c.family).name) + "_" + std::to_string(std::llround(c.f * 1000)) +
                       "mHz_" + std::to_string(c.rate) + "_duty" + std::to_string(std::llround(c.duty * 10)) +
                       (c.tiled ? "_tiled" : "_summed");
    // GoogleTest accepts only letters, digits and underscores in the name of a parameterized test,
    // so a hyphen has to go.
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SpectrumCase. Without it a failure would print the row as raw bytes.
void PrintTo(const SpectrumCase& c, std::ostream* os) { *os << caseName(c); }

// Renders the case in 24-bit at -6 dBFS peak and compares an FFT of its
// whole periods with the model: each harmonic below half the rate within
// 0.01 dB (and its phase with it), every other bin below -120 dBFS.
void checkSpectrum(const SpectrumCase& c)
{
    SCOPED_TRACE(caseName(c));
    const int64_t frames = static_cast<int64_t>(c.rate) * c.seconds;
    const double cycles = c.f * c.seconds;
    // With a fraction of a period left over, the transform would leak every harmonic into its
    // neighbours, and the -120 dBFS limit would fail for a correct wave.
    ASSERT_EQ(cycles, std::round(cycles)) << "not a whole number of periods";
    const double gain = std::pow(10.0, -6.0 / 20);
    SignalRenderer renderer(sourceOf(requestOf(c.family, c.f, c.duty), c.rate, c.tiled), {c.rate, SampleFormat::S24},
                            {-6.0, LevelMeasure::Peak});
    std::vector<double> x = renderedSamples(renderer, frames);
    // Clipping would add harmonics of its own, so it is ruled out before the spectrum is judged.
    ASSERT_EQ(renderer.clippedSamples(), 0u);

    const auto n = static_cast<size_t>(frames);
    std::vector<fftw_complex> spectrum(n / 2 + 1);
    // The samples are already in `x` when the plan is made. FFTW_ESTIMATE leaves the arrays alone
    // while planning; FFTW_MEASURE would overwrite them.
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), x.data(), spectrum.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);

    const int count = harmonicCount(c.f, c.rate);
    ASSERT_GE(count, 1);
    std::vector<bool> harmonic(spectrum.size(), false);
    // About 0.00115 as a ratio. It bounds the length of the complex difference, so it limits the
    // phase too, to about 0.066 degrees.
    const double tolerance = std::pow(10.0, 0.01 / 20) - 1;
    for (int k = 1; k <= count; ++k) {
        // A bin is 1 / seconds Hz wide, so harmonic k lies on bin cycles * k: 1234.5 Hz over 2 s
        // is 2469 cycles, and its 3rd harmonic is on bin 7407.
        const auto bin = static_cast<size_t>(std::llround(cycles * k));
        ASSERT_LT(bin, n / 2) << "harmonic " << k << " at or above half the rate";
        // Harmonics the model puts at zero, such as the even ones of a 50 % square, are marked as
        // well. They were not let off: the comparison below holds them to 1e-7, tighter than the
        // 1e-6 that -120 dBFS allows the other bins.
        harmonic[bin] = true;
        const std::complex<double> measured{2 * spectrum[bin][0] / static_cast<double>(n),
                                            2 * spectrum[bin][1] / static_cast<double>(n)};
        const LongComplex h = modelHarmonic(c.family, c.duty / 100.0L, k);
        // a cos + b sin has the bin (a - i b) n / 2.
        const std::complex<double> expected{gain * static_cast<double>(h.real()),
                                            -gain * static_cast<double>(h.imag())};
        // The absolute 1e-7 is for harmonics so small, or absent, that a relative tolerance would
        // leave no room for the rounding to 24 bits.
        ASSERT_LE(std::abs(measured - expected), std::abs(expected) * tolerance + 1e-7)
            << "harmonic " << k << ": " << measured << ", model " << expected;
    }
    double loudestOther = 0;
    size_t loudestBin = 0;
    // Starting at bin 0 makes any DC in the render fail the case, so a square of uneven duty has
    // to come out without its mean. The scaling by 2 / n counts bin 0 and the last bin double,
    // which makes the limit stricter there.
    for (size_t bin = 0; bin < spectrum.size(); ++bin) {
        if (harmonic[bin])
            continue;
        const double amplitude = 2 * std::hypot(spectrum[bin][0], spectrum[bin][1]) / static_cast<double>(n);
        if (amplitude > loudestOther) {
            loudestOther = amplitude;
            loudestBin = bin;
        }
    }
    // The 1e-300 keeps the logarithm away from zero should every other bin be silent.
    EXPECT_LT(20 * std::log10(loudestOther + 1e-300), -120.0)
        << "at " << static_cast<double>(loudestBin) / c.seconds << " Hz";
}

class WaveformSpectrum : public testing::TestWithParam<SpectrumCase> {};

TEST_P(WaveformSpectrum, HarmonicsAreTheModelsAndNothingElseIsAbove120dB) { checkSpectrum(GetParam()); }

// Frequencies with half a hertz take 2 seconds to reach a whole number of periods: 1.5 Hz gives 3
// cycles and 12345.5 Hz gives 24691. The other rows need only one.
INSTANTIATE_TEST_SUITE_P(Cases, WaveformSpectrum,
                         testing::Values(SpectrumCase{Family::Square, 1000, 48000, 50, true, 1},
                                         SpectrumCase{Family::Square, 1000, 48000, 50, false, 1},
                                         SpectrumCase{Family::Square, 20, 48000, 50, true, 1},
                                         SpectrumCase{Family::Square, 20, 44100, 50, false, 1},
                                         SpectrumCase{Family::Square, 1234.5, 44100, 25, true, 2},
                                         SpectrumCase{Family::Square, 1234.5, 44100, 25, false, 2},
                                         SpectrumCase{Family::Square, 997, 96000, 10, true, 1},
                                         SpectrumCase{Family::Square, 441, 44100, 99.9, false, 1},
                                         SpectrumCase{Family::Square, 3000, 192000, 33.3, true, 1},
                                         SpectrumCase{Family::Triangle, 1000, 48000, 50, true, 1},
                                         SpectrumCase{Family::Triangle, 50, 192000, 50, false, 1},
                                         SpectrumCase{Family::Triangle, 7777, 88200, 50, true, 1},
                                         SpectrumCase{Family::Sawtooth, 441, 44100, 50, true, 1},
                                         SpectrumCase{Family::Sawtooth, 441, 44100, 50, false, 1},
                                         SpectrumCase{Family::Sawtooth, 1.5, 48000, 50, true, 2},
                                         SpectrumCase{Family::Sawtooth, 12345.5, 176400, 50, false, 2}),
                         [](const testing::TestParamInfo<SpectrumCase>& row) { return caseName(row.param); });

TEST(Waveform, HarmonicsStopBelowHalfTheRateAtEveryRate)
{
    for (const int32_t rate : kFrameRates) {
        // The 3rd harmonic of rate/6 falls on half the rate itself, where a
        // 25 % square has a cosine term that the frames would show: left out.
        checkSpectrum({Family::Square, rate / 6.0, rate, 25, true, 1});
        // The 10th harmonic of rate / 20 would land on half the rate, so nine are kept.
        checkSpectrum({Family::Sawtooth, rate / 20.0, rate, 50, false, 1});
        // The highest tone allowed is a lone sine, its second harmonic above half the rate.
        checkSpectrum({Family::Square, static_cast<double>(highestToneHz(rate)), rate, 50, true, 1});
    }
    checkSpectrum({Family::Triangle, 4800, 96000, 50, false, 1});
}

TEST(Waveform, ModelMatchesTheIdealFormsAwayFromTheirEdges)
{
    // Many harmonics: within a thousandth of the ideal forms (the square's DC left out).
    struct Point {
        Family family;
        // A fraction of the cycle, as modelValue takes it, not the percentage a request holds.
        double duty;
        long double phase;
        long double ideal;
    };
    // No source is rendered here: this checks the model the other tests rely on. A square of duty
    // 0.3 has the mean 0.3 - 0.7 = -0.4, and taking it away moves the levels +1 and -1 to 1.4 and
    // -0.6.
    for (const Point& p : {Point{Family::Square, 0.5, 0.25, 1}, Point{Family::Square, 0.5, 0.75, -1},
                           Point{Family::Square, 0.3, 0.15, 1.4}, Point{Family::Square, 0.3, 0.65, -0.6},
                           Point{Family::Triangle, 0.5, 0.25, 1}, Point{Family::Triangle, 0.5, 0.1, 0.4},
                           Point{Family::Triangle, 0.5, 0.6, -0.4}, Point{Family::Sawtooth, 0.5, 0.25, 0.5},
                           Point{Family::Sawtooth, 0.5, 0.75, -0.5}})
        EXPECT_NEAR(static_cast<double>(modelValue(p.family, p.duty, 20000, p.phase)), static_cast<double>(p.ideal),
                    1e-3)
            << familyInfo(p.family).name << " at " << static_cast<double>(p.phase);
}

TEST(Waveform, DigitalSquareIsExactlyPlusOrMinusTheLevel)
{
    struct Case {
        double f;
        int32_t rate;
        double duty;
        int period;  // frames
        // A frame is high while its phase is below the duty, so a fractional count rounds up: 33.3
        // % of 16 frames is 5.3 and gives 6, and 0.1 % of 96 still gives the one frame at phase 0.
        // Exactly 10 of 100 stays 10.
        int high;    // of them at +1, at the start of each period
    };
    for (const Case& c : {Case{1000, 48000, 50, 48, 24}, Case{1000, 48000, 25, 48, 12}, Case{441, 44100, 10, 100, 10},
                          Case{3000, 48000, 33.3, 16, 6}, Case{2000, 192000, 0.1, 96, 1}}) {
        SCOPED_TRACE(std::to_string(c.f) + " Hz, " + std::to_string(c.duty) + " %");
        std::vector<double> tiled;
        // The tiled pass has to come first, since it fills `tiled` for the summed pass to be
        // compared with.
        for (const bool tile : {true, false}) {
            for (const SampleFormat sample : {SampleFormat::S24, SampleFormat::F32}) {
                SignalRenderer renderer(sourceOf(requestOf(Family::Square, c.f, c.duty, true), c.rate, tile),
                                        {c.rate, sample}, {-6.0, LevelMeasure::Peak});
                // The figures describe the wave before the level is applied, so they stay at 1
                // although the render is at -6 dBFS.
                EXPECT_EQ(renderer.figures().samplePeak, 1.0);
                EXPECT_EQ(renderer.figures().rms, 1.0);
                const auto x = renderedSamples(renderer, c.rate);
                // The level of -6 dB is 10 to the power -0.3, rounded here the way each format
                // stores it. The samples are compared for equality, so a difference of a single
                // step fails.
                const double a = sample == SampleFormat::F32
                                     ? static_cast<double>(static_cast<float>(std::pow(10.0, -0.3)))
                                     : std::round(std::pow(10.0, -0.3) * 8388607.0) / 8388607.0;
                for (size_t i = 0; i < x.size(); ++i)
                    ASSERT_EQ(x[i], static_cast<int>(i % static_cast<size_t>(c.period)) < c.high ? a : -a) << i;
                if (sample == SampleFormat::F32 && tile) {
                    tiled = x;
                } else if (sample == SampleFormat::F32) {
                    EXPECT_EQ(x, tiled) << "summed frame by frame, not as the tile";
                }
            }
        }
    }
}

TEST(Waveform, LevelFiguresAreThoseOfTheHarmonicsKept)
{
    struct Case {
        Family family;
        double f;
        int32_t rate;
        double duty;
        // Without its DC a square of duty d has the mean square 1 - (2 d - 1)^2, which is 0.75 at
        // 25 %.
        double idealRms;    // of the ideal form, which many harmonics come close to
        // The overshoot of 0.179 sits on top of the plateau. The 25 % square loses a mean of -0.5,
        // so its plateau is 1.5 and its peak about 1.679.
        double samplePeak;  // about
    };
    // The Gibbs overshoot of a jump of 2: about 1.179; the triangle stays just below 1.
    for (const Case& c :
         {Case{Family::Square, 20, 48000, 50, 1.0, 1.179}, Case{Family::Square, 20.001, 48000, 50, 1.0, 1.179},
          Case{Family::Square, 15, 44100, 25, std::sqrt(0.75), 1.679},
          Case{Family::Triangle, 20, 96000, 50, 1 / std::sqrt(3.0), 1.0},
          Case{Family::Sawtooth, 30.007, 44100, 50, 1 / std::sqrt(3.0), 1.179}}) {
        SCOPED_TRACE(std::string(familyInfo(c.family).name) + " " + std::to_string(c.f));
        for (const bool tile : {true, false}) {
            auto source = sourceOf(requestOf(c.family, c.f, c.duty), c.rate, tile);
            const LevelFigures figures = source->levelFigures();
            // `peak` is that of the ideal form and stays exactly 1, even where the overshoot takes
            // `samplePeak` to 1.179 or more.
            EXPECT_EQ(figures.peak, 1.0);
            EXPECT_NEAR(figures.rms, c.idealRms, 0.01 * c.idealRms);
            EXPECT_NEAR(figures.samplePeak, c.samplePeak, 0.02);
            // Measured over whole periods where the frequency has them, over
            // the frames nearest to 20 s of whole cycles where it has not.
            const int64_t frames = std::llround(std::round(20 * c.f) / c.f * c.rate);
            // For 30.007 Hz, 20 s hold 600.14 cycles. These are rounded to 600, which at 44100
            // take 881794 frames, so that almost no part of a cycle is left over to shift the RMS.
            const LevelFigures measured = measureFigures(*source, frames);
            // A whole number of hertz repeats within one second of frames, which allows the
            // tighter RMS tolerance. A fractional one is measured over a span that ends only close
            // to a whole cycle.
            const bool periodic = c.f == std::round(c.f);
            EXPECT_NEAR(figures.rms, measured.rms, periodic ? 1e-9 : 1e-6);
            // The largest of the frames a tile holds; of any phase where the
            // frames come as close as they like to every phase (or may).
            EXPECT_GE(figures.samplePeak, measured.samplePeak - 1e-12);
            if (tile && periodic) {
                EXPECT_EQ(figures.samplePeak, measured.samplePeak);
            } else if (!periodic) {
                EXPECT_NEAR(figures.samplePeak, measured.samplePeak, 1e-4);
            }
        }
    }
}

TEST(Waveform, FrequencyChangeRunsOnFromThePhaseReached)
{
    constexpr int32_t kRate = 48000;
    constexpr int64_t kBefore = 1001;
    constexpr int64_t kAfter = 3000;
    for (const Family family : {Family::Square, Family::Triangle, Family::Sawtooth}) {
        for (const bool tile : {true, false}) {
            SCOPED_TRACE(std::string(familyInfo(family).name) + (tile ? " tiled" : " summed"));
            auto source = sourceOf(requestOf(family, 1000, 30), kRate, tile);
            const auto before = renderDoubles(*source, kBefore);
            // Refused, and nothing changed: below 1 Hz, above the highest tone.
            EXPECT_FALSE(source->setFrequencies(0.5, 0));
            EXPECT_FALSE(source->setFrequencies(24000, 0));
            ASSERT_TRUE(source->setFrequencies(1500.25, 0));
            const auto after = renderDoubles(*source, kAfter);
            // 1001 frames of 1000 Hz are 20.854 cycles, so the change comes at phase 0.854, in
            // mid-cycle. A source that restarted at phase 0 would miss the model from its first
            // frame.
            const long double phase = std::fmod(kBefore * 1000.0L / kRate, 1.0L);
            for (int64_t i = 0; i < kBefore; ++i)
                ASSERT_NEAR(before[static_cast<size_t>(i)],
                            static_cast<double>(modelValue(family, 0.3L, harmonicCount(1000, kRate),
                                                           std::fmod(i * 1000.0L / kRate, 1.0L))),
                            1e-8)
                    << i;
            // The number of harmonics changes with the frequency, from 23 at 1000 Hz to 15 at
            // 1500.25 Hz, so the model is counted afresh. This loop also shows that the two
            // refused changes left the phase alone.
            for (int64_t i = 0; i < kAfter; ++i)
                ASSERT_NEAR(after[static_cast<size_t>(i)],
                            static_cast<double>(modelValue(family, 0.3L, harmonicCount(1500.25, kRate),
                                                           std::fmod(phase + i * 1500.25L / kRate, 1.0L))),
                            1e-8)
                    << i;
        }
    }
    // A triangle through the renderer: no step across the change beyond the
    // largest the new frequency takes by itself.
    SignalRenderer renderer(sourceOf(requestOf(Family::Triangle, 200), kRate, true), {kRate, SampleFormat::F32},
                            {-1.0, LevelMeasure::Peak});
    auto x = renderedSamples(renderer, 777);
    ASSERT_TRUE(renderer.setFrequencies(400.5, 0));
    // Two seconds hold 801 whole cycles of 400.5 Hz.
    const auto later = renderedSamples(renderer, 2 * kRate);
    // Taken from the frames after the change alone, so that a jump at the join cannot raise the
    // limit it is judged by.
    double ownStep = 0;
    for (size_t i = 1; i < later.size(); ++i)
        ownStep = std::max(ownStep, std::fabs(later[i] - later[i - 1]));
    // Joined into one run, so the loop below also compares the last frame at 200 Hz with the first
    // at 400.5 Hz.
    x.insert(x.end(), later.begin(), later.end());
    for (size_t i = 1; i < x.size(); ++i)
        ASSERT_LE(std::fabs(x[i] - x[i - 1]), ownStep + 1e-7) << i;
}

TEST(Waveform, CopyRendersOnFromWhereTheOriginalStands)
{
    for (const bool digital : {false, true}) {
        for (const bool tile : {true, false}) {
            for (const double f : {1000.0, 1234.567}) {
                auto source = sourceOf(requestOf(Family::Square, f, 40, digital), 44100, tile);
                // Moves the source off its starting phase, so a clone that began again from the
                // start would be noticed.
                renderDoubles(*source, 777);
                auto copy = source->clone();
                // The copy must keep a position of its own. If both moved the same one, whichever
                // rendered second would start 5000 frames later, which is not a whole number of
                // periods at either frequency.
                EXPECT_EQ(renderDoubles(*copy, 5000), renderDoubles(*source, 5000));
            }
        }
    }
}

TEST(Waveform, TenMinutesOfAnUnevenFrequencyKeepItsPhase)
{
    // 1234.567 Hz at 48 kHz repeats only after 48,000,000 frames: every frame
    // is summed. Its last second against the model at n * f / rate.
    constexpr int32_t kRate = 48000;
    constexpr int64_t kFrames = 600LL * kRate;
    for (const Family family : {Family::Square, Family::Triangle, Family::Sawtooth}) {
        SCOPED_TRACE(familyInfo(family).name);
        auto source = makeSource(requestOf(family, 1234.567, 50), kRate);
        ASSERT_NE(source, nullptr);
        std::vector<double> block(1 << 16);
        int64_t done = 0;
        // Runs in blocks up to one second before the end and leaves `done` as the frame index
        // where the compared second starts.
        while (done < kFrames - kRate) {
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), kFrames - kRate - done);
            ASSERT_EQ(source->render(block.data(), n), n);
            done += n;
        }
        const auto last = renderDoubles(*source, kRate);
        const int count = harmonicCount(1234.567, kRate);
        double worst = 0;
        for (int64_t i = 0; i < kRate; ++i) {
            const long double phase = std::fmod((done + i) * 1234.567L / kRate, 1.0L);
            worst = std::max(worst, std::fabs(last[static_cast<size_t>(i)] -
                                              static_cast<double>(modelValue(family, 0.5L, count, phase))));
        }
        // A tight limit on the phase: the ten odd harmonics of the square give it a slope of 80
        // per cycle at its jump, so 1e-9 there is about 1.25e-11 of a cycle after more than
        // 740,000 cycles.
        EXPECT_LT(worst, 1e-9);
    }
}

TEST(Waveform, RequestsNameWhatIsAllowed)
{
    const std::string frequency48 = "The frequency must be between 1 and 23999 Hz, in steps of 0.001 Hz";
    const std::string frequency44 = "The frequency must be between 1 and 22049 Hz, in steps of 0.001 Hz";
    const std::string duty = "The duty cycle must be between 0.1 and 99.9 %";
    const std::string digital = "Only the square wave can be digital";
    struct Case {
        SignalRequest request;
        int32_t rate;
        // The exact message expected, or empty when the request is allowed.
        std::string problem;
    };
    const std::vector<Case> cases{
        {requestOf(Family::Square, 1), 48000, ""},
        {requestOf(Family::Square, 23999), 48000, ""},
        {requestOf(Family::Sawtooth, 1234.567), 48000, ""},
        {requestOf(Family::Square, 0.999), 48000, frequency48},
        {requestOf(Family::Triangle, 24000), 48000, frequency48},
        {requestOf(Family::Sawtooth, 23999.001), 48000, frequency48},
        {requestOf(Family::Square, 22049), 44100, ""},
        {requestOf(Family::Square, 22050), 44100, frequency44},
        {requestOf(Family::Square, 1000.0005), 48000, frequency48},
        {requestOf(Family::Square, std::nan("")), 48000, frequency48},
        {requestOf(Family::Square, -1000), 48000, frequency48},
        {requestOf(Family::Square, 1000, 0.1), 48000, ""},
        {requestOf(Family::Square, 1000, 99.9), 48000, ""},
        {requestOf(Family::Square, 1000, 0.05), 48000, duty},
        {requestOf(Family::Square, 1000, 99.95), 48000, duty},
        {requestOf(Family::Square, 1000, std::nan("")), 48000, duty},
        {requestOf(Family::Square, 1000, 50, true), 48000, ""},
        {requestOf(Family::Triangle, 1000, 50, true), 48000, digital},
        {requestOf(Family::Sawtooth, 1000, 50, true), 48000, digital},
        // A duty cycle is the square's alone: the others ignore it.
        {requestOf(Family::Triangle, 1000, 0), 48000, ""},
        {requestOf(Family::Square, 1000), 32000,
         "The rate must be one of 44100, 48000, 88200, 96000, 176400 and 192000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(familyInfo(c.request.family).name) + " " + std::to_string(c.request.f1) + " Hz, " +
                     std::to_string(c.request.dutyPercent) + " % at " + std::to_string(c.rate));
        EXPECT_EQ(requestProblem(c.request, c.rate), c.problem);
        // Ties the two functions together: a source is made exactly when no problem is named.
        EXPECT_EQ(makeSource(c.request, c.rate) != nullptr, c.problem.empty());
    }
}

}  // namespace
}  // namespace zv::signals
