// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement session over the scripted output and input, joined into a
// device under test: what the output plays is filtered by a chain of
// cookbook biquads, held back by a known delay and recorded, and the two
// devices' clocks place the output's frame 0 at a known recorded frame. The
// session must find the chain's response and the delay, cut the recording
// where the sweep begins, average its repeats, and end with the right
// message when the input fails it. And the live spectrum over the same input.

#include "measure/measurement.h"
#include "playback/measurement_session.h"
#include "support/biquad_model.h"
#include "support/playback_support.h"
#include "support/scripted_device.h"
#include "support/scripted_input.h"
#include "signals/sweeps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zv;

// The output's clock: its frame 0 played at this moment.
constexpr int64_t kClockMicros = 5'000'000;

// The scripted output, whose every block is heard at once by the device
// under test: its left channel, in float, through the chain, scaled by
// `gain` and `delay` frames late, added into the input's source. Each
// playback's frame 0 is recorded a little after what the input has recorded
// when it opens, and the input's clock says so, `clockOff` frames late.
class LoopDevice : public audio::ScriptedDevice {
public:
    LoopDevice(audio::EventQueue& queue, audio::ScriptedInput& input) : ScriptedDevice(queue), m_input(input) {}

    uint32_t open(const PcmFormat& asked) override
    {
        const uint32_t result = ScriptedDevice::open(asked);
        if (result == 0) {
            ++m_opens;
            m_played = 0;
            m_state.assign(chain.stages.size(), {});
            m_startsAt = static_cast<int64_t>(m_input.recorded()) + 2000;
            m_input.clock = audio::ClockPoint{kClockMicros, static_cast<double>(m_startsAt) + clockOff};
        }
        return result;
    }
    uint32_t write(audio::StreamBlock* block) override
    {
        const uint32_t result = ScriptedDevice::write(block);
        if (result == 0 && block->samples())
            hear(reinterpret_cast<const float*>(block->samples()), block->byteCount() / 8);
        return result;
    }
    uint64_t playbackUnderflows() const override { return m_opens <= gappedPlaybacks ? 1 : 0; }
    std::optional<audio::ClockPoint> speakerClock() const override
    {
        if (!clockKnown || !isOpen)
            return std::nullopt;
        return audio::ClockPoint{kClockMicros, 0.0};
    }

    test::DeviceChain chain;
    double gain = 1.0;
    int64_t delay = 0;       // the device's own, in frames
    double clockOff = 0;     // how much later than the truth the input's clock places output frame 0
    bool clockKnown = true;  // the server answers about the output's clock
    // From this many frames heard on, the input's clock reads a frame late.
    int64_t wanderAfter = -1;
    // The first this many playbacks have a gap.
    int gappedPlaybacks = 0;
    uint64_t heardFrames() const { return m_played; }

private:
    struct Memory {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    void hear(const float* stereo, size_t frames)
    {
        const auto rate = static_cast<double>(format.sampleRate);
        for (size_t f = 0; f < frames; ++f) {
            double x = stereo[2 * f];
            for (size_t s = 0; s < chain.stages.size(); ++s) {
                const test::Stage& stage = chain.stages[s];
                if (stage.kind != test::StageKind::Peaking && stage.kind != test::StageKind::LowShelf &&
                    stage.kind != test::StageKind::HighShelf)
                    continue;
                const test::BiquadCoefficients c = test::biquadCoefficients(stage, rate);
                Memory& m = m_state[s];
                const double y = c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
                m = {x, m.x1, y, m.y1};
                x = y;
            }
            const auto at = static_cast<size_t>(m_startsAt + delay + static_cast<int64_t>(m_played));
            if (m_input.source.size() <= at)
                m_input.source.resize(at + 1, 0.0f);
            m_input.source[at] += static_cast<float>(gain * x);
            ++m_played;
        }
        if (wanderAfter >= 0 && static_cast<int64_t>(m_played) >= wanderAfter)
            m_input.clock = audio::ClockPoint{kClockMicros, static_cast<double>(m_startsAt) + clockOff + 1};
    }

