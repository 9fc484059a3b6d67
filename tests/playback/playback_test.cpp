// SPDX-License-Identifier: GPL-3.0-or-later
// Playback control and stepped streaming against the scripted device: the
// start/stop state machine, what each block holds, the labels the window
// shows, and the ways a playback must still end (nothing queued, refused
// writes, a failing device, commands during a stop).

#include "support/heap_watch.h"
#include "audio/device_result.h"
#include "playback/playback_controller.h"
#include "support/playback_support.h"
#include "engine/wave_writer.h"
#include "riff/riff.h"
#include "support/scripted_device.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace zv;
using audio::BlockFlag;
using audio::EventKind;
using audio::ScriptedDevice;
using zv::test::HeapTaken;
using zv::test::HeapWatch;
using zv::test::RecordingHost;
using zv::test::RecordingView;

constexpr Control kAlwaysDisabled[] = {Control::ChannelModeGroup, Control::HalfOctaveMarkerGroup,
                                       Control::HalfOctaveMarkerCheck, Control::StartFrequency, Control::EndFrequency};
constexpr Control kProgrammedDisabled[] = {
    Control::LeftLevel, Control::RightLevel, Control::LeftLevelReadout, Control::RightLevelReadout, Control::LeftOn,
    Control::RightOn,   Control::RangeGroup, Control::SweepLawGroup,    Control::SignalGroup};

bool isSilent(const ScriptedDevice::Block& b)
{
    return std::all_of(b.samples.begin(), b.samples.end(), [](int16_t s) { return s == 0; });
}

struct Playback : ::testing::Test, zv::test::ScriptedPlayback {
    // Start, and let the device report that it is open.
    void start()
    {
        control.start();
        view.pump();
    }
    // The oldest queued block has played.
    void complete()
    {
        ASSERT_TRUE(dev.completeNext());
        view.pump();
    }
    // Plays blocks until the device closes; returns how many came back.
    int playToTheEnd(int limit = 100000)
    {
        int n = 0;
        while (dev.isOpen && n < limit && dev.completeNext()) {
            view.pump();
            ++n;
        }
        return n;
    }
    void slow(int32_t steps, int32_t stepMs = 250)
    {
        engine.settings().kind = SignalKind::Slow;
        engine.settings().steps.count = steps;
        engine.settings().steps.stepMs = stepMs;
        view.lastMarkerEnabled = true;
    }
    // Every block the device was given, one after the other.
    std::vector<int16_t> playedSamples() const
    {
        std::vector<int16_t> all;
        for (const auto& b : dev.blocks)
            all.insert(all.end(), b.samples.begin(), b.samples.end());
        return all;
    }
    // The window as it is between playbacks.
    void expectIdleWindow()
    {
        EXPECT_FALSE(control.isPlaying());
        EXPECT_TRUE(control.isClosed());
        EXPECT_FALSE(dev.isOpen);
        EXPECT_FALSE(control.isDeviceOpen());
        EXPECT_EQ(view.startCaption, "&Start");
        EXPECT_EQ(view.led, LampState::Idle);
        EXPECT_FALSE(view.nowVisible);
        for (Control c : kAlwaysDisabled) {
            if (c != Control::HalfOctaveMarkerCheck) {
                EXPECT_TRUE(view.isEnabled(c));
            }
        }
        for (Control c : kProgrammedDisabled)
            EXPECT_TRUE(view.isEnabled(c));
        EXPECT_EQ(view.isEnabled(Control::HalfOctaveMarkerCheck), view.lastMarkerEnabled);
    }
};

TEST(DeviceResultText, Table)
{
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0, "no error"},
        {2, "device ID out of range"},
        {7, " memory allocation error"},
        {8, "function isn't supported"},
        {11, "invalid parameter passed"},
        {32, "unsupported wave format"},
        {33, "still something playing"},
        {65, "still something playing"},
        {34, "header not prepared"},
        {64, "header not prepared"},
        {97, "request not completed"},
        {166, "request not completed"},
        {167, "joystick is unplugged"},
        {257, "file not found"},
        {266, "file is unbuffered"},
        {65536 + 2, "device ID out of range"},
        {12, "invalid parameter passed to error translation routine!"},
        {36, "invalid parameter passed to error translation routine!"},
        {100, "invalid parameter passed to error translation routine!"},
        {267, "invalid parameter passed to error translation routine!"},
        {0xFFFF, "invalid parameter passed to error translation routine!"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(audio::deviceResultText(c.code), c.text) << c.code;
}

TEST(openFailureText, FormatAndErrors)
{
    EXPECT_EQ(openFailureText(32, '.'), "Sorry, your sound card does not support\r\nstereo, 16-bit, 44.1KHz audio");
    EXPECT_EQ(openFailureText(32, ','), "Sorry, your sound card does not support\r\nstereo, 16-bit, 44,1KHz audio");
    EXPECT_EQ(openFailureText(7, '.'), "Error opening waveform audio.\r memory allocation error");
    EXPECT_EQ(openFailureText(4, '.'), "Error opening waveform audio.\rdevice already allocated");
}

// A box the signal takes must hold a whole number of hertz in plain digits:
// anything else is refused with a warning naming the box and its text, and
// nothing opens; the frequencies of the last start stay as they were. A box
// the signal does not take (F2 of a fixed tone, both of a noise) is not read.
TEST_F(Playback, FrequencyTextsThatAreNotWholeNumbersAreRefused)
{
    const struct {
        SignalKind kind;
        const char* f1;
        const char* f2;
        const char* warning;  // "" when it plays
    } cases[] = {
        {SignalKind::Slow, "1000.5", "3000",
         "Bad value for F1: \"1000.5\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::Slow, "1,5", "3000",
         "Bad value for F1: \"1,5\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::Manual, " 1e3", "3000",
         "Bad value for F1: \" 1e3\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::FixedTone, "0x10", "3000",
         "Bad value for F1: \"0x10\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::FixedTone, "abc", "",
         "Bad value for F1: \"abc\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::FastSmooth, "", "3000",
         "Bad value for F1: \"\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::FastStepped, " $3E8", "3000",
         "Bad value for F1: \" $3E8\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::Slow, "+300", "3000",
         "Bad value for F1: \"+300\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::Slow, "300", "2000 ",
         "Bad value for F2: \"2000 \" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::Manual, "300", "3e3",
         "Bad value for F2: \"3e3\" (it must be a whole number between 1 and 22049 Hz)"},
        {SignalKind::Slow, "300", "99999999999",
         "Bad value for F2: \"99999999999\" (it must be a whole number between 1 and 22049 Hz)"},
        // A whole number out of range is the engine's refusal, as before.
        {SignalKind::Slow, "-5", "3000", "Bad value for F1: -5 Hz (it must lie between 1 and 22049 Hz)"},
        {SignalKind::Slow, "0300", "3000", ""},
        {SignalKind::FixedTone, "1000", "abc", ""},
        {SignalKind::WhiteNoise, "abc", "1.5", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.f1) + " / " + c.f2);
        engine.settings().kind = c.kind;
        engine.settings().startHz = 440;
        engine.settings().endHz = 880;
        view.f1Text = c.f1;
        view.f2Text = c.f2;
        view.warnings.clear();
        const int opens = dev.count("open");
        start();
        if (*c.warning) {
            ASSERT_EQ(view.warnings.size(), 1u);
            EXPECT_EQ(view.warnings[0], c.warning);
            EXPECT_EQ(dev.count("open"), opens);
            EXPECT_FALSE(control.isPlaying());
            if (c.f1[0] != '-') {
                EXPECT_EQ(engine.settings().startHz, 440);
                EXPECT_EQ(engine.settings().endHz, 880);
            }
        } else {
            EXPECT_TRUE(view.warnings.empty());
            EXPECT_EQ(dev.count("open"), opens + 1);
            EXPECT_TRUE(control.isPlaying());
            control.stop();
        }
    }
    // The texts as typed are what the checks read, and a start that plays takes them.
    view.f1Text = "0300";
    view.f2Text = "3000";
    engine.settings().kind = SignalKind::Slow;
    start();
    EXPECT_EQ(engine.settings().startHz, 300);
    EXPECT_EQ(engine.settings().endHz, 3000);
}

