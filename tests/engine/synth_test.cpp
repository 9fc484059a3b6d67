// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up state, gains, sine tables, the oscillator and the looping fills.

#include "engine/quarter_sine.h"
#include "engine/signal_engine.h"
#include "riff/riff.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace zv;
using zv::test::CountingAllocator;
using zv::test::RecordingHost;

struct Synth : ::testing::Test {
    RecordingHost host;
    SignalSettings settings;
    SignalEngine engine{settings, host};
    // Filled with 0x5555 so that a sample the engine did not write stays recognisable. The vector
    // is made with round brackets: in braces the two numbers would become a list of two elements.
    std::vector<int16_t> buffer = std::vector<int16_t>(kBufferSamples, 0x5555);

    void buildBoth()
    {
        engine.ensureLeftTable();
        engine.ensureRightTable();
    }
    int16_t leftSample(int frame) const { return buffer[2 * frame]; }
    int16_t rightSample(int frame) const { return buffer[2 * frame + 1]; }
};

TEST_F(Synth, StartUpValues)
{
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(engine.settings().kind, SignalKind::FastSmooth);
    EXPECT_EQ(engine.settings().law, SweepLaw::Log);
    EXPECT_EQ(engine.settings().range, FrequencyRange::Speech);
    EXPECT_EQ(engine.settings().startHz, 300);
    EXPECT_EQ(engine.settings().endHz, 3000);
    EXPECT_EQ(engine.settings().channelMode, ChannelMode::InPhase);
    EXPECT_EQ(engine.settings().gains().left, power(10.0L, -0.6L));
    EXPECT_EQ(engine.settings().gains().right, engine.settings().gains().left);
    EXPECT_FALSE(engine.tableState(Channel::Left).valid);
    EXPECT_FALSE(engine.tableState(Channel::Right).valid);
    EXPECT_EQ(engine.tableState(Channel::Left).gain, -1.0L);
    EXPECT_EQ(engine.tableState(Channel::Right).gain, -1.0L);
    EXPECT_EQ(engine.settings().steps.totalMs, 45000);
    EXPECT_EQ(engine.settings().steps.stepMs, 250);
    EXPECT_EQ(engine.settings().steps.count, 180);
    EXPECT_EQ(kBufferSamples, 114660);
    EXPECT_EQ(engine.pinkSource(), nullptr);
    EXPECT_EQ(kOutputFormat.formatTag, 1);
    EXPECT_EQ(kOutputFormat.channels, 2);
    EXPECT_EQ(kOutputFormat.sampleRate, 44100u);
    EXPECT_EQ(kOutputFormat.bytesPerSecond, 176400u);
    EXPECT_EQ(kOutputFormat.bytesPerFrame, 4);
    EXPECT_EQ(kOutputFormat.bitsPerSample, 16);
    EXPECT_TRUE(engine.settings().pinkSourcePath.ends_with("/pink.wav"));

    // The render buffer reads as zero before first use.
    const int16_t* data = engine.renderBuffer();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(std::all_of(data, data + kBufferSamples, [](int16_t s) { return s == 0; }));
    EXPECT_EQ(engine.noiseSeed(), 0u);
}

TEST(EngineMemory, EveryBlockIsGivenBackOnce)
{
    RecordingHost host;
    CountingAllocator memory;
    {
        SignalSettings settings;
        SignalEngine engine(settings, host, memory);
        engine.settings().setLevels({true, 0}, {true, 0});
        // Loading a pink source allocates one more block, freed at shutdown.
        test::TempDir dir;
        test::writeFileBytes(dir / "pink.wav", test::wave(test::Bytes().fmt({}).data(114660)));
        engine.loadPinkNoise(dir / "pink.wav");
        ASSERT_NE(engine.pinkSource(), nullptr);
        EXPECT_EQ(memory.allocations, 4);
    }
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(memory.frees, 4);
    EXPECT_TRUE(memory.live.empty());
}

TEST(EngineMemory, FailedAllocationsAreReportedAndNothingTouchesTheMissingBlocks)
{
    const struct {
        std::set<int> fail;
        std::vector<std::string> messages;
    } cases[] = {
        // The render buffer, then the left and the right table.
        {{1}, {"Failed to get memory for output buffers"}},
        {{2}, {"Failed to get memory for sine-wave tables"}},
        {{3}, {"Failed to get memory for sine-wave tables"}},
        {{1, 3}, {"Failed to get memory for output buffers", "Failed to get memory for sine-wave tables"}},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        CountingAllocator memory;
        memory.failAt = c.fail;
        {
            SignalSettings settings;
            SignalEngine engine(settings, host, memory);
            EXPECT_EQ(host.messages, c.messages);
            EXPECT_FALSE(engine.renderProblem().empty());
            for (int kind = 0; kind <= static_cast<int>(SignalKind::FixedTone); ++kind) {
                engine.settings().kind = static_cast<SignalKind>(kind);
                // None of these may touch the missing block.
                engine.prepareSweep(nullptr);
                engine.preparePlayback(static_cast<uint8_t*>(nullptr));
                engine.renderTone(nullptr, 10);
            }
        }
        EXPECT_TRUE(memory.live.empty());
    }
}

TEST(Levels, GainsAndLabels)
{
    EXPECT_EQ(levelToGain(0), 1.0L);
    EXPECT_EQ(levelToGain(20), 0.1L);
    EXPECT_EQ(levelToGain(12), exp(-12 * 0.05L * ln(10.0L)));
    EXPECT_EQ(levelReadoutText({true, 12}), "-12");
    EXPECT_EQ(levelReadoutText({true, 0}), "-0");
    EXPECT_EQ(levelReadoutText({false, 12}), "Off");

    RecordingHost host;
    SignalSettings settings;
    SignalEngine engine(settings, host);
    engine.settings().setLevels({false, 5}, {true, 26});
    EXPECT_EQ(engine.settings().gains().left, 0.0L);
    EXPECT_EQ(engine.settings().gains().right, levelToGain(26));
}

