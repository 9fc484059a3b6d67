// SPDX-License-Identifier: GPL-3.0-or-later
// Two-tone and multitone signals.
//
// A two-tone is two sines whose amplitudes sum to 1 (a1 = r / (1 + r),
// a2 = 1 / (1 + r)), so that its peak is the ideal form's. Each block of it
// starts from phases worked out in long double from the frames since the
// last frequency change, and the block's samples turn from there through
// tables of the first kBlock rotations: no error builds up, and the loop
// over the samples is a plain multiply-add.
//
// A multitone's tones lie on bins of an FFT of 2^k frames, so it is exactly
// periodic in 2^k frames: one period is made by an inverse transform, scaled
// so that its largest sample is 1, and tiled.
#include "signals/tones.h"

#include "engine/render_limits.h"
#include "signals/families.h"
#include "signals/fft_planner.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <vector>

namespace zv::signals {

namespace {

// Amplitude ratios are of the first tone to the second. Names must stay in lower case:
// twoTonePresetNamed lowers the caller's letters but compares them with these as they stand.
constexpr std::array kPresets{
    TwoTonePreset{"smpte", 60.0, 7000.0, 4.0},
    TwoTonePreset{"din", 250.0, 8000.0, 4.0},
    TwoTonePreset{"ccif", 19000.0, 20000.0, 1.0},
};

// multitoneProblem's messages spell out these three limits as plain text, so a changed value needs
// its message changed too.
constexpr int kLowestFftK = 12;
constexpr int kHighestFftK = 20;
constexpr int kMostTones = 1000;

// ---- two-tone

class TwoToneSource final : public SignalSource {
public:
    // With ratio 4 the amplitudes are 0.8 and 0.2, and the RMS is sqrt((0.64 + 0.04) / 2), about
    // 0.583. Adding the two powers holds because sines of different frequencies average out
    // against each other, one reason equal frequencies are refused. m_phase starts at zero, so
    // both sines begin at 0.
    TwoToneSource(const SignalRequest& request, int32_t rate) : m_rate(rate)
    {
        m_amplitude[0] = request.ratio / (1.0 + request.ratio);
        m_amplitude[1] = 1.0 / (1.0 + request.ratio);
        m_figures = {1.0, std::sqrt((m_amplitude[0] * m_amplitude[0] + m_amplitude[1] * m_amplitude[1]) / 2), 1.0};
        setTones(request.f1, request.f2);
    }

    // The signal has no end, so the frames asked for are all delivered. Blocks start wherever m_at
    // stands, and a short last block uses just the first n table entries.
    int64_t render(double* out, int64_t frames) override
    {
        for (int64_t done = 0; done < frames;) {
            const int64_t n = std::min<int64_t>(kBlock, frames - done);
            // m_at and m_base are whole frame counts, so this difference is exact before it is
            // scaled by the cycles per frame.
            const auto since = static_cast<long double>(m_at - m_base);
            double s[2];
            double c[2];
            for (int t = 0; t < 2; ++t) {
                const long double cycles = m_phase[t] + since * m_cyclesPerFrame[t];
                // Dropping the whole cycles in long double, before narrowing, keeps the phase's
                // fraction precise however far the signal has run.
                const double phase = 2.0 * M_PI * static_cast<double>(cycles - std::floor(cycles));
                // The amplitude is folded in here, once per block, so the sample loop needs no
                // further multiplication for it.
                s[t] = m_amplitude[t] * std::sin(phase);
                c[t] = m_amplitude[t] * std::cos(phase);
            }
            const Turns& a = m_turns[0];
            const Turns& b = m_turns[1];
            double* o = out + done;
            // sin(p + i w) = sin p cos i w + cos p sin i w, for each tone.
            for (int64_t i = 0; i < n; ++i)
                o[i] = s[0] * a.cos[i] + c[0] * a.sin[i] + s[1] * b.cos[i] + c[1] * b.sin[i];
            done += n;
            m_at += static_cast<uint64_t>(n);
        }
        return frames;
    }

    LevelFigures levelFigures() const override { return m_figures; }