TEST_F(Playback, ANewControllerIsIdle)
{
    EXPECT_FALSE(control.isPlaying());
    EXPECT_FALSE(control.isStopping());
    EXPECT_FALSE(control.isDeviceOpen());
    EXPECT_EQ(control.cursor().pendingManualStep, ManualStep::None);
    EXPECT_EQ(control.cursor().blocksWritten, 0);
}

// A stepped playback starts at F1, a manual tone where its bars stand (read
// once, at the open); the half-octave markers count from the first step.
TEST_F(Playback, SteppedKindsStartAtF1OrWhereTheManualBarsStand)
{
    const struct {
        SignalKind kind;
        const char* f1;
        long double left, right;  // the frequencies of the first block
        int manualCalls;
    } cases[] = {
        {SignalKind::FixedTone, "300", 300, 300, 0},
        {SignalKind::Manual, "300", 955, 1658, 1},
        {SignalKind::Slow, "1024", 1024, 1024, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        engine.settings().kind = c.kind;
        view.f1Text = c.f1;
        view.f2Text = "8000";
        view.manualLeft = 955;
        view.manualRight = 1658;
        view.manualCalls = 0;
        start();
        ASSERT_EQ(dev.blocks.size(), 2u);
        EXPECT_EQ(view.manualCalls, c.manualCalls);
        EXPECT_EQ(control.cursor().lastMarkedHalfOctave, halfOctaveIndex(c.left));
        if (c.kind == SignalKind::Slow) {
            // Two blocks queued: F1 and the step after it, in the next half-octave.
            const long double second = engine.nextStepFrequency(c.left);
            EXPECT_EQ(control.cursor().queuedHz, second);
            EXPECT_EQ(control.cursor().leftHz, engine.nextStepFrequency(second));
            EXPECT_EQ(halfOctaveIndex(second), halfOctaveIndex(c.left) + 1);
        } else {
            EXPECT_EQ(control.cursor().leftHz, c.left);
            EXPECT_EQ(control.cursor().rightHz, c.right);
            EXPECT_EQ(control.cursor().queuedHz, c.left);
        }
        control.stop();
        dev.blocks.clear();
    }
}

// The controller's state through the diagram's paths: a sweep that plays
// out, a stop while playing, a stop before the open is reported, a failure.
TEST_F(Playback, StatesFollowTheDiagram)
{
    using S = PlaybackState;
    EXPECT_EQ(control.state(), S::Idle);

    // A sweep of two steps that ends by itself.
    slow(2);
    control.start();
    EXPECT_EQ(control.state(), S::Opening);
    view.pump();
    EXPECT_EQ(control.state(), S::Playing);
    complete();
    EXPECT_EQ(control.state(), S::Playing);  // the second step is still queued
    ASSERT_TRUE(dev.completeNext());
    // Every block back: Draining until Drained, then Stopping until Closed.
    std::vector<S> states;
    for (audio::DeviceEvent event; queue.tryTake(event);) {
        control.handleDeviceEvent(event);
        states.push_back(control.state());
    }
    EXPECT_EQ(dev.count("drain"), 1);
    EXPECT_EQ(states, (std::vector<S>{S::Draining, S::Stopping, S::Closed}));

    // A stop while playing passes through Stopping.
    slow(180);
    start();
    EXPECT_EQ(control.state(), S::Playing);
    std::vector<S> seen;
    view.onPass = [&] { seen.push_back(control.state()); };
    control.stop();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), S::Stopping);
    EXPECT_EQ(control.state(), S::Closed);

    // A stop before the open is reported.
    control.start();
    EXPECT_EQ(control.state(), S::Opening);
    control.stop();
    EXPECT_EQ(control.state(), S::Closed);

    // A failure: Stopping until the device has closed.
    view.onPass = nullptr;
    start();
    dev.fail("the server went away");
    view.pump();
    EXPECT_TRUE(control.state() == S::Stopping || control.state() == S::Closed);
    playToTheEnd();
    EXPECT_EQ(control.state(), S::Closed);
    EXPECT_EQ(view.messages.size(), 1u);

    // A refused start leaves the state where it was.
    view.f1Text = "x";
    control.start();
    EXPECT_EQ(control.state(), S::Closed);
}

// The two device blocks and their buffers are the controller's: with any of
// them missing a start is refused before the device opens, and every one is
// given back.
TEST(PlaybackMemory, AMissingDeviceBlockRefusesTheStart)
{
    for (int fail = 0; fail <= 4; ++fail) {
        zv::test::CountingAllocator memory;
        if (fail > 0)
            memory.failAt = {fail};
        {
            RecordingHost host;
            SignalSettings settings;
            SignalEngine engine{settings, host};
            audio::EventQueue queue;
            ScriptedDevice dev{queue};
            RecordingView view{queue};
            PlaybackController control{engine, dev, view, memory};
            view.control = &control;
            EXPECT_EQ(memory.allocations, 4);
            control.start();
            view.pump();
            if (fail == 0) {
                EXPECT_TRUE(control.isPlaying());
                EXPECT_TRUE(view.warnings.empty());
                control.stop();
            } else {
                EXPECT_EQ(view.warnings, std::vector<std::string>{"Failed to get memory for output buffers"})
                    << "allocation " << fail;
                EXPECT_EQ(dev.count("open"), 0) << "allocation " << fail;
                EXPECT_EQ(control.state(), PlaybackState::Idle);
            }
        }
        EXPECT_TRUE(memory.live.empty()) << "allocation " << fail;
    }
}