    audio::ScriptedInput& m_input;
    uint64_t m_played = 0;
    int m_opens = 0;
    int64_t m_startsAt = 0;  // the recorded frame that truly holds output frame 0
    std::vector<Memory> m_state;
};

signals::SignalRequest sweepRequest(double seconds = 2.0)
{
    signals::SignalRequest r;
    r.family = signals::Family::ExpSweep;
    r.f1 = 20;
    r.f2 = 20000;
    r.seconds = seconds;
    r.level = {-12.0, signals::LevelMeasure::Peak};
    return r;
}

struct Session : ::testing::Test {
    test::RecordingHost host;
    SignalSettings settings;
    SignalEngine engine{settings, host};
    audio::EventQueue queue;
    audio::InputQueue inputQueue;
    audio::ScriptedInput input{inputQueue};
    LoopDevice dev{queue, input};
    test::RecordingView view{queue};
    PlaybackController control{engine, dev, view};
    MeasurementSession session{control, dev, input};
    int finished = 0;
    // Once this many frames of a playback are written, its blocks stay
    // queued: the playback goes on until stopped.
    std::optional<uint64_t> holdAfter;

    Session()
    {
        view.control = &control;
        dev.ownFormat = StreamFormat{48000, SampleFormat::F32};
        input.inputs = {{"mic", "Microphone", true, "", std::nullopt, 1}};
        session.onFinished = [this] { ++finished; };
    }
    // The input's events to the session, and the device's to the playback.
    void pump()
    {
        view.pump();
        audio::InputEvent event;
        while (inputQueue.tryTake(event))
            session.handleInputEvent(event);
    }
    // Runs the two devices in step, 10 ms of frames at a time, the output
    // played no further ahead than what it has been recorded up to, until
    // the session ends (or a time limit of simulated frames).
    void run(int64_t limitFrames = 48000 * 20, int64_t stopAfterFrames = -1)
    {
        pump();
        for (int64_t frames = 0; frames < limitFrames && session.isRunning(); frames += 480) {
            while (!dev.queued.empty() &&
                   static_cast<int64_t>(dev.heardFrames()) < static_cast<int64_t>(input.recorded()) + 4800 &&
                   (!holdAfter || dev.heardFrames() < *holdAfter)) {
                dev.completeNext();
                view.pump();
            }
            input.deliver(480);
            pump();
            if (stopAfterFrames >= 0 && frames >= stopAfterFrames) {
                session.stop();
                return;
            }
        }
    }
};

// A chain of shelves and a peak, 173 frames late, measured as the model says
// and its delay to the frame; the recording kept starts at the sweep's
// first frame, so the delay's first frames of it are the silence before the
// sound came. Two repeats: two sweeps over one recording, averaged.
TEST_F(Session, MeasuresTheDevicesResponseAndDelayOverRepeatsOfOneRecording)
{
    dev.chain = *test::parseChain("bq_lowshelf:100:0.7:-4,bq_peaking:1000:1:6,bq_highshelf:8000:0.7:3");
    dev.delay = 173;
    MeasureSettings s{sweepRequest(), "mic", 2};
    ASSERT_EQ(session.start(s), "");
    EXPECT_TRUE(session.isRunning());
    ASSERT_EQ(input.opens.size(), 1u);
    EXPECT_EQ(input.opens[0].rate, 48000);
    EXPECT_EQ(input.opens[0].channels, audio::InputChannels::Mono);
    EXPECT_EQ(dev.count("open"), 0) << "the sweep waits for the recording to run";
    run();
    ASSERT_TRUE(session.isFinished()) << session.problem();
    EXPECT_EQ(session.problem(), "");
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(dev.count("open"), 2);
    EXPECT_EQ(input.opens.size(), 1u);
    EXPECT_EQ(input.closes, 1);
    ASSERT_EQ(session.sweeps().size(), 2u);
    const measure::Measurement* m = session.result();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rate, 48000);
    EXPECT_EQ(m->delayFrames, 173);
    for (const measure::Measurement& each : session.sweeps())
        EXPECT_EQ(each.delayFrames, 173);
    double worst = 0;
    for (size_t i = 0; i < m->response.size(); ++i) {
        const double hz = m->response.hz[i];
        if (hz < 30 || hz > 18000)
            continue;
        worst = std::max(worst, std::fabs(m->response.db[i] - dev.chain.magnitudeDb(hz, 48000)));
    }
    EXPECT_LT(worst, 0.1);
    const signals::SweepShape shape = *signals::sweepShape(s.sweep, 48000);
    ASSERT_EQ(session.recording().size(),
              shape.lengthFrames() + static_cast<uint64_t>(std::ceil(MeasurementSession::kMarginSeconds * 48000)));
    for (size_t i = 0; i < 173; ++i)
        ASSERT_EQ(session.recording()[i], 0.0f) << "frame " << i;
    EXPECT_NE(session.recording()[173 + 100], 0.0f);
}

