// SPDX-License-Identifier: GPL-3.0-or-later
// The parts every signal family shares: levels, the renderer's gain, ramps
// and sample formats, and saving.
#include "signals/signal_level.h"
#include "signals/signal_renderer.h"
#include "signals/signal_request.h"
#include "signals/signal_save.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace zv::signals {
namespace {

// A source of known samples: a sine of `period` frames at unit amplitude,
// `length` frames long when given.
class TestSine : public SignalSource {
public:
    // The length is optional: without one the source never ends, and with one `render` returns
    // fewer frames at the end and then 0.
    TestSine(int period, std::optional<uint64_t> length = std::nullopt) : m_period(period), m_length(length) {}
    int64_t render(double* out, int64_t frames) override
    {
        // `m_at` never passes `m_length`, because each call is cut to what is left, so this
        // unsigned subtraction cannot wrap. At frame 900 of 1000, a request for 200 gives 100.
        if (m_length)
            frames = std::min<int64_t>(frames, static_cast<int64_t>(*m_length - m_at));
        // The phase comes from the whole-number remainder and not from a running sum, so each
        // period repeats bit for bit and the size of the chunks asked for makes no difference. The
        // byte comparisons further down depend on this.
        for (int64_t i = 0; i < frames; ++i, ++m_at)
            out[i] = std::sin(2.0 * M_PI * static_cast<double>(m_at % m_period) / m_period);
        return frames;
    }
    std::optional<uint64_t> lengthFrames() const override { return m_length; }
    // In order: the ideal peak, the RMS and the largest sample. They describe the endless sine,
    // whatever length was given.
    LevelFigures levelFigures() const override { return {1.0, std::sqrt(0.5), 1.0}; }
    // The copy takes `m_at` along and so goes on from the same frame, after which the two advance
    // independently.
    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<TestSine>(*this); }

private:
    int m_period;
    std::optional<uint64_t> m_length;
    uint64_t m_at = 0;
};

// Turns interleaved stereo bytes back into values near -1..1, taking the first sample of each
// frame and skipping the second. An incomplete frame at the end is dropped.
std::vector<double> leftSamples(const std::vector<uint8_t>& bytes, SampleFormat sample)
{
    const int b = sampleFormatTraits(sample).bytes;
    std::vector<double> out;
    for (size_t at = 0; at + 2 * b <= bytes.size(); at += 2 * b) {
        if (sample == SampleFormat::F32) {
            float f;
            std::memcpy(&f, &bytes[at], 4);
            out.push_back(f);
        } else if (sample == SampleFormat::S24) {
            // Little-endian, with the sign taken from the top byte alone: the bytes FF FF FF give
            // 255 | 65280 | -65536 = -1. The multiplication stands in for a left shift of a
            // negative number.
            int32_t v = bytes[at] | (bytes[at + 1] << 8) | (static_cast<int8_t>(bytes[at + 2]) * 65536);
            out.push_back(v / 8388607.0);
        } else {
            int16_t v;
            std::memcpy(&v, &bytes[at], 2);
            // Dividing by the largest positive code makes 32767 exactly 1.0, which the clipping
            // test compares against.
            out.push_back(v / 32767.0);
        }
    }
    return out;
}

std::vector<uint8_t> renderBytes(SignalRenderer& r, int64_t frames)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(frames * r.format().bytesPerFrame()));
    // Cuts the buffer to the frames actually delivered, so a source that ends early gives a
    // shorter vector and not stale zeros that look like signal.
    bytes.resize(static_cast<size_t>(r.render(bytes.data(), frames) * r.format().bytesPerFrame()));
    return bytes;
}