TEST_F(Playback, StartWalksThroughOpeningToPlaying)
{
    slow(180);
    control.start();
    // Opening: the open succeeded, its event is not handled yet.
    EXPECT_TRUE(control.isPlaying());
    EXPECT_FALSE(control.isStopping());
    EXPECT_FALSE(control.isClosed());
    EXPECT_EQ(view.startCaption, "&Start");
    EXPECT_EQ(view.led, LampState::Idle);
    EXPECT_EQ(dev.count("write"), 0);
    for (Control c : kAlwaysDisabled)
        EXPECT_FALSE(view.isEnabled(c));
    for (Control c : kProgrammedDisabled)
        EXPECT_TRUE(view.isEnabled(c));
    EXPECT_TRUE(view.nowVisible);
    EXPECT_EQ(view.nowCaption, "300 Hz");
    EXPECT_EQ(view.lastMarker, "Last at:");

    view.pump();  // the open event
    EXPECT_EQ(view.startCaption, "&STOP");
    EXPECT_EQ(view.led, LampState::Playing);
    EXPECT_EQ(control.cursor().blocksWritten, 2);
    EXPECT_EQ(dev.queued.size(), 2u);
    EXPECT_EQ(dev.blocks[0].block, control.block(0));
    EXPECT_EQ(dev.blocks[1].block, control.block(1));
    EXPECT_EQ(control.block(0)->byteCount(), 44100u);
    EXPECT_EQ(control.block(1)->byteCount(), 44100u);
    // Each block has a buffer of its own.
    ASSERT_NE(control.block(0)->samples(), nullptr);
    ASSERT_NE(control.block(1)->samples(), nullptr);
    EXPECT_NE(control.block(0)->samples(), control.block(1)->samples());
}

TEST_F(Playback, FailedOpenLeavesEverythingAsItWas)
{
    const struct {
        uint32_t code;
        char separator;
        const char* message;
    } cases[] = {
        {audio::kBadFormat, '.', "Sorry, your sound card does not support\r\nstereo, 16-bit, 44.1KHz audio"},
        {audio::kBadFormat, ',', "Sorry, your sound card does not support\r\nstereo, 16-bit, 44,1KHz audio"},
        {audio::kBadDeviceId, '.', "Error opening waveform audio.\rdevice ID out of range"},
        {audio::kAllocated, '.', "Error opening waveform audio.\rdevice already allocated"},
        {audio::kNoMemory, '.', "Error opening waveform audio.\r memory allocation error"},
    };
    slow(180);
    for (const auto& c : cases) {
        view.warnings.clear();
        view.enabled.clear();
        view.decimalMark = c.separator;
        dev.openResult = c.code;
        control.start();
        view.pump();
        ASSERT_EQ(view.warnings.size(), 1u);
        EXPECT_EQ(view.warnings[0], c.message);
        EXPECT_FALSE(control.isPlaying());
        EXPECT_FALSE(control.isDeviceOpen());
        EXPECT_TRUE(view.enabled.empty());
        EXPECT_EQ(view.startCaption, "&Start");
        EXPECT_EQ(view.led, LampState::Idle);
        EXPECT_FALSE(view.nowVisible);
        EXPECT_EQ(dev.count("prepare"), 0);
    }
    // Pressing Start again retries.
    dev.openResult = 0;
    control.startOrStop();
    view.pump();
    EXPECT_TRUE(control.isPlaying());
    EXPECT_EQ(dev.blocks.size(), 2u);
}

TEST_F(Playback, SettingsThatCannotBeRenderedNeverOpenTheDevice)
{
    const struct {
        SignalKind speed;
        const char* f1;
        const char* f2;
        int32_t stepMs;
        const char* needle;
    } cases[] = {
        {SignalKind::Slow, "0", "3000", 250, "F1"},
        {SignalKind::FastSmooth, "300", "-5", 250, "F2"},
        {SignalKind::FixedTone, "88200", "3000", 250, "F1"},
        {SignalKind::FixedTone, "22050", "3000", 250, "F1: 22050 Hz"},
        {SignalKind::Manual, "300", "30000", 250, "F2: 30000 Hz"},
        {SignalKind::Programmed, "300", "3000", 1301, "step length"},
    };
    for (const auto& c : cases) {
        view.warnings.clear();
        engine.settings().kind = c.speed;
        engine.settings().steps.stepMs = c.stepMs;
        view.f1Text = c.f1;
        view.f2Text = c.f2;
        control.start();
        ASSERT_EQ(view.warnings.size(), 1u) << c.f1 << " " << c.f2;
        EXPECT_NE(view.warnings[0].find(c.needle), std::string::npos) << view.warnings[0];
        EXPECT_FALSE(control.isPlaying());
        EXPECT_TRUE(view.enabled.empty());
    }
    EXPECT_EQ(dev.count("open"), 0);
}

TEST_F(Playback, StoppingALoopingSignal)
{
    engine.settings().kind = SignalKind::FastSmooth;
    start();
    ASSERT_EQ(dev.blocks.size(), 1u);
    const auto& loop = dev.blocks[0];
    EXPECT_EQ(loop.block, control.block(0));
    EXPECT_EQ(loop.flags & (BlockFlag::LoopStart | BlockFlag::LoopEnd), BlockFlag::LoopStart | BlockFlag::LoopEnd);
    EXPECT_EQ(loop.loops, 0xFFFFFFFFu);
    // The loop is the whole fast sweep as the looping fill renders it.
    RecordingHost refHost;
    SignalSettings refSettings;
    SignalEngine ref{refSettings, refHost};
    ref.settings().startHz = 300;
    ref.settings().endHz = 3000;
    ref.ensureLeftTable();
    ref.ensureRightTable();
    std::vector<int16_t> refLoop(kBufferSamples);
    const int32_t frames = ref.fillFastSweep(refLoop.data(), 1000);
    EXPECT_EQ(control.block(0)->byteCount(), 4u * static_cast<uint32_t>(frames));
    EXPECT_EQ(loop.samples.size(), 2u * static_cast<size_t>(frames));
    EXPECT_TRUE(std::equal(loop.samples.begin(), loop.samples.end(), refLoop.begin()));
    EXPECT_EQ(control.block(1)->byteCount(), 0u);
    EXPECT_TRUE(control.block(1)->has(BlockFlag::Prepared));  // prepared, never written
    EXPECT_FALSE(view.nowVisible);

    control.startOrStop();
    EXPECT_EQ(dev.count("fadeOut"), 1);  // the stop's
    EXPECT_EQ(dev.count("reset"), 1);    // the done handler's
    EXPECT_EQ(dev.count("close"), 1);
    EXPECT_EQ(dev.count("write"), 1);
    EXPECT_EQ(dev.count("unprepare"), 2);
    EXPECT_TRUE(control.isStopping());
    expectIdleWindow();
}

TEST_F(Playback, StoppingAStepSweepMidway)
{
    slow(180);
    start();
    complete();
    complete();
    const std::string shown = view.nowCaption;
    const size_t written = dev.blocks.size();
    view.onPass = [&] {
        // While the stop waits, the label keeps its last text.
        if (!control.isClosed()) {
            EXPECT_EQ(view.nowCaption, shown);
        }
    };
    control.stop();
    EXPECT_EQ(dev.blocks.size(), written);  // nothing queued after the stop
    // Both blocks came back; the first closed, the second found it closed.
    int failedCalls = 0;
    for (const auto& c : dev.calls)
        if ((c.op == "reset" || c.op == "close") && c.result == audio::kInvalidHandle)
            ++failedCalls;
    EXPECT_EQ(failedCalls, 2);
    EXPECT_EQ(control.cursor().blocksReturned, 4);
    expectIdleWindow();
    EXPECT_EQ(view.nowCaptions.back(), shown);
}

