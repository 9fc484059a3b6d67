// SPDX-License-Identifier: GPL-3.0-or-later
// thdn FILE.wav --freq HZ [--skip S] [--length S]
// thdn --self-test
//
// THD+N of a tone in a WAVE file of any sample format libsndfile reads
// (16/24/32-bit PCM, WAVE_FORMAT_EXTENSIBLE, 32/64-bit float, RF64): per
// channel, the RMS of what is left once the best-fitting sine and offset are
// taken away, over the RMS of the signal, in dB. The fit is the four-parameter
// least-squares sine fit (amplitude, phase, offset and frequency, the last one
// refined by Gauss-Newton from --freq), all in long double, so a tone whose
// frequency is off by a rounding of its phase increment is judged by its
// purity, not by its drift. No band limit and no weighting: the residual is
// everything from 0 Hz to half the rate.
//
// The sines of the fit are worked out from the phase reduced to one cycle in
// long double, which keeps the fit itself about 60 dB below the -160 dB it
// must resolve; --self-test proves that on tones made here with a known
// residual.
//
// Prints one line per channel, "channel N thdn_db X level_dbfs L freq F" (L:
// the fitted tone's amplitude against the format's full scale: 32767, 8388607,
// 1.0), and "thdn_db X" for the worse channel last.

#include <sndfile.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using Real = long double;
constexpr Real kTwoPi = 2 * std::numbers::pi_v<Real>;

struct Fit {
    Real cosine = 0;  // y ~ cosine*cos(w n) + sine*sin(w n) + offset
    Real sine = 0;
    Real offset = 0;
    Real cyclesPerSample = 0;
    Real residualRms = 0;
    Real signalRms = 0;

    Real amplitude() const { return std::sqrt(cosine * cosine + sine * sine); }
    Real thdnDb() const { return 20 * std::log10(residualRms / signalRms); }
};

// The phase of sample n in cycles, reduced to [0, 1) before the sine is taken
// so that long sums of cycles lose nothing.
Real phaseCycles(Real cyclesPerSample, size_t n)
{
    const Real cycles = cyclesPerSample * static_cast<Real>(n);
    return cycles - std::floor(cycles);
}

// Solves a x = b (4x4) by Gaussian elimination with partial pivoting.
bool solve4(std::array<std::array<Real, 4>, 4> a, std::array<Real, 4> b, std::array<Real, 4>& x)
{
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        if (a[pivot][col] == 0)
            return false;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (int r = col + 1; r < 4; ++r) {
            const Real k = a[r][col] / a[col][col];
            for (int c = col; c < 4; ++c)
                a[r][c] -= k * a[col][c];
            b[r] -= k * b[col];
        }
    }
    for (int r = 3; r >= 0; --r) {
        Real s = b[r];
        for (int c = r + 1; c < 4; ++c)
            s -= a[r][c] * x[c];
        x[r] = s / a[r][r];
    }
    return true;
}

// One least-squares step: with `withFrequency` false the three linear
// parameters at the fit's frequency; with it true a Gauss-Newton step of all
// four about the current fit. The frequency column is scaled by the length so
// that the normal equations stay well conditioned.
bool fitStep(const std::vector<Real>& y, Fit& fit, bool withFrequency)
{
    const size_t count = y.size();
    const Real scale = kTwoPi * static_cast<Real>(count);
    std::array<std::array<Real, 4>, 4> normal{};
    std::array<Real, 4> rhs{};
    const int unknowns = withFrequency ? 4 : 3;
    for (size_t n = 0; n < count; ++n) {
        const Real phase = kTwoPi * phaseCycles(fit.cyclesPerSample, n);
        const Real c = std::cos(phase), s = std::sin(phase);
        const Real model = fit.cosine * c + fit.sine * s + fit.offset;
        // d(model)/d(cycles per sample), over 2*pi*count.
        const Real t = static_cast<Real>(n) / static_cast<Real>(count);
        const std::array<Real, 4> row{c, s, 1, t * (fit.sine * c - fit.cosine * s)};
        const Real target = withFrequency ? y[n] - model : y[n];
        for (int i = 0; i < unknowns; ++i) {
            rhs[i] += row[i] * target;
            for (int j = 0; j < unknowns; ++j)
                normal[i][j] += row[i] * row[j];
        }
    }
    if (!withFrequency) {
        normal[3][3] = 1;  // the frequency stays as it is
        rhs[3] = 0;
    }
    std::array<Real, 4> x{};
    if (!solve4(normal, rhs, x))
        return false;
    if (withFrequency) {
        fit.cosine += x[0];
        fit.sine += x[1];
        fit.offset += x[2];
        fit.cyclesPerSample += x[3] / scale;
    } else {
        fit.cosine = x[0];
        fit.sine = x[1];
        fit.offset = x[2];
    }
    return true;
}

