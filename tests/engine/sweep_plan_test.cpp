// SPDX-License-Identifier: GPL-3.0-or-later
// Preparing playbacks and file renders: step factors, the steps carried one
// from another, blocks, half-octave numbers, and the programmed-sweep step
// checks.

#include "engine/programmed_steps.h"
#include "engine/signal_engine.h"
#include "riff/riff.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

using namespace zv;
using zv::test::RecordingHost;

// Fixture for the tests of step factors, blocks and renders. GoogleTest builds a fresh object for
// each test, so settings changed and phases advanced in one test do not carry into the next.
// Within a test they do carry over, which several tests rely on.
struct Plan : ::testing::Test {
    RecordingHost host;
    SignalSettings settings;
    // Must stay the last member: members are built in declaration order, and this initializer
    // needs settings and host to exist already.
    SignalEngine engine{settings, host};

    // Renders the present signal into a memory file; returns its bytes.
    std::vector<uint8_t> renderToMemory()
    {
        // The file is built on a MemoryBuffer, which is what makes the downcast of its stream
        // below valid. The bytes are returned by value, so they outlive the file, which is
        // destroyed on return.
        riff::File file(std::make_unique<riff::MemoryBuffer>());
        // Handing over a file makes preparation write the signal as well as plan it. The result is
        // ignored, so a kind or rate that cannot be rendered shows up as an empty vector.
        engine.prepareSweep(&file);
        return static_cast<riff::MemoryBuffer&>(file.stream()).bytes();
    }
};