// Slow and programmed sweeps, each law, upward and downward: every step is
// played once, the playback ends by itself, and the blocks are exactly what
// a saved file of the same sweep holds.
TEST_F(Playback, SteppedSweepsPlayEveryStepAsASaveHoldsIt)
{
    const struct {
        SignalKind speed;
        SweepLaw law;
        int32_t f1, f2, steps, stepMs;
    } cases[] = {
        {SignalKind::Slow, SweepLaw::Log, 300, 3000, 12, 50},
        {SignalKind::Slow, SweepLaw::Linear, 300, 3000, 12, 50},
        {SignalKind::Slow, SweepLaw::Log, 20000, 20, 40, 10},
        {SignalKind::Programmed, SweepLaw::Log, 100, 8000, 25, 20},
        {SignalKind::Programmed, SweepLaw::Linear, 8000, 100, 25, 20},
        {SignalKind::Slow, SweepLaw::Log, 300, 3000, 1, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(signalKindText(c.speed)) + " law " + std::string(sweepLawText(c.law)) + ", " +
                     std::to_string(c.f1) + " to " + std::to_string(c.f2) + " Hz in " + std::to_string(c.steps) +
                     " steps");
        dev.blocks.clear();
        view.nowCaptions.clear();
        slow(c.steps, c.stepMs);
        engine.settings().kind = c.speed;
        engine.settings().law = c.law;
        view.f1Text = std::to_string(c.f1);
        view.f2Text = std::to_string(c.f2);
        start();
        EXPECT_EQ(playToTheEnd(), c.steps);
        EXPECT_EQ(dev.blocks.size(), static_cast<size_t>(c.steps));
        expectIdleWindow();

        // The label shows, at each block boundary, the block that began
        // playing: each step carried from the one before.
        std::vector<std::string> expected = {std::to_string(c.f1) + " Hz"};
        long double f = c.f1;
        for (int32_t i = 1; i < c.steps; ++i) {
            f = c.law == SweepLaw::Linear ? f + engine.stepFactors().linear : f * engine.stepFactors().logUp;
            expected.push_back(formatFixed0(f) + " Hz");
        }
        EXPECT_EQ(view.nowCaptions, expected);
        EXPECT_EQ(control.cursor().leftHz, f);

        RecordingHost refHost;
        SignalSettings refSettings;
        SignalEngine ref{refSettings, refHost};
        ref.settings().kind = c.speed;
        ref.settings().law = c.law;
        ref.settings().steps.count = c.steps;
        ref.settings().steps.stepMs = c.stepMs;
        ref.settings().startHz = c.f1;
        ref.settings().endHz = c.f2;
        riff::File file(std::make_unique<riff::MemoryBuffer>());
        ref.prepareSweep(&file);
        const auto& bytes = static_cast<riff::MemoryBuffer&>(file.stream()).bytes();
        const std::vector<int16_t> played = playedSamples();
        ASSERT_EQ(played.size() * 2, bytes.size());
        EXPECT_EQ(std::memcmp(played.data(), bytes.data(), bytes.size()), 0);
    }
}

// At any rate and sample format the device is opened at that format, every
// block holds its frames in that format's bytes, and what plays is what a
// save with the same settings holds.
TEST_F(Playback, EveryFormatPlaysTheBytesASaveHolds)
{
    const StreamFormat formats[] = {
        {96000, SampleFormat::S24},
        {48000, SampleFormat::F32},
        {192000, SampleFormat::S16},
        {kFramesPerSecond, SampleFormat::F32},
    };
    for (const StreamFormat format : formats) {
        SCOPED_TRACE(std::to_string(format.rate) + " Hz " + std::string(sampleFormatTraits(format.sample).name));
        const auto frameBytes = static_cast<uint32_t>(format.bytesPerFrame());
        RecordingHost refHost;
        SignalSettings refSettings;
        SignalEngine ref{refSettings, refHost};
        ref.settings().format = format;
        control.setFixedFormat(format);
        const auto saved = [&ref] {
            riff::File file(std::make_unique<riff::MemoryBuffer>());
            ref.prepareSweep(&file);
            return static_cast<riff::MemoryBuffer&>(file.stream()).bytes();
        };
        const auto sameBytes = [](const std::vector<int16_t>& played, const std::vector<uint8_t>& bytes) {
            return played.size() * 2 == bytes.size() && std::memcmp(played.data(), bytes.data(), bytes.size()) == 0;
        };

        // A looping fast sweep: one block, the whole period.
        dev.blocks.clear();
        engine.settings().kind = ref.settings().kind = SignalKind::FastSmooth;
        start();
        EXPECT_EQ(dev.format, pcmFormat(format));
        ASSERT_EQ(dev.blocks.size(), 1u);
        const std::vector<uint8_t> loop = saved();
        EXPECT_EQ(control.block(0)->byteCount(), loop.size());
        EXPECT_EQ(loop.size(), 1333u * static_cast<uint32_t>(bufferFrames(format.rate) / 1333) * frameBytes);
        EXPECT_TRUE(sameBytes(dev.blocks[0].samples, loop));
        control.stop();
        view.pump();

        // A slow sweep: every step, block after block.
        dev.blocks.clear();
        slow(5, 30);
        ref.settings().kind = SignalKind::Slow;
        ref.settings().steps.count = 5;
        ref.settings().steps.stepMs = 30;
        start();
        EXPECT_EQ(control.block(0)->byteCount(), static_cast<uint32_t>(30 * format.rate / 1000) * frameBytes);
        EXPECT_EQ(playToTheEnd(), 5);
        EXPECT_TRUE(sameBytes(playedSamples(), saved()));

        // A manual tone plays blocks of 40 ms at the rate.
        dev.blocks.clear();
        engine.settings().kind = SignalKind::Manual;
        engine.settings().steps.stepMs = 250;
        view.manualLeft = view.manualRight = 440;
        start();
        EXPECT_EQ(control.block(0)->byteCount(), static_cast<uint32_t>(format.rate / 25) * frameBytes);
        control.stop();
        view.pump();
    }
    control.setFixedFormat(std::nullopt);
}

// The highest tone of the rate in use bounds a manual step and names the
// limit in the refusal of a frequency text.
TEST_F(Playback, ManualStepsAndMessagesTakeTheLimitOfTheRate)
{
    for (const int32_t rate : {48000, 96000}) {
        SCOPED_TRACE(rate);
        control.setFixedFormat(StreamFormat{rate, SampleFormat::S24});
        const std::string highest = std::to_string(highestToneHz(rate));
        engine.settings().kind = SignalKind::Manual;
        engine.settings().law = SweepLaw::Log;
        engine.settings().steps.count = 2;
        view.f1Text = "300";
        view.f2Text = "3000";
        view.manualLeft = view.manualRight = 22049;  // beyond 44.1 kHz's limit, well below this rate's
        start();
        control.requestManualStep(ManualStep::Up);
        complete();
        EXPECT_EQ(control.cursor().leftHz, highestToneHz(rate));
        control.stop();
        view.pump();

        view.messages.clear();
        view.warnings.clear();
        view.f1Text = "22050.5";
        control.start();
        ASSERT_EQ(view.warnings.size(), 1u);
        EXPECT_EQ(view.warnings[0],
                  "Bad value for F1: \"22050.5\" (it must be a whole number between 1 and " + highest + " Hz)");
        view.f1Text = std::to_string(highestToneHz(rate) + 1);
        control.start();
        ASSERT_EQ(view.warnings.size(), 2u);
        EXPECT_EQ(view.warnings[1],
                  "Bad value for F1: " + view.f1Text + " Hz (it must lie between 1 and " + highest + " Hz)");
    }
    control.setFixedFormat(std::nullopt);
}