// The clocks a few frames off the truth: the delay found moves by as much,
// either way, and is still found (a late clock makes it negative).
TEST_F(Session, ClockErrorMovesTheDelayByAsMuch)
{
    struct Case {
        int64_t delay;
        double clockOff;  // the input's clock says output frame 0 is recorded this much later
        int64_t found;
    };
    const Case cases[] = {{0, 0, 0}, {0, 2, -2}, {600, -5, 605}, {600, 7, 593}};
    for (const Case& c : cases) {
        SCOPED_TRACE("delay " + std::to_string(c.delay) + ", clock off by " + std::to_string(c.clockOff));
        dev.delay = c.delay;
        dev.clockOff = c.clockOff;
        input.source.clear();
        ASSERT_EQ(session.start({sweepRequest(1.0), "", 1}), "");
        run();
        ASSERT_NE(session.result(), nullptr) << session.problem();
        EXPECT_EQ(session.result()->delayFrames, c.found);
        EXPECT_NEAR(session.result()->response.db[session.result()->response.size() / 2], 0.0, 0.02);
    }
    EXPECT_EQ(finished, 4);
}

// A clock that reads a frame late over the signal's last fifth, as a
// server's clock points wander by a frame, is outvoted by its readings
// over the rest: the delay stays the frame it is.
TEST_F(Session, ClockReadingsThatWanderLateAreOutvoted)
{
    dev.delay = 40;
    const signals::SweepShape shape = *signals::sweepShape(sweepRequest(1.0), 48000);
    dev.wanderAfter = static_cast<int64_t>(shape.lengthFrames() * 4 / 5);
    ASSERT_EQ(session.start({sweepRequest(1.0), "", 1}), "");
    run();
    ASSERT_NE(session.result(), nullptr) << session.problem();
    EXPECT_EQ(session.result()->delayFrames, 40);
}

// The window's stop of a playback runs its event loop, which hands the
// input's events on: the session, stopping or starting a sweep, takes them
// without ending twice. Two repeats, the input recording through each wait.
TEST_F(Session, InputEventsDuringAStopOrStartAreTakenOnce)
{
    view.onPass = [this] {
        input.deliver(480);
        audio::InputEvent event;
        while (inputQueue.tryTake(event))
            session.handleInputEvent(event);
    };
    dev.delay = 90;
    holdAfter = signals::sweepShape(sweepRequest(1.0), 48000)->lengthFrames();
    ASSERT_EQ(session.start({sweepRequest(1.0), "", 2}), "");
    run();
    ASSERT_TRUE(session.isFinished());
    EXPECT_EQ(finished, 1);
    ASSERT_NE(session.result(), nullptr) << session.problem();
    EXPECT_EQ(session.sweeps().size(), 2u);
    EXPECT_EQ(session.result()->delayFrames, 90);
    EXPECT_GT(view.passes, 0) << "the stops waited";
}