// The expected values fit ceil(2 * log2(f)) - 1, so a half octave includes its upper edge. 1024 Hz
// gives 20 - 1 = 19, while 1025 Hz gives ceil(20.003) - 1 = 20. For 300 Hz, 2 * log2 is about
// 16.46, which gives 16.
TEST(halfOctaveIndex, KnownValues)
{
    const struct {
        long double f;
        int32_t index;
    } cases[] = {{20, 8}, {1000, 19}, {1024, 19}, {1025, 20}, {1414, 20}, {2048, 21}, {20000, 28}, {300, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(halfOctaveIndex(c.f), c.index) << static_cast<double>(c.f);
    // Zero and negative frequencies have no real logarithm, so they must raise the fault rather
    // than yield an index.
    EXPECT_THROW(halfOctaveIndex(0), FpFault);
    EXPECT_THROW(halfOctaveIndex(-5), FpFault);
}

// The frequencies of a sweep's steps, as a playback and a save carry them.
std::vector<long double> stepFrequencies(const SignalEngine& engine)
{
    // The list starts at F1 and feeds each result back in as the next input, so rounding builds up
    // just as it does when steps are carried one from another. A count of 1 or less still gives
    // one entry.
    std::vector<long double> steps = {static_cast<long double>(engine.settings().startHz)};
    for (int32_t i = 1; i < engine.settings().steps.count; ++i)
        steps.push_back(engine.nextStepFrequency(steps.back()));
    return steps;
}

TEST_F(Plan, DefaultSlowSweepPlaybackSteps)
{
    engine.settings().kind = SignalKind::Slow;
    EXPECT_EQ(engine.prepareSweep(nullptr), 0);
    // 250 ms at 44100 Hz is 250 * 44100 / 1000 = 11025 frames.
    EXPECT_EQ(engine.blockFrames(), 11025);
    const std::vector<long double> steps = stepFrequencies(engine);
    ASSERT_EQ(steps.size(), 180u);
    EXPECT_EQ(steps[0], 300.0L);
    // Exact equality is intended here: each step must be the previous one times the factor, with
    // no recomputation from F1. The last step is compared with a tolerance because 179 rounded
    // products need not land exactly on 3000.
    for (size_t i = 1; i < 180; ++i)
        ASSERT_EQ(steps[i], steps[i - 1] * engine.stepFactors().logUp);
    EXPECT_NEAR(static_cast<double>(steps[179]), 3000.0, 1e-9);
    // The downward factor must be the plain reciprocal in long double, again without tolerance.
    EXPECT_EQ(engine.stepFactors().logDown, 1.0L / engine.stepFactors().logUp);
    EXPECT_TRUE(engine.tableState(Channel::Left).valid && engine.tableState(Channel::Right).valid);
    EXPECT_TRUE(host.cursor.empty());  // no hourglass without a file
}

TEST_F(Plan, LinearStepsEndJustAboveF2)
{
    // 180 steps have 179 gaps, and the linear law spans F2 - F1 + 0.01 Hz: (3000 - 300 + 0.01) /
    // 179 is about 15.0839 Hz a step. The extra 0.01 is why the last step ends at 3000.01 rather
    // than 3000.
    engine.settings().kind = SignalKind::Slow;
    engine.settings().law = SweepLaw::Linear;
    engine.prepareSweep(nullptr);
    EXPECT_NEAR(static_cast<double>(engine.stepFactors().linear), 2700.01 / 179, 1e-12);
    const std::vector<long double> steps = stepFrequencies(engine);
    for (size_t i = 1; i < steps.size(); ++i)
        ASSERT_EQ(steps[i], steps[i - 1] + engine.stepFactors().linear);
    EXPECT_NEAR(static_cast<double>(steps[179]), 3000.01, 1e-9);
}

TEST_F(Plan, StepFactorsAtTheEdges)
{
    const struct {
        int32_t f1, f2, steps;
        long double logStep, linStep;
    } cases[] = {
        // One step: factors as for two.
        {300, 3000, 1, 10.0L, 2700.01L},
        // F1 = F2: the log law stays, the linear law creeps 0.01 Hz in all.
        {1000, 1000, 180, 1.0L, 0.01L / 179},
    };
    // With one step there is no gap to divide by, so the factors are those of a single gap: 3000 /
    // 300 = 10 and 2700.01 Hz. With F1 = F2 the ratio is 1, and the linear step is just 0.01 / 179
    // Hz.
    for (const auto& c : cases) {
        engine.settings().kind = SignalKind::Slow;
        engine.settings().startHz = c.f1;
        engine.settings().endHz = c.f2;
        engine.settings().steps.count = c.steps;
        engine.prepareSweep(nullptr);
        EXPECT_NEAR(static_cast<double>(engine.stepFactors().logUp), static_cast<double>(c.logStep), 1e-15);
        EXPECT_NEAR(static_cast<double>(engine.stepFactors().linear), static_cast<double>(c.linStep), 1e-12);
    }
    // F1 above F2 runs downward.
    engine.settings().startHz = 3000;
    engine.settings().endHz = 300;
    engine.prepareSweep(nullptr);
    // The step count is still 180 from the last case. The upward factor is therefore 0.1 to the
    // power 1/179, about 0.987, and its reciprocal is about 1.013. "Up" means towards F2 here,
    // even when the pitch falls.
    EXPECT_LT(engine.stepFactors().logUp, 1.0L);
    EXPECT_LT(engine.stepFactors().linear, 0.0L);
    EXPECT_GT(engine.stepFactors().logDown, 1.0L);
}

TEST_F(Plan, A1024HzStartTurnsTheSecondStepIntoANewHalfOctave)
{
    // 1024 Hz is the top edge of half octave 19. The factor is (8000 / 1024) to the power 1/179,
    // about 1.01155, so the second step is near 1035.8 Hz and already belongs to half octave 20.
    engine.settings().kind = SignalKind::Slow;
    engine.settings().startHz = 1024;
    engine.settings().endHz = 8000;
    engine.prepareSweep(nullptr);
    EXPECT_EQ(halfOctaveIndex(1024), 19);
    EXPECT_EQ(halfOctaveIndex(engine.nextStepFrequency(1024)), 20);
}

TEST_F(Plan, ManualAndFixedTonesWriteNothingButSizeTheirSteps)
{
    // These kinds step but are not sweeps of steps, so preparing them with a file must still leave
    // that file empty. Their factors and block length are worked out all the same.
    engine.settings().kind = SignalKind::Manual;
    EXPECT_TRUE(renderToMemory().empty());  // nothing reaches a file
    EXPECT_EQ(engine.blockFrames(), 11025);

    engine.settings().kind = SignalKind::FixedTone;
    engine.settings().steps.stepMs = 100;
    EXPECT_TRUE(renderToMemory().empty());
    EXPECT_NEAR(static_cast<double>(engine.stepFactors().logUp), std::pow(10.0, 1.0 / 179), 1e-15);
    // 100 ms at 44100 Hz is 4410 frames.
    EXPECT_EQ(engine.blockFrames(), 4410);
}

TEST_F(Plan, LoopingKindsWriteExactlyOnePeriod)
{
    // The buffer holds 57330 frames. The smooth sweep's 1333 slots get 57330 div 1333 = 43 frames
    // each, so its period is 57319 and 11 frames stay unused. The stepped sweep's 26 slots of 2205
    // frames fill the buffer exactly.
    const struct {
        SignalKind kind;
        int32_t frames;
    } cases[] = {{SignalKind::FastSmooth, 57319}, {SignalKind::FastStepped, 57330}, {SignalKind::WhiteNoise, 57330}};
    for (const auto& c : cases) {
        engine.settings().kind = c.kind;
        const std::vector<uint8_t> bytes = renderToMemory();
        // Four bytes a frame: two channels of 16-bit samples. The memcmp then requires the file to
        // hold the rendered buffer unchanged.
        ASSERT_EQ(bytes.size(), static_cast<size_t>(c.frames) * 4);
        EXPECT_EQ(std::memcmp(bytes.data(), engine.renderBuffer(), bytes.size()), 0);
    }
}

TEST_F(Plan, SlowFileRenderWritesEveryStepAndContinuesThePhases)
{
    engine.settings().kind = SignalKind::Slow;
    engine.settings().steps.count = 5;
    engine.settings().steps.stepMs = 10;         // 441 frames a step
    engine.settings().halfOctaveMarkers = true;  // markers never reach a file
    const std::vector<uint8_t> first = renderToMemory();
    // 10 ms at 44100 Hz is 441 frames, so five steps come to 8820 bytes.
    ASSERT_EQ(first.size(), 5u * 4 * 441);
    // Writing to a file shows the hourglass once and takes it away once, in that order.
    EXPECT_EQ(host.cursor, (std::vector<bool>{true, false}));

    // Reference: each step a tone at its own frequency, phases continuing.
    std::vector<int16_t> ref(kBufferSamples);
    // Both phases start at zero, as in a new engine, and oscillate carries them on from call to
    // call. Resetting them at each step would put a jump at the step boundary and the comparison
    // would fail from step 1 on.
    uint32_t pl = 0, pr = 0;
    long double f = 300;
    for (int i = 0; i < 5; ++i) {
        if (i)
            f *= engine.stepFactors().logUp;
        engine.oscillate(Channel::Left, ref.data(), f, pl, 0, 441);
        engine.oscillate(Channel::Right, ref.data(), f, pr, 0, 441);
        ASSERT_EQ(std::memcmp(first.data() + i * 441 * 4, ref.data(), 441 * 4), 0) << "step " << i;
    }
    // The render must leave the engine's own phases where the reference ended, since the next
    // render begins from them.
    EXPECT_EQ(engine.phases().left, pl);
    EXPECT_EQ(engine.phases().right, pr);

    // A second render starts where the first one's phases ended, not at zero.
    engine.oscillate(Channel::Left, ref.data(), 300.0L, pl, 0, 441);
    // The reference for the second render's first step is made from the carried phases, again at
    // 300 Hz because the sweep itself restarts at F1.
    engine.oscillate(Channel::Right, ref.data(), 300.0L, pr, 0, 441);
    const std::vector<uint8_t> second = renderToMemory();
    ASSERT_EQ(second.size(), first.size());
    // If the phases were reset, both renders would be identical. The first 441 frames are then
    // matched against the continued reference, to show that the difference comes from the carried
    // phase.
    EXPECT_NE(second, first);
    EXPECT_EQ(std::memcmp(second.data(), ref.data(), 441 * 4), 0);
}

TEST_F(Plan, FastSweepRendersAreRepeatable)
{
    // In contrast to the slow sweep, rendering twice on one engine must give equal bytes, so
    // nothing left by the first render may shift the second.
    const std::vector<uint8_t> a = renderToMemory();
    const std::vector<uint8_t> b = renderToMemory();
    EXPECT_EQ(a, b);
}

TEST_F(Plan, RenderProblemNamesWhatCannotBeRendered)
{
    // The frequency limits apply to F2 of a fixed tone too, although its traits say it makes no
    // use of the end frequency. The noise kinds ignore frequencies, step length and step count, so
    // zeros pass there. 1301 ms is one above the longest step.
    const struct {
        SignalKind kind;
        int32_t f1, f2, stepMs, steps;
        const char* fragment;  // "" when renderable
    } cases[] = {
        {SignalKind::FastSmooth, 300, 3000, 250, 180, ""},
        {SignalKind::FastSmooth, 0, 3000, 250, 180, "F1: 0 Hz"},
        {SignalKind::Slow, -5, 3000, 250, 180, "F1: -5 Hz"},
        {SignalKind::FastStepped, 300, 88200, 250, 180, "F2: 88200 Hz"},
        {SignalKind::FixedTone, 300, 0, 250, 180, "F2: 0 Hz"},
        // A tone must lie below half the frame rate, 22050 Hz.
        {SignalKind::Manual, 300, 22049, 250, 180, ""},
        {SignalKind::Slow, 22049, 1, 250, 180, ""},
        {SignalKind::FixedTone, 22050, 3000, 250, 180, "F1: 22050 Hz (it must lie between 1 and 22049 Hz)"},
        {SignalKind::Slow, 300, 22050, 250, 180, "F2: 22050 Hz (it must lie between 1 and 22049 Hz)"},
        {SignalKind::FastSmooth, 30000, 40000, 250, 180, "F1: 30000 Hz (it must lie between 1 and 22049 Hz)"},
        {SignalKind::Manual, 300, 88199, 250, 180, "F2: 88199 Hz"},
        {SignalKind::WhiteNoise, 0, -1, 250, 180, ""},
        {SignalKind::PinkNoise, 0, 0, 0, 0, ""},
        {SignalKind::Slow, 300, 3000, 1301, 180, "1301 ms"},
        {SignalKind::Slow, 300, 3000, 0, 180, "0 ms"},
        {SignalKind::Programmed, 300, 3000, 250, 0, "steps: 0"},
    };
    for (const auto& c : cases) {
        engine.settings().kind = c.kind;
        engine.settings().startHz = c.f1;
        engine.settings().endHz = c.f2;
        engine.settings().steps.stepMs = c.stepMs;
        engine.settings().steps.count = c.steps;
        const std::string problem = engine.renderProblem();
        // An empty fragment needs its own branch: find("") succeeds in every string, so the search
        // below would accept any message.
        if (*c.fragment == 0)
            EXPECT_EQ(problem, "") << int(c.kind);
        else
            EXPECT_NE(problem.find(c.fragment), std::string::npos) << problem;
    }
}

// What each kind is made of, by name rather than by its place in the enum;
// a value past the last kind is neither looping nor stepped and is refused.
TEST_F(Plan, EveryKindHasItsTraits)
{
    // The helpers isLooping and isStepped are checked against the same columns as the traits, so
    // the two ways of asking cannot drift apart.
    const struct {
        SignalKind kind;
        bool looping, stepped, sweepOfSteps, noise, usesEnd;
    } cases[] = {
        {SignalKind::FastStepped, true, false, false, false, true},
        {SignalKind::FastSmooth, true, false, false, false, true},
        {SignalKind::WhiteNoise, true, false, false, true, false},
        {SignalKind::PinkNoise, true, false, false, true, false},
        {SignalKind::Slow, false, true, true, false, true},
        {SignalKind::Programmed, false, true, true, false, true},
        {SignalKind::Manual, false, true, false, false, true},
        {SignalKind::FixedTone, false, true, false, false, false},
    };
    for (const auto& c : cases) {
        const SignalKindTraits t = signalKindTraits(c.kind);
        EXPECT_EQ(t.looping, c.looping) << int(c.kind);
        EXPECT_EQ(isLooping(c.kind), c.looping) << int(c.kind);
        EXPECT_EQ(t.stepped, c.stepped) << int(c.kind);
        EXPECT_EQ(isStepped(c.kind), c.stepped) << int(c.kind);
        EXPECT_EQ(t.sweepOfSteps, c.sweepOfSteps) << int(c.kind);
        EXPECT_EQ(t.noise, c.noise) << int(c.kind);
        EXPECT_EQ(t.usesEnd, c.usesEnd) << int(c.kind);
    }
    // One past FixedTone, which has the value 7, as the 8 in the message below shows. Adding a
    // kind after FixedTone would make this value a known one, and the test would have to move on
    // with it.
    const auto unknown = static_cast<SignalKind>(static_cast<int>(SignalKind::FixedTone) + 1);
    EXPECT_FALSE(isLooping(unknown));
    EXPECT_FALSE(isStepped(unknown));
    engine.settings().kind = unknown;
    EXPECT_EQ(engine.renderProblem(), "Unknown signal kind 8");
    EXPECT_EQ(engine.prepareSweep(nullptr), 0);
    // A null buffer works here because an unknown kind renders no frames. The cast gives the null
    // pointer a definite type.
    EXPECT_EQ(engine.preparePlayback(static_cast<uint8_t*>(nullptr)), 0);
}

TEST_F(Plan, BlocksNeverOutgrowASampleBuffer)
{
    engine.settings().kind = SignalKind::Slow;
    engine.settings().steps.count = 2;
    engine.settings().steps.stepMs = 5000;  // refused by renderProblem; the plan must still stay in bounds
    // 5000 ms would be 220500 frames, so the block is cut to the 57330 of the buffer.
    EXPECT_EQ(engine.blockFrames(), kBufferFrames);
    // Two steps of a full buffer each, at two bytes a sample, which makes 458640 bytes.
    EXPECT_EQ(renderToMemory().size(), 2u * kBufferSamples * 2);
    engine.settings().steps.stepMs = -3;
    // A negative step length gives an empty block, not a negative frame count.
    EXPECT_EQ(engine.blockFrames(), 0);
}

// Every size that follows from the rate, worked out by hand from the rules:
// a sample buffer of 13 * rate div 10 frames; the fast sweeps' slots (1333
// of the smooth sweep, 26 of the stepped one) of buffer div slots frames; the
// white-noise loop of a whole buffer; a block of (step_ms * rate) div 1000
// frames; and the highest tone below half the rate, in the messages too.
TEST_F(Plan, SizesAtEveryRate)
{
    // At 48000 Hz, for example, the buffer is 13 * 48000 div 10 = 62400 frames. A smooth slot is
    // 62400 div 1333 = 46, so that loop is 1333 * 46 = 61318, and a stepped slot is 62400 div 26 =
    // 2400.
    const struct {
        int32_t rate;
        int32_t buffer, smoothSlot, smoothLoop, steppedSlot, block250, highest;
    } cases[] = {
        {44100, 57330, 43, 57319, 2205, 11025, 22049},     {48000, 62400, 46, 61318, 2400, 12000, 23999},
        {88200, 114660, 86, 114638, 4410, 22050, 44099},   {96000, 124800, 93, 123969, 4800, 24000, 47999},
        {176400, 229320, 172, 229276, 8820, 44100, 88199}, {192000, 249600, 187, 249271, 9600, 48000, 95999},
    };
    // Adding a frame rate without a row here stops the build.
    static_assert(std::size(cases) == kFrameRates.size());
    std::vector<uint8_t> buffer(kMaxBufferBytes);
    for (const auto& c : cases) {
        for (const SampleFormat sample : kSampleFormats) {
            SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::string(sampleFormatTraits(sample).name));
            engine.settings().format = {c.rate, sample};
            const auto frameBytes = static_cast<size_t>(engine.settings().format.bytesPerFrame());
            EXPECT_EQ(bufferFrames(c.rate), c.buffer);
            EXPECT_EQ(engine.sampleBufferFrames(), c.buffer);
            EXPECT_LE(static_cast<size_t>(c.buffer) * frameBytes, kMaxBufferBytes);

            // The silent lead (333 or 6 slots) ends where the first sounding
            // slot begins, at phase 0: its second frame is the first not silent.
            const auto leadEndsAt = [&](size_t frame) {
                // A tone at phase 0 starts with a zero sample, so silence runs one frame past the
                // lead. At 48000 Hz the smooth lead is 333 * 46 = 15318 frames: frames 0 to 15318
                // must be zero, and frame 15319 must hold some nonzero byte.
                const auto sounding = buffer.begin() + static_cast<ptrdiff_t>((frame + 1) * frameBytes);
                return std::all_of(buffer.begin(), sounding, [](uint8_t b) { return b == 0; }) &&
                       std::any_of(sounding, sounding + static_cast<ptrdiff_t>(frameBytes),
                                   [](uint8_t b) { return b != 0; });
            };
            engine.settings().kind = SignalKind::FastSmooth;
            EXPECT_EQ(engine.preparePlayback(buffer.data()), c.smoothLoop);
            EXPECT_EQ(c.smoothLoop, 1333 * c.smoothSlot);
            EXPECT_TRUE(leadEndsAt(333 * static_cast<size_t>(c.smoothSlot)));
            engine.settings().kind = SignalKind::FastStepped;
            EXPECT_EQ(engine.preparePlayback(buffer.data()), 26 * c.steppedSlot);
            EXPECT_TRUE(leadEndsAt(6 * static_cast<size_t>(c.steppedSlot)));
            engine.settings().kind = SignalKind::WhiteNoise;
            EXPECT_EQ(engine.preparePlayback(buffer.data()), c.buffer);
            EXPECT_EQ(renderToMemory().size(), static_cast<size_t>(c.buffer) * frameBytes);

            engine.settings().kind = SignalKind::Slow;
            engine.settings().steps.stepMs = 250;
            EXPECT_EQ(engine.blockFrames(), c.block250);
            engine.settings().steps.stepMs = kMaxStepMs;
            EXPECT_EQ(engine.blockFrames(), c.buffer);  // the longest step fills the buffer
            engine.settings().steps.stepMs = 5000;
            EXPECT_EQ(engine.blockFrames(), c.buffer);
            engine.settings().steps.stepMs = 3;
            engine.settings().steps.count = 2;
            // The division drops the fraction before the frame size is applied: 3 ms at 44100 Hz
            // is 132.3, so 132 frames a step.
            EXPECT_EQ(renderToMemory().size(), 2 * static_cast<size_t>(3 * c.rate / 1000) * frameBytes);

            EXPECT_EQ(highestToneHz(c.rate), c.highest);
            // F1 at the limit with F2 below it also shows that a downward sweep is accepted.
            engine.settings().startHz = c.highest;
            engine.settings().endHz = 300;
            EXPECT_EQ(engine.renderProblem(), "");
            engine.settings().startHz = c.highest + 1;
            EXPECT_EQ(engine.renderProblem(), "Bad value for F1: " + std::to_string(c.highest + 1) +
                                                  " Hz (it must lie between 1 and " + std::to_string(c.highest) +
                                                  " Hz)");
            // F1 has to be valid again for the message to name F2.
            engine.settings().startHz = 300;
            engine.settings().endHz = c.highest + 1;
            EXPECT_EQ(engine.renderProblem(), "Bad value for F2: " + std::to_string(c.highest + 1) +
                                                  " Hz (it must lie between 1 and " + std::to_string(c.highest) +
                                                  " Hz)");
            // F2 goes back in range for the next format or rate, whose renders start before F2 is
            // set again.
            engine.settings().endHz = 3000;
        }
    }
}

// A rate the engine does not render is refused, and nothing renders at it.
TEST_F(Plan, ARateOutsideTheListIsRefusedAndRendersNothing)
{
    // 44101 is one off a supported rate, so a near match must not be rounded to it.
    for (const int32_t rate : {0, -48000, 22050, 44101, 384000}) {
        SCOPED_TRACE(rate);
        engine.settings().format.rate = rate;
        for (const SignalKind kind : {SignalKind::WhiteNoise, SignalKind::FastSmooth, SignalKind::Slow}) {
            engine.settings().kind = kind;
            EXPECT_EQ(engine.renderProblem(), "Unsupported frame rate: " + std::to_string(rate) + " Hz");
            // The render is tried in spite of the reported problem, because preparation must
            // refuse the rate by itself.
            EXPECT_TRUE(renderToMemory().empty());
        }
        // The kind is still Slow from the inner loop. At 22050 Hz the plain formula would give
        // 5512 frames for 250 ms, so the 0 comes from the rate being refused.
        EXPECT_EQ(engine.blockFrames(), 0);
    }
}

// The longest step is 1300 ms at every rate (13 * rate div 10 frames).
TEST(ProgrammedSteps, TheLongestStepIsTheSameAtEveryRate)
{
    for (const int32_t rate : kFrameRates) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(planProgrammedSteps(13000, 10, rate).stepMs, 1300);
        EXPECT_TRUE(planProgrammedSteps(13000, 10, rate).warnings.empty());
        // 13010 div 10 is 1301 ms, one too long. The step is cut to 1300 and the count becomes
        // 13010 div 1300 = 10, so the count stays as requested but a warning is still due.
        const ProgrammedSteps p = planProgrammedSteps(13010, 10, rate);
        EXPECT_EQ(p.stepMs, 1300);
        EXPECT_EQ(p.stepCount, 10);
        ASSERT_EQ(p.warnings.size(), 1u);
        EXPECT_EQ(p.warnings[0].caption, "Sweep too long or too few steps");
    }
}

