// SPDX-License-Identifier: GPL-3.0-or-later
// zarvotone-pinkgen: writes pink.wav, the pink-noise source the engine
// loops at run time.
//
// Usage: zarvotone-pinkgen OUTPUT.wav
// Exit status: 0 written, 1 the file could not be written, 2 bad usage.
//
// The file is PCM 16-bit mono at 44100 samples/s holding exactly the 57330
// samples (1.3 s) the engine loops. The noise is white noise from a small
// fixed-seed integer engine, shaped by Paul Kellet's "refined" pink-noise
// filter (six one-pole low-pass sections plus a direct and a one-sample
// delayed path, within about 0.05 dB of -3 dB/octave above 10 Hz at 44.1 kHz).
// Only integer arithmetic, + - * / and sqrt are used, so every build writes
// the same bytes.
#include "riff/byte_order.h"
#include "format/pcm_format.h"
#include "riff/riff.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Writes the WAVE file through the RIFF layer, which replaces path only once
// every byte is on the disk. 0 on success, otherwise an errno value.
int writeWave(const std::string& path, const std::vector<int16_t>& samples)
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
    const zv::FormatBody format = zv::encodeFormatBody(zv::kPinkSourceFormat);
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
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: zarvotone-pinkgen OUTPUT.wav\n");
        return 2;
    }
    const std::string path = argv[1];
    const int err = writeWave(path, makePinkLoop());
    if (err != 0) {
        std::fprintf(stderr, "zarvotone-pinkgen: cannot write %s: %s\n", path.c_str(), std::strerror(err));
        return 1;
    }
    return 0;
}
