// SPDX-License-Identifier: GPL-3.0-or-later
// zarvotone-pinkgen: writes a pink-noise source the engine loops at run
// time, pink.wav at 44100 samples/s and one file for each other frame rate.
//
// Usage: zarvotone-pinkgen [--rate R] OUTPUT.wav
// Exit status: 0 written, 1 the file could not be written, 2 bad usage.
//
// The file is PCM 16-bit mono at R samples/s (44100 unless chosen) holding
// exactly the 13 * R div 10 samples (1.3 s) the engine loops.
//
// At 44100 the noise is white noise from a small
// fixed-seed integer engine, shaped by Paul Kellet's "refined" pink-noise
// filter (six one-pole low-pass sections plus a direct and a one-sample
// delayed path, within about 0.05 dB of -3 dB/octave above 10 Hz at 44.1 kHz).
//
// At the other rates the loop is made in the frequency domain: every bin of
// its period from 10 Hz to the top of the 20 kHz third-octave band gets the
// magnitude of a 3 dB per octave fall (1 / sqrt(f)) and a phase drawn from the same
// white-noise engine, and one inverse transform (FFTW's, in long double)
// gives the period. The loop is
// then seamless by construction and exactly pink in every band, however
// narrow; its RMS level is that of the 44100 source.
//
// Only integer arithmetic, + - * / and sqrt are used, and FFTW's long-double
// transform, planned from the length alone, so every build writes the same
// bytes.
#include "riff/byte_order.h"
#include "engine/render_limits.h"
#include "format/pcm_format.h"
#include "riff/riff.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fftw3.h>

namespace {

constexpr int kLoopSamples = 57330;  // what the engine plays, 1.3 s
// The last kCrossfadeSamples of the loop blend into the noise that preceded
// its first sample, so the wrap from the end back to the start is seamless.
constexpr int kCrossfadeSamples = 4410;  // 100 ms
// Run the filter this long before keeping anything: the slowest section
// (pole 0.99886, time constant ~880 samples) has long forgotten its zero state.
constexpr int kWarmUpSamples = 65536;
constexpr uint64_t kSeed = 0x5A52564F50494E4BULL;
// Peak of the scaled noise: -3 dBFS.
constexpr double kPeak = 0.70794578438413791 * 32767.0;

// SplitMix64: a 64-bit counter through an invertible mixing function. Small,
// fast and fully specified, unlike the distributions of the standard library.
class WhiteNoise {
public:
    explicit WhiteNoise(uint64_t seed) : m_state(seed) {}

    // Uniform in [-1, 1).
    double next()
    {
        m_state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
    }

private:
    uint64_t m_state;
};

// Paul Kellet's refined pink filter: a sum of one-pole sections whose corner
// frequencies are spread so the sum falls 3 dB per octave.
class PinkFilter {
public:
    double process(double white)
    {
        double out = m_delayed + white * kDirectGain;
        for (int i = 0; i < kSections; ++i) {
            m_state[i] = kPole[i] * m_state[i] + white * kGain[i];
            out += m_state[i];
        }
        m_delayed = white * kDelayedGain;
        return out;
    }

private:
    static constexpr int kSections = 6;
    static constexpr double kPole[kSections] = {0.99886, 0.99332, 0.96900, 0.86650, 0.55000, -0.7616};
    static constexpr double kGain[kSections] = {0.0555179, 0.0750759, 0.1538520, 0.3104856, 0.5329522, -0.0168980};
    static constexpr double kDirectGain = 0.5362;
    static constexpr double kDelayedGain = 0.115926;