TEST_F(Synth, LevelCheckMarksOnlyChangedTablesStale)
{
    buildBoth();
    EXPECT_FALSE(engine.markStaleTables());
    EXPECT_TRUE(engine.tableState(Channel::Left).valid && engine.tableState(Channel::Right).valid);

    engine.settings().setLevels({true, 20}, {true, 12});
    EXPECT_TRUE(engine.markStaleTables());
    EXPECT_FALSE(engine.tableState(Channel::Left).valid);
    EXPECT_TRUE(engine.tableState(Channel::Right).valid);

    // Moved away and back before the check: nothing to do.
    buildBoth();
    engine.settings().setLevels({true, 3}, {true, 3});
    engine.settings().setLevels({true, 20}, {true, 12});
    EXPECT_FALSE(engine.markStaleTables());
}

TEST_F(Synth, FullScaleTableEntries)
{
    engine.settings().setLevels({true, 0}, {true, 0});
    engine.ensureLeftTable();
    const int16_t* t = engine.sineTable(Channel::Left);
    const struct {
        int index;
        int16_t value;
    } entries[] = {
        {0, 0},        {1, 6},        {2, 13},    {100, 628}, {1000, 6245}, {4096, 23170},   {5421, 28249},
        {8191, 32767}, {8192, 32767}, {16383, 6}, {16384, 0}, {16385, -6},  {24576, -32767}, {32767, -6},
    };
    for (const auto& e : entries)
        EXPECT_EQ(t[e.index], e.value) << "entry " << e.index;
}

TEST_F(Synth, TablesAreQuarterWaveSymmetricAtEveryLevel)
{
    const struct {
        int level;
        int16_t peak;
    } levels[] = {{0, 32767}, {12, 8231}, {20, 3277}, {26, 1642}};
    for (const auto& l : levels) {
        engine.settings().setLevels({true, l.level}, {true, l.level});
        engine.markTablesStale();
        engine.ensureLeftTable();
        const int16_t* t = engine.sineTable(Channel::Left);
        EXPECT_EQ(t[8192], l.peak);
        EXPECT_EQ(t[24576], -l.peak);
        EXPECT_EQ(*std::max_element(t, t + kSineTableLength), l.peak);
        for (int n = 1; n <= 8191; ++n) {
            ASSERT_EQ(t[16384 - n], t[n]) << n;
            ASSERT_EQ(t[16384 + n], -t[n]) << n;
            ASSERT_EQ(t[32768 - n], -t[n]) << n;
        }
    }
}

// The sines the build worked out are the run-time library's to the last bit,
// and a table at every level equals one made straight from std::sin.
TEST_F(Synth, BuiltInSinesAreExactAndGiveTheSameTables)
{
    for (int32_t n = 0; n <= kQuarterSineSteps; ++n)
        ASSERT_EQ(kQuarterSine[n], std::sin(quarterSineAngle(n))) << "entry " << n;
    EXPECT_EQ(kQuarterSine[0], 0.0L);
    EXPECT_EQ(kQuarterSine[kQuarterSineSteps], 1.0L);

    for (int level = 0; level <= 26; ++level) {
        engine.settings().setLevels({true, level}, {true, level});
        engine.markTablesStale();
        engine.ensureLeftTable();
        const long double gain = engine.settings().gains().left;
        for (int32_t n = 1; n <= 8191; ++n) {
            const auto direct = static_cast<int16_t>(zv::round(std::sin(quarterSineAngle(n)) * 32767.0L * gain));
            ASSERT_EQ(engine.sineTable(Channel::Left)[n], direct) << "level " << level << ", entry " << n;
        }
    }
}

TEST_F(Synth, RightTableFollowsTheChannelMode)
{
    for (ChannelMode mode : {ChannelMode::InPhase, ChannelMode::AntiPhase, ChannelMode::Independent}) {
        engine.settings().channelMode = mode;
        engine.markTablesStale();
        buildBoth();
        EXPECT_EQ(engine.tableState(Channel::Right).gain,
                  engine.settings().gains().right);  // recorded before any inversion
        for (int n = 0; n < kSineTableLength; ++n) {
            const int expected = mode == ChannelMode::AntiPhase ? -engine.sineTable(Channel::Left)[n]
                                                                : engine.sineTable(Channel::Left)[n];
            ASSERT_EQ(engine.sineTable(Channel::Right)[n], expected) << "mode " << int(mode) << " entry " << n;
        }
    }
}

// The right table is copied or negated from the left one when the gains
// match; it must equal a table built directly, at every level and mode.
TEST_F(Synth, RightTableEqualsADirectBuild)
{
    std::vector<int16_t> direct(kSineTableLength);
    for (ChannelMode mode : {ChannelMode::InPhase, ChannelMode::AntiPhase}) {
        for (int left : {0, 7, 26}) {
            for (int right : {0, 7, 26}) {
                engine.settings().channelMode = mode;
                engine.settings().setLevels({true, left}, {true, right});
                engine.markTablesStale();
                buildBoth();
                buildSineTable(direct.data(), mode == ChannelMode::AntiPhase ? -engine.settings().gains().right
                                                                             : engine.settings().gains().right);
                ASSERT_TRUE(std::equal(direct.begin(), direct.end(), engine.sineTable(Channel::Right)))
                    << "mode " << int(mode) << " levels " << left << "/" << right;
            }
        }
    }
}