// The input records 0.1 s before the sweep starts.
TEST_F(Session, TheSweepStartsOnceTheInputHasSettled)
{
    ASSERT_EQ(session.start({sweepRequest(1.0), "", 1}), "");
    pump();
    for (int i = 0; i < 9; ++i) {
        input.deliver(480);
        pump();
    }
    EXPECT_EQ(dev.count("open"), 0) << "after 90 ms";
    input.deliver(480);
    pump();
    EXPECT_EQ(dev.count("open"), 1) << "after 100 ms";
    run();
    EXPECT_NE(session.result(), nullptr) << session.problem();
}

// A sweep whose playback had a gap is played again, at most twice; a third
// gap ends the measurement with it.
TEST_F(Session, ASweepWithAGapIsPlayedAgain)
{
    struct Case {
        int gapped;
        int replays;
        const char* problem;
    };
    const Case cases[] = {{0, 0, ""}, {1, 1, ""}, {2, 2, ""}, {3, 2, "The output had a gap while it played the sweep"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gapped) + " gapped");
        finished = 0;
        input.source.clear();
        dev.gappedPlaybacks = c.gapped + dev.count("open");
        const int opensBefore = dev.count("open");
        ASSERT_EQ(session.start({sweepRequest(1.0), "", 1}), "");
        run();
        ASSERT_TRUE(session.isFinished());
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(session.replays(), c.replays);
        EXPECT_EQ(dev.count("open") - opensBefore, c.replays + 1);
        EXPECT_EQ(session.sweepsStarted(), 1);
        if (*c.problem) {
            EXPECT_NE(session.problem().find(c.problem), std::string::npos) << session.problem();
            EXPECT_EQ(session.result(), nullptr);
        } else {
            ASSERT_NE(session.result(), nullptr) << session.problem();
            EXPECT_EQ(session.sweeps().size(), 1u);
        }
    }
}