    // Changes both tones or neither: a refused pair leaves the source as it was. Amplitudes and
    // level figures depend on the ratio alone, so they stay valid.
    bool setFrequencies(double f1, double f2) override
    {
        if (!toneProblemOf(f1, f2).empty())
            return false;
        // Both tones go on from the phases they have reached.
        const auto since = static_cast<long double>(m_at - m_base);
        // This must run before setTones, while m_cyclesPerFrame still holds the old frequencies
        // under which the frames since m_base were played. Together with moving m_base to m_at, it
        // lets the waveform go on without a jump.
        for (int t = 0; t < 2; ++t) {
            const long double cycles = m_phase[t] + since * m_cyclesPerFrame[t];
            m_phase[t] = cycles - std::floor(cycles);
        }
        m_base = m_at;
        setTones(f1, f2);
        return true;
    }

    // The copy carries the position and phases too, so it goes on from the same frame as this
    // source, independently of it.
    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<TwoToneSource>(*this); }

private:
    static constexpr int kBlock = 256;
    // Sine and cosine of the angle a tone turns through in i frames, for i below kBlock; entry 0
    // is no turn at all (0 and 1).
    struct Turns {
        std::array<double, kBlock> sin;
        std::array<double, kBlock> cos;
    };

    // Applies the frequency rules of twoToneProblem at the source's own rate. The ratio needs no
    // check because it cannot change after construction.
    std::string toneProblemOf(double f1, double f2) const
    {
        std::string problem = toneFrequencyProblem("F1", f1, m_rate);
        if (problem.empty())
            problem = toneFrequencyProblem("F2", f2, m_rate);
        if (problem.empty() && f1 == f2)
            problem = "F1 and F2 must differ";
        return problem;
    }

    // Sets the speeds and rebuilds both rotation tables, at a cost of 512 sines and 512 cosines
    // per call. It reads m_rate and leaves m_phase and m_base alone, so a caller that changes
    // frequency midway must settle those first.
    void setTones(double f1, double f2)
    {
        const std::array<double, 2> hz{f1, f2};
        for (int t = 0; t < 2; ++t) {
            m_cyclesPerFrame[t] = static_cast<long double>(hz[t]) / m_rate;
            for (int i = 0; i < kBlock; ++i) {
                // Each entry is worked out from i directly rather than by turning the one before,
                // so rounding does not pile up along the table.
                const long double cycles = i * m_cyclesPerFrame[t];
                const double turn = 2.0 * M_PI * static_cast<double>(cycles - std::floor(cycles));
                m_turns[t].sin[i] = std::sin(turn);
                m_turns[t].cos[i] = std::cos(turn);
            }
        }
    }

    int32_t m_rate;
    std::array<double, 2> m_amplitude{};
    std::array<long double, 2> m_cyclesPerFrame{};
    std::array<long double, 2> m_phase{};  // in cycles, at frame m_base
    std::array<Turns, 2> m_turns{};
    LevelFigures m_figures;
    uint64_t m_base = 0;  // the frame of the last frequency change
    uint64_t m_at = 0;    // the next frame
};

// ---- multitone

// One period of a multitone: unit tones at `bins` of an FFT of `length`
// frames with the phases given, by an inverse transform.
class PeriodMaker {
public:
    // The members are initialised in their declared order, so both vectors have their final size
    // before the plans take their addresses. Neither may be resized while the plans are to be
    // executed. FFTW_ESTIMATE plans without running trial transforms over the arrays.
    PeriodMaker(int64_t length, std::vector<int64_t> bins)
        : m_bins(std::move(bins)),
          m_spectrum(static_cast<size_t>(length / 2 + 1)),
          m_period(static_cast<size_t>(length))
    {
        auto* spectrum = reinterpret_cast<fftw_complex*>(m_spectrum.data());
        // FFTW's planner is not thread-safe, so creating and destroying plans share one lock;
        // fftw_execute needs none.
        const std::lock_guard lock(fftPlannerLock());
        m_inverse = fftw_plan_dft_c2r_1d(static_cast<int>(length), spectrum, m_period.data(), FFTW_ESTIMATE);
        m_forward = fftw_plan_dft_r2c_1d(static_cast<int>(length), m_period.data(), spectrum, FFTW_ESTIMATE);
    }
    ~PeriodMaker()
    {
        const std::lock_guard lock(fftPlannerLock());
        fftw_destroy_plan(m_inverse);
        fftw_destroy_plan(m_forward);
    }
    // The plans point into this object's own buffers, so a copy would transform the original's
    // data and destroy the same plans twice.
    PeriodMaker(const PeriodMaker&) = delete;
    PeriodMaker& operator=(const PeriodMaker&) = delete;