// A noise fill records its gains for the level check; a table that no longer
// matches the recorded gain must not be used by a later sweep.
TEST_F(Synth, NoiseAfterALevelChangeLeavesNoStaleTableValid)
{
    buildBoth();  // built at -12 dB
    engine.settings().setLevels({true, 0}, {true, 0});
    engine.fillWhiteNoise(buffer.data());    // started before the level check came
    EXPECT_FALSE(engine.markStaleTables());  // the noise already plays the new level
    engine.settings().kind = SignalKind::FastStepped;
    engine.prepareSweep(nullptr);
    EXPECT_EQ(engine.sineTable(Channel::Left)[8192], 32767);
    EXPECT_EQ(engine.sineTable(Channel::Right)[8192], 32767);
}

TEST_F(Synth, SwitchedOffChannelHasAnAllZeroTable)
{
    engine.settings().setLevels({true, 0}, {false, 0});
    buildBoth();
    EXPECT_TRUE(std::all_of(engine.sineTable(Channel::Right), engine.sineTable(Channel::Right) + kSineTableLength,
                            [](int16_t v) { return v == 0; }));
}

TEST_F(Synth, TablesAreRebuiltOnlyWhileStale)
{
    engine.settings().setLevels({true, 0}, {true, 0});
    buildBoth();
    engine.settings().setLevels({true, 20}, {true, 20});
    engine.ensureLeftTable();  // a valid table is left alone, whatever the level says
    EXPECT_EQ(engine.sineTable(Channel::Left)[8192], 32767);
    engine.markTablesStale();
    engine.ensureLeftTable();
    EXPECT_EQ(engine.sineTable(Channel::Left)[8192], 3277);
}

// The increment of every whole-hertz frequency the oscillator can play is
// f * 2^30 / 44100 rounded to nearest (exact rational arithmetic here).
TEST_F(Synth, IncrementIsExactForEveryWholeHertz)
{
    buildBoth();
    for (int64_t f = 0; f < 88200; ++f) {
        uint32_t phase = 0;
        engine.oscillate(Channel::Left, buffer.data(), static_cast<long double>(f), phase, 0, 1);
        const int64_t num = f << 30;
        int64_t expected = num / 44100;
        const int64_t rem = num % 44100;
        if (2 * rem > 44100 || (2 * rem == 44100 && (expected & 1)))
            ++expected;
        ASSERT_EQ(phase, static_cast<uint32_t>(expected) & kPhaseMask) << f << " Hz";
    }
    const struct {
        long double f;
        uint32_t inc;
    } examples[] = {{20, 486958}, {1000, 24347887}, {20000, 486957743}};
    for (const auto& e : examples) {
        uint32_t phase = 0;
        engine.oscillate(Channel::Left, buffer.data(), e.f, phase, 0, 1);
        EXPECT_EQ(phase, e.inc);
    }
}

TEST_F(Synth, OscillateWritesOneChannelFromTheAccumulator)
{
    buildBoth();
    uint32_t left = 5u << 15, right = 100u << 15;
    engine.oscillate(Channel::Left, buffer.data(), 1000.0L, left, 0, 3);
    engine.oscillate(Channel::Right, buffer.data(), 0.0L, right, 0, 3);
    EXPECT_EQ(leftSample(0), engine.sineTable(Channel::Left)[5]);  // the first sample is the entry for the entry value
    EXPECT_EQ(leftSample(1), engine.sineTable(Channel::Left)[(5 + (24347887u >> 15))]);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(rightSample(k), engine.sineTable(Channel::Right)[100]);  // 0 Hz repeats one entry
    EXPECT_EQ(buffer[6], 0x5555);                                          // nothing past the frames asked for
    EXPECT_EQ(left, (5u << 15) + 3 * 24347887u);
    EXPECT_EQ(right, 100u << 15);

    // No frames: nothing written, accumulator unchanged.
    uint32_t p = 77;
    engine.oscillate(Channel::Left, buffer.data(), 440.0L, p, 20, 0);
    EXPECT_EQ(p, 77u);
    EXPECT_EQ(buffer[20], 0x5555);
}

TEST_F(Synth, SplitRendersMatchOneRenderAcrossTheWrap)
{
    buildBoth();
    const int frames = 20000;  // 19999 Hz wraps the accumulator many times
    std::vector<int16_t> whole(kBufferSamples, 0);
    uint32_t phase = 0;
    engine.oscillate(Channel::Left, whole.data(), 19999.0L, phase, 0, frames);
    const uint32_t endPhase = phase;
    for (int piece : {1, 7, 512}) {
        std::fill(buffer.begin(), buffer.end(), 0);
        uint32_t p = 0;
        for (int done = 0; done < frames; done += piece)
            engine.oscillate(Channel::Left, buffer.data(), 19999.0L, p, 2 * done, std::min(piece, frames - done));
        EXPECT_EQ(p, endPhase);
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), buffer.begin())) << "pieces of " << piece;
    }
    EXPECT_LE(endPhase, kPhaseMask);
}

TEST_F(Synth, OscillateFaultsAt88200HzWithoutWriting)
{
    buildBoth();
    uint32_t phase = 0;
    EXPECT_THROW(engine.oscillate(Channel::Left, buffer.data(), 88200.0L, phase, 0, 10), FpFault);
    EXPECT_EQ(buffer[0], 0x5555);
    EXPECT_EQ(phase, 0u);
}

TEST_F(Synth, OscillateNeverWritesPastTheBuffer)
{
    buildBoth();
    std::vector<int16_t> big(kBufferSamples + 8, 0x5555);
    uint32_t phase = 0;
    engine.oscillate(Channel::Right, big.data(), 1000.0L, phase, kBufferSamples - 4, 100);
    EXPECT_NE(big[kBufferSamples - 1], 0x5555);
    EXPECT_EQ(big[kBufferSamples + 1], 0x5555);
}