    double m_state[kSections] = {};
    double m_delayed = 0;
};

// The loop of pink noise, scaled to kPeak and rounded to 16 bits.
std::vector<int16_t> makePinkLoop()
{
    WhiteNoise white(kSeed);
    PinkFilter filter;
    for (int i = 0; i < kWarmUpSamples; ++i)
        filter.process(white.next());

    // The noise just before the loop's first sample, then the loop itself.
    std::vector<double> lead(kCrossfadeSamples);
    for (double& v : lead)
        v = filter.process(white.next());
    std::vector<double> loop(kLoopSamples);
    for (double& v : loop)
        v = filter.process(white.next());

    // Fade the loop's end out and the lead in. The two stretches are
    // uncorrelated, so equal-power gains (squares summing to 1) keep the
    // level and spectrum steady. The fade follows a smoothstep in power, and
    // ends one step short of all-lead, where the next sample is loop[0].
    const int fadeStart = kLoopSamples - kCrossfadeSamples;
    for (int k = 0; k < kCrossfadeSamples; ++k) {
        const double t = static_cast<double>(k + 1) / (kCrossfadeSamples + 1);
        const double in = t * t * (3.0 - 2.0 * t);
        double& v = loop[fadeStart + k];
        v = std::sqrt(1.0 - in) * v + std::sqrt(in) * lead[k];
    }

    double peak = 0;
    for (const double v : loop)
        peak = std::fmax(peak, std::fabs(v));
    const double scale = kPeak / peak;
    std::vector<int16_t> samples(kLoopSamples);
    for (int i = 0; i < kLoopSamples; ++i)
        samples[i] = static_cast<int16_t>(std::lround(loop[i] * scale));
    return samples;
}

// Bins of the loop at other rates: pink from here up to just past the top
// edge of the 20 kHz third-octave band (1000 * 2^(13/3) * 2^(1/6) = 22627 Hz),
// nothing outside, so the noise is the same sound at every rate.
constexpr double kLowestPinkHz = 10.0;
constexpr double kHighestPinkHz = 22700.0;
// The highest peak a source at another rate may have: -0.5 dBFS.
constexpr double kMostPeak = 0.94406087628592339 * 32767.0;

// One loop period of pink noise at rate, frames samples long, at the RMS
// level `rms` (in 16-bit steps).
std::vector<int16_t> makeSpectralPinkLoop(int32_t rate, double rms)
{
    const auto frames = static_cast<size_t>(zv::bufferFrames(rate));
    WhiteNoise white(kSeed ^ static_cast<uint64_t>(rate));
    // The bins of a real period: 0 to frames / 2, the rest their conjugates.
    const size_t bins = frames / 2 + 1;
    auto* spectrum = static_cast<fftwl_complex*>(fftwl_malloc(sizeof(fftwl_complex) * bins));
    auto* period = static_cast<long double*>(fftwl_malloc(sizeof(long double) * frames));
    if (spectrum == nullptr || period == nullptr) {
        std::fprintf(stderr, "zarvotone-pinkgen: out of memory\n");
        std::exit(1);
    }
    // Planned before the bins are filled: planning may write to both arrays.
    // FFTW_ESTIMATE picks the plan from the length alone, never from timing,
    // and the long-double transforms have no SIMD paths, so every machine
    // computes the same bits.
    fftwl_plan plan = fftwl_plan_dft_c2r_1d(static_cast<int>(frames), spectrum, period, FFTW_ESTIMATE);
    for (size_t k = 0; k < bins; ++k)
        spectrum[k][0] = spectrum[k][1] = 0;
    const double binHz = static_cast<double>(rate) / static_cast<double>(frames);
    for (size_t k = 1; 2 * k < frames; ++k) {
        // A phase uniform round the circle: a point drawn in the unit disc,
        // brought out to its edge.
        double re = 0;
        double im = 0;
        double norm = 0;
        do {
            re = white.next();
            im = white.next();
            norm = re * re + im * im;
        } while (norm > 1.0 || norm < 1e-6);
        const double f = static_cast<double>(k) * binHz;
        if (f < kLowestPinkHz || f > kHighestPinkHz)
            continue;
        // Power 1 / f: magnitude 1 / sqrt(f), for a unit phasor.
        const double gain = 1.0 / std::sqrt(f * norm);
        spectrum[k][0] = re * gain;
        spectrum[k][1] = im * gain;
    }
    // Unnormalised inverse: period[t] = sum over k of X[k] e^(2 pi i k t / n).
    fftwl_execute(plan);
    fftwl_destroy_plan(plan);
    fftwl_free(spectrum);

    long double sumSquares = 0;
    long double peak = 0;
    for (size_t i = 0; i < frames; ++i) {
        sumSquares += period[i] * period[i];
        peak = std::fmax(peak, std::fabs(period[i]));
    }
    long double scale = rms / std::sqrt(sumSquares / static_cast<long double>(frames));
    if (peak * scale > kMostPeak)
        scale = kMostPeak / peak;
    std::vector<int16_t> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<int16_t>(std::lround(period[i] * scale));
    fftwl_free(period);
    return samples;
}

double rmsOf(const std::vector<int16_t>& samples)
{
    double sumSquares = 0;
    for (const int16_t s : samples)
        sumSquares += static_cast<double>(s) * s;
    return std::sqrt(sumSquares / static_cast<double>(samples.size()));
}

std::vector<int16_t> makeSource(int32_t rate)
{
    std::vector<int16_t> reference = makePinkLoop();
    if (rate == zv::kFramesPerSecond)
        return reference;
    return makeSpectralPinkLoop(rate, rmsOf(reference));
}

// Writes the WAVE file through the RIFF layer, which replaces path only once
// every byte is on the disk. 0 on success, otherwise an errno value.
int writeWave(const std::string& path, int32_t rate, const std::vector<int16_t>& samples)
{
    namespace riff = zv::riff;
    using riff::storeLe16;
    int err = 0;
    auto file = riff::openForReplacing(path, err);
    if (!file)
        return err != 0 ? err : EIO;
    riff::File* f = file.get();

    std::vector<uint8_t> body(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        storeLe16(body.data() + 2 * i, static_cast<uint16_t>(samples[i]));

    riff::Chunk wave;
    wave.type = riff::makeFourCC('W', 'A', 'V', 'E');
    riff::Chunk fmt;
    fmt.id = riff::makeFourCC('f', 'm', 't', ' ');
    riff::Chunk data;
    data.id = riff::makeFourCC('d', 'a', 't', 'a');
    zv::PcmFormat pcm = zv::kPinkSourceFormat;
    pcm.sampleRate = static_cast<uint32_t>(rate);
    pcm.bytesPerSecond = static_cast<uint32_t>(rate) * pcm.bytesPerFrame;
    const zv::FormatBody format = zv::encodeFormatBody(pcm);
    const auto formatSize = static_cast<int32_t>(format.size());
    const auto bodySize = static_cast<int32_t>(body.size());

    bool ok = riff::beginChunk(f, wave, riff::ChunkKind::Riff) == riff::ChunkResult::Ok;
    ok = ok && riff::beginChunk(f, fmt) == riff::ChunkResult::Ok;
    ok = ok && riff::write(f, format.data(), formatSize) == formatSize;
    ok = ok && riff::leaveChunk(f, fmt) == riff::ChunkResult::Ok;
    ok = ok && riff::beginChunk(f, data) == riff::ChunkResult::Ok;
    ok = ok && riff::write(f, body.data(), bodySize) == bodySize;
    ok = ok && riff::leaveChunk(f, data) == riff::ChunkResult::Ok;
    ok = ok && riff::leaveChunk(f, wave) == riff::ChunkResult::Ok;
    // close() reports the first failure of the stream, earlier writes included;
    // after any failure it leaves no file behind.
    err = riff::close(f);
    if (!ok && err == 0)
        err = EIO;
    return err;
}

}  // namespace

int main(int argc, char** argv)
{
    int32_t rate = zv::kFramesPerSecond;
    int at = 1;
    if (argc == 4 && std::string_view(argv[1]) == "--rate") {
        const std::string_view text = argv[2];
        rate = 0;
        const bool digits =
            !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string_view::npos;
        for (const char c : digits ? text : std::string_view())
            rate = rate * 10 + (c - '0');
        if (!zv::isFrameRate(rate)) {
            std::fprintf(stderr,
                         "zarvotone-pinkgen: --rate takes 44100, 48000, 88200, 96000, 176400 or 192000, not %s\n",
                         argv[2]);
            return 2;
        }
        at = 3;
    }
    if (argc != at + 1 || argv[at][0] == '\0') {
        std::fprintf(stderr, "usage: zarvotone-pinkgen [--rate R] OUTPUT.wav\n");
        return 2;
    }
    const std::string path = argv[at];
    const int err = writeWave(path, rate, makeSource(rate));
    if (err != 0) {
        std::fprintf(stderr, "zarvotone-pinkgen: cannot write %s: %s\n", path.c_str(), std::strerror(err));
        return 1;
    }
    return 0;
}
