// SPDX-License-Identifier: GPL-3.0-or-later
// pink.wav and the sources at the other frame rates as zarvotone-pinkgen
// writes them for the build: format, level, spectrum, the loop join, and that
// every run writes the same bytes.
#include "engine/pink_bands.h"
#include "engine/render_limits.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <spawn.h>
#include <vector>

#include <fftw3.h>

#ifndef ZV_PINKGEN_TOOL
#error "ZV_PINKGEN_TOOL must name the zarvotone-pinkgen program"
#endif
#ifndef ZV_BIN_DIR
#error "ZV_BIN_DIR must name the folder where the build writes pink.wav"
#endif

extern char** environ;

namespace {

using zv::test::le16;
using zv::test::le32;
using zv::test::readFileBytes;
using zv::test::TempDir;

constexpr double kRate = 44100;
constexpr size_t kLoop = 57330;  // samples the generator loops, from the first
const std::string kPinkPath = std::string(ZV_BIN_DIR) + "/pink.wav";

struct Wave {
    uint16_t formatTag = 0, channels = 0, blockAlign = 0, bits = 0;
    uint32_t rate = 0, byteRate = 0;
    uint32_t dataBytes = 0;
    std::vector<double> samples;
};

bool isId(const std::vector<uint8_t>& b, size_t at, const char* id)
{
    return std::equal(id, id + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Walks a RIFF WAVE file chunk by chunk. Returns what is wrong, or "".
std::string parseWave(const std::vector<uint8_t>& b, Wave& w)
{
    if (b.size() < 12 || !isId(b, 0, "RIFF") || !isId(b, 8, "WAVE"))
        return "not a RIFF WAVE file";
    if (le32(b, 4) != b.size() - 8)
        return "RIFF size " + std::to_string(le32(b, 4)) + " for a file of " + std::to_string(b.size());
    bool haveFmt = false, haveData = false;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const uint32_t size = le32(b, pos + 4);
        const size_t body = pos + 8;
        if (size > b.size() - body)
            return "chunk at " + std::to_string(pos) + " runs past the end";
        if (isId(b, pos, "fmt ")) {
            if (size < 16)
                return "short fmt chunk";
            w.formatTag = le16(b, body);
            w.channels = le16(b, body + 2);
            w.rate = le32(b, body + 4);
            w.byteRate = le32(b, body + 8);
            w.blockAlign = le16(b, body + 12);
            w.bits = le16(b, body + 14);
            haveFmt = true;
        } else if (isId(b, pos, "data")) {
            if (!haveFmt)
                return "data before fmt";
            if (haveData)
                return "two data chunks";
            w.dataBytes = size;
            for (size_t i = 0; i + 1 < size; i += 2)
                w.samples.push_back(static_cast<int16_t>(le16(b, body + i)));
            haveData = true;
        }
        pos = body + size + (size & 1u);
    }
    if (!haveFmt || !haveData)
        return "no fmt or no data chunk";
    return "";
}

double toDecibels(double power) { return 10.0 * std::log10(power); }

// One-sided power spectral density by Welch's method: Hann-windowed segments
// of kSegment samples, half overlapping. Bin k is at k * kRate / kSegment.
constexpr size_t kSegment = 4096;

std::vector<double> welchPsd(const std::vector<double>& x)
{
    std::vector<double> window(kSegment);
    double windowPower = 0;
    for (size_t i = 0; i < kSegment; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / kSegment);
        windowPower += window[i] * window[i];
    }
    std::vector<double> psd(kSegment / 2 + 1, 0.0);
    std::vector<double> segment(kSegment);
    std::vector<std::complex<double>> a(kSegment / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(kSegment), segment.data(),
                                          reinterpret_cast<fftw_complex*>(a.data()), FFTW_ESTIMATE);
    size_t segments = 0;
    for (size_t start = 0; start + kSegment <= x.size(); start += kSegment / 2, ++segments) {
        for (size_t i = 0; i < kSegment; ++i)
            segment[i] = x[start + i] * window[i];
        fftw_execute(plan);
        for (size_t k = 0; k < psd.size(); ++k)
            psd[k] += std::norm(a[k]);
    }
    fftw_destroy_plan(plan);
    for (size_t k = 0; k < psd.size(); ++k)
        psd[k] *= (k == 0 || k == kSegment / 2 ? 1.0 : 2.0) / (kRate * windowPower * static_cast<double>(segments));
    return psd;
}

// Power between lo and hi Hz: each bin stands for the band df wide around
// it and counts in proportion to its overlap with [lo, hi).
double bandPower(const std::vector<double>& psd, double lo, double hi)
{
    const double df = kRate / kSegment;
    double power = 0;
    for (size_t k = 0; k < psd.size(); ++k) {
        const double f = static_cast<double>(k) * df;
        const double overlap = std::min(hi, f + df / 2) - std::max(lo, f - df / 2);
        if (overlap > 0)
            power += psd[k] * overlap;
    }
    return power;
}

// Runs zarvotone-pinkgen with args, its stderr going to errPath. Returns the
// exit status, or -1 when it did not exit normally.
int runPinkgen(const std::vector<std::string>& args, const std::string& errPath)
{
    std::vector<char*> argv;
    std::string program = ZV_PINKGEN_TOOL;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class PinkSource : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bytes = readFileBytes(kPinkPath);
        error = parseWave(bytes, wave);
        if (error.empty() && wave.samples.size() >= kLoop) {
            loop.assign(wave.samples.begin(), wave.samples.begin() + kLoop);
            psd = welchPsd(loop);
        }
    }