// Fast sweeps: frame counts, lead silence, step frequencies and an unbroken phase.
TEST_F(Synth, FastSweepLayoutForBothStepCounts)
{
    const struct {
        int steps;
        int frames;
        int lead;
        int perSlot;
    } cases[] = {{20, 57330, 6, 2205}, {1000, 57319, 333, 43}};
    for (SweepLaw mode : {SweepLaw::Log, SweepLaw::Linear}) {
        for (const auto& c : cases) {
            engine.settings().law = mode;
            std::fill(buffer.begin(), buffer.end(), 0x5555);
            engine.setPhases({11, 22});
            buildBoth();
            ASSERT_EQ(engine.fillFastSweep(buffer.data(), c.steps), c.frames);
            EXPECT_EQ(engine.phases().left, 11u);
            EXPECT_EQ(engine.phases().right, 22u);
            const int silent = c.lead * c.perSlot;
            for (int k = 0; k < silent; ++k)
                ASSERT_TRUE(leftSample(k) == 0 && rightSample(k) == 0) << k;
            if (c.frames < kBufferFrames) {
                EXPECT_EQ(buffer[2 * c.frames], 0x5555);  // samples past the loop are not written
            }

            // Reference: one continuous oscillator walking the same step frequencies.
            std::vector<int16_t> ref(kBufferSamples, 0);
            uint32_t phase = 0;
            long double f = engine.settings().startHz;
            for (int k = 0; k < c.steps; ++k) {
                engine.oscillate(Channel::Left, ref.data(), f, phase, 2 * (silent + k * c.perSlot), c.perSlot);
                f = mode == SweepLaw::Linear ? f + engine.stepFactors().linear : f * engine.stepFactors().logUp;
            }
            for (int k = silent; k < c.frames; ++k) {
                ASSERT_EQ(leftSample(k), ref[2 * k]) << "frame " << k;
                ASSERT_EQ(rightSample(k), leftSample(k)) << "frame " << k;
            }
        }
    }
}

TEST_F(Synth, FastSweepStepFactors)
{
    buildBoth();
    engine.fillFastSweep(buffer.data(), 20);
    EXPECT_NEAR(static_cast<double>(engine.stepFactors().linear), 2700.01 / 19, 1e-12);
    EXPECT_NEAR(static_cast<double>(engine.stepFactors().logUp), 1.1288378916846884, 1e-15);
    // Log law: 20 steps land on F2 within rounding; linear on F2 + 0.01.
    long double f = engine.settings().startHz;
    for (int k = 1; k < 20; ++k)
        f *= engine.stepFactors().logUp;
    EXPECT_NEAR(static_cast<double>(f), 3000.0, 1e-9);
    EXPECT_NEAR(static_cast<double>(300 + 19 * engine.stepFactors().linear), 3000.01, 1e-9);
}

TEST_F(Synth, FastSweepFaultsOnUnusableFrequenciesBeforeWriting)
{
    buildBoth();
    const struct {
        int32_t f1, f2;
        FpFaultKind kind;
    } cases[] = {
        {0, 3000, FpFaultKind::DivisionByZero},
        {-300, 3000, FpFaultKind::InvalidOperation},
        {300, 0, FpFaultKind::DivisionByZero},
        {0, 0, FpFaultKind::InvalidOperation},
    };
    for (const auto& c : cases) {
        engine.settings().startHz = c.f1;
        engine.settings().endHz = c.f2;
        try {
            engine.fillFastSweep(buffer.data(), 20);
            ADD_FAILURE() << c.f1 << ".." << c.f2 << " did not fault";
        } catch (const FpFault& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.f1 << ".." << c.f2;
        }
        EXPECT_EQ(buffer[0], 0x5555);
    }
    // F1 above F2 sweeps downward; F1 equal to F2 stays put in the log law.
    engine.settings().startHz = 3000;
    engine.settings().endHz = 300;
    engine.fillFastSweep(buffer.data(), 20);
    EXPECT_LT(engine.stepFactors().logUp, 1.0L);
    EXPECT_LT(engine.stepFactors().linear, 0.0L);
    engine.settings().endHz = 3000;
    engine.fillFastSweep(buffer.data(), 20);
    EXPECT_EQ(engine.stepFactors().logUp, 1.0L);
}

TEST(WhiteNoise, SequenceRunsOnFromFillToFill)
{
    RecordingHost h1, h2;
    SignalSettings aSettings, bSettings;
    SignalEngine a(aSettings, h1), b(bSettings, h2);
    std::vector<int16_t> first(kBufferSamples), again(kBufferSamples), second(kBufferSamples);
    EXPECT_EQ(a.fillWhiteNoise(first.data()), 57330);
    b.fillWhiteNoise(again.data());
    EXPECT_EQ(first, again);  // every run starts the same
    a.fillWhiteNoise(second.data());
    EXPECT_NE(first, second);  // a second fill continues the sequence
    EXPECT_EQ(a.tableState(Channel::Left).gain, a.settings().gains().left);
    EXPECT_EQ(a.tableState(Channel::Right).gain, a.settings().gains().right);
    EXPECT_FALSE(a.tableState(Channel::Left).valid);  // the tables are not touched

    // Frame 0 of the first fill: r = 2^-32 * 65536 - 32768, times the gain.
    const long double r = 0x1p-32L * 65536.0L - 32768.0L;
    EXPECT_EQ(first[0], round(a.settings().gains().left * r));
}