// The heap blocks the playback asks for while it starts and plays its first
// blocks, whatever the number of steps: nothing is built per step ahead.
TEST_F(Playback, StepCountDoesNotChangeTheMemoryAPlaybackTakes)
{
    const auto heapTaken = [&](SignalKind speed, int32_t steps) {
        SCOPED_TRACE(std::string(signalKindText(speed)) + ", " + std::to_string(steps) + " steps");
        dev.blocks.clear();
        view.messages.clear();
        slow(steps);
        engine.settings().kind = speed;
        HeapWatch watch;
        start();
        for (int i = 0; i < 8; ++i)
            complete();
        control.stop();
        EXPECT_TRUE(view.messages.empty());
        EXPECT_EQ(dev.blocks.size(), 10u);
        return watch.taken();
    };
    for (const SignalKind speed : {SignalKind::Slow, SignalKind::Programmed}) {
        const HeapTaken few = heapTaken(speed, 20);
        const HeapTaken many = heapTaken(speed, INT32_MAX);
        EXPECT_LT(many.largest, size_t{1} << 20);
        EXPECT_LE(many.bytes, few.bytes + (size_t{64} << 10));
    }
}

TEST_F(Playback, OneStepSweepQueuesOneBlock)
{
    slow(1);
    start();
    EXPECT_EQ(dev.blocks.size(), 1u);
    EXPECT_TRUE(control.cursor().allStepsQueued);
    EXPECT_TRUE(control.block(1)->has(BlockFlag::Prepared));
    complete();
    expectIdleWindow();
    EXPECT_EQ(dev.count("close"), 1);
}

TEST_F(Playback, HalfOctaveMarkers)
{
    const struct {
        SignalKind speed;
        bool markers;
        std::vector<size_t> silent;
    } cases[] = {
        {SignalKind::Slow, true, {15, 42, 69, 96, 123, 150, 177}},
        {SignalKind::Slow, false, {}},
        {SignalKind::Programmed, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(signalKindText(c.speed)) + (c.markers ? " markers" : " plain"));
        dev.blocks.clear();
        view.lastMarkers.clear();
        slow(180);
        engine.settings().kind = c.speed;
        view.octaveMarker = c.markers;
        start();
        playToTheEnd();
        ASSERT_EQ(dev.blocks.size(), 180u);
        std::vector<size_t> silent;
        for (size_t i = 0; i < dev.blocks.size(); ++i)
            if (isSilent(dev.blocks[i]))
                silent.push_back(i);
        EXPECT_EQ(silent, c.silent);
        if (c.silent.empty()) {
            EXPECT_EQ(view.lastMarkers, std::vector<std::string>{"Last at:"});
        } else {
            ASSERT_GE(view.lastMarkers.size(), 2u);
            EXPECT_EQ(view.lastMarkers[1], "Last at:\r364 Hz");
            EXPECT_EQ(view.lastMarkers.size(), 1 + c.silent.size());
        }
        expectIdleWindow();
    }
}

TEST_F(Playback, MarkerBlocksLeaveThePhaseStill)
{
    slow(180);
    view.octaveMarker = true;
    start();
    playToTheEnd();
    // Block 15 is silent; block 16 resumes at the phase where block 14 ended.
    RecordingHost refHost;
    SignalSettings refSettings;
    SignalEngine ref{refSettings, refHost};
    ref.ensureLeftTable();
    std::vector<int16_t> buffer(kBufferSamples);
    uint32_t phase = 0;
    const int32_t frames = 11025;
    std::vector<long double> table(180);
    table[0] = 300;
    const long double step = exp(ln(3000.0L / 300.0L) / 179);
    for (size_t i = 1; i < 180; ++i)
        table[i] = table[i - 1] * step;
    for (size_t i = 0; i <= 16; ++i) {
        if (i == 15)
            continue;
        ref.oscillate(Channel::Left, buffer.data(), table[i], phase, 0, frames);
    }
    const auto& b16 = dev.blocks[16].samples;
    for (int32_t k = 0; k < frames; ++k)
        ASSERT_EQ(b16[2 * k], buffer[2 * k]) << k;
}

TEST_F(Playback, ManualStepsFollowThePageKeys)
{
    engine.settings().kind = SignalKind::Manual;
    engine.settings().steps.count = 180;
    view.manualLeft = 1000;
    view.manualRight = 1200;
    start();
    ASSERT_EQ(dev.blocks.size(), 2u);
    EXPECT_EQ(view.nowCaptions.front(), "300 Hz");  // F1 until a later block is heard
    // The key takes back the block queued behind the one playing; it is
    // rendered anew at the new frequency.
    control.requestManualStep(ManualStep::Up);
    control.requestManualStep(ManualStep::None);  // no step changes nothing
    EXPECT_EQ(dev.count("takeBack"), 1);
    view.pump();
    ASSERT_EQ(dev.blocks.size(), 3u);
    EXPECT_EQ(dev.queued.size(), 2u);
    EXPECT_NEAR(static_cast<double>(control.cursor().leftHz), 1012.95, 0.01);
    // Both channels follow the left, unlocked bars or not, and the bars are
    // told so.
    EXPECT_EQ(control.cursor().rightHz, control.cursor().leftHz);
    ASSERT_EQ(view.manualShown.size(), 1u);
    EXPECT_EQ(view.manualShown[0].first, control.cursor().leftHz);
    EXPECT_EQ(view.manualShown[0].second, control.cursor().leftHz);
    EXPECT_EQ(control.cursor().pendingManualStep, ManualStep::None);
    complete();  // the stepped block is heard: its caption; the next one queued
    EXPECT_EQ(view.nowCaptions, (std::vector<std::string>{"300 Hz", "1013 Hz"}));
    complete();  // the same tone goes on: no new caption
    EXPECT_EQ(view.nowCaptions.size(), 2u);
    // Up then down before the block taken back is refilled: one step down.
    control.requestManualStep(ManualStep::Up);
    control.requestManualStep(ManualStep::Down);
    EXPECT_EQ(dev.count("takeBack"), 3);  // the second found nothing left to take
    view.pump();
    EXPECT_NEAR(static_cast<double>(control.cursor().leftHz), 1000.0, 1e-9);
    EXPECT_EQ(control.cursor().pendingManualStep, ManualStep::None);

    // What the device was left holding is one continuous tone: each block
    // taken back was replaced by one that begins where the block before
    // it ended, at the frequency in force there.
    std::vector<const ScriptedDevice::Block*> kept;
    for (const auto& b : dev.blocks)
        kept.push_back(&b);
    // Blocks taken back: the second and the fifth written.
    ASSERT_EQ(dev.blocks.size(), 6u);
    const std::vector<size_t> takenBack = {1, 4};
    for (auto it = takenBack.rbegin(); it != takenBack.rend(); ++it)
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*it));
    RecordingHost refHost;
    SignalSettings refSettings;
    SignalEngine ref{refSettings, refHost};
    ref.ensureLeftTable();
    ref.ensureRightTable();
    long double left = 1000, right = 1200;
    uint32_t phaseLeft = 0, phaseRight = 0;
    std::vector<int16_t> buffer(kBufferSamples);
    for (size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        if (i == 1)
            left = right = left * engine.stepFactors().logUp;
        if (i == 3)
            left = right = left * engine.stepFactors().logDown;
        const int32_t frames = static_cast<int32_t>(kept[i]->samples.size() / 2);
        ref.oscillate(Channel::Left, buffer.data(), left, phaseLeft, 0, frames);
        ref.oscillate(Channel::Right, buffer.data(), right, phaseRight, 0, frames);
        ASSERT_TRUE(std::equal(kept[i]->samples.begin(), kept[i]->samples.end(), buffer.begin()));
    }
}