void measureResidual(const std::vector<Real>& y, Fit& fit)
{
    Real residual = 0, signal = 0;
    for (size_t n = 0; n < y.size(); ++n) {
        const Real phase = kTwoPi * phaseCycles(fit.cyclesPerSample, n);
        const Real e = y[n] - (fit.cosine * std::cos(phase) + fit.sine * std::sin(phase) + fit.offset);
        residual += e * e;
        signal += y[n] * y[n];
    }
    fit.residualRms = std::sqrt(residual / static_cast<Real>(y.size()));
    fit.signalRms = std::sqrt(signal / static_cast<Real>(y.size()));
}

bool fitTone(const std::vector<Real>& y, Real cyclesPerSample, Fit& fit)
{
    fit = Fit{};
    fit.cyclesPerSample = cyclesPerSample;
    if (!fitStep(y, fit, false))
        return false;
    measureResidual(y, fit);
    // Gauss-Newton on all four until the residual stops falling.
    for (int i = 0; i < 12; ++i) {
        Fit next = fit;
        if (!fitStep(y, next, true))
            break;
        measureResidual(y, next);
        if (!(next.residualRms < fit.residualRms))
            break;
        const bool settled = next.residualRms > fit.residualRms * (1 - 1e-9L);
        fit = next;
        if (settled)
            break;
    }
    return true;
}

// --- the self-test ------------------------------------------------------------

// Tones with a known residual, made in long double, then judged: a pure tone
// (the fit's own floor), and tones with a third harmonic at -100 to -180 dB,
// a frequency slightly off the one given, an offset, and white noise.
int selfTest()
{
    struct Case {
        const char* what;
        double rate;
        double freq;        // the tone made
        double givenFreq;   // what the analyser is told
        double harmonicDb;  // third harmonic, dB below the tone; 0 for none
        double noiseDb;     // white noise, dB below the tone's RMS; 0 for none
        double offset;
    };
    const Case cases[] = {
        {"pure 997 Hz at 96 kHz", 96000, 997, 997, 0, 0, 0},
        {"pure 1 kHz at 44.1 kHz", 44100, 1000, 1000, 0, 0, 0},
        {"3rd harmonic -100 dB", 96000, 997, 997, -100, 0, 0},
        {"3rd harmonic -140 dB", 96000, 997, 997, -140, 0, 0},
        {"3rd harmonic -160 dB", 96000, 997, 997, -160, 0, 0},
        {"3rd harmonic -180 dB", 48000, 1000, 1000, -180, 0, 0},
        {"tone 4e-5 Hz off, -160 dB", 96000, 997.00004, 997, -160, 0, 0},
        {"tone 0.02 Hz off, offset, -150 dB", 192000, 19999.98, 20000, -150, 0, 1e-3},
        {"white noise -120 dB", 48000, 1000, 1000, 0, -120, 0},
    };
    const size_t count = 10 * 48000;  // 10 s at 48 kHz, shorter at higher rates
    int failures = 0;
    std::mt19937_64 random(31);
    std::printf("%-36s %12s %12s\n", "case", "expected dB", "measured dB");
    for (const Case& c : cases) {
        std::vector<Real> y(count);
        const Real step = static_cast<Real>(c.freq) / static_cast<Real>(c.rate);
        const Real harmonic = c.harmonicDb != 0 ? std::pow(10.0L, c.harmonicDb / 20.0L) : 0;
        // Relative to the tone's RMS (0.5 / sqrt 2).
        const Real noiseRms = c.noiseDb != 0 ? std::pow(10.0L, c.noiseDb / 20.0L) * 0.5L / std::sqrt(2.0L) : 0;
        std::normal_distribution<double> gauss(0.0, 1.0);
        Real noisePower = 0, harmonicPower = 0, signalPower = 0;
        for (size_t n = 0; n < count; ++n) {
            const Real noise = noiseRms * static_cast<Real>(gauss(random));
            const Real h = harmonic * std::sin(kTwoPi * phaseCycles(3 * step, n));
            y[n] = 0.5L * std::sin(kTwoPi * phaseCycles(step, n) + 0.3L) + 0.5L * h + noise + c.offset;
            noisePower += noise * noise;
            harmonicPower += 0.25L * h * h;
            signalPower += y[n] * y[n];
        }
        // What the residual must be: the harmonic and the noise as made.
        const bool pure = harmonic == 0 && noiseRms == 0;
        const Real expected = pure ? 0 : 10 * std::log10((noisePower + harmonicPower) / signalPower);
        Fit fit;
        const bool fitted = fitTone(y, static_cast<Real>(c.givenFreq) / static_cast<Real>(c.rate), fit);
        const Real measured = fit.thdnDb();
        // A pure tone must come out far below anything to be resolved; the
        // others within 0.1 dB of what was put in.
        const bool ok = fitted && (pure ? measured < -200 : std::fabs(measured - expected) < 0.1L);
        if (pure)
            std::printf("%-36s %12s %12.2Lf  %s\n", c.what, "< -200", measured, ok ? "ok" : "FAIL");
        else
            std::printf("%-36s %12.2Lf %12.2Lf  %s\n", c.what, expected, measured, ok ? "ok" : "FAIL");
        failures += ok ? 0 : 1;
    }
    std::printf(failures == 0 ? "self-test passed\n" : "self-test FAILED\n");
    return failures == 0 ? 0 : 1;
}