// The sequence starts from seed 0 and follows seed := seed * 134775813 + 1
// (mod 2^32), each sample seed * 2^-32 * 65536 - 32768 rounded to nearest
// even, as the x87 rounds: worked out here
// from the rule, not from the generator, so a run started from another seed
// or a rule changed in any constant fails.
TEST(WhiteNoise, SequenceIsPinnedToSeedZero)
{
    RecordingHost host;
    SignalSettings settings;
    SignalEngine engine(settings, host);
    engine.settings().setLevels({true, 0}, {true, 0});  // full scale: nothing lost to a small gain
    std::vector<int16_t> buffer(kBufferSamples);
    ASSERT_EQ(engine.fillWhiteNoise(buffer.data()), kBufferFrames);

    uint32_t seed = 0;
    for (int32_t k = 0; k < kBufferFrames; ++k) {
        seed = seed * 134775813u + 1u;
        const long double sample = static_cast<long double>(seed) * 0x1p-32L * 65536.0L - 32768.0L;
        const auto expected = static_cast<int16_t>(std::clamp<long double>(std::nearbyint(sample), -32768, 32767));
        ASSERT_EQ(buffer[2 * k], expected) << "frame " << k;
        ASSERT_EQ(buffer[2 * k + 1], expected) << "frame " << k;
    }
    // The first frames spelled out: seeds 1, 134775814, 3698175007.
    EXPECT_EQ(buffer[0], -32768);
    EXPECT_EQ(buffer[2], -30711);
    EXPECT_EQ(buffer[4], 23662);
    EXPECT_EQ(engine.noiseSeed(), seed);  // the next fill runs on from here
}

TEST(WhiteNoise, ChannelsFollowLevelsAndMode)
{
    const struct {
        ChannelMode mode;
        ChannelLevel left, right;
    } cases[] = {
        {ChannelMode::InPhase, {true, 6}, {true, 6}},
        {ChannelMode::AntiPhase, {true, 6}, {true, 6}},
        {ChannelMode::Independent, {true, 0}, {false, 0}},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        SignalSettings settings;
        SignalEngine engine(settings, host);
        engine.settings().channelMode = c.mode;
        engine.settings().setLevels(c.left, c.right);
        std::vector<int16_t> buf(kBufferSamples);
        engine.fillWhiteNoise(buf.data());
        for (int k = 0; k < kBufferFrames; ++k) {
            const int l = buf[2 * k], r = buf[2 * k + 1];
            if (!c.right.on)
                ASSERT_EQ(r, 0);
            else if (c.mode == ChannelMode::AntiPhase)
                ASSERT_EQ(r, -l);
            else
                ASSERT_EQ(r, l);
        }
    }
}