    // The period of the phases, each tone of amplitude 1; returns its
    // largest magnitude.
    double make(const std::vector<double>& phases)
    {
        // The whole spectrum is cleared each time, since the forward transform fills every bin and
        // the inverse one may overwrite its input.
        std::fill(m_spectrum.begin(), m_spectrum.end(), std::complex<double>{});
        // A real inverse transform counts each bin together with its mirrored conjugate, so 0.5
        // here gives a cosine of amplitude 1. That holds for bins strictly between 0 and length /
        // 2, which multitoneBins ensures.
        for (size_t i = 0; i < m_bins.size(); ++i)
            m_spectrum[static_cast<size_t>(m_bins[i])] = std::polar(0.5, phases[i]);
        fftw_execute(m_inverse);
        double largest = 0;
        for (const double x : m_period)
            largest = std::max(largest, std::fabs(x));
        return largest;
    }

    // The phases of the period as it now stands, clipped to +-limit.
    std::vector<double> clippedPhases(double limit)
    {
        // Clips m_period in place, so make must have filled it first, and it no longer holds the
        // pure tones afterwards.
        for (double& x : m_period)
            x = std::clamp(x, -limit, limit);
        fftw_execute(m_forward);
        std::vector<double> phases(m_bins.size());
        // Whatever the clipping spread to other bins is dropped here, and the changed amplitudes
        // are ignored. The transform's missing scale factor does not matter to an angle.
        for (size_t i = 0; i < m_bins.size(); ++i)
            phases[i] = std::arg(m_spectrum[static_cast<size_t>(m_bins[i])]);
        return phases;
    }