    void SetUp() override
    {
        ASSERT_EQ(error, "") << kPinkPath;
        ASSERT_GE(wave.samples.size(), kLoop);
    }

    static inline std::vector<uint8_t> bytes;
    static inline Wave wave;
    static inline std::string error;
    static inline std::vector<double> loop;  // the samples the generator plays
    static inline std::vector<double> psd;   // of loop
};

TEST_F(PinkSource, IsPcm16Mono44100WithEnoughSamples)
{
    EXPECT_EQ(wave.formatTag, 1);
    EXPECT_EQ(wave.channels, 1);
    EXPECT_EQ(wave.rate, 44100u);
    EXPECT_EQ(wave.byteRate, 88200u);
    EXPECT_EQ(wave.blockAlign, 2);
    EXPECT_EQ(wave.bits, 16);
    EXPECT_GE(wave.dataBytes, 114660u);
    EXPECT_EQ(wave.dataBytes % 2, 0u);
}

TEST_F(PinkSource, LevelIsSensibleAndNothingClips)
{
    double peak = 0, sumSquares = 0;
    for (const double s : wave.samples) {
        peak = std::max(peak, std::fabs(s));
        sumSquares += s * s;
    }
    const double peakDb = toDecibels(peak * peak / (32767.0 * 32767.0));
    const double rmsDb = toDecibels(sumSquares / static_cast<double>(wave.samples.size()) / (32767.0 * 32767.0));
    RecordProperty("peak_dBFS", std::to_string(peakDb));
    RecordProperty("rms_dBFS", std::to_string(rmsDb));
    EXPECT_LT(peak, 32767.0) << "clipped samples";
    EXPECT_GT(peakDb, -6.0);
    EXPECT_GT(rmsDb, -24.0);
    EXPECT_LT(rmsDb, -10.0);
}

// Pink noise has the same power in every octave.
TEST_F(PinkSource, OctaveBandsHoldEqualPower)
{
    std::vector<double> levels;
    for (double lo = 50; lo < 12800; lo *= 2)
        levels.push_back(toDecibels(bandPower(psd, lo, 2 * lo)));
    double mean = 0;
    for (const double l : levels)
        mean += l / static_cast<double>(levels.size());
    std::ostringstream report;
    for (size_t i = 0; i < levels.size(); ++i)
        report << (i ? " " : "") << 50 * (1 << i) << "Hz:" << levels[i] - mean;
    RecordProperty("octave_dB_from_mean", report.str());
    for (const double l : levels)
        EXPECT_NEAR(l, mean, 1.5) << "octave levels (dB from mean), from 50 Hz: " << report.str();
}

// The density falls 3 dB per octave: a line fitted through third-octave
// band densities against log2(frequency).
TEST_F(PinkSource, DensityFallsThreeDbPerOctave)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < 24; ++i) {
        const double lo = 50 * std::exp2(i / 3.0);
        const double hi = 50 * std::exp2((i + 1) / 3.0);
        const double x = std::log2(std::sqrt(lo * hi));
        const double y = toDecibels(bandPower(psd, lo, hi) / (hi - lo));
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    RecordProperty("slope_dB_per_octave", std::to_string(slope));
    EXPECT_GT(slope, -3.6);
    EXPECT_LT(slope, -2.4);
}