// Samples of every format: the precise oscillator, the noises' scale and the
// dither, against references worked out here in long double.
namespace formats {

// Channel `channel` (0 left, 1 right) of frame `frame` in its format's own
// units: least significant bits, or 1.0 at full scale for float.
long double sampleAt(const uint8_t* bytes, SampleFormat format, size_t frame, int channel)
{
    const size_t width = sampleFormatTraits(format).bytes;
    const uint8_t* p = bytes + (2 * frame + static_cast<size_t>(channel)) * width;
    switch (format) {
    case SampleFormat::S16: return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
    case SampleFormat::S24: {
        const auto u = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
        return static_cast<int32_t>(u << 8) / 256;
    }
    case SampleFormat::F32: {
        float v = 0;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    }
    return 0;
}

// The sine's full scale of each format.
long double sineScale(SampleFormat format)
{
    switch (format) {
    case SampleFormat::S16: return 32767.0L;
    case SampleFormat::S24: return 8388607.0L;
    case SampleFormat::F32: return 1.0L;
    }
    return 0;
}

// What a sample may differ from the exact value: 1 least significant bit, or
// 2^-23 of full scale in float.
long double tolerance(SampleFormat format) { return format == SampleFormat::F32 ? 0x1p-23L : 1.0L; }

// One channel of a tone as the rules define it: the 30-bit phase
// accumulator from the increment Round((f * 2^30) * c), c = 1/rate, and
// amplitude * sin(2 pi acc / 2^30).
struct ExactTone {
    long double amplitude = 0;
    uint32_t acc = 0;
    uint32_t inc = 0;

    void setFrequency(long double hz, int32_t rate)
    {
        inc = static_cast<uint32_t>(std::llrint((hz * 0x1p30L) * (1.0L / rate)));
    }
    long double value() const
    {
        return amplitude * std::sin(2 * 3.14159265358979323846264338327950288L * acc * 0x1p-30L);
    }
    void skip(uint64_t frames) { acc = static_cast<uint32_t>((acc + frames * inc) & kPhaseMask); }
    // The largest difference over `frames` frames of one channel from
    // `first` on, the accumulator running on past them.
    long double maxError(const uint8_t* bytes, SampleFormat format, int channel, size_t first, size_t frames)
    {
        long double worst = 0;
        for (size_t k = first; k < first + frames; ++k) {
            worst = std::max(worst, std::fabs(sampleAt(bytes, format, k, channel) - value()));
            skip(1);
        }
        return worst;
    }
};

struct Formats : ::testing::Test {
    RecordingHost host;
    SignalSettings settings;
    SignalEngine engine{settings, host};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kMaxBufferBytes, 0x55);

    void use(int32_t rate, SampleFormat sample, int32_t level = 0, ChannelMode mode = ChannelMode::AntiPhase)
    {
        engine.settings().format = {rate, sample};
        engine.settings().setLevels({true, level}, {true, level});
        engine.settings().channelMode = mode;
        engine.markTablesStale();
        engine.ensureTables();
    }
    // Both channels' exact tones at the present level (the right negated in
    // anti-phase).
    std::array<ExactTone, 2> exactTones() const
    {
        const long double a = levelToGain(engine.settings().left.level) * sineScale(engine.settings().format.sample);
        const bool anti = engine.settings().channelMode == ChannelMode::AntiPhase;
        return {ExactTone{a}, ExactTone{anti ? -a : a}};
    }
    std::vector<uint8_t> renderToMemory()
    {
        riff::File file(std::make_unique<riff::MemoryBuffer>());
        engine.prepareSweep(&file);
        return static_cast<riff::MemoryBuffer&>(file.stream()).bytes();
    }
};

// Ten minutes of a tone, rendered block after block as a playback or a save
// does; every sample of a window at the start of each block is checked, the
// last block's whole, and the phases must stay the exact accumulators.
TEST_F(Formats, PreciseToneStaysWithinItsBoundOverTenMinutes)
{
    const struct {
        int32_t rate;
        SampleFormat sample;
        long double hz;
        int32_t level;
    } cases[] = {
        {96000, SampleFormat::S24, 997, 0},
        {48000, SampleFormat::F32, 19999, 0},
        {44100, SampleFormat::S24, 22049, 26},
        {192000, SampleFormat::F32, 1, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::string(sampleFormatTraits(c.sample).name) + ", " +
                     std::to_string(static_cast<double>(c.hz)) + " Hz at -" + std::to_string(c.level) + " dB");
        use(c.rate, c.sample, c.level);
        engine.resetPhases();
        std::array<ExactTone, 2> exact = exactTones();
        for (ExactTone& t : exact)
            t.setFrequency(c.hz, c.rate);
        const uint64_t total = 600ull * static_cast<uint64_t>(c.rate);
        const auto block = static_cast<uint64_t>(engine.sampleBufferFrames());
        long double worst = 0;
        for (uint64_t done = 0; done < total; done += block) {
            const auto n = static_cast<int32_t>(std::min(block, total - done));
            engine.renderStep(buffer.data(), n, c.hz, c.hz);
            const bool last = done + block >= total;
            const size_t checked = last ? static_cast<size_t>(n) : 300;
            for (int channel = 0; channel < 2; ++channel) {
                ExactTone& t = exact[static_cast<size_t>(channel)];
                worst = std::max(worst, t.maxError(buffer.data(), c.sample, channel, 0, checked));
                t.skip(static_cast<uint64_t>(n) - checked);
            }
            ASSERT_EQ(engine.phases(), (Phases{exact[0].acc, exact[1].acc})) << "after frame " << done + block;
        }
        EXPECT_LE(worst, tolerance(c.sample));
        // Integer samples are the exact value rounded to nearest.
        if (c.sample == SampleFormat::S24) {
            EXPECT_LE(worst, 0.5L + 1e-6L);
        }
    }
}

// Every sample of every step of a slow sweep, as a save writes it, and of
// every slot of both fast sweeps' loops, each step's increment from its own
// frequency and the phase running on from step to step.
TEST_F(Formats, PreciseSweepsStayWithinTheirBoundAtEveryStep)
{
    const struct {
        int32_t rate;
        SampleFormat sample;
        int32_t level;
    } cases[] = {
        {96000, SampleFormat::S24, 0},
        {48000, SampleFormat::F32, 0},
        {192000, SampleFormat::S24, 19},
        {44100, SampleFormat::F32, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::string(sampleFormatTraits(c.sample).name));
        use(c.rate, c.sample, c.level);
        engine.settings().startHz = 20;
        engine.settings().endHz = highestToneHz(c.rate);

        // A slow sweep from 20 Hz to the highest tone of the rate.
        engine.settings().kind = SignalKind::Slow;
        engine.settings().steps.count = 60;
        engine.settings().steps.stepMs = 40;
        engine.resetPhases();
        const std::vector<uint8_t> bytes = renderToMemory();
        const auto block = static_cast<size_t>(engine.blockFrames());
        ASSERT_EQ(bytes.size(), 60 * block * static_cast<size_t>(engine.settings().format.bytesPerFrame()));
        std::array<ExactTone, 2> exact = exactTones();
        long double f = engine.settings().startHz;
        long double worst = 0;
        for (size_t step = 0; step < 60; ++step) {
            if (step > 0)
                f = engine.nextStepFrequency(f);
            for (int channel = 0; channel < 2; ++channel) {
                ExactTone& t = exact[static_cast<size_t>(channel)];
                t.setFrequency(f, c.rate);
                worst = std::max(worst, t.maxError(bytes.data(), c.sample, channel, step * block, block));
            }
        }
        EXPECT_GT(f, engine.settings().endHz - 1);
        EXPECT_LE(worst, tolerance(c.sample)) << "slow sweep";

        // The fast sweeps' loops: silent lead slots, then one slot per step.
        for (const int32_t steps : {1000, 20}) {
            engine.settings().kind = steps == 1000 ? SignalKind::FastSmooth : SignalKind::FastStepped;
            const int32_t frames = engine.preparePlayback(buffer.data());
            const int32_t slots = steps + steps / 3;
            const auto perSlot = static_cast<size_t>(frames / slots);
            std::array<ExactTone, 2> tones = exactTones();
            long double g = engine.settings().startHz;
            long double fastWorst = 0;
            for (int32_t slot = steps / 3; slot < slots; ++slot) {
                for (int channel = 0; channel < 2; ++channel) {
                    ExactTone& t = tones[static_cast<size_t>(channel)];
                    t.setFrequency(g, c.rate);
                    fastWorst = std::max(fastWorst, t.maxError(buffer.data(), c.sample, channel,
                                                               static_cast<size_t>(slot) * perSlot, perSlot));
                }
                g *= engine.stepFactors().logUp;
            }
            EXPECT_LE(fastWorst, tolerance(c.sample)) << steps << " steps";
        }
    }
}

// Anti-phase negates the right channel exactly; in phase it is the left's.
TEST_F(Formats, TheRightChannelFollowsTheModeExactly)
{
    for (const SampleFormat sample : {SampleFormat::S24, SampleFormat::F32}) {
        for (const ChannelMode mode : {ChannelMode::AntiPhase, ChannelMode::InPhase}) {
            SCOPED_TRACE(std::string(sampleFormatTraits(sample).name) +
                         (mode == ChannelMode::AntiPhase ? " anti" : ""));
            use(48000, sample, 0, mode);
            engine.resetPhases();
            engine.renderStep(buffer.data(), 48000, 1234.5L, 1234.5L);
            size_t mismatches = 0;
            for (size_t k = 0; k < 48000; ++k) {
                const long double l = sampleAt(buffer.data(), sample, k, 0);
                const long double r = sampleAt(buffer.data(), sample, k, 1);
                mismatches += (mode == ChannelMode::AntiPhase ? r != -l : r != l) ? 1 : 0;
            }
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

// A frequency whose increment no longer fits (twice the rate and up) faults
// before anything is written, at every rate and in every format.
TEST_F(Formats, OscillatorFaultsFromTwiceTheRate)
{
    for (const int32_t rate : kFrameRates) {
        for (const SampleFormat sample : kSampleFormats) {
            SCOPED_TRACE(std::to_string(rate) + " " + std::string(sampleFormatTraits(sample).name));
            use(rate, sample);
            uint32_t phase = 0;
            EXPECT_NO_THROW(engine.oscillate(Channel::Left, buffer.data(), 2.0L * rate - 1, phase, 0, 1));
            std::fill(buffer.begin(), buffer.end(), uint8_t{0x55});
            phase = 0;
            EXPECT_THROW(engine.oscillate(Channel::Left, buffer.data(), 2.0L * rate, phase, 0, 10), FpFault);
            EXPECT_EQ(phase, 0u);
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x55; }));
        }
    }
}

// Frames past a sample buffer of the rate are never written.
TEST_F(Formats, OscillateStopsAtTheSampleBufferOfTheRate)
{
    for (const SampleFormat sample : kSampleFormats) {
        use(96000, sample);
        std::fill(buffer.begin(), buffer.end(), uint8_t{0x55});
        const auto frameBytes = static_cast<size_t>(engine.settings().format.bytesPerFrame());
        const int32_t frames = engine.sampleBufferFrames();
        uint32_t phase = 1 << 28;  // a quarter turn in: no sample is zero
        engine.oscillate(Channel::Right, buffer.data(), 1.0L, phase, frames - 2, 100);
        const size_t end = static_cast<size_t>(frames) * frameBytes;
        EXPECT_NE(buffer[end - 1], 0x55) << sampleFormatTraits(sample).name;
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<ptrdiff_t>(end), buffer.end(), [](uint8_t b) {
            return b == 0x55;
        })) << sampleFormatTraits(sample).name;
    }
}