TEST(SignalLevel, GainsProblemsAndTexts)
{
    const LevelFigures sine{1.0, std::sqrt(0.5), 1.0};
    EXPECT_NEAR(gainFor({-6.0, LevelMeasure::Peak}, sine), std::pow(10.0, -0.3), 1e-12);
    // At unit gain the sine's RMS is 0.707, so an RMS of 0.501 needs a gain of 0.501 * 1.414 =
    // 0.709.
    EXPECT_NEAR(gainFor({-6.0, LevelMeasure::Rms}, sine), std::pow(10.0, -0.3) * std::sqrt(2.0), 1e-12);
    // An RMS of 0 dBFS would put a sine's peak at +3 dBFS.
    EXPECT_EQ(levelProblem({0.0, LevelMeasure::Rms}, sine),
              "A level of 0.0 dBFS RMS would clip: the highest possible is -3.1 dBFS RMS");
    // The sine's peak lies 3.01 dB above its RMS. Levels go in steps of 0.1 dB, and -3.0 would
    // still peak at +0.01 dBFS, so the limit is rounded down to -3.1.
    EXPECT_EQ(levelProblem({-3.1, LevelMeasure::Rms}, sine), "");
    EXPECT_EQ(levelProblem({0.0, LevelMeasure::Peak}, sine), "");
    // A band-limited square overshoots its ideal peak by about 18 %.
    const LevelFigures square{1.0, 1.0, 1.18};
    // The limit follows the largest sample, not the ideal peak: 20 log10(1.18) = 1.44 dB over,
    // rounded down to the step at -1.5.
    EXPECT_EQ(levelProblem({-1.0, LevelMeasure::Peak}, square),
              "A level of -1.0 dBFS peak would clip: the highest possible is -1.5 dBFS peak");
    // One value for each way to fail: above the range, below it, between two steps, and a NaN,
    // which compares false with both bounds.
    for (double bad : {0.5, -120.1, -20.05, std::nan("")})
        EXPECT_EQ(levelProblem({bad, LevelMeasure::Peak}, sine),
                  "The level must be between 0 and -120.0 dBFS, in steps of 0.1 dB")
            << bad;
    EXPECT_EQ(levelText({-20.0, LevelMeasure::Rms}, sine), "-20.0 dBFS RMS (peak -17.0 dBFS)");
    EXPECT_EQ(levelText({-6.0, LevelMeasure::Peak}, sine), "-6.0 dBFS peak (RMS -9.0 dBFS)");
    // At -90.1 dBFS the peak is about 1.02 steps of a 16-bit sample but some 262 steps of a 24-bit
    // one, so only the former calls for a note.
    EXPECT_NE(levelNote({-90.1, LevelMeasure::Peak}, SampleFormat::S16), "");
    EXPECT_EQ(levelNote({-90.1, LevelMeasure::Peak}, SampleFormat::S24), "");
}

TEST(SignalRenderer, StoresTheScaledSamplesInEveryFormatInBothChannels)
{
    for (SampleFormat sample : kSampleFormats) {
        SignalRenderer r(std::make_unique<TestSine>(48), {48000, sample}, {-6.0, LevelMeasure::Peak});
        const auto bytes = renderBytes(r, 4800);
        const int b = sampleFormatTraits(sample).bytes;
        // Compares the two channels as raw bytes, so it holds for every format without decoding.
        for (size_t at = 0; at < bytes.size(); at += 2 * b)
            ASSERT_EQ(std::memcmp(&bytes[at], &bytes[at + b], b), 0) << "channels differ at byte " << at;
        const auto left = leftSamples(bytes, sample);
        const double lsb = sample == SampleFormat::F32 ? 1e-7 : 1.0 / sampleFormatTraits(sample).bits;
        const double gain = std::pow(10.0, -0.3);
        for (size_t i = 0; i < left.size(); ++i)
            ASSERT_NEAR(left[i], gain * std::sin(2.0 * M_PI * static_cast<double>(i % 48) / 48), lsb) << i;
        EXPECT_EQ(r.clippedSamples(), 0u);
    }
}

TEST(SignalRenderer, LevelAndPolarityChangesRampWithoutAStep)
{
    SignalRenderer r(std::make_unique<TestSine>(480), {48000, SampleFormat::F32}, {-6.0, LevelMeasure::Peak});
    // Frames must have been rendered before the changes, or there would be no gain to ramp from
    // and they would hold at once.
    renderBytes(r, 1000);
    // Together the two changes take the gain from +0.501 to -0.251, so the ramp passes through
    // zero.
    r.setInverted(true);
    r.setLevel({-12.0, LevelMeasure::Peak});
    const auto left = leftSamples(renderBytes(r, 4800), SampleFormat::F32);
    // The sine's own largest step at this amplitude is 2 pi / 480 * 0.5.
    const double ownStep = 2.0 * M_PI / 480 * std::pow(10.0, -0.3);
    // While the gain moves, a step is made of the sine's own movement and the gain's; the 5 %
    // allows for the latter.
    for (size_t i = 1; i < left.size(); ++i)
        ASSERT_LE(std::fabs(left[i] - left[i - 1]), ownStep * 1.05) << i;
    // After the 10 ms ramp: inverted, at -12 dB.
    const double gain = -std::pow(10.0, -0.6);
    // 10 ms at 48000 frames per second are 480 frames. The changes do not restart the source, so
    // this block begins at its frame 1000, which is frame 40 of a period.
    for (size_t i = 480; i < left.size(); ++i)
        ASSERT_NEAR(left[i], gain * std::sin(2.0 * M_PI * static_cast<double>((i + 1000) % 480) / 480), 1e-6);
}