    std::vector<double>& period() { return m_period; }

private:
    std::vector<int64_t> m_bins;
    std::vector<std::complex<double>> m_spectrum;
    std::vector<double> m_period;
    fftw_plan m_inverse = nullptr;
    fftw_plan m_forward = nullptr;
};

// The tones asked for, in Hz: the list, or `tones` log-spaced from f1 to f2.
std::vector<double> multitoneHz(const SignalRequest& request)
{
    // A list takes precedence over f1, f2 and tones. Otherwise neighbouring tones keep one ratio:
    // 3 tones from 100 to 10000 Hz are 100, 1000 and 10000. A single tone is handled apart because
    // its step would divide by zero.
    if (!request.toneList.empty())
        return request.toneList;
    std::vector<double> hz(static_cast<size_t>(request.tones));
    for (int i = 0; i < request.tones; ++i)
        hz[static_cast<size_t>(i)] =
            request.tones == 1
                ? request.f1
                : request.f1 * std::pow(request.f2 / request.f1, static_cast<double>(i) / (request.tones - 1));
    return hz;
}

// Does all its costly work in the constructor, which searches for phases with a low peak;
// rendering just copies from the finished period. The lower the peak, the higher the RMS once the
// period is scaled to 1.
class MultitoneSource final : public SignalSource {
public:
    MultitoneSource(const SignalRequest& request, int32_t rate)
    {
        const int64_t length = int64_t{1} << request.fftLengthK;
        std::vector<int64_t> bins = multitoneBins(request, rate);
        // Counted from the bins, not from request.tones, since tones that share a bin have been
        // merged. It has to be read before bins is moved away.
        const auto n = static_cast<int>(bins.size());
        PeriodMaker maker(length, std::move(bins));
        // Schroeder's phases, -pi n^2 / N, to start from; then rounds of
        // clipping the period's peaks and taking the phases of what is left
        // (amplitudes kept equal), keeping the lowest peak found.
        std::vector<double> phases(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            phases[static_cast<size_t>(i)] = -M_PI * static_cast<double>(i) * i / n;
        std::vector<double> best = phases;
        double bestPeak = maker.make(phases);
        // Longer transforms get fewer rounds, to bound the work: 64 up to K = 16, 16 at K = 18 and
        // 4 at K = 20.
        const int rounds = static_cast<int>(std::clamp<int64_t>((int64_t{1} << 22) / length, 2, 64));
        const double rms = std::sqrt(n / 2.0);
        // Each round goes on from the previous one even if its peak was worse, which is why the
        // best phases are kept apart. If no sample exceeds twice the RMS, clipping changes
        // nothing. A single tone has no peak to gain and skips the loop.
        for (int round = 0; round < rounds && n > 1; ++round) {
            phases = maker.clippedPhases(2.0 * rms);
            const double peak = maker.make(phases);
            if (peak < bestPeak) {
                bestPeak = peak;
                best = phases;
            }
        }
        // The buffer holds the last round's period, not necessarily the best, so the best is
        // rebuilt before it is scaled by its peak.
        maker.make(best);
        std::vector<double>& period = maker.period();
        for (double& x : period)
            x /= bestPeak;
        // Takes the buffer out of maker, whose transforms must not be run after this; destroying
        // its plans does not touch the data.
        m_period = std::make_shared<const std::vector<double>>(std::move(period));
        m_figures = {1.0, rms / bestPeak, 1.0};
    }

    int64_t render(double* out, int64_t frames) override
    {
        const auto length = static_cast<int64_t>(m_period->size());
        for (int64_t done = 0; done < frames;) {
            // Copies up to the end of the period at most, then wraps. m_at stays below length, so
            // n is at least 1 and the loop moves on.
            const int64_t n = std::min(frames - done, length - m_at);
            std::memcpy(out + done, m_period->data() + m_at, static_cast<size_t>(n) * sizeof(double));
            done += n;
            m_at = (m_at + n) % length;
        }
        return frames;
    }

    LevelFigures levelFigures() const override { return m_figures; }

    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<MultitoneSource>(*this); }
    int64_t periodFrames() const override { return static_cast<int64_t>(m_period->size()); }

private:
    // Constant and shared: clones hold the same samples, up to 2^20 of them, and differ just in
    // their position.
    std::shared_ptr<const std::vector<double>> m_period;
    LevelFigures m_figures;
    int64_t m_at = 0;
};

std::string twoToneProblem(const SignalRequest& request, int32_t rate)
{
    if (std::string problem = toneFrequencyProblem("F1", request.f1, rate); !problem.empty())
        return problem;
    if (std::string problem = toneFrequencyProblem("F2", request.f2, rate); !problem.empty())
        return problem;
    if (request.f1 == request.f2)
        return "F1 and F2 must differ";
    // Written as a negated range so that a NaN ratio, which fails both comparisons, is refused.
    if (!(request.ratio >= kLowestToneRatio && request.ratio <= kHighestToneRatio))
        return "The ratio of the F1 tone to the F2 tone must be from 0.001 to 1000";
    return "";
}

// The first fault found is the one reported. With a tone list, f1, f2 and tones are not looked at;
// with a single tone, f2 is not. Tones close enough to share a bin are no fault here, as
// multitoneBins merges them.
std::string multitoneProblem(const SignalRequest& request, int32_t rate)
{
    if (request.fftLengthK < kLowestFftK || request.fftLengthK > kHighestFftK)
        return "The FFT length must be 2^12 to 2^20 frames (K from 12 to 20)";
    if (!request.toneList.empty()) {
        if (request.toneList.size() > static_cast<size_t>(kMostTones))
            return "A multitone takes at most 1000 tones";
        for (const double hz : request.toneList)
            if (std::string problem = toneFrequencyProblem("Each tone", hz, rate); !problem.empty())
                return problem;
        return "";
    }
    if (request.tones < 1 || request.tones > kMostTones)
        return "The number of tones must be from 1 to 1000";
    if (std::string problem = toneFrequencyProblem("F1", request.f1, rate); !problem.empty())
        return problem;
    if (request.tones > 1) {
        if (std::string problem = toneFrequencyProblem("F2", request.f2, rate); !problem.empty())
            return problem;
        if (!(request.f2 > request.f1))
            return "F2 must be above F1";
    }
    return "";
}

}  // namespace

