// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up state, gains, sine tables, the oscillator and the looping fills.

#include "engine/quarter_sine.h"
#include "engine/signal_engine.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