// Refusals at the start leave the devices alone.
TEST_F(Session, RefusesABadStartTouchingNothing)
{
    struct Case {
        const char* what;
        MeasureSettings settings;
        uint32_t openResult;
        const char* message;
    };
    signals::SignalRequest square = sweepRequest();
    square.family = signals::Family::Square;
    signals::SignalRequest tooHigh = sweepRequest();
    tooHigh.f2 = 30000;
    const Case cases[] = {
        {"not a sweep", {square, "", 1}, 0, "A response is measured with the exponential sweep"},
        {"above the rate's Nyquist frequency", {tooHigh, "", 1}, 0, "F2"},
        {"no repeat", {sweepRequest(), "", 0}, 0, "The sweeps to average must be 1 to 64"},
        {"too many repeats", {sweepRequest(), "", 65}, 0, "The sweeps to average must be 1 to 64"},
        {"no such input", {sweepRequest(), "line", 1}, 0, "the sound server has no input named \"line\"."},
        {"the server refuses", {sweepRequest(), "", 1}, 1, "The input could not be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        input.openResult = c.openResult;
        const std::string problem = session.start(c.settings);
        EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
        EXPECT_FALSE(session.isRunning());
        EXPECT_FALSE(input.isOpen());
        EXPECT_EQ(dev.count("open"), 0);
    }
    EXPECT_EQ(finished, 0);
}

// An input that fails the measurement ends it with its message, once, the
// sweep stopped and the input closed: silence, a clip, noise over the
// sweep, the source gone, and clocks that never place the sweep.
TEST_F(Session, EndsWithTheInputsProblem)
{
    struct Case {
        const char* what;
        double gain;
        double noise;
        bool loseInput;
        bool clockKnown;
        const char* message;
    };
    const Case cases[] = {
        {"silent", 0.0, 0.0, false, true, "The input is silent"},
        {"clipped", 8.0, 0.0, false, true, "The input clipped"},
        {"noisy", 0.001, 0.1, false, true, "The input is too quiet: the signal is only"},
        {"source gone", 1.0, 0.0, true, true, "the microphone went away"},
        {"no clock", 1.0, 0.0, false, false, "could not be lined up with the recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        finished = 0;
        dev.gain = c.gain;
        dev.clockKnown = c.clockKnown;
        input.source.assign(48000 * 8, 0.0f);
        uint64_t seed = 7;
        for (float& x : input.source) {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            x = static_cast<float>(c.noise * (static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5));
        }
        ASSERT_EQ(session.start({sweepRequest(1.0), "", 3}), "");
        if (c.loseInput) {
            run(24000);
            input.loseInput("the microphone went away");
        }
        run();
        EXPECT_TRUE(session.isFinished());
        EXPECT_NE(session.problem().find(c.message), std::string::npos) << session.problem();
        EXPECT_EQ(session.result(), nullptr);
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(input.isOpen());
        EXPECT_FALSE(control.isPlaying());
        EXPECT_LE(session.sweepsStarted(), 1) << "the first sweep's problem ends it";
        EXPECT_EQ(session.levels().clippedSinceReset(), c.gain > 1) << "the input's levels saw it";
    }
}

// A stop ends the sweep and the recording, without a result or an end.
TEST_F(Session, StopEndsTheSweepAndTheRecording)
{
    ASSERT_EQ(session.start({sweepRequest(), "", 1}), "");
    run(48000 * 20, 48000);
    EXPECT_FALSE(session.isRunning());
    EXPECT_FALSE(session.isFinished());
    EXPECT_EQ(session.result(), nullptr);
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(input.isOpen());
    EXPECT_FALSE(control.isPlaying());
    EXPECT_TRUE(dev.count("reset") + dev.count("fadeOut") > 0);
    // And it starts again (what the stopped sweep left ahead of the
    // recording faded out on a real device).
    input.source.clear();
    ASSERT_EQ(session.start({sweepRequest(1.0), "", 1}), "");
    run();
    EXPECT_NE(session.result(), nullptr) << session.problem();
}

// The live spectrum of what the input records: a sine read at its level in
// its band as the updates come, and the input's end as its problem.
TEST_F(Session, LiveSpectrumReadsTheInput)
{
    LiveSpectrum rta(input);
    int updates = 0;
    rta.onUpdate = [&] { ++updates; };
    measure::RtaOptions options;
    options.averaging = measure::RtaAveraging::None;
    EXPECT_NE(rta.start("", 48000, 9, options), "");
    EXPECT_NE(rta.start("", 12345, 12, options), "");
    ASSERT_EQ(rta.start("", 48000, 12, options), "");
    EXPECT_EQ(input.opens.back().rate, 48000);
    const double amplitude = 0.5;
    input.source.resize(48000);
    for (size_t i = 0; i < input.source.size(); ++i)
        input.source[i] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
    const auto drain = [&] {
        audio::InputEvent event;
        while (inputQueue.tryTake(event))
            rta.handleInputEvent(event);
    };
    for (int i = 0; i < 20; ++i) {
        input.deliver(480);
        drain();
    }
    EXPECT_GT(updates, 0);
    EXPECT_EQ(rta.analyzer().updates(), updates);
    const auto& bands = rta.analyzer().bands();
    const auto& levels = rta.analyzer().levels();
    double at1k = -999;
    for (size_t b = 0; b < bands.size(); ++b)
        if (bands[b].lowHz <= 1000 && bands[b].highHz > 1000)
            at1k = levels[b];
    EXPECT_NEAR(at1k, 20 * std::log10(amplitude), 0.1);
    EXPECT_NEAR(rta.levels().peakDbfs(), 20 * std::log10(amplitude), 0.01);
    input.failServer("the sound server went away");
    drain();
    EXPECT_FALSE(rta.isRunning());
    EXPECT_EQ(rta.problem(), "the sound server went away");
}

}  // namespace