// Before its first frame a renderer has nothing to ramp from: a level or a
// polarity set then holds from the first sample (a save started inverted is
// inverted throughout).
TEST(SignalRenderer, ChangesBeforeTheFirstFrameHoldFromIt)
{
    SignalRenderer plain(std::make_unique<TestSine>(480), {48000, SampleFormat::F32}, {-6.0, LevelMeasure::Peak});
    SignalRenderer changed(plain);
    changed.setInverted(true);
    changed.setLevel({-12.0, LevelMeasure::Peak});
    const auto a = leftSamples(renderBytes(plain, 960), SampleFormat::F32);
    const auto b = leftSamples(renderBytes(changed, 960), SampleFormat::F32);
    // From -6 to -12 dB is a further factor of 10^-0.3, and the inversion gives the minus sign.
    // With no ramp, this holds from i = 0.
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(b[i], -a[i] * std::pow(10.0, -0.3), 1e-6) << i;
}

TEST(SignalRenderer, CountsSamplesPastFullScaleAndHoldsIntegersToIt)
{
    // A unit sine whose figures claim a smaller peak than it has.
    class Loud : public TestSine {
    public:
        Loud() : TestSine(8) {}
        LevelFigures levelFigures() const override { return {0.5, 0.35, 0.5}; }
    };
    // The claimed peak of 0.5 gives a gain of 2 at 0 dBFS, so the eight samples become 0, 1.41, 2,
    // 1.41, 0 and the same negated. Six pass full scale, and each counts once per channel.
    SignalRenderer r(std::make_unique<Loud>(), {44100, SampleFormat::S16}, {0.0, LevelMeasure::Peak});
    const auto left = leftSamples(renderBytes(r, 8), SampleFormat::S16);
    EXPECT_EQ(r.clippedSamples(), 2u * 6);  // all but the two zero crossings
    // A sample of 2.0 would need the code 65534, which 16 bits cannot hold; held to 32767, it
    // reads back as exactly 1.0.
    EXPECT_DOUBLE_EQ(*std::max_element(left.begin(), left.end()), 1.0);
}

// The same sine saying that it repeats every `period` frames.
class PeriodicTestSine : public TestSine {
public:
    explicit PeriodicTestSine(int period) : TestSine(period), m_declared(period) {}
    int64_t periodFrames() const override { return m_declared; }
    // The inherited `clone` would build a plain `TestSine` out of this object, and the copy would
    // no longer report a period.
    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<PeriodicTestSine>(*this); }

private:
    int m_declared;
};

TEST(SignalRenderer, RepeatedBytesOfAPeriodicSourceAreTheRenderedOnesAcrossChanges)
{
    // A periodic source is served from a stored stretch of whole periods;
    // every change leaves it and must go on from the right phase. The
    // reference renders every frame from a source without a period.
    for (SampleFormat sample : kSampleFormats) {
        const StreamFormat format{48000, sample};
        SignalRenderer periodic(std::make_unique<PeriodicTestSine>(96), format, {-6.0, LevelMeasure::Peak});
        SignalRenderer plain(std::make_unique<TestSine>(96), format, {-6.0, LevelMeasure::Peak});
        // `change`, when there is one, is made before the step's frames are rendered.
        struct Step {
            int64_t frames;
            std::function<void(SignalRenderer&)> change;
        };
        // The frame counts are not multiples of the 96-frame period, so the changes fall
        // mid-period: the first comes after 70001 frames, 17 frames into a period.
        const std::vector<Step> steps{
            {70001, nullptr},
            {12345,
             [](SignalRenderer& r) {
                 r.setLevel({-12.0, LevelMeasure::Peak});
             }},
            {131073, [](SignalRenderer& r) { r.setInverted(true); }},
            {777, nullptr},
            {50000,
             [](SignalRenderer& r) {
                 // The figure of -12 stays but its measure changes, so the gain still rises by a
                 // factor of 1.414, from 0.251 to 0.355.
                 r.setLevel({-12.0, LevelMeasure::Rms});
             }},
        };
        for (const Step& step : steps) {
            if (step.change) {
                step.change(periodic);
                step.change(plain);
            }
            // A copy taken mid-stretch (as the playback keeps one per block)
            // goes on alike.
            SignalRenderer copy(periodic);
            // The original is rendered before the copy, so the copy matches only if it keeps its
            // own position in the signal. The bytes must be equal, with no tolerance.
            const auto got = renderBytes(periodic, step.frames);
            ASSERT_EQ(got, renderBytes(plain, step.frames)) << sampleFormatTraits(sample).name;
            ASSERT_EQ(renderBytes(copy, step.frames), got);
        }
    }
}