// White noise takes the same draws in every format, scaled to it: 24-bit
// (draw * 2^24 - 2^23) * gain rounded and held to 24 bits, float
// (draw * 2 - 1) * gain. Pink noise's source sample v is v / 32768 of full
// scale. The sequence runs on the same whatever the format.
TEST_F(Formats, NoisesAreTheSameDrawsScaledToTheFormat)
{
    for (const SampleFormat sample : kSampleFormats) {
        for (const int32_t level : {0, 9}) {
            SCOPED_TRACE(std::string(sampleFormatTraits(sample).name) + " at -" + std::to_string(level) + " dB");
            RecordingHost h;
            SignalSettings s;
            SignalEngine e(s, h);
            s.format = {88200, sample};
            s.channelMode = ChannelMode::AntiPhase;
            s.setLevels({true, level}, {true, level});
            ASSERT_EQ(e.fillWhiteNoise(buffer.data()), bufferFrames(88200));
            const long double gain = levelToGain(level);
            const long double half = sample == SampleFormat::S16   ? 32768.0L
                                     : sample == SampleFormat::S24 ? 8388608.0L
                                                                   : 1.0L;
            Random draws;
            size_t wrong = 0;
            bool reachedMinimum = false;
            for (size_t k = 0; k < static_cast<size_t>(bufferFrames(88200)); ++k) {
                const long double x = (draws.next() * 2 * half - half) * gain;
                long double expected = 0;
                long double negated = 0;
                if (sample == SampleFormat::F32) {
                    expected = static_cast<float>(x);
                    negated = static_cast<float>(-x);
                } else {
                    expected = std::clamp(std::nearbyint(x), -half, half - 1);
                    negated = std::clamp(std::nearbyint(-x), -half, half - 1);
                }
                wrong += sampleAt(buffer.data(), sample, k, 0) != expected ? 1 : 0;
                wrong += sampleAt(buffer.data(), sample, k, 1) != negated ? 1 : 0;
                reachedMinimum = reachedMinimum || expected == -half;
            }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(reachedMinimum, level == 0);  // the first draw is the most negative
            EXPECT_EQ(e.noiseSeed(), draws.seed());
        }
    }
}