// --- files --------------------------------------------------------------------

int usage()
{
    std::fprintf(stderr, "Usage: thdn FILE.wav --freq HZ [--skip SECONDS] [--length SECONDS]\n"
                         "       thdn --self-test\n");
    return 2;
}

bool parseNumber(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value) && value >= 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--self-test") == 0)
        return selfTest();

    const char* path = nullptr;
    double freq = 0, skip = 0, length = 0;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--freq") == 0 && hasValue) {
            if (!parseNumber(argv[++i], freq) || freq <= 0)
                return usage();
        } else if (std::strcmp(argv[i], "--skip") == 0 && hasValue) {
            if (!parseNumber(argv[++i], skip))
                return usage();
        } else if (std::strcmp(argv[i], "--length") == 0 && hasValue) {
            if (!parseNumber(argv[++i], length) || length <= 0)
                return usage();
        } else if (argv[i][0] != '-' && !path) {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (!path || freq <= 0)
        return usage();

    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (!file) {
        std::fprintf(stderr, "thdn: cannot read %s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    if (freq >= info.samplerate / 2.0) {
        std::fprintf(stderr, "thdn: --freq %g is not below half the rate of %s (%d Hz)\n", freq, path, info.samplerate);
        sf_close(file);
        return 2;
    }
    // Integers as they are, without the library's scaling and clipping.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
    const auto first = static_cast<sf_count_t>(skip * info.samplerate);
    sf_count_t frames = info.frames - first;
    if (length > 0)
        frames = std::min(frames, static_cast<sf_count_t>(length * info.samplerate));
    if (frames < 16 || sf_seek(file, first, SEEK_SET) < 0) {
        std::fprintf(stderr, "thdn: %s holds too few frames after --skip\n", path);
        sf_close(file);
        return 1;
    }
    std::vector<double> interleaved(static_cast<size_t>(frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_double(file, interleaved.data(), frames);
    sf_close(file);
    if (got != frames) {
        std::fprintf(stderr, "thdn: %s: read %lld of %lld frames\n", path, static_cast<long long>(got),
                     static_cast<long long>(frames));
        return 1;
    }

    // Full scale of the samples as read (not normalised): float as it is.
    Real fullScale = 1;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: fullScale = 32767; break;
    case SF_FORMAT_PCM_24: fullScale = 8388607; break;
    case SF_FORMAT_PCM_32: fullScale = 2147483647; break;
    default: break;
    }
    const Real step = static_cast<Real>(freq) / static_cast<Real>(info.samplerate);
    Real worst = -1e9L;
    for (int ch = 0; ch < info.channels; ++ch) {
        std::vector<Real> y(static_cast<size_t>(frames));
        for (size_t n = 0; n < y.size(); ++n)
            y[n] = interleaved[n * static_cast<size_t>(info.channels) + static_cast<size_t>(ch)];
        Fit fit;
        if (!fitTone(y, step, fit) || fit.signalRms == 0) {
            std::fprintf(stderr, "thdn: channel %d of %s holds no tone to fit\n", ch, path);
            return 1;
        }
        const Real db = fit.residualRms == 0 ? -400.0L : fit.thdnDb();
        worst = std::max(worst, db);
        std::printf("channel %d thdn_db %.2Lf level_dbfs %.4Lf freq %.9Lf\n", ch, db,
                    20 * std::log10(fit.amplitude() / fullScale),
                    fit.cyclesPerSample * static_cast<Real>(info.samplerate));
    }
    std::printf("thdn_db %.2Lf\n", worst);
    return 0;
}