// Two keys before the first of them is heard: the last decides, whether the
// second comes before the block taken back is refilled (the test above) or
// after, when it takes back the block that carries the first step. Up then
// Down from 300 Hz is one step down either way, on both channels, and the
// step the speaker never played leaves no trace in what the device holds.
TEST_F(Playback, TheLastOfTwoKeysBeforeTheStepIsHeardDecides)
{
    const struct {
        ManualStep first, second;
        long double factor;  // of the tone heard after the pair
        const char* caption;
    } cases[] = {
        {ManualStep::Up, ManualStep::Down, 0, "296 Hz"},
        {ManualStep::Down, ManualStep::Up, 1, "304 Hz"},
        {ManualStep::Up, ManualStep::Up, 1, "304 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.first)) + std::to_string(static_cast<int>(c.second)));
        engine.settings().kind = SignalKind::Manual;
        engine.settings().steps.count = 180;
        view.manualLeft = view.manualRight = 300;
        view.nowCaptions.clear();
        view.manualShown.clear();
        dev.blocks.clear();
        start();
        const long double expected =
            c.factor == 0 ? 300 * engine.stepFactors().logDown : 300 * engine.stepFactors().logUp;
        control.requestManualStep(c.first);
        view.pump();  // the block taken back comes back and is refilled with the first step
        ASSERT_EQ(dev.blocks.size(), 3u);
        const int takenBack = dev.succeeded("takeBack");
        control.requestManualStep(c.second);
        EXPECT_EQ(dev.succeeded("takeBack"), takenBack + 1);  // the refilled block, unheard
        view.pump();
        ASSERT_EQ(dev.blocks.size(), 4u);
        EXPECT_NEAR(static_cast<double>(control.cursor().leftHz), static_cast<double>(expected), 1e-9);
        EXPECT_NEAR(static_cast<double>(control.cursor().rightHz), static_cast<double>(expected), 1e-9);
        ASSERT_FALSE(view.manualShown.empty());
        EXPECT_EQ(view.manualShown.back().first, control.cursor().leftHz);
        EXPECT_EQ(view.manualShown.back().second, control.cursor().rightHz);
        complete();  // the block after the first is heard: the step
        EXPECT_EQ(view.nowCaptions, (std::vector<std::string>{"300 Hz", c.caption}));

        // The device holds 300 Hz, then the tone after the pair, continuous.
        RecordingHost refHost;
        SignalSettings refSettings;
        SignalEngine ref{refSettings, refHost};
        ref.ensureLeftTable();
        ref.ensureRightTable();
        uint32_t phaseLeft = 0, phaseRight = 0;
        std::vector<int16_t> buffer(kBufferSamples);
        const ScriptedDevice::Block* kept[] = {&dev.blocks[0], &dev.blocks[3]};
        for (int i = 0; i < 2; ++i) {
            const long double f = i == 0 ? 300 : expected;
            const int32_t frames = static_cast<int32_t>(kept[i]->samples.size() / 2);
            ref.oscillate(Channel::Left, buffer.data(), f, phaseLeft, 0, frames);
            ref.oscillate(Channel::Right, buffer.data(), f, phaseRight, 0, frames);
            EXPECT_TRUE(std::equal(kept[i]->samples.begin(), kept[i]->samples.end(), buffer.begin())) << i;
        }
        control.stop();
    }
}

// A step stops at 1 Hz and at 22049 Hz, the highest whole hertz below half
// the frame rate; a step that stays between them is taken as it comes.
TEST_F(Playback, ManualStepsStopAt1HzAndBelowHalfTheFrameRate)
{
    const struct {
        SweepLaw law;
        int32_t f1, f2, steps;
        long double from;
        ManualStep key;
        long double expected;
    } cases[] = {
        {SweepLaw::Linear, 300, 3000, 2, 1000, ManualStep::Down, 1},                      // would go below 0 Hz
        {SweepLaw::Linear, 300, 3000, 2, 2700.02L, ManualStep::Down, 1},                  // 0.01 Hz
        {SweepLaw::Linear, 300, 3000, 2, 2701.5L, ManualStep::Down, 2701.5L - 2700.01L},  // 1.49 Hz: taken
        {SweepLaw::Log, 300, 3000, 2, 5, ManualStep::Down, 1},                            // 0.5 Hz
        {SweepLaw::Log, 300, 3000, 2, 1, ManualStep::Down, 1},                            // already there
        {SweepLaw::Log, 300, 22049, 2, 20000, ManualStep::Up, 22049},                     // would pass 22050 Hz
        {SweepLaw::Log, 300, 3000, 2, 2206, ManualStep::Up, 22049},                       // 22060 Hz
        {SweepLaw::Log, 300, 3000, 2, 2204, ManualStep::Up, 2204 * exp(ln(10.0L))},       // 22040 Hz: taken
        {SweepLaw::Linear, 1, 22049, 2, 2, ManualStep::Up, 22049},                        // 22050.01 Hz
        {SweepLaw::Log, 300, 3000, 2, 22049, ManualStep::Up, 22049},                      // already there
        {SweepLaw::Log, 300, 3000, 2, 22049.5L, ManualStep::Up, 22049.5L},                // past it: never turns back
        {SweepLaw::Log, 3000, 300, 2, 16000, ManualStep::Down, 22049},                    // a falling range: Down rises
        {SweepLaw::Log, 3000, 300, 2, 5, ManualStep::Up, 1},                              // and Up falls
        {SweepLaw::Log, 300, 3000, 180, 1000, ManualStep::Up, 1000 * exp(ln(10.0L) / 179)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<double>(c.from));
        engine.settings().kind = SignalKind::Manual;
        engine.settings().law = c.law;
        engine.settings().steps.count = c.steps;
        view.f1Text = std::to_string(c.f1);
        view.f2Text = std::to_string(c.f2);
        view.manualLeft = view.manualRight = c.from;
        start();
        control.requestManualStep(c.key);
        complete();
        EXPECT_NEAR(static_cast<double>(control.cursor().leftHz), static_cast<double>(c.expected), 1e-9);
        control.stop();
    }
}

TEST_F(Playback, NoSweepRepeatsF1OnBothChannels)
{
    engine.settings().kind = SignalKind::FixedTone;
    view.f1Text = "1000";
    start();
    for (int i = 0; i < 5; ++i)
        complete();
    EXPECT_EQ(dev.blocks.size(), 7u);
    for (const std::string& caption : view.nowCaptions)
        EXPECT_EQ(caption, "1000 Hz");
    for (const auto& b : dev.blocks)
        for (size_t k = 0; k < b.samples.size(); k += 2)
            ASSERT_EQ(b.samples[k], b.samples[k + 1]);
    EXPECT_TRUE(control.isPlaying());  // never ends by itself
}

// A tone saved with a length holds what its playback hands the device, block
// after block, from the start: the fixed tone in its steps' blocks, the manual
// one (standing at F1) in its short ones.
TEST_F(Playback, ToneSavedWithALengthIsWhatItsPlaybackPlays)
{
    for (const SignalKind kind : {SignalKind::FixedTone, SignalKind::Manual}) {
        SCOPED_TRACE(signalKindText(kind));
        engine.settings().kind = kind;
        engine.settings().channelMode = ChannelMode::Independent;
        engine.settings().setLevels({true, 0}, {true, 20});
        view.f1Text = "21000";
        view.manualLeft = view.manualRight = 21000;
        dev.blocks.clear();
        start();
        // Past two sample buffers' worth, where a save renders its third.
        while (playedSamples().size() <= 2u * kBufferSamples)
            complete();
        control.stop();
        const std::vector<int16_t> played = playedSamples();

        RecordingHost saveHost;
        SignalSettings saveSettings = engine.settings();
        SignalEngine saving{saveSettings, saveHost};
        test::TempDir dir;
        const uint64_t frames = played.size() / 2;
        const SaveResult saved = saveWaveFile(saving, dir / "tone.wav", "2024-03-02", frames);
        ASSERT_TRUE(saved.saved) << saved.message;
        const std::vector<uint8_t> bytes = test::readFileBytes(dir / "tone.wav");
        ASSERT_EQ(bytes.size(), 106 + 4 * frames);
        EXPECT_EQ(std::memcmp(bytes.data() + 44, played.data(), 4 * frames), 0);
        EXPECT_TRUE(saveHost.messages.empty());
    }
}

// In 24-bit and float the tone comes from the precise oscillator, which
// starts each block from the exact phase: a save renders the blocks a
// playback plays, so both hold the same samples to the last bit, over more
// than a sample buffer's worth (where a save once started a new block).
TEST_F(Playback, PreciseToneSavedIsWhatItsPlaybackPlays)
{
    for (const StreamFormat format : {StreamFormat{96000, SampleFormat::S24}, StreamFormat{48000, SampleFormat::F32}}) {
        for (const SignalKind kind : {SignalKind::FixedTone, SignalKind::Manual}) {
            SCOPED_TRACE(std::to_string(format.rate) + " Hz " + std::string(sampleFormatTraits(format.sample).name) +
                         ", " + std::string(signalKindText(kind)));
            control.setFixedFormat(format);
            engine.settings().kind = kind;
            engine.settings().channelMode = ChannelMode::Independent;
            engine.settings().setLevels({true, 0}, {true, 7});
            engine.settings().steps.stepMs = 130;
            view.f1Text = "19997";
            view.manualLeft = view.manualRight = 19997;
            dev.blocks.clear();
            start();
            const size_t frameBytes = static_cast<size_t>(format.bytesPerFrame());
            while (playedSamples().size() * 2 <= 2 * static_cast<size_t>(bufferFrames(format.rate)) * frameBytes)
                complete();
            control.stop();
            view.pump();
            const std::vector<int16_t> played = playedSamples();

            RecordingHost saveHost;
            SignalSettings saveSettings = engine.settings();
            SignalEngine saving{saveSettings, saveHost};
            test::TempDir dir;
            const uint64_t frames = played.size() * 2 / frameBytes;
            const SaveResult saved = saveWaveFile(saving, dir / "tone.wav", "2024-03-02", frames);
            ASSERT_TRUE(saved.saved) << saved.message;
            const std::vector<uint8_t> bytes = test::readFileBytes(dir / "tone.wav");
            const size_t head = waveLayout(format, frames, "2024-03-02").head.size();
            ASSERT_GE(bytes.size(), head + frames * frameBytes);
            EXPECT_EQ(std::memcmp(bytes.data() + head, played.data(), frames * frameBytes), 0);
        }
    }
    control.setFixedFormat(std::nullopt);
}

TEST_F(Playback, ProgrammedSweepLocksTheLevelAndSignalControls)
{
    engine.settings().kind = SignalKind::Programmed;
    engine.settings().steps.count = 4;
    engine.settings().steps.stepMs = 100;
    start();
    for (Control c : kProgrammedDisabled)
        EXPECT_FALSE(view.isEnabled(c));
    playToTheEnd();
    expectIdleWindow();

    view.enabled.clear();
    slow(4, 100);
    start();
    for (Control c : kProgrammedDisabled)
        EXPECT_TRUE(view.isEnabled(c));
}

TEST_F(Playback, RestartBeginsAgainWithThePhasesAtZero)
{
    slow(180);
    start();
    complete();
    complete();
    const std::vector<int16_t> first = dev.blocks[0].samples;
    const size_t before = dev.blocks.size();
    control.restartIfPlaying();
    view.pump();
    EXPECT_EQ(dev.count("open"), 2);
    EXPECT_EQ(dev.succeeded("close"), 1);
    ASSERT_EQ(dev.blocks.size(), before + 2);
    EXPECT_EQ(dev.blocks[before].samples, first);
    EXPECT_EQ(view.startCaption, "&STOP");
    // Not playing: nothing happens.
    control.stop();
    control.restartIfPlaying();
    EXPECT_EQ(dev.count("open"), 2);
}

// What the user ends fades out; what ends by itself or fails is not faded:
// a sweep's end is played as saved, and a failed device has nothing left to
// fade. The first call that silences the device tells which.
TEST_F(Playback, StopsAndRestartsFadeOutAndOtherEndsDoNot)
{
    struct Case {
        const char* name;
        SignalKind kind;
        std::function<void(Playback&)> end;
        const char* silencedBy;
        uint64_t fadeFrom;
    };
    const Case cases[] = {
        {"Start button", SignalKind::FixedTone, [](Playback& t) { t.control.startOrStop(); }, "fadeOut", 0},
        {"stop at a frame", SignalKind::WhiteNoise, [](Playback& t) { t.control.stop(88200); }, "fadeOut", 88200},
        {"restart", SignalKind::FastSmooth, [](Playback& t) { t.control.restartIfPlaying(); }, "fadeOut", 0},
        {"closing", SignalKind::Manual, [](Playback& t) { t.control.stopBeforeClosing(); }, "fadeOut", 0},
        {"sweep ends", SignalKind::Slow, [](Playback& t) { t.playToTheEnd(); }, "reset", 0},
        {"failure", SignalKind::FixedTone,
         [](Playback& t) {
             t.dev.fail("gone");
             t.view.pump();
         },
         "reset", 0},
        {"output lost", SignalKind::Manual,
         [](Playback& t) {
             t.dev.loseOutput("the sound output \"usb\" went away.");
             t.view.pump();
         },
         "reset", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev.calls.clear();
        view.messages.clear();
        slow(3, 100);
        engine.settings().kind = c.kind;
        start();
        complete();
        c.end(*this);
        const auto silenced = std::find_if(dev.calls.begin(), dev.calls.end(),
                                           [](const auto& call) { return call.op == "reset" || call.op == "fadeOut"; });
        ASSERT_NE(silenced, dev.calls.end());
        EXPECT_EQ(silenced->op, c.silencedBy);
        EXPECT_EQ(silenced->frame, c.fadeFrom);
        EXPECT_EQ(dev.count("fadeOut"), c.silencedBy == std::string("fadeOut") ? 1 : 0);
        EXPECT_EQ(dev.succeeded("close"), 1);
        control.stop();
        expectIdleWindow();
    }
}

TEST_F(Playback, LateEventsOfAnEarlierPlaybackAreDropped)
{
    slow(180);
    start();
    control.restartIfPlaying();
    view.pump();
    const int32_t done = control.cursor().blocksReturned;
    const size_t written = dev.blocks.size();
    dev.postStale(EventKind::BlockReturned, control.block(0));
    dev.postStale(EventKind::Closed, nullptr);
    dev.postStale(EventKind::Opened, nullptr);
    view.pump();
    EXPECT_EQ(control.cursor().blocksReturned, done);
    EXPECT_EQ(dev.blocks.size(), written);
    EXPECT_FALSE(control.isClosed());
    EXPECT_TRUE(control.isPlaying());
}

TEST_F(Playback, ALoopThatComesBackWithoutAStopIsIgnored)
{
    engine.settings().kind = SignalKind::WhiteNoise;
    start();
    complete();
    EXPECT_TRUE(control.isPlaying());
    EXPECT_TRUE(dev.isOpen);
    EXPECT_EQ(dev.count("write"), 1);
    EXPECT_EQ(dev.count("reset"), 0);
    // A later stop still ends it: nothing is left to come back.
    control.stop();
    expectIdleWindow();
}

TEST_F(Playback, PinkNoiseWithoutItsSourceClosesByItself)
{
    test::TempDir dir;
    engine.settings().pinkSourcePath = (dir.path / "pink.wav").string();
    engine.settings().kind = SignalKind::PinkNoise;
    start();
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(dev.count("write"), 0);
    view.pump();  // the close
    expectIdleWindow();
    // And a stop afterwards has nothing to wait for.
    control.stop();
    EXPECT_EQ(view.passes, 0);
}

TEST_F(Playback, StopBeforeTheOpenIsReportedDoesNotHang)
{
    slow(180);
    control.start();  // the open event is still queued
    control.stop();
    EXPECT_EQ(dev.count("write"), 0);
    expectIdleWindow();
}

TEST_F(Playback, CommandsDuringAStopAreIgnored)
{
    engine.settings().kind = SignalKind::FixedTone;
    start();
    int calls = 0;
    view.onPass = [&] {
        if (calls++ > 0)
            return;
        control.start();
        control.restartIfPlaying();
        control.stop();
        control.startOrStop();
        EXPECT_TRUE(control.isStopPending());
    };
    control.stop();
    EXPECT_GT(calls, 0);
    EXPECT_EQ(dev.count("open"), 1);
    expectIdleWindow();
    EXPECT_FALSE(control.isStopPending());
}

TEST_F(Playback, RefusedWritesAreNotCounted)
{
    // A refill refused: once the block still queued is back, nothing is left
    // in flight and the sweep ends instead of waiting for a block that never
    // comes back.
    slow(6, 50);
    start();
    dev.refuseWrites = 1;
    complete();
    EXPECT_EQ(control.cursor().blocksWritten, 2);
    EXPECT_EQ(control.blocksInFlight(), 1);
    EXPECT_TRUE(control.isPlaying());
    complete();
    EXPECT_EQ(dev.blocks.size(), 2u);
    expectIdleWindow();
}

TEST_F(Playback, EveryWriteRefusedEndsThePlayback)
{
    const SignalKind speeds[] = {SignalKind::Slow, SignalKind::Manual, SignalKind::FastStepped};
    for (SignalKind speed : speeds) {
        SCOPED_TRACE(static_cast<int>(speed));
        engine.settings().kind = speed;
        dev.refuseWrites = 1000;
        start();
        expectIdleWindow();
    }
    dev.refuseWrites = 0;
    // Refused while streaming: the last block back finds nothing in flight.
    engine.settings().kind = SignalKind::FixedTone;
    start();
    dev.refuseWrites = 1000;
    complete();
    complete();
    view.pump();
    expectIdleWindow();
    dev.refuseWrites = 0;
}

TEST_F(Playback, DeviceFailureEndsThePlaybackWithOneMessage)
{
    const SignalKind speeds[] = {SignalKind::Slow, SignalKind::FastSmooth};
    for (SignalKind speed : speeds) {
        view.messages.clear();
        engine.settings().kind = speed;
        start();
        dev.fail("audio write error, Connection terminated.");
        dev.fail("audio write error, Connection terminated.");
        view.pump();
        ASSERT_EQ(view.messages.size(), 1u);
        EXPECT_EQ(view.messages[0], "Error playing waveform audio.\raudio write error, Connection terminated.");
        expectIdleWindow();
    }
    // A failure right behind the open still closes the device.
    control.start();
    dev.fail("gone");
    view.pump();
    EXPECT_EQ(view.messages.size(), 2u);
    expectIdleWindow();
}

// The output chosen goes away: the playback ends at once with a message of
// its own, said once even when the server's failure follows, and nothing more
// is written for it; the next start plays again.
TEST_F(Playback, OutputLostEndsThePlaybackWithItsOwnMessage)
{
    const SignalKind speeds[] = {SignalKind::Slow, SignalKind::Manual, SignalKind::PinkNoise};
    for (SignalKind speed : speeds) {
        SCOPED_TRACE(static_cast<int>(speed));
        view.messages.clear();
        engine.settings().kind = speed;
        start();
        complete();
        const int writes = dev.count("write");
        dev.loseOutput("the sound output \"Desk & Speakers\" (usb) went away.");
        dev.fail("the sound server ended the stream (Entity killed).");
        view.pump();
        EXPECT_FALSE(control.isPlaying());
        ASSERT_EQ(view.messages.size(), 1u);
        EXPECT_EQ(view.messages[0], "The sound output \"Desk & Speakers\" (usb) went away. The playback stopped.");
        EXPECT_EQ(dev.count("write"), writes) << "written after the output went away";
        expectIdleWindow();
    }
    start();
    EXPECT_TRUE(control.isPlaying());
    EXPECT_EQ(view.messages.size(), 1u);
    control.stop();
}

TEST_F(Playback, PageKeysAreRecordedWhateverTheSignal)
{
    engine.settings().kind = SignalKind::FastSmooth;
    control.requestManualStep(ManualStep::Down);
    EXPECT_EQ(control.cursor().pendingManualStep, ManualStep::Down);
    control.requestManualStep(ManualStep::Up);
    EXPECT_EQ(control.cursor().pendingManualStep, ManualStep::Up);
    control.requestManualStep(ManualStep::None);
    EXPECT_EQ(control.cursor().pendingManualStep, ManualStep::Up);
}

}  // namespace