// A pink-noise source sample v is v / 32768 of the format's full scale,
// times the gain: at 24 bits v * 256 * gain, in float v / 32768 * gain.
TEST_F(Formats, PinkNoiseScalesItsSourceToTheFormat)
{
    const std::vector<uint8_t> source =
        test::wave(test::Bytes().fmt({}).data(static_cast<uint32_t>(2 * kBufferFrames), {}, test::patternSample));
    for (const SampleFormat sample : kSampleFormats) {
        for (const int32_t level : {0, 13}) {
            SCOPED_TRACE(std::string(sampleFormatTraits(sample).name) + " at -" + std::to_string(level) + " dB");
            riff::File file(std::make_unique<riff::MemoryReader>(source));
            engine.loadPinkNoise(file, "source");
            ASSERT_TRUE(engine.hasPinkSource());
            use(kFramesPerSecond, sample, level);
            ASSERT_EQ(engine.fillPinkNoise(buffer.data()), kBufferFrames);
            const long double gain = levelToGain(level);
            const long double half = sample == SampleFormat::S16   ? 32768.0L
                                     : sample == SampleFormat::S24 ? 8388608.0L
                                                                   : 1.0L;
            size_t wrong = 0;
            for (size_t k = 0; k < static_cast<size_t>(kBufferFrames); ++k) {
                const long double x = test::patternSample(k) / 32768.0L * half * gain;
                const auto expect = [&](long double v) {
                    return sample == SampleFormat::F32 ? static_cast<float>(v)
                                                       : std::clamp(std::nearbyint(v), -half, half - 1);
                };
                wrong += sampleAt(buffer.data(), sample, k, 0) != expect(x) ? 1 : 0;
                wrong += sampleAt(buffer.data(), sample, k, 1) != expect(-x) ? 1 : 0;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// The dither of the integer formats: off by default and then nothing
// changes; on, each sample is the exact value plus a triangular draw of
// +-1 least significant bit, rounded: within 1 of the undithered sample,
// its error about zero on average with a variance of 1/4 (1/6 of the dither
// and 1/12 of the rounding). Float takes none, and the white-noise sequence
// runs on as without it.
TEST_F(Formats, TriangularDitherOfTheIntegerFormats)
{
    for (const SampleFormat sample : kSampleFormats) {
        SCOPED_TRACE(sampleFormatTraits(sample).name);
        EXPECT_FALSE(engine.settings().dither);
        use(48000, sample, 3);
        const int32_t frames = engine.sampleBufferFrames();
        const auto bytes = static_cast<size_t>(frames * engine.settings().format.bytesPerFrame());
        engine.resetPhases();
        engine.renderStep(buffer.data(), frames, 997.0L, 997.0L);
        const std::vector<uint8_t> plain(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(bytes));

        engine.settings().dither = true;
        std::vector<uint8_t> dithered(kMaxBufferBytes);
        long double sum = 0;
        long double squares = 0;
        long double furthest = 0;
        long double fromPlain = 0;
        size_t count = 0;
        std::array<ExactTone, 2> exact = exactTones();
        for (ExactTone& t : exact)
            t.setFrequency(997.0L, 48000);
        engine.resetPhases();
        for (int pass = 0; pass < 4; ++pass) {
            engine.renderStep(dithered.data(), frames, 997.0L, 997.0L);
            for (size_t k = 0; k < static_cast<size_t>(frames); ++k) {
                for (int channel = 0; channel < 2; ++channel) {
                    ExactTone& t = exact[static_cast<size_t>(channel)];
                    const long double e = sampleAt(dithered.data(), sample, k, channel) - t.value();
                    t.skip(1);
                    sum += e;
                    squares += e * e;
                    furthest = std::max(furthest, std::fabs(e));
                    ++count;
                }
            }
        }
        engine.settings().dither = false;
        std::vector<uint8_t> undithered(kMaxBufferBytes);
        if (sample == SampleFormat::F32) {
            engine.resetPhases();
            engine.settings().dither = true;
            engine.renderStep(dithered.data(), frames, 997.0L, 997.0L);
            EXPECT_EQ(std::memcmp(dithered.data(), plain.data(), bytes), 0) << "float takes no dither";
            engine.settings().dither = false;
            continue;
        }
        const long double n = static_cast<long double>(count);
        EXPECT_NEAR(static_cast<double>(sum / n), 0.0, 0.005);
        EXPECT_NEAR(static_cast<double>(squares / n), 0.25, 0.01);
        EXPECT_LT(furthest, 1.5L);

        // The first buffer dithered, against the same frames undithered.
        engine.resetPhases();
        engine.settings().dither = true;
        engine.renderStep(dithered.data(), frames, 997.0L, 997.0L);
        engine.settings().dither = false;
        // (16-bit without dither comes from its tables, whose phase is cut
        // to 15 bits, so only 24-bit is held to 1 of its undithered samples.)
        if (sample == SampleFormat::S24) {
            for (size_t k = 0; k < static_cast<size_t>(frames); ++k)
                for (int channel = 0; channel < 2; ++channel)
                    fromPlain = std::max(fromPlain, std::fabs(sampleAt(dithered.data(), sample, k, channel) -
                                                              sampleAt(plain.data(), sample, k, channel)));
            EXPECT_LE(fromPlain, 1.0L);
            EXPECT_GT(fromPlain, 0.0L);
        }
        // Dither off again: the very bytes of before, 16-bit from its tables.
        engine.resetPhases();
        engine.renderStep(undithered.data(), frames, 997.0L, 997.0L);
        EXPECT_EQ(std::memcmp(undithered.data(), plain.data(), bytes), 0);
    }

    // White noise: the same sequence, each sample within 1 of the undithered.
    for (const SampleFormat sample : {SampleFormat::S16, SampleFormat::S24}) {
        RecordingHost h1, h2;
        SignalSettings s1, s2;
        SignalEngine a(s1, h1), b(s2, h2);
        s1.format = s2.format = {48000, sample};
        s2.dither = true;
        std::vector<uint8_t> first(kMaxBufferBytes), second(kMaxBufferBytes);
        a.fillWhiteNoise(first.data());
        b.fillWhiteNoise(second.data());
        EXPECT_EQ(a.noiseSeed(), b.noiseSeed());
        long double furthest = 0;
        for (size_t k = 0; k < static_cast<size_t>(bufferFrames(48000)); ++k)
            furthest = std::max(
                furthest, std::fabs(sampleAt(first.data(), sample, k, 0) - sampleAt(second.data(), sample, k, 0)));
        EXPECT_EQ(furthest, 1.0L) << sampleFormatTraits(sample).name;
    }
}

}  // namespace formats

}  // namespace
