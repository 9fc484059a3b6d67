// SPDX-License-Identifier: GPL-3.0-or-later
// What the sound output really plays: the generator, the real device and the
// playback control in this process, listened to at the sink of a private
// sound server.
//
// ctest starts the server (scripts/pulse-server.sh, as a fixture) and points
// PULSE_SERVER at it; these tests share its one sink and never run side by
// side. The server-loss test starts and kills a server of its own.

#include "support/child_process.h"
#include "engine/signal_choices.h"
#include "engine/signal_engine.h"
#include "support/monitor_recorder.h"
#include "playback/playback_controller.h"
#include "support/playback_support.h"
#include "support/real_player.h"
#include "riff/riff.h"
#include "audio/fade.h"
#include "audio/pulse_device.h"
#include "support/scoped_env.h"
#include "support/sound_server.h"
#include "support/test_support.h"
#include "engine/wave_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::test::endOfSound;
using zv::test::firstSound;
using zv::test::kNoSound;
using zv::test::MonitorRecorder;
using zv::test::ScopedEnv;
using zv::test::seconds;
using zv::test::SoundServer;
using zv::test::TempDir;
using zv::test::waitForSilence;

constexpr int kRate = zv::test::kSinkRate;
const std::string kScript = ZV_PULSE_SERVER_SCRIPT;

// These tests listen at 44100 Hz 16-bit on every server, PipeWire's float
// sinks too: the playback's format is fixed, not the output's.
struct Player : zv::test::RealPlayer {
    Player() : RealPlayer(zv::StreamFormat{}) {}
};

using zv::test::ChildResult;