TEST(ProgrammedSteps, ChecksAndWarnings)
{
    // Steps under 100 ms are kept and warned about, while exactly 100 ms passes quietly. Steps
    // over 1300 ms are cut and the count is recomputed, rounding down: 60000 div 1300 = 46. The
    // largest int32 total gives 1651910 steps, so the arithmetic must hold up to that end.
    const struct {
        int32_t total, steps;
        int32_t stepMs, nSteps;
        std::vector<std::string> captions;
    } cases[] = {
        {45000, 180, 250, 180, {}},
        {9000, 100, 90, 100, {"Sweep too short or too many steps"}},
        {10000, 100, 100, 100, {}},
        {13000, 10, 1300, 10, {}},
        {60000, 10, 1300, 46, {"Sweep too long or too few steps"}},
        {2147483647, 1, 1300, 1651910, {"Sweep too long or too few steps"}},
        {50, 1, 50, 1, {"Sweep too short or too many steps"}},
    };
    for (const auto& c : cases) {
        const ProgrammedSteps p = planProgrammedSteps(c.total, c.steps);
        EXPECT_EQ(p.stepMs, c.stepMs) << c.total << "/" << c.steps;
        EXPECT_EQ(p.stepCount, c.nSteps) << c.total << "/" << c.steps;
        // The total stays as requested, even where the steps no longer add up to it: 46 * 1300 is
        // 59800, not 60000.
        EXPECT_EQ(p.totalMs, c.total);
        std::vector<std::string> captions;
        for (const auto& w : p.warnings)
            captions.push_back(w.caption);
        // Whole lists are compared, so an additional warning fails the case just as a missing one
        // does.
        EXPECT_EQ(captions, c.captions) << c.total << "/" << c.steps;
    }
    EXPECT_EQ(planProgrammedSteps(9000, 100).warnings[0].text,
              "Using your requested values results in steps that last less than 100ms.\r"
              "This may cause gaps in the audible output");
    // The 46 in the text is the recomputed step count from the same case above.
    EXPECT_EQ(planProgrammedSteps(60000, 10).warnings[0].text,
              "Using you requested values results in steps that exceed 1.3 seconds - outside the program's "
              "range.\rNumber of steps will be increased to 46");
}

}  // namespace