// Going from the last looped sample back to the first is an ordinary step.
TEST_F(PinkSource, LoopJoinIsNoBiggerThanOrdinarySteps)
{
    std::vector<double> steps;
    for (size_t n = 0; n + 1 < kLoop; ++n)
        steps.push_back(std::fabs(loop[n + 1] - loop[n]));
    std::sort(steps.begin(), steps.end());
    const double p999 = steps[static_cast<size_t>(0.999 * static_cast<double>(steps.size() - 1))];
    const double join = std::fabs(loop[0] - loop[kLoop - 1]);
    RecordProperty("join_step", std::to_string(join));
    RecordProperty("p999_step", std::to_string(p999));
    EXPECT_LT(join, p999);
}

// The level holds all the way round the loop, through the crossfade at its
// end and the wrap: in 20 ms windows the first differences (mostly the top
// octaves, so many independent values per window) keep their overall RMS.
TEST_F(PinkSource, LevelHoldsAllRoundTheLoop)
{
    auto at = [&](size_t n) { return loop[n % kLoop]; };
    double total = 0;
    for (size_t n = 0; n < kLoop; ++n)
        total += std::pow(at(n + 1) - at(n), 2);
    total /= kLoop;
    constexpr size_t kWindow = 882;
    double worst = 0;
    for (size_t start = 0; start < kLoop; start += kWindow / 2) {
        double power = 0;
        for (size_t n = start; n < start + kWindow; ++n)
            power += std::pow(at(n + 1) - at(n), 2);
        const double db = toDecibels(power / kWindow / total);
        worst = std::fabs(db) > std::fabs(worst) ? db : worst;
        EXPECT_NEAR(db, 0.0, 1.5) << "window at sample " << start;
    }
    RecordProperty("worst_window_dB", std::to_string(worst));
}

// Runs are reproducible: a fresh run writes the build's file byte for byte,
// and those bytes are the ones this generator has always written.
TEST_F(PinkSource, EveryRunWritesTheSameBytes)
{
    TempDir dir;
    const std::string out = dir / "pink.wav";
    ASSERT_EQ(runPinkgen({out}, dir / "stderr.txt"), 0);
    EXPECT_TRUE(readFileBytes(dir / "stderr.txt").empty());
    const std::vector<uint8_t> again = readFileBytes(out);
    EXPECT_TRUE(again == bytes) << "a second run wrote different bytes";

    uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (const uint8_t b : bytes)
        hash = (hash ^ b) * 0x100000001B3ULL;
    EXPECT_EQ(hash, 0xAB0A879CF994328DULL)
        << "pink.wav changed; if the generator was changed on purpose, update this hash";
}

uint64_t fnv1a(const std::vector<uint8_t>& bytes)
{
    uint64_t hash = 0xCBF29CE484222325ULL;
    for (const uint8_t b : bytes)
        hash = (hash ^ b) * 0x100000001B3ULL;
    return hash;
}

// The source the build writes for each other frame rate, and the bytes it
// has always written there.
struct RateSource {
    int32_t rate;
    uint64_t hash;
    friend std::ostream& operator<<(std::ostream& out, const RateSource& source) { return out << source.rate << " Hz"; }
};

std::string sourceNameAt(int32_t rate) { return rate == 44100 ? "pink.wav" : "pink-" + std::to_string(rate) + ".wav"; }

class PinkSourceAtRate : public ::testing::TestWithParam<RateSource> {
public:
    void SetUp() override
    {
        path = std::string(ZV_BIN_DIR) + "/" + sourceNameAt(GetParam().rate);
        bytes = readFileBytes(path);
        ASSERT_EQ(parseWave(bytes, wave), "") << path;
    }

    std::string path;
    std::vector<uint8_t> bytes;
    Wave wave;
};

TEST_P(PinkSourceAtRate, IsPcm16MonoHoldingOneLoopAtItsRate)
{
    const auto rate = static_cast<uint32_t>(GetParam().rate);
    EXPECT_EQ(wave.formatTag, 1);
    EXPECT_EQ(wave.channels, 1);
    EXPECT_EQ(wave.rate, rate);
    EXPECT_EQ(wave.byteRate, 2 * rate);
    EXPECT_EQ(wave.blockAlign, 2);
    EXPECT_EQ(wave.bits, 16);
    EXPECT_EQ(wave.dataBytes, 2u * static_cast<uint32_t>(zv::bufferFrames(GetParam().rate)));
}