TEST(SignalSave, FileHoldsTheSignalThenSilenceAndRefusesWhatItCannotHold)
{
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("zv-signal-save-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const StreamFormat format{96000, SampleFormat::S24};
    const std::string path = (folder / "sine.wav").string();
    {
        SignalRenderer r(std::make_unique<TestSine>(96, 1000), format, {-1.0, LevelMeasure::Peak});
        // Asks for 1500 frames of a source that holds 1000, so the last 500 must be silence.
        const SaveResult saved = saveSignalFile(r, path, "2027-01-04", 1500);
        ASSERT_TRUE(saved.saved) << saved.message;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    const WaveLayout layout = waveLayout(format, 1500, "2027-01-04");
    ASSERT_EQ(file.size(), layout.head.size() + layout.dataBytes + layout.tail.size());
    EXPECT_TRUE(std::equal(layout.head.begin(), layout.head.end(), file.begin()));
    EXPECT_TRUE(std::equal(layout.tail.begin(), layout.tail.end(), file.end() - static_cast<long>(layout.tail.size())));
    // A fresh renderer, since the one that was saved has already moved on through its source.
    SignalRenderer again(std::make_unique<TestSine>(96, 1000), format, {-1.0, LevelMeasure::Peak});
    auto expected = renderBytes(again, 1500);
    // A frame is 2 channels of 3 bytes. Whatever the render did not deliver is filled with zero
    // bytes, which are silence in signed samples: 500 frames make 3000 bytes.
    expected.resize(1500 * 6, 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + static_cast<long>(layout.head.size())));

    // Its own length without --seconds; none at all is refused, as is one too long.
    SignalRenderer own(std::make_unique<TestSine>(96, 700), format, {-1.0, LevelMeasure::Peak});
    ASSERT_TRUE(saveSignalFile(own, path, "2027-01-04").saved);
    EXPECT_EQ(std::filesystem::file_size(path), waveLayout(format, 700, "2027-01-04").head.size() + 700 * 6 +
                                                    waveLayout(format, 700, "2027-01-04").tail.size());
    SignalRenderer endless(std::make_unique<TestSine>(96), format, {-1.0, LevelMeasure::Peak});
    EXPECT_NE(saveSignalFile(endless, path, "2027-01-04").message, "");
    // One frame past the longest allowed, so the limit itself is what gets tested.
    const SaveResult tooLong = saveSignalFile(endless, path, "2027-01-04", maxPlainFrames(format) + 1);
    EXPECT_FALSE(tooLong.saved);
    EXPECT_NE(tooLong.message.find("more than a wave file can hold"), std::string::npos);
    // Both refused saves named the path of the 700-frame file; its unchanged size shows that
    // neither cut it short nor replaced it.
    EXPECT_EQ(std::filesystem::file_size(path), waveLayout(format, 700, "2027-01-04").head.size() + 700 * 6 +
                                                    waveLayout(format, 700, "2027-01-04").tail.size());
    std::filesystem::remove_all(folder);
}

TEST(SignalRequest, EveryFamilyHasANameFoundAgain)
{
    for (const FamilyInfo& info : families()) {
        // Looking each name up again also shows that no two families share one, since a shared
        // name could lead back to only one of them.
        EXPECT_EQ(familyNamed(info.name), info.family);
        EXPECT_EQ(familyInfo(info.family).caption, info.caption);
    }
    EXPECT_EQ(familyNamed("sine"), std::nullopt);
    EXPECT_EQ(colourNamed("brown"), NoiseColour::Brown);
    EXPECT_EQ(colourName(NoiseColour::Gaussian), "gaussian");
}

}  // namespace
}  // namespace zv::signals