// Runs args[0] with its output collected. When `interruptAfter` appears on
// its standard error, sends it SIGINT `delay` later. Kills it after `limit`.
ChildResult runChild(const std::vector<std::string>& args, Clock::duration limit,
                     const std::string& interruptAfter = "", Clock::duration delay = {})
{
    zv::test::ChildOptions options;
    options.limit = limit;
    options.interruptAfter = interruptAfter;
    options.delay = delay;
    return zv::test::runChild(args, options);
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The frequency of one channel over frames [from, from + frames): a straight
// line fitted through the times of its upward zero crossings, each placed
// between two samples by linear interpolation. 0 with fewer than 3 crossings.
double crossingFrequency(const std::vector<int16_t>& samples, size_t from, size_t frames, int channel = 0)
{
    std::vector<double> times;
    const size_t end = std::min(from + frames, samples.size() / 2);
    for (size_t i = from; i + 1 < end; ++i) {
        const double a = samples[2 * i + channel];
        const double b = samples[2 * (i + 1) + channel];
        if (a < 0 && b >= 0)
            times.push_back(static_cast<double>(i) + a / (a - b));
    }
    if (times.size() < 3)
        return 0;
    // Least squares of time against crossing number: the slope is the period.
    const double n = static_cast<double>(times.size());
    double sk = 0, st = 0, skk = 0, skt = 0;
    for (size_t k = 0; k < times.size(); ++k) {
        const double kk = static_cast<double>(k);
        sk += kk;
        st += times[k];
        skk += kk * kk;
        skt += kk * times[k];
    }
    const double period = (n * skt - sk * st) / (n * skk - sk * sk);
    return kRate / period;
}

int16_t peakOf(const std::vector<int16_t>& samples, size_t from, size_t frames)
{
    int peak = 0;
    for (size_t i = 2 * from; i < std::min(2 * (from + frames), samples.size()); ++i)
        peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    return static_cast<int16_t>(std::min(peak, 32767));
}

// The samples of the data chunk of a saved WAVE file.
std::vector<int16_t> savedSamples(const std::string& path)
{
    int err = 0;
    auto file = zv::riff::openForReading(path, err);
    if (!file)
        return {};
    zv::riff::Chunk wave;
    wave.type = zv::riff::fourCC("WAVE");
    zv::riff::Chunk data;
    data.id = zv::riff::fourCC("data");
    if (zv::riff::findChunk(file.get(), wave, nullptr, zv::riff::ChunkSearch::RiffForm) != zv::riff::ChunkResult::Ok ||
        zv::riff::findChunk(file.get(), data, &wave, zv::riff::ChunkSearch::ById) != zv::riff::ChunkResult::Ok)
        return {};
    std::vector<int16_t> samples(data.size / 2);
    const auto bytes = static_cast<int32_t>(samples.size() * 2);
    if (zv::riff::read(file.get(), samples.data(), bytes) != bytes)
        return {};
    return samples;
}

// A player set up for a slow sweep of 1000 Hz to 2000 Hz, and the same sweep
// as a save renders it: the samples every playback of it must match.
std::vector<int16_t> setUpSlowSweep(Player& p, int32_t steps, int32_t stepMs)
{
    p.engine.settings().kind = zv::SignalKind::Slow;
    p.engine.settings().steps.count = steps;
    p.engine.settings().steps.stepMs = stepMs;
    p.view.f1Text = "1000";
    p.view.f2Text = "2000";

    TempDir dir;
    zv::test::RecordingHost host;
    zv::SignalSettings referenceSettings;
    zv::SignalEngine reference(referenceSettings, host);
    reference.settings().kind = zv::SignalKind::Slow;
    reference.settings().steps.count = steps;
    reference.settings().steps.stepMs = stepMs;
    reference.settings().startHz = 1000;
    reference.settings().endHz = 2000;
    if (!zv::saveWaveFile(reference, dir / "slow.wav", "2024-01-01").saved)
        return {};
    return savedSamples(dir / "slow.wav");
}

// Checks that `recorded` holds `expected` sample for sample, lined up by
// their first sound, and (with silentAfter) nothing but silence after it.
// `blockFrames` only names the block of a difference in the message.
void expectPlayedExactly(const std::vector<int16_t>& recorded, const std::vector<int16_t>& expected, size_t blockFrames,
                         bool silentAfter)
{
    const size_t expectedFrames = expected.size() / 2;
    const size_t firstExpected = firstSound(expected);
    const size_t firstRecorded = firstSound(recorded);
    ASSERT_NE(firstExpected, kNoSound) << "the expected signal is silent";
    ASSERT_NE(firstRecorded, kNoSound) << "nothing was heard";
    ASSERT_GE(firstRecorded, firstExpected) << "the recording starts inside the signal";
    const size_t start = firstRecorded - firstExpected;
    ASSERT_GE(recorded.size() / 2, start + expectedFrames)
        << "only " << recorded.size() / 2 - start << " of " << expectedFrames << " frames were heard";

    size_t differences = 0;
    size_t firstDifference = 0;
    for (size_t i = 0; i < expectedFrames; ++i) {
        const bool same =
            recorded[2 * (start + i)] == expected[2 * i] && recorded[2 * (start + i) + 1] == expected[2 * i + 1];
        if (!same && differences++ == 0)
            firstDifference = i;
    }
    EXPECT_EQ(differences, 0u) << "first difference at frame " << firstDifference << " (block "
                               << firstDifference / blockFrames << ", frame " << firstDifference % blockFrames
                               << "): expected " << expected[2 * firstDifference] << "/"
                               << expected[2 * firstDifference + 1] << ", heard "
                               << recorded[2 * (start + firstDifference)] << "/"
                               << recorded[2 * (start + firstDifference) + 1];
    if (silentAfter) {
        const size_t extra = firstSound(recorded, start + expectedFrames);
        EXPECT_EQ(extra, kNoSound) << "sound " << (extra - start - expectedFrames)
                                   << " frames after the end of the signal";
    }
}

// A fixed tone of `hz` from phase 0, `frames` frames of it, as the
// playback renders it block after block: the phases run on from block to
// block.
std::vector<int16_t> renderedTone(long double hz, size_t frames)
{
    zv::test::RecordingHost host;
    zv::SignalSettings settings;
    zv::SignalEngine reference(settings, host);
    reference.ensureLeftTable();
    reference.ensureRightTable();
    std::vector<int16_t> samples(2 * frames);
    uint32_t left = 0, right = 0;
    for (size_t at = 0; at < frames; at += zv::kBufferFrames) {
        const auto n = static_cast<int32_t>(std::min<size_t>(zv::kBufferFrames, frames - at));
        reference.oscillate(zv::Channel::Left, samples.data() + 2 * at, hz, left, 0, n);
        reference.oscillate(zv::Channel::Right, samples.data() + 2 * at, hz, right, 0, n);
    }
    return samples;
}

// Checks that the recording `heard` holds `expected` (what the playback
// would have played, from its frame 0, lined up by their first sound) up
// to the fade's first frame, then `expected` faded over the fade's length,
// then silence; and, as a listener would judge it, that no sample from
// `fromFrame` of the recording on (the stop asked for) jumps further from
// the one before than the signal itself does, plus the fade's steepest
// step and a step of rounding.
void expectFadedOut(const std::vector<int16_t>& heard, const std::vector<int16_t>& expected,
                    const zv::audio::PulseDevice::Fade& fade, size_t fromFrame)
{
    const size_t firstExpected = firstSound(expected);
    const size_t firstHeard = firstSound(heard);
    ASSERT_NE(firstHeard, kNoSound) << "nothing was heard";
    ASSERT_GE(firstHeard, firstExpected);
    const size_t start = firstHeard - firstExpected;
    const size_t fadeEnd = fade.firstFrame + fade.frames;
    ASSERT_GE(expected.size() / 2, fadeEnd) << "the reference is too short";
    ASSERT_GE(heard.size() / 2, start + fadeEnd) << "the recording ends before the fade";
    ASSERT_GE(fade.frames, zv::audio::kShortestFadeFrames);
    ASSERT_LE(fade.frames, zv::audio::kFadeFrames);

    std::vector<int16_t> faded(expected.begin() + static_cast<std::ptrdiff_t>(2 * fade.firstFrame),
                               expected.begin() + static_cast<std::ptrdiff_t>(2 * fadeEnd));
    zv::audio::applyFade(faded.data(), fade.frames);
    size_t differences = 0, firstDifference = 0;
    std::string shown;
    for (size_t i = 0; i < 2 * fadeEnd; ++i) {
        const int16_t want = i < 2 * fade.firstFrame ? expected[i] : faded[i - 2 * fade.firstFrame];
        if (heard[2 * start + i] != want && differences++ == 0)
            firstDifference = i / 2;
        if (differences > 0 && differences <= 8)
            shown += " " + std::to_string(want) + "/" + std::to_string(heard[2 * start + i]);
    }
    EXPECT_EQ(differences, 0u) << "first difference at frame " << firstDifference << " of the playback, the fade "
                               << "begins at " << fade.firstFrame << "; expected/heard from there:" << shown;
    const size_t after = firstSound(heard, start + fadeEnd);
    EXPECT_EQ(after, kNoSound) << "sound " << (after - start - fadeEnd) << " frames after the fade";

    int signalStep = 0, peak = 0;
    for (size_t i = 2; i < 2 * fadeEnd; ++i) {
        signalStep = std::max(signalStep, std::abs(expected[i] - expected[i - 2]));
        peak = std::max(peak, std::abs(static_cast<int>(expected[i])));
    }
    const double allowed = signalStep + peak * std::numbers::pi / (2.0 * (fade.frames + 1)) + 1;
    for (size_t i = std::max<size_t>(fromFrame, 1) * 2; i < heard.size(); ++i) {
        const int jump = std::abs(heard[i] - heard[i - 2]);
        ASSERT_LE(jump, allowed) << "a jump of " << jump << " at frame " << i / 2 - start << " of the playback";
    }
}

// The tests that play through the server ctest started.
class RealOutput : public ::testing::Test {
public:
    void SetUp() override
    {
        const char* server = std::getenv("PULSE_SERVER");
        ASSERT_TRUE(server && *server)
            << "PULSE_SERVER is not set: run these tests through ctest, or start a server with "
               "scripts/pulse-server.sh start DIR and set PULSE_SERVER=unix:DIR/native";
    }

    // Starts listening, then the player's present signal, and checks that
    // it plays.
    static void start(Player& p, MonitorRecorder& listener)
    {
        ASSERT_EQ(listener.start(), "");
        p.control.start();
        ASSERT_TRUE(p.control.isPlaying()) << (p.view.warnings.empty() ? "" : p.view.warnings[0]);
    }

    MonitorRecorder recorder;
};

TEST_F(RealOutput, FixedToneIsAtItsFrequency)
{
    Player p;
    p.engine.settings().kind = zv::SignalKind::FixedTone;
    p.view.f1Text = "1000";
    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    p.pumpFor(1500ms);
    p.control.stop();
    recorder.stop();

    const std::vector<int16_t> heard = recorder.samples();
    const size_t first = firstSound(heard);
    ASSERT_NE(first, kNoSound);
    const size_t end = endOfSound(heard);
    ASSERT_GE(end, first + kRate + kRate / 10) << "only " << (end - first) << " frames of tone";
    // The steady middle of the tone, at least a second of it.
    const size_t from = first + kRate / 20;
    const size_t to = end - kRate / 20;
    EXPECT_NEAR(crossingFrequency(heard, from, to - from, 0), 1000.0, 0.1);
    EXPECT_NEAR(crossingFrequency(heard, from, to - from, 1), 1000.0, 0.1);
}

TEST_F(RealOutput, FastSteppedSweepLoopsItsStepsAfterASilentLead)
{
    Player p;
    p.engine.settings().kind = zv::SignalKind::FastStepped;
    p.view.f1Text = "300";
    p.view.f2Text = "3000";

    // The loop as the generator renders it: 6 silent slots, then 20 steps of
    // 2205 frames each.
    zv::test::RecordingHost host;
    zv::SignalSettings referenceSettings;
    zv::SignalEngine reference(referenceSettings, host);
    reference.settings().startHz = 300;
    reference.settings().endHz = 3000;
    reference.ensureLeftTable();
    reference.ensureRightTable();
    std::vector<int16_t> loop(zv::kBufferSamples);
    const int32_t loopFrames = reference.fillFastSweep(loop.data(), 20);
    ASSERT_EQ(loopFrames, zv::kBufferFrames);
    constexpr size_t kSlot = 2205, kLead = 6, kSteps = 20;

    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    p.pumpFor(3000ms);
    p.control.stop();
    recorder.stop();
    const std::vector<int16_t> heard = recorder.samples();

    // Two whole periods, sample for sample: the lead between them included.
    std::vector<int16_t> twice = loop;
    twice.insert(twice.end(), loop.begin(), loop.end());
    expectPlayedExactly(heard, twice, kSlot, false);

    // And read as a listener would: a silent lead, then rising steps.
    const size_t start = firstSound(heard) - firstSound(loop);
    for (size_t slot = 0; slot < kLead; ++slot)
        EXPECT_EQ(peakOf(heard, start + slot * kSlot, kSlot), 0) << "lead slot " << slot;
    for (size_t step = 0; step < kSteps; ++step) {
        const double expected = 300.0 * std::pow(10.0, static_cast<double>(step) / (kSteps - 1));
        const double f = crossingFrequency(heard, start + (kLead + step) * kSlot, kSlot);
        EXPECT_NEAR(f, expected, expected * 0.01) << "step " << step;
    }
}

TEST_F(RealOutput, SlowSweepPlaysItsBlocksBackToBack)
{
    // The usual step, and one shorter than the device's buffering, whose
    // blocks must still be queued before the one playing runs out.
    struct Case {
        int32_t steps;
        int32_t stepMs;
    };
    for (const Case c : {Case{12, 250}, Case{15, 100}}) {
        SCOPED_TRACE(std::to_string(c.steps) + " steps of " + std::to_string(c.stepMs) + " ms");
        Player p;
        const std::vector<int16_t> rendered = setUpSlowSweep(p, c.steps, c.stepMs);
        const size_t blockFrames = static_cast<size_t>(c.stepMs) * kRate / 1000;
        ASSERT_EQ(rendered.size(), 2 * static_cast<size_t>(c.steps) * blockFrames);

        MonitorRecorder listener;
        ASSERT_NO_FATAL_FAILURE(start(p, listener));
        EXPECT_TRUE(p.pumpUntilClosed(2 * c.steps * c.stepMs * 1ms + 1s)) << "the sweep did not end by itself";
        p.pumpFor(200ms);
        listener.stop();

        expectPlayedExactly(listener.samples(), rendered, blockFrames, true);
        // One caption per block, the first and last at F1 and F2.
        ASSERT_EQ(p.view.nowCaptions.size(), static_cast<size_t>(c.steps));
        EXPECT_EQ(p.view.nowCaptions.front(), "1000 Hz");
        EXPECT_EQ(p.view.nowCaptions.back(), "2000 Hz");
        EXPECT_TRUE(p.view.messages.empty());
    }
}

TEST_F(RealOutput, MarkerBlocksAreSilent)
{
    // 1000 Hz to 4000 Hz in 10 steps of 100 ms: steps 1, 3, 5 and 7 enter a
    // new half-octave (1024, 1448, 2048 and 2896 Hz) and play as silence.
    Player p;
    p.engine.settings().kind = zv::SignalKind::Slow;
    p.engine.settings().steps.count = 10;
    p.engine.settings().steps.stepMs = 100;
    p.view.f1Text = "1000";
    p.view.f2Text = "4000";
    p.view.octaveMarker = true;
    p.view.lastMarkerEnabled = true;
    const size_t blockFrames = 4410;
    std::vector<bool> marker(10, false);
    for (size_t k = 1; k < 10; ++k) {
        const auto f = [](size_t i) { return 1000.0L * std::pow(4.0L, static_cast<long double>(i) / 9); };
        marker[k] = zv::halfOctaveIndex(f(k)) != zv::halfOctaveIndex(f(k - 1));
    }
    ASSERT_EQ(std::count(marker.begin(), marker.end(), true), 4);

    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    EXPECT_TRUE(p.pumpUntilClosed(5s)) << "the sweep did not end by itself";
    p.pumpFor(200ms);
    recorder.stop();

    const std::vector<int16_t> heard = recorder.samples();
    const size_t first = firstSound(heard);
    ASSERT_NE(first, kNoSound);
    // The first block starts at phase 0, whose sample is 0 in both channels.
    const size_t start = first - 1;
    for (size_t k = 0; k < 10; ++k) {
        const int16_t peak = peakOf(heard, start + k * blockFrames, blockFrames);
        if (marker[k])
            EXPECT_EQ(peak, 0) << "marker block " << k;
        else
            EXPECT_GT(peak, 8000) << "block " << k;
    }
    EXPECT_EQ(firstSound(heard, start + 10 * blockFrames), kNoSound) << "sound after the last block";
}

TEST_F(RealOutput, AntiPhaseRightChannelIsTheLeftInverted)
{
    Player p;
    p.engine.settings().kind = zv::SignalKind::FixedTone;
    p.engine.settings().channelMode = zv::ChannelMode::AntiPhase;
    p.view.f1Text = "1000";
    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    p.pumpFor(600ms);
    p.control.stop();
    recorder.stop();

    const std::vector<int16_t> heard = recorder.samples();
    ASSERT_NE(firstSound(heard), kNoSound);
    size_t frames = 0, differences = 0;
    for (size_t i = 0; i < heard.size() / 2; ++i) {
        frames += heard[2 * i] != 0;
        differences += heard[2 * i + 1] != -heard[2 * i];
    }
    EXPECT_GT(frames, size_t{kRate / 4});
    EXPECT_EQ(differences, 0u);
}

TEST_F(RealOutput, StopSilencesTheOutputAtOnce)
{
    Player p;
    p.engine.settings().kind = zv::SignalKind::WhiteNoise;
    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    p.pumpFor(600ms);
    const auto stopAt = Clock::now();
    p.control.stop();
    const auto stopped = Clock::now();
    EXPECT_LT(stopped - stopAt, 1s);
    EXPECT_TRUE(p.control.isClosed());
    EXPECT_FALSE(p.control.isPlaying());
    EXPECT_EQ(p.view.startCaption, "&Start");
    p.pumpFor(400ms);
    recorder.stop();

    const std::vector<int16_t> heard = recorder.samples();
    const size_t end = endOfSound(heard);
    ASSERT_GT(end, 0u) << "nothing was heard";
    const auto lastHeard = recorder.timeOf(end);
    EXPECT_LT(lastHeard - stopAt, 150ms) << "sound went on " << seconds(lastHeard - stopAt) * 1000
                                         << " ms after the stop";
}

TEST_F(RealOutput, StopFadesOutFromWhatIsHeard)
{
    // A stepped signal and a looping one, stopped; and a restart, which
    // stops the same way.
    struct Case {
        const char* name;
        zv::SignalKind kind;
        bool restart;
    };
    for (const Case c :
         {Case{"fixed tone", zv::SignalKind::FixedTone, false}, Case{"fast sweep", zv::SignalKind::FastSmooth, false},
          Case{"restart", zv::SignalKind::FixedTone, true}}) {
        SCOPED_TRACE(c.name);
        Player p;
        p.engine.settings().kind = c.kind;
        p.view.f1Text = "1000";
        p.view.f2Text = "3000";
        MonitorRecorder listener;
        ASSERT_NO_FATAL_FAILURE(start(p, listener));
        p.pumpFor(700ms);
        // The loop the playback repeats, or the tone, long enough.
        std::vector<int16_t> expected;
        if (c.kind == zv::SignalKind::FastSmooth) {
            const auto* loop = reinterpret_cast<const int16_t*>(p.control.block(0)->samples());
            const size_t loopSamples = p.control.block(0)->byteCount() / 2;
            while (expected.size() < 2 * size_t{2 * kRate})
                expected.insert(expected.end(), loop, loop + loopSamples);
        } else {
            expected = renderedTone(1000, 2 * kRate);
        }
        const size_t stopAt = listener.frames();
        if (c.restart) {
            p.view.f1Text = "2000";
            p.control.restartIfPlaying();
        } else {
            p.control.stop();
        }
        const auto fade = p.device.lastFade();
        ASSERT_TRUE(fade) << "the stop did not fade";
        if (c.restart)
            p.pumpFor(300ms);
        p.control.stop();
        ASSERT_TRUE(waitForSilence(listener));
        listener.stop();
        std::vector<int16_t> heard = listener.samples();
        if (c.restart) {
            // The new playback, at 2 kHz from phase 0, after silence; the
            // first one ends before it.
            const size_t start = firstSound(heard) - firstSound(expected);
            const size_t next = firstSound(heard, start + fade->firstFrame + fade->frames);
            ASSERT_NE(next, kNoSound) << "the restart was not heard";
            const std::vector<int16_t> tone = renderedTone(2000, kRate / 10);
            ASSERT_GE(next, firstSound(tone));
            const auto from = heard.begin() + static_cast<std::ptrdiff_t>(2 * (next - firstSound(tone)));
            ASSERT_GE(heard.end() - from, static_cast<std::ptrdiff_t>(tone.size()));
            EXPECT_TRUE(std::equal(tone.begin(), tone.end(), from)) << "the sound after the fade is not the restart";
            heard.erase(from, heard.end());
        }
        expectFadedOut(heard, expected, *fade, stopAt);
        EXPECT_TRUE(p.view.messages.empty());
    }
}

TEST_F(RealOutput, RenderToolFadesOutAfterItsSeconds)
{
    // --seconds 1: one whole second of the tone, the fade from its next frame.
    ASSERT_EQ(recorder.start(), "");
    const ChildResult r = runChild({ZV_RENDER_TOOL, "--play", "--rate", "44100", "--format", "s16", "--speed", "none",
                                    "--f1", "1000", "--seconds", "1"},
                                   10s);
    ASSERT_FALSE(r.timedOut) << "still playing after 10 s: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(waitForSilence(recorder));
    recorder.stop();
    expectFadedOut(recorder.samples(), renderedTone(1000, 2 * kRate),
                   zv::audio::PulseDevice::Fade{kRate, zv::audio::kFadeFrames}, 0);
}

// A player set up for a manual tone at 1000 Hz, whose steps are a
// thirtieth of the decade from 300 Hz to 3000 Hz.
void setUpManualTone(Player& p)
{
    p.engine.settings().kind = zv::SignalKind::Manual;
    p.engine.settings().law = zv::SweepLaw::Log;
    p.engine.settings().steps.count = 30;
    p.engine.settings().steps.stepMs = 100;
    p.view.f1Text = "300";
    p.view.f2Text = "3000";
    p.view.manualLeft = p.view.manualRight = 1000;
}

TEST_F(RealOutput, ManualStepsReplaceWhatTheSpeakerHasNotReached)
{
    // A manual tone held two seconds ahead of the speaker, stepped up three
    // times and down once: every step is heard, and the tone stays one
    // unbroken signal, each block going on from the phase where the one
    // before it ended, at the same frequency or one step away.
    Player p;
    setUpManualTone(p);
    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    p.pumpFor(400ms);
    const zv::ManualStep keys[] = {zv::ManualStep::Up, zv::ManualStep::Up, zv::ManualStep::Up, zv::ManualStep::Down};
    for (const zv::ManualStep key : keys) {
        p.control.requestManualStep(key);
        p.pumpFor(350ms);
    }
    p.control.stop();
    const auto fade = p.device.lastFade();
    ASSERT_TRUE(fade) << "the stop did not fade";
    ASSERT_TRUE(waitForSilence(recorder));
    recorder.stop();
    EXPECT_TRUE(p.view.messages.empty());

    zv::test::RecordingHost host;
    zv::SignalSettings referenceSettings;
    zv::SignalEngine reference(referenceSettings, host);
    reference.ensureLeftTable();
    reference.ensureRightTable();
    constexpr size_t kBlock = kRate * 40 / 1000;
    std::vector<int16_t> block(2 * kBlock);
    struct Tone {
        long double frequency = 1000;
        uint32_t phaseLeft = 0, phaseRight = 0;
    };
    const auto render = [&](Tone& tone) {
        reference.oscillate(zv::Channel::Left, block.data(), tone.frequency, tone.phaseLeft, 0, kBlock);
        reference.oscillate(zv::Channel::Right, block.data(), tone.frequency, tone.phaseRight, 0, kBlock);
    };

    const std::vector<int16_t> heard = recorder.samples();
    Tone tone;
    render(tone);
    const size_t first = firstSound(heard);
    ASSERT_NE(first, kNoSound) << "nothing was heard";
    ASSERT_GE(first, firstSound(block));
    const size_t start = first - firstSound(block);
    const size_t fadeAt = start + fade->firstFrame;  // the stop fades the last block out
    std::vector<int> steps;
    std::vector<int16_t> played;  // the tone as the blocks found play it
    tone = Tone{};
    for (size_t at = start; at + kBlock <= fadeAt; at += kBlock) {
        const auto matches = [&](Tone& t) {
            render(t);
            return std::equal(block.begin(), block.end(), heard.begin() + static_cast<std::ptrdiff_t>(2 * at));
        };
        Tone same = tone, up = tone, down = tone;
        up.frequency *= p.engine.stepFactors().logUp;
        down.frequency *= p.engine.stepFactors().logDown;
        if (matches(same)) {
            tone = same;
        } else if (matches(up)) {
            tone = up;
            steps.push_back(1);
        } else if (matches(down)) {
            tone = down;
            steps.push_back(-1);
        } else {
            FAIL() << "block " << (at - start) / kBlock << " is neither the tone going on nor one step of it";
        }
        played.insert(played.end(), block.begin(), block.end());
    }
    EXPECT_EQ(steps, (std::vector<int>{1, 1, 1, -1}));
    // The tone going on, faded out from the fade's first frame.
    for (int i = 0; i < 2; ++i) {
        render(tone);
        played.insert(played.end(), block.begin(), block.end());
    }
    expectFadedOut(heard, played, *fade, 0);
    EXPECT_EQ(p.device.playbackUnderflows(), 0u);
}

TEST_F(RealOutput, RenderToolPlaysASlowSweepToItsEnd)
{
    const ChildResult r = runChild({ZV_RENDER_TOOL, "--play", "--speed", "slow", "--steps", "8", "--step-ms", "100",
                                    "--f1", "1000", "--f2", "2000"},
                                   10s);
    ASSERT_FALSE(r.timedOut) << "still playing after 10 s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines.front(), "1000 Hz");
    EXPECT_EQ(lines.back(), "2000 Hz");
}

TEST_F(RealOutput, RenderToolStopsPromptlyOnInterrupt)
{
    ASSERT_EQ(recorder.start(), "");
    const ChildResult r = runChild({ZV_RENDER_TOOL, "--play", "--speed", "white"}, 10s, "playing", 300ms);
    ASSERT_FALSE(r.timedOut) << "still playing after 10 s: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(r.interruptToExit, 1s);
    // Proof that it did play until the interrupt.
    recorder.stop();
    EXPECT_NE(firstSound(recorder.samples()), kNoSound);
}

// Whether ALSA sees a sound card: without a sound server the device would
// then play through it instead of failing.
bool hasSoundCard()
{
    std::ifstream cards("/proc/asound/cards");
    std::string text((std::istreambuf_iterator<char>(cards)), std::istreambuf_iterator<char>());
    return !text.empty() && text.find("no soundcards") == std::string::npos;
}

TEST(RealOutputNoServer, OpenFailureIsShownAndNothingPlays)
{
    if (hasSoundCard())
        GTEST_SKIP() << "this machine has a sound card for the device to fall back on";
    TempDir dir;
    ScopedEnv env("PULSE_SERVER", "unix:" + (dir / "missing"));
    Player p;
    p.engine.settings().kind = zv::SignalKind::FixedTone;
    const auto t0 = Clock::now();
    p.control.start();
    EXPECT_LT(Clock::now() - t0, 5s);

    ASSERT_EQ(p.view.warnings.size(), 1u);
    const std::string prefix = "Error opening waveform audio.\r";
    const std::string& warning = p.view.warnings[0];
    ASSERT_EQ(warning.compare(0, prefix.size(), prefix), 0) << warning;
    EXPECT_GT(warning.size(), prefix.size()) << "no device error text";
    // The library's own text, then ours.
    const std::string words = ". No sound server is running (PulseAudio or PipeWire)";
    ASSERT_GT(warning.size(), words.size());
    EXPECT_EQ(warning.substr(warning.size() - words.size()), words) << warning;
    EXPECT_EQ(warning.find("device ID"), std::string::npos) << warning;
    EXPECT_FALSE(p.control.isPlaying());
    EXPECT_FALSE(p.control.isDeviceOpen());
    EXPECT_EQ(p.view.startCaption, "&Start");
    EXPECT_EQ(p.view.led, zv::LampState::Idle);
    // Nothing is left to happen.
    p.pumpFor(100ms);
    EXPECT_EQ(p.queue.size(), 0u);
    EXPECT_TRUE(p.view.messages.empty());
    EXPECT_FALSE(p.control.isPlaying());
}

TEST(RealOutputNoServer, RenderToolSaysNoSoundServerIsRunning)
{
    TempDir dir;
    ScopedEnv env("PULSE_SERVER", "unix:" + (dir / "missing"));
    const std::string words = ". No sound server is running (PulseAudio or PipeWire)\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{ZV_RENDER_TOOL, "--play", "--seconds", "1"},
                                               {ZV_RENDER_TOOL, "--list-outputs"},
                                               {ZV_RENDER_TOOL, "--play", "--output", "zv_second"}}) {
        std::string options;
        for (size_t i = 1; i < args.size(); ++i)
            options += (i > 1 ? " " : "") + args[i];
        SCOPED_TRACE(options);
        const ChildResult r = runChild(args, 10s);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        ASSERT_GT(r.err.size(), words.size());
        EXPECT_EQ(r.err.substr(r.err.size() - words.size()), words) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// CPU time of this whole process, all threads.
double processCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

pid_t findServerPid(const std::string& dir)
{
    std::ifstream in(dir + "/pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(RealOutputServerLoss, PlaybackEndsOnceAndStartsAgainWithANewServer)
{
    TempDir dir;
    SoundServer server(kScript, dir / "pulse", SoundServer::Errors::Kept, 15s);
    ASSERT_TRUE(server.start()) << server.errors();
    ScopedEnv env("PULSE_SERVER", server.pulseServer());

    Player p;
    p.engine.settings().kind = zv::SignalKind::FastSmooth;
    {
        MonitorRecorder recorder;
        ASSERT_EQ(recorder.start(), "");
        p.control.start();
        ASSERT_TRUE(p.control.isPlaying());
        // Killed once the playback is heard, however slow the start.
        const auto limit = Clock::now() + 5s;
        while (firstSound(recorder.samples()) == kNoSound && Clock::now() < limit)
            p.pumpFor(20ms);
        ASSERT_NE(firstSound(recorder.samples()), kNoSound) << "nothing was heard within 5 s";
        p.pumpFor(100ms);

        const pid_t serverPid = findServerPid(server.dir());
        ASSERT_GT(serverPid, 0);
        ASSERT_EQ(::kill(serverPid, SIGKILL), 0);
        const auto killedAt = Clock::now();
        EXPECT_TRUE(p.pumpUntilClosed(2s)) << "still playing 2 s after the server went away";
        EXPECT_LT(Clock::now() - killedAt, 2s);
    }
    ASSERT_EQ(p.view.messages.size(), 1u);
    const std::string prefix = "Error playing waveform audio.\r";
    const std::string& message = p.view.messages[0];
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    // The reason follows, without the audio library's function names.
    EXPECT_GT(message.size(), prefix.size());
    EXPECT_EQ(message.find("::"), std::string::npos) << message;
    EXPECT_FALSE(p.control.isPlaying());
    EXPECT_EQ(p.view.startCaption, "&Start");

    // Nothing keeps running: the process idles, and no second message comes.
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = Clock::now();
    p.pumpFor(1s);
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall = seconds(Clock::now() - wallBefore);
    EXPECT_LT(cpu, 0.05 * wall) << cpu << " s of CPU in " << wall << " s";
    EXPECT_EQ(p.view.messages.size(), 1u);

    // A new server: Start works again.
    ASSERT_TRUE(server.start()) << server.errors();
    MonitorRecorder recorder;
    ASSERT_EQ(recorder.start(), "");
    p.control.start();
    ASSERT_TRUE(p.control.isPlaying()) << (p.view.warnings.empty() ? "" : p.view.warnings[0]);
    p.pumpFor(400ms);
    EXPECT_TRUE(p.control.isPlaying());
    EXPECT_EQ(p.view.startCaption, "&STOP");
    p.control.stop();
    recorder.stop();
    EXPECT_NE(firstSound(recorder.samples()), kNoSound);
    EXPECT_EQ(p.view.messages.size(), 1u);
    EXPECT_TRUE(p.view.warnings.empty());
}

TEST_F(RealOutput, DeepBufferingRidesOutAStalledOwnerThread)
{
    // A slow sweep of 30 steps of 100 ms whose owner thread, the one that
    // refills the blocks, stops for a second in the middle: what the server
    // holds ahead covers it, so not a sample is lost.
    constexpr int32_t kSteps = 30, kStepMs = 100;
    Player p;
    const std::vector<int16_t> rendered = setUpSlowSweep(p, kSteps, kStepMs);
    const size_t blockFrames = static_cast<size_t>(kStepMs) * kRate / 1000;
    ASSERT_EQ(rendered.size(), 2 * static_cast<size_t>(kSteps) * blockFrames);

    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    const auto limit = Clock::now() + 10s;
    while (p.view.nowCaptions.size() < kSteps / 2 && !p.control.isClosed() && Clock::now() < limit)
        p.view.pump(10);
    ASSERT_GE(p.view.nowCaptions.size(), size_t{kSteps / 2}) << "half the sweep was not heard within 10 s";
    ASSERT_FALSE(p.control.isClosed()) << "the sweep ended before the stall";

    // The fault: the owner thread does nothing for a second.
    std::this_thread::sleep_for(1s);
    EXPECT_GT(p.queue.size(), 0u) << "the device reported nothing during the stall";

    EXPECT_TRUE(p.pumpUntilClosed(kSteps * kStepMs * 1ms + 2s)) << "the sweep did not end by itself";
    // The end of the sweep, and a tenth of a second after it, recorded.
    const size_t first = firstSound(recorder.samples());
    ASSERT_NE(first, kNoSound) << "nothing was heard";
    ASSERT_GE(first, firstSound(rendered));
    const size_t needed = first - firstSound(rendered) + rendered.size() / 2 + kRate / 10;
    const auto recorded = Clock::now() + 2s;
    while (recorder.frames() < needed && Clock::now() < recorded)
        p.view.pump(10);
    recorder.stop();

    expectPlayedExactly(recorder.samples(), rendered, blockFrames, true);
    EXPECT_EQ(p.device.playbackUnderflows(), 0u);
    ASSERT_EQ(p.view.nowCaptions.size(), static_cast<size_t>(kSteps));
    EXPECT_EQ(p.view.nowCaptions.back(), "2000 Hz");
    EXPECT_TRUE(p.view.messages.empty());
}

// ---------------------------------------------------------------------------
// A choice of output: the server's default sink "zv" and a second one,
// "zv_second", each recorded.

// Plays a short slow sweep to `chosen` (no name: the default) while both
// sinks are recorded; every sample must reach `heard`, and nothing the other.
void expectSweepReachesOnly(zv::audio::Output chosen, const std::string& heard, const std::string& silent)
{
    constexpr int32_t kSteps = 8;
    constexpr int32_t kStepMs = 100;
    Player p;
    p.device.chooseOutput(chosen);
    const std::vector<int16_t> rendered = setUpSlowSweep(p, kSteps, kStepMs);
    ASSERT_FALSE(rendered.empty());
    MonitorRecorder there(heard + ".monitor");
    MonitorRecorder elsewhere(silent + ".monitor");
    ASSERT_EQ(there.start(), "");
    ASSERT_EQ(elsewhere.start(), "");
    p.control.start();
    ASSERT_TRUE(p.control.isPlaying()) << (p.view.warnings.empty() ? "" : p.view.warnings[0]);
    EXPECT_TRUE(p.pumpUntilClosed(2 * kSteps * kStepMs * 1ms + 2s)) << "the sweep did not end by itself";

    // Recorded until a tenth of a second past the sweep's end at the sink
    // that plays it, and as long at the other.
    const size_t first = firstSound(there.samples());
    ASSERT_NE(first, kNoSound) << "nothing was heard at " << heard;
    ASSERT_GE(first, firstSound(rendered));
    const size_t needed = first - firstSound(rendered) + rendered.size() / 2 + kRate / 10;
    const auto limit = Clock::now() + 2s;
    while ((there.frames() < needed || elsewhere.frames() < needed) && Clock::now() < limit)
        p.view.pump(10);
    there.stop();
    elsewhere.stop();

    expectPlayedExactly(there.samples(), rendered, static_cast<size_t>(kStepMs) * kRate / 1000, true);
    EXPECT_GE(elsewhere.frames(), needed);
    EXPECT_EQ(firstSound(elsewhere.samples()), kNoSound) << "sound reached " << silent;
    EXPECT_FALSE(p.device.missingOutput());
    EXPECT_TRUE(p.view.messages.empty());
}

TEST_F(RealOutput, PlaysToTheChosenOutputOnly)
{
    {
        SCOPED_TRACE("the second output chosen");
        expectSweepReachesOnly({"zv_second", "", false, std::nullopt}, "zv_second", "zv");
    }
    {
        SCOPED_TRACE("none chosen: the default");
        expectSweepReachesOnly({}, "zv", "zv_second");
    }
}

TEST_F(RealOutput, OutputsAreListedWithTheDefaultFirst)
{
    zv::audio::EventQueue queue;
    zv::audio::PulseDevice device(queue);
    const zv::audio::OutputList list = device.listOutputs();
    ASSERT_EQ(list.error, "");
    std::vector<std::string> names;
    for (const zv::audio::Output& output : list.outputs) {
        names.push_back(output.name);
        EXPECT_FALSE(output.description.empty()) << output.name;
        EXPECT_EQ(output.isDefault, output.name == "zv") << output.name;
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "zv");
    EXPECT_NE(std::find(names.begin(), names.end(), "zv_second"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "zv_48k"), names.end());
    // Listing opens nothing: a playback starts as usual after it.
    zv::SignalSettings settings;
    zv::test::RecordingHost host;
    zv::SignalEngine engine(settings, host);
    zv::test::RecordingView view(queue);
    zv::PlaybackController control(engine, device, view);
    view.control = &control;
    view.passWaitMs = 10;
    control.start();
    EXPECT_TRUE(control.isPlaying()) << (view.warnings.empty() ? "" : view.warnings[0]);
    control.stop();
}

TEST_F(RealOutput, ChosenOutputThatHasGoneFallsBackToTheDefault)
{
    Player p;
    p.device.chooseOutput({"zv_unplugged", "Desk Speakers", false, std::nullopt});
    p.engine.settings().kind = zv::SignalKind::FixedTone;
    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    ASSERT_EQ(p.view.messages.size(), 1u);
    EXPECT_EQ(p.view.messages[0],
              "The sound output \"Desk Speakers\" is not there any more; playing to the default output instead.");
    ASSERT_TRUE(p.device.missingOutput());
    EXPECT_EQ(p.device.missingOutput()->name, "zv_unplugged");
    // The default plays it.
    const auto limit = Clock::now() + 5s;
    while (firstSound(recorder.samples()) == kNoSound && Clock::now() < limit)
        p.view.pump(10);
    EXPECT_NE(firstSound(recorder.samples()), kNoSound) << "nothing reached the default output";
    p.control.stop();
    // A second start plays to the default without a word.
    EXPECT_EQ(p.device.chosenOutput().name, "");
    p.control.start();
    EXPECT_TRUE(p.control.isPlaying());
    EXPECT_FALSE(p.device.missingOutput());
    EXPECT_EQ(p.view.messages.size(), 1u);
    p.control.stop();
}

// This process's streams on the server, as `pactl` lists them.
size_t ourStreams()
{
    const ChildResult listed = runChild({"pactl", "list", "sink-inputs"}, 10s);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    const std::string mark = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    size_t count = 0;
    for (size_t at = listed.out.find(mark); at != std::string::npos; at = listed.out.find(mark, at + 1))
        ++count;
    return count;
}

// Pumps the player's events until we have `streams` streams on the server,
// or 5 s have passed; returns how many there are then.
size_t pumpUntilOurStreams(Player& p, size_t streams)
{
    const auto limit = Clock::now() + 5s;
    size_t now = ourStreams();
    while (now != streams && Clock::now() < limit) {
        p.view.pump(50);
        now = ourStreams();
    }
    return now;
}

// A close that waits for its fade has the server make a stream for a
// restart meanwhile: the next start plays on it only if it goes to the
// output now chosen, and none is left behind.
TEST_F(RealOutput, StartsAfterAnOutputChangeAndStopsLeaveNoSpareStreamBehind)
{
    Player p;
    p.engine.settings().kind = zv::SignalKind::FixedTone;
    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    MonitorRecorder second("zv_second.monitor");
    ASSERT_EQ(second.start(), "");
    const auto heard = [&p](const MonitorRecorder& r) {
        const auto limit = Clock::now() + 5s;
        while (firstSound(r.samples()) == kNoSound && Clock::now() < limit)
            p.view.pump(10);
        return firstSound(r.samples()) != kNoSound;
    };
    ASSERT_TRUE(heard(recorder)) << "nothing reached the default output";

    p.control.start();
    ASSERT_TRUE(p.control.isPlaying());
    EXPECT_EQ(pumpUntilOurStreams(p, 1), 1u) << "a restart to the same output";
    // Heard for a while, so that the stop fades out.
    const size_t restarted = recorder.frames();
    const auto played = Clock::now() + 5s;
    while (recorder.frames() < restarted + kRate / 2 && Clock::now() < played)
        p.view.pump(10);

    // The stop's spare goes to the output played to; another is chosen
    // before the next start.
    p.control.stop();
    p.device.chooseOutput({"zv_second", "", false, std::nullopt});
    p.control.start();
    ASSERT_TRUE(p.control.isPlaying());
    EXPECT_TRUE(heard(second)) << "the start did not reach the output chosen";
    // The first output's fade was heard before the new stream opened: a
    // tenth of a second on (its recording may lag the other's by a read or
    // two) it hears nothing.
    const size_t from = recorder.frames() + kRate / 10;
    const auto limit = Clock::now() + 5s;
    while (recorder.frames() < from + kRate / 2 && Clock::now() < limit)
        p.view.pump(10);
    EXPECT_EQ(firstSound(recorder.samples(), from), kNoSound) << "the default output still plays";
    EXPECT_EQ(pumpUntilOurStreams(p, 1), 1u) << "a start to another output";

    p.control.stop();
    EXPECT_EQ(pumpUntilOurStreams(p, 0), 0u) << "a stream was left behind after the stop";
    recorder.stop();
    second.stop();
}

TEST_F(RealOutput, RenderToolListsTheOutputsAndPlaysToTheOneNamed)
{
    const ChildResult list = runChild({ZV_RENDER_TOOL, "--list-outputs"}, 10s);
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const std::vector<std::string> lines = splitLines(list.out);
    ASSERT_GE(lines.size(), 3u) << list.out;
    EXPECT_EQ(lines[0].rfind("zv\t", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 8), "\tdefault") << lines[0];
    const auto second =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("zv_second\t", 0) == 0; });
    ASSERT_NE(second, lines.end()) << list.out;
    EXPECT_EQ(second->find("default"), std::string::npos) << *second;

    // A name the server does not have: refused, with the names it has.
    const ChildResult wrong = runChild({ZV_RENDER_TOOL, "--play", "--output", "zv_third"}, 10s);
    EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
    EXPECT_NE(wrong.err.find("no output named 'zv_third'"), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("zv, zv_second"), std::string::npos) << wrong.err;

    // Played to the second output: all of it there, none at the default.
    Player reference;
    const std::vector<int16_t> rendered = setUpSlowSweep(reference, 8, 100);
    MonitorRecorder there("zv_second.monitor");
    MonitorRecorder elsewhere("zv.monitor");
    ASSERT_EQ(there.start(), "");
    ASSERT_EQ(elsewhere.start(), "");
    const ChildResult r =
        runChild({ZV_RENDER_TOOL, "--play", "--rate", "44100", "--format", "s16", "--output", "zv_second", "--speed",
                  "slow", "--steps", "8", "--step-ms", "100", "--f1", "1000", "--f2", "2000"},
                 10s);
    ASSERT_FALSE(r.timedOut) << "still playing after 10 s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const size_t first = firstSound(there.samples());
    ASSERT_NE(first, kNoSound) << "nothing was heard at zv_second";
    const size_t needed = first - firstSound(rendered) + rendered.size() / 2 + kRate / 10;
    const auto limit = Clock::now() + 2s;
    while ((there.frames() < needed || elsewhere.frames() < needed) && Clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    there.stop();
    elsewhere.stop();
    expectPlayedExactly(there.samples(), rendered, 100 * kRate / 1000, true);
    EXPECT_EQ(firstSound(elsewhere.samples()), kNoSound) << "sound reached the default output";
}

// The index of the newest client the server has taken (the pactl that
// asks); -1 when it cannot be read.
long newestClientIndex()
{
    long newest = -1;
    for (const std::string& line : splitLines(runChild({"pactl", "list", "short", "clients"}, 10s).out))
        newest = std::max(newest, std::strtol(line.c_str(), nullptr, 10));
    return newest;
}

// The check of the output's name and the playback share one connection:
// each costs the start-up a thread, a handshake and the server's answers.
TEST_F(RealOutput, RenderToolConnectsOnceToCheckTheOutputAndPlay)
{
    if (runChild({"pactl", "info"}, 10s).out.find("PipeWire") != std::string::npos)
        GTEST_SKIP() << "PipeWire does not number its clients one after another";
    const long before = newestClientIndex();
    ASSERT_GE(before, 0);
    const ChildResult r = runChild({ZV_RENDER_TOOL, "--play", "--rate", "48000", "--format", "f32", "--output",
                                    "zv_second", "--speed", "slow", "--steps", "2", "--step-ms", "100"},
                                   10s);
    ASSERT_FALSE(r.timedOut) << "still playing after 10 s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const long after = newestClientIndex();
    // The clients between the two pactl runs are the tool's.
    EXPECT_EQ(after - before - 1, 1) << "connections made by the tool";
}

// Once a playback is under way it touches no new memory: a looping block
// is read back for a fade from its own buffer, and the copy of what a
// stepped signal handed over is a ring about as long as what the server
// holds. Each page touched the first time costs the kernel a fault and a
// page cleared; at 48 kHz float a copy of 6 s took some 95 a second, and
// the silence after a stop's fade 47.
TEST_F(RealOutput, PlayingTouchesNoNewMemoryOnceUnderWay)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's shadow memory takes pages of its own as the program runs";
#endif
    struct Case {
        const char* name;
        zv::SignalKind kind;
    };
    for (const Case c :
         {Case{"fast smooth sweep", zv::SignalKind::FastSmooth}, Case{"slow sweep", zv::SignalKind::Slow}}) {
        SCOPED_TRACE(c.name);
        zv::test::RealPlayer p(zv::StreamFormat{48000, zv::SampleFormat::F32});
        p.engine.settings().kind = c.kind;
        p.engine.settings().steps.count = 40;
        p.engine.settings().steps.stepMs = 250;
        p.view.f1Text = "1000";
        p.view.f2Text = "2000";
        p.control.start();
        ASSERT_TRUE(p.control.isPlaying()) << (p.view.warnings.empty() ? "" : p.view.warnings[0]);
        p.pumpFor(2500ms);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        p.pumpFor(2500ms);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        EXPECT_TRUE(p.control.isPlaying());
        EXPECT_LT(after.ru_minflt - before.ru_minflt, 48) << "pages touched for the first time in 2.5 s";
        // Nor does the stop: the half second of silence after its fade is
        // sent from zeros that are never written.
        p.control.stop();
        EXPECT_TRUE(p.pumpUntilClosed(2s));
        rusage stopped{};
        getrusage(RUSAGE_SELF, &stopped);
        EXPECT_LT(stopped.ru_minflt - after.ru_minflt, 24) << "pages touched for the first time by the stop";
    }
}

// An output of the test's own on the server, removed on every way out.
class ExtraSink {
public:
    explicit ExtraSink(const std::string& name)
    {
        const ChildResult r = runChild(
            {"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=44100", "channels=2"}, 10s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        m_module = r.out.substr(0, r.out.find('\n'));
    }
    ~ExtraSink() { unload(); }
    ExtraSink(const ExtraSink&) = delete;
    ExtraSink& operator=(const ExtraSink&) = delete;

    bool loaded() const { return !m_module.empty(); }
    // Removes the output, as unplugging a device would.
    ChildResult unload()
    {
        if (m_module.empty())
            return {};
        ChildResult r = runChild({"pactl", "unload-module", m_module}, 10s);
        m_module.clear();
        return r;
    }

private:
    std::string m_module;
};

// The output named with --output goes away mid-play: the tool says so and
// ends with exit status 1, and the sound does not go on at the output the
// server moved it to.
TEST_F(RealOutput, RenderToolSaysTheChosenOutputWentAway)
{
    ExtraSink sink("zv_gone");
    ASSERT_TRUE(sink.loaded());
    MonitorRecorder there("zv_gone.monitor");
    ASSERT_EQ(there.start(), "");
    ASSERT_EQ(recorder.start(), "");

    // Unplugged once its sound has been heard there for a while.
    std::atomic<bool> unplugged{false};
    size_t defaultFrameAtUnplug = 0;
    std::thread unplug([&] {
        const auto limit = Clock::now() + 5s;
        while (Clock::now() < limit) {
            const std::vector<int16_t> heard = there.samples();
            const size_t first = firstSound(heard);
            if (first != kNoSound && heard.size() / 2 >= first + kRate / 2)
                break;
            std::this_thread::sleep_for(10ms);
        }
        defaultFrameAtUnplug = recorder.frames();
        const ChildResult r = sink.unload();
        unplugged = r.exitCode == 0;
    });
    const auto started = Clock::now();
    const ChildResult r =
        runChild({ZV_RENDER_TOOL, "--play", "--output", "zv_gone", "--speed", "none", "--seconds", "8"}, 15s);
    const auto took = Clock::now() - started;
    unplug.join();
    ASSERT_TRUE(unplugged) << "the output could not be removed";
    ASSERT_FALSE(r.timedOut) << "still playing after 15 s";
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Named by its description and name ("Null Output" (zv_gone)), or its
    // name alone where the server describes it so.
    const size_t at = r.err.find("zarvotone-render: The sound output \"");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find("zv_gone"), std::string::npos) << line;
    EXPECT_NE(line.find(" went away. The playback stopped."), std::string::npos) << line;
    EXPECT_LT(took, 5s) << r.err;

    // What reached the default output after the unplug: at most the moment
    // the news took to arrive, not the rest of the 8 s.
    std::this_thread::sleep_for(300ms);
    recorder.stop();
    const std::vector<int16_t> elsewhere = recorder.samples();
    const size_t first = firstSound(elsewhere, defaultFrameAtUnplug);
    const size_t soundFrames = first == kNoSound ? 0 : endOfSound(elsewhere) - first;
    EXPECT_LT(soundFrames, size_t{kRate} / 4) << "the sound went on at the default output";
}

// ---------------------------------------------------------------------------
// Timing as the sink hears it, not as the device reports it.

// A stall of the owner thread longer than the server holds runs the server
// dry: the gap is heard, and counted once as an underflow; the sweep's own
// end, drained, is not.
TEST_F(RealOutput, OwnerStalledLongerThanTheServerHoldsCountsAnUnderflow)
{
    constexpr int32_t kSteps = 30, kStepMs = 100;
    Player p;
    ASSERT_FALSE(setUpSlowSweep(p, kSteps, kStepMs).empty());
    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    const auto limit = Clock::now() + 10s;
    while (p.view.nowCaptions.size() < 5 && !p.control.isClosed() && Clock::now() < limit)
        p.view.pump(10);
    ASSERT_GE(p.view.nowCaptions.size(), 5u) << "five steps were not heard within 10 s";
    ASSERT_EQ(p.device.playbackUnderflows(), 0u) << "a gap before the stall";

    // Beyond what the server holds (its buffer, or more where it was seen
    // to hold more) and the two blocks the device may still have, by half a
    // second.
    const auto held = std::max<Clock::duration>(zv::audio::PulseDevice::Options{}.buffer,
                                                std::chrono::microseconds(p.device.bufferedFrames() * 1000000 / kRate));
    const auto stall = held + 2 * kStepMs * 1ms + 500ms;
    const size_t heardBefore = recorder.frames();
    std::this_thread::sleep_for(stall);
    p.pumpFor(300ms);
    const uint64_t afterStall = p.device.playbackUnderflows();
    EXPECT_GE(afterStall, 1u) << "a stall of " << seconds(stall) << " s was not counted";

    EXPECT_TRUE(p.pumpUntilClosed(kSteps * kStepMs * 1ms + 2s)) << "the sweep did not end by itself";
    p.pumpFor(200ms);
    recorder.stop();
    EXPECT_EQ(p.device.playbackUnderflows(), afterStall) << "the sweep's end was counted as an underflow";
    EXPECT_EQ(p.view.nowCaptions.size(), static_cast<size_t>(kSteps));

    // The gap at the sink: a stretch of silence inside the sweep, at least
    // the half second the stall outlasted what was held.
    const std::vector<int16_t> heard = recorder.samples();
    const size_t first = firstSound(heard);
    ASSERT_NE(first, kNoSound);
    const size_t end = endOfSound(heard);
    size_t longest = 0;
    for (size_t at = std::max(first, heardBefore); at < end;) {
        const size_t next = firstSound(heard, at);
        longest = std::max(longest, next - at);
        at = next + 1;
    }
    EXPECT_GE(longest, size_t{kRate} / 4) << "no gap was heard";
}

// The fade of a stop, measured at the sink: from the first frame that
// differs from `expected` (lined up by their first sound) to the silence
// after it.
size_t heardFadeFrames(const std::vector<int16_t>& heard, const std::vector<int16_t>& expected)
{
    const size_t start = firstSound(heard) - firstSound(expected);
    size_t begin = 0;
    while (start + begin < heard.size() / 2 && 2 * begin + 1 < expected.size() &&
           heard[2 * (start + begin)] == expected[2 * begin] &&
           heard[2 * (start + begin) + 1] == expected[2 * begin + 1])
        ++begin;
    const size_t end = endOfSound(heard);
    return end > start + begin ? end - start - begin : 0;
}

TEST_F(RealOutput, StopFadeIsAsLongAsAskedAtTheSink)
{
    // A fade of fade.h's length, whose first and last frames are too close
    // to the signal and to silence to tell apart: a fade of half or twice
    // its length is far outside this.
    const size_t tolerance = zv::audio::kFadeFrames / 20;
    const bool pipeWire = runChild({"pactl", "info"}, 10s).out.find("PipeWire") != std::string::npos;
    struct Case {
        const char* name;
        bool askedAhead;  // the stop names a frame a second ahead (as the render tool's --seconds does)
    };
    for (const Case c : {Case{"a stop", false}, Case{"a stop from a frame ahead", true}}) {
        SCOPED_TRACE(c.name);
        Player p;
        p.engine.settings().kind = zv::SignalKind::FixedTone;
        p.view.f1Text = "1000";
        MonitorRecorder listener;
        ASSERT_NO_FATAL_FAILURE(start(p, listener));
        p.pumpFor(600ms);
        const std::vector<int16_t> expected = renderedTone(1000, 3 * kRate);
        const size_t first = firstSound(listener.samples());
        ASSERT_NE(first, kNoSound) << "nothing was heard";
        const uint64_t askedFrom = c.askedAhead ? listener.frames() - first + kRate : 0;
        p.control.stop(askedFrom);
        ASSERT_TRUE(waitForSilence(listener));
        listener.stop();

        const std::vector<int16_t> heard = listener.samples();
        const size_t frames = heardFadeFrames(heard, expected);
        if (c.askedAhead || !pipeWire) {
            // Where the fade fits in the stop's time (a server that reads
            // as it plays; or from a frame ahead), it is whole.
            EXPECT_NEAR(static_cast<double>(frames), zv::audio::kFadeFrames, tolerance);
        } else {
            // PipeWire's read runs up to a period ahead: the fade may be
            // shortened, never below the shortest.
            EXPECT_GE(frames + tolerance, zv::audio::kShortestFadeFrames);
            EXPECT_LE(frames, zv::audio::kFadeFrames + tolerance);
        }
        if (c.askedAhead)
            expectFadedOut(heard, expected, {askedFrom, zv::audio::kFadeFrames}, 0);
        else if (const auto fade = p.device.lastFade())
            EXPECT_NEAR(static_cast<double>(frames), fade->frames, tolerance) << "not the fade the device reports";
        else
            ADD_FAILURE() << "the stop did not fade";
    }
}

// A Page Up or Page Down lands where the speaker is at least the take-back's
// lead away: the server gets the new samples before it plays them. Each step
// is found at the sink by the tone's frequency, block by block, and timed
// against the key.
TEST_F(RealOutput, ManualStepLandsATakeBackLeadAfterTheKey)
{
    Player p;
    setUpManualTone(p);
    ASSERT_NO_FATAL_FAILURE(start(p, recorder));
    p.pumpFor(600ms);
    std::vector<Clock::time_point> pressed;
    for (const zv::ManualStep key : {zv::ManualStep::Up, zv::ManualStep::Up, zv::ManualStep::Down}) {
        pressed.push_back(Clock::now());
        p.control.requestManualStep(key);
        p.pumpFor(500ms);
    }
    p.control.stop();
    ASSERT_TRUE(waitForSilence(recorder));
    recorder.stop();

    // The blocks of 40 ms from the first sound on; a step changes the
    // frequency by a thirtieth of a decade (8 %) at a block's first frame.
    constexpr size_t kBlock = kRate * 40 / 1000;
    const std::vector<int16_t> heard = recorder.samples();
    const size_t first = firstSound(heard);
    ASSERT_NE(first, kNoSound) << "nothing was heard";
    const size_t start = first - firstSound(renderedTone(1000, 10));
    std::vector<size_t> steps;
    double before = crossingFrequency(heard, start, kBlock);
    for (size_t at = start + kBlock; at + 2 * kBlock <= endOfSound(heard); at += kBlock) {
        const double f = crossingFrequency(heard, at, kBlock);
        if (std::abs(f - before) > before * 0.04)
            steps.push_back(at);
        before = f;
    }
    ASSERT_EQ(steps.size(), pressed.size()) << "not every step was heard, or not once";

    // The recording may place a frame on the clock early by up to what the
    // sink hands over at once (a read of the recorder's, or a period of the
    // server's graph) and one read more; late it only makes a step look
    // later, by its quickest delivery, a millisecond or so.
    constexpr size_t kReadFrames = 441;  // the recorder's reads
    const size_t delivered = std::max(recorder.deliveryFrames(), kReadFrames);
    const auto early = std::chrono::microseconds((delivered + kReadFrames) * 1000000 / kRate);
    // The lead the device promises (its Options' default), pinned here: a
    // device whose default or arithmetic gives less must fail.
    constexpr auto kLead = 150ms;
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto landed = recorder.timeOf(steps[i]) - pressed[i];
        EXPECT_GE(landed + early, kLead) << "step " << i << " was heard " << seconds(landed) * 1000
                                         << " ms after its key; up to " << seconds(early) * 1000
                                         << " ms early by the recording's clock";
        // Taken back, not played after what the server held.
        EXPECT_LT(landed, 1s) << "step " << i;
    }
    EXPECT_EQ(p.device.playbackUnderflows(), 0u);
}

}  // namespace