// -3 dB per octave: equal power in every third-octave band from 20 Hz to
// 20 kHz, each within 0.5 dB of their mean; the same RMS level as pink.wav
// so that pink noise is as loud at every rate; nothing clipped.
TEST_P(PinkSourceAtRate, EveryThirdOctaveBandHoldsEqualPowerAtPinkWavsLevel)
{
    const std::vector<double> levels = zv::test::thirdOctaveLevels(wave.samples, GetParam().rate);
    const double mean = zv::test::meanOf(levels);
    RecordProperty("bands_dB_from_mean", zv::test::describeBands(levels, mean));
    for (const double l : levels)
        EXPECT_NEAR(l, mean, 0.5) << "bands (dB from mean): " << zv::test::describeBands(levels, mean);

    Wave reference;
    ASSERT_EQ(parseWave(readFileBytes(kPinkPath), reference), "");
    auto rms = [](const std::vector<double>& x) {
        double sum = 0;
        for (const double v : x)
            sum += v * v;
        return std::sqrt(sum / static_cast<double>(x.size()));
    };
    EXPECT_NEAR(toDecibels(std::pow(rms(wave.samples) / rms(reference.samples), 2)), 0.0, 0.1);
    double peak = 0;
    for (const double v : wave.samples)
        peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, 32767.0) << "clipped samples";
}

// The wrap from the last sample to the first is a step like any within the
// loop, and the level holds in 20 ms windows all round it.
TEST_P(PinkSourceAtRate, LoopIsSeamless)
{
    const zv::test::LoopSteps steps = zv::test::loopSteps(wave.samples);
    RecordProperty("join_step", std::to_string(steps.join));
    EXPECT_LT(steps.join, steps.p999Within);

    const std::vector<double>& x = wave.samples;
    const size_t n = x.size();
    auto step = [&](size_t i) { return std::pow(x[(i + 1) % n] - x[i % n], 2); };
    double total = 0;
    for (size_t i = 0; i < n; ++i)
        total += step(i);
    total /= static_cast<double>(n);
    const auto window = static_cast<size_t>(GetParam().rate / 50);
    for (size_t start = 0; start < n; start += window / 2) {
        double power = 0;
        for (size_t i = start; i < start + window; ++i)
            power += step(i);
        EXPECT_NEAR(toDecibels(power / static_cast<double>(window) / total), 0.0, 1.5) << "window at " << start;
    }
}

TEST_P(PinkSourceAtRate, EveryRunWritesTheSameBytes)
{
    TempDir dir;
    const std::string out = dir / "pink.wav";
    ASSERT_EQ(runPinkgen({"--rate", std::to_string(GetParam().rate), out}, dir / "stderr.txt"), 0);
    EXPECT_TRUE(readFileBytes(dir / "stderr.txt").empty());
    EXPECT_TRUE(readFileBytes(out) == bytes) << "a second run wrote different bytes";
    EXPECT_EQ(fnv1a(bytes), GetParam().hash) << std::hex << fnv1a(bytes) << ": " << path
                                             << " changed; if the generator was changed on purpose, update this hash";
}

INSTANTIATE_TEST_SUITE_P(EachOtherRate, PinkSourceAtRate,
                         ::testing::Values(RateSource{48000, 0x277A2E2B9D1D68A3ULL},
                                           RateSource{88200, 0x95C4BA8AABF89715ULL},
                                           RateSource{96000, 0xE48BAD7D803E5E1FULL},
                                           RateSource{176400, 0x7FA8819A951D1D71ULL},
                                           RateSource{192000, 0x9A1D0EBC26BCFAFAULL}),
                         [](const auto& test) { return std::to_string(test.param.rate); });

TEST(PinkgenCommandLine, RefusesBadUsageAndReportsFailures)
{
    TempDir dir;
    std::filesystem::create_directory(dir.path / "folder");
    const std::string log = (dir.path / "folder" / "stderr.txt").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"no output named", {}, 2},
        {"two outputs named", {dir / "a.wav", dir / "b.wav"}, 2},
        {"empty output name", {""}, 2},
        {"output folder missing", {dir / "missing/pink.wav"}, 1},
        {"output is a folder", {dir / "folder"}, 1},
        {"a rate not among the frame rates", {"--rate", "22050", dir / "a.wav"}, 2},
        {"a rate that is no number", {"--rate", "48k", dir / "a.wav"}, 2},
        {"an empty rate", {"--rate", "", dir / "a.wav"}, 2},
        {"a rate and no output", {"--rate", "48000"}, 2},
        {"the rate after the output", {dir / "a.wav", "--rate", "48000"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runPinkgen(c.args, log), c.status);
        EXPECT_FALSE(readFileBytes(log).empty()) << "no message on stderr";
        // Nothing written, nothing left behind.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"});
    }
}

}  // namespace