// Moves each tone to its nearest bin: at 48000 frames/s and K = 12, 1000 Hz falls at 85.33 and
// becomes bin 85, about 996.1 Hz. The request must have passed multitoneProblem, since the shift
// and the tone count are used unchecked.
std::vector<int64_t> multitoneBins(const SignalRequest& request, int32_t rate)
{
    const int64_t length = int64_t{1} << request.fftLengthK;
    std::vector<int64_t> bins;
    // The clamp keeps tones off bin 0 and bin length / 2, which have no mirrored partner: in the
    // same example 2 Hz would round to bin 0 and is put in bin 1.
    for (const double hz : multitoneHz(request))
        bins.push_back(std::clamp<int64_t>(std::llround(hz * static_cast<double>(length) / rate), 1, length / 2 - 1));
    std::sort(bins.begin(), bins.end());
    // unique removes neighbouring duplicates, so it relies on the sort. The result can hold fewer
    // bins than tones asked for.
    bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
    return bins;
}

std::span<const TwoTonePreset> twoTonePresets() { return kPresets; }

std::optional<TwoTonePreset> twoTonePresetNamed(std::string_view name)
{
    for (const TwoTonePreset& preset : kPresets) {
        // The sizes are compared first because this form of std::equal reads as many characters
        // from the preset as the name has.
        if (name.size() == preset.name.size() &&
            std::equal(name.begin(), name.end(), preset.name.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return preset;
    }
    return std::nullopt;
}

// Returns an empty string on success and a message otherwise, leaving the request untouched on
// failure. Frequencies are parsed but not range-checked, since their limit depends on a rate not
// known here.
std::string twoToneFromText(std::string_view text, SignalRequest& request)
{
    static constexpr std::string_view kAllowed =
        "The two-tone must be smpte, din, ccif or F1:F2:RATIO (hertz, and the F1 tone's amplitude over the F2 "
        "tone's: 60:7000:4)";
    if (const auto preset = twoTonePresetNamed(text)) {
        request.f1 = preset->f1;
        request.f2 = preset->f2;
        request.ratio = preset->ratio;
        return "";
    }
    std::array<double, 3> values{};
    size_t at = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // The last field runs to the end of the text, so a fourth one, as in 60:7000:4:1, leaves a
        // colon unparsed and is refused. A missing colon or an empty field is refused just below.
        const size_t end = i + 1 < values.size() ? text.find(':', at) : text.size();
        if (end == std::string_view::npos || end == at)
            return std::string(kAllowed);
        const char* first = text.data() + at;
        const char* last = text.data() + end;
        const auto [ptr, ec] = std::from_chars(first, last, values[i]);
        // from_chars stops quietly at the first character it cannot use, hence the check that it
        // reached the end of the field. It also accepts inf and nan, hence isfinite.
        if (ec != std::errc{} || ptr != last || !std::isfinite(values[i]))
            return std::string(kAllowed);
        at = end + 1;
    }
    if (!(values[2] >= kLowestToneRatio && values[2] <= kHighestToneRatio))
        return "The ratio of the F1 tone to the F2 tone must be from 0.001 to 1000";
    request.f1 = values[0];
    request.f2 = values[1];
    request.ratio = values[2];
    return "";
}

std::string toneFrequencyProblem(std::string_view what, double hz, int32_t rate)
{
    // Multiples of 0.001 are mostly not exact in binary, so closeness to a whole number of
    // thousandths is tested: 440.123 passes, while 440.1234 is 0.4 of a step off and is refused.
    // NaN fails the comparisons and is refused as well.
    const double thousandths = hz * 1000.0;
    if (hz >= kLowestToneHz && hz <= highestToneHz(rate) && std::fabs(thousandths - std::round(thousandths)) < 1e-6)
        return "";
    return std::string(what) + " must be from 1 to " + std::to_string(highestToneHz(rate)) + " Hz at a rate of " +
           std::to_string(rate) + " Hz, in steps of 0.001 Hz";
}

// Any family other than TwoTone is judged as a multitone, the same split as in makeTones.
std::string toneProblem(const SignalRequest& request, int32_t rate)
{
    return request.family == Family::TwoTone ? twoToneProblem(request, rate) : multitoneProblem(request, rate);
}

// Checks nothing itself, so the request should have passed toneProblem at this same rate.
std::unique_ptr<SignalSource> makeTones(const SignalRequest& request, int32_t rate)
{
    if (request.family == Family::TwoTone)
        return std::make_unique<TwoToneSource>(request, rate);
    return std::make_unique<MultitoneSource>(request, rate);
}

}  // namespace zv::signals
