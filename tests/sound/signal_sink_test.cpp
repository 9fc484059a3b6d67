// SPDX-License-Identifier: GPL-3.0-or-later
// A test signal played by the playback through the real device, listened to
// at the sink of a private sound server: live changes of its level and
// polarity are heard soon after the call, sample for sample as a straight
// render with the change at a block's first frame, and never as a click.
//
// ctest starts the server (the pulse_server fixture) and points PULSE_SERVER
// at it; these tests share its sink with the other sound tests.

#include "audio/pulse_device.h"
#include "playback/playback_controller.h"
#include "signals/signal_renderer.h"
#include "support/monitor_recorder.h"
#include "support/playback_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::signals::Level;
using zv::signals::LevelMeasure;
using zv::signals::SignalRenderer;
using zv::test::firstSound;
using zv::test::kNoSound;
using zv::test::MonitorRecorder;

constexpr int kRate = zv::test::kSinkRate;

// A sine at unit amplitude.
class TestSine : public zv::signals::SignalSource {
public:
    explicit TestSine(double hz) : m_step(2 * std::numbers::pi * hz / kRate) {}
    int64_t render(double* out, int64_t frames) override
    {
        for (int64_t i = 0; i < frames; ++i) {
            out[i] = std::sin(m_phase);
            m_phase = std::fmod(m_phase + m_step, 2 * std::numbers::pi);
        }
        return frames;
    }
    zv::signals::LevelFigures levelFigures() const override { return {1.0, std::sqrt(0.5), 1.0}; }
    std::unique_ptr<zv::signals::SignalSource> clone() const override { return std::make_unique<TestSine>(*this); }

private:
    double m_step;
    double m_phase = 0;
};

using Change = std::function<void(SignalRenderer&)>;

// `frames` frames of `base` (a copy of it), each change made at its frame.
std::vector<int16_t> renderWith(const SignalRenderer& base, const std::vector<std::pair<size_t, Change>>& changes,
                                size_t frames)
{
    SignalRenderer r(base);
    std::vector<int16_t> out(2 * frames);
    size_t at = 0;
    for (const auto& [frame, change] : changes) {
        r.render(reinterpret_cast<uint8_t*>(out.data() + 2 * at), static_cast<int64_t>(frame - at));
        change(r);
        at = frame;
    }
    r.render(reinterpret_cast<uint8_t*>(out.data() + 2 * at), static_cast<int64_t>(frames - at));
    return out;
}

// The first frame from `from` on at which heard (from its frame `start`)
// and expected part; kNoSound when they agree to the end of either.
size_t firstMismatch(const std::vector<int16_t>& heard, size_t start, const std::vector<int16_t>& expected, size_t from)
{
    for (size_t i = from; 2 * (start + i) + 1 < heard.size() && 2 * i + 1 < expected.size(); ++i)
        if (heard[2 * (start + i)] != expected[2 * i] || heard[2 * (start + i) + 1] != expected[2 * i + 1])
            return i;
    return kNoSound;
}

int largestStep(const std::vector<int16_t>& samples, size_t from, size_t to)
{
    int largest = 0;
    for (size_t i = 2 * (from + 1); i < std::min(2 * to, samples.size()); ++i)
        largest = std::max(largest, std::abs(samples[i] - samples[i - 2]));
    return largest;
}

// The playback of RealPlayer over a device of the given options.
struct Player {
    zv::test::RecordingHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine{settings, host};
    zv::audio::EventQueue queue;
    zv::audio::PulseDevice device;
    zv::test::RecordingView view{queue};
    zv::PlaybackController control{engine, device, view};

    explicit Player(zv::audio::PulseDevice::Options options = {}) : device(queue, std::move(options))
    {
        view.control = &control;
        view.passWaitMs = 10;
        control.setFixedFormat(zv::StreamFormat{});
    }
    void pumpFor(Clock::duration time)
    {
        const auto end = Clock::now() + time;
        while (Clock::now() < end)
            view.pump(10);
    }
};

class SignalSink : public ::testing::Test {
public:
    void SetUp() override
    {
        const char* server = std::getenv("PULSE_SERVER");
        ASSERT_TRUE(server && *server)
            << "PULSE_SERVER is not set: run these tests through ctest, or start a server with "
               "scripts/pulse-server.sh start DIR and set PULSE_SERVER=unix:DIR/native";
    }
    void playAndChange(double hz);
};

// A sine at -6 dBFS held two seconds ahead of the speaker, turned down to
// -12 dBFS and then inverted: each change is heard within 100 ms of its
// call, from the frame where the device cut the stream on, and what the
// sink plays is a straight render with the changes made there, with no
// sample step beyond the sine's own largest at -6 dBFS. At 1 kHz a block
// holds whole periods, so that a stretch played twice or skipped at a
// take-back would sound the same: 997 Hz shows it.
TEST_F(SignalSink, LiveChangesAreHeardWithin100MsWithoutAClick)
{
    for (const double hz : {1000.0, 997.0}) {
        SCOPED_TRACE(hz);
        ASSERT_NO_FATAL_FAILURE(playAndChange(hz));
    }
}

void SignalSink::playAndChange(double hz)
{
    MonitorRecorder recorder;
    // The device as the programs make it: a change lands where it cuts the
    // stream, a little ahead of the speaker.
    Player p;
    const SignalRenderer base(std::make_unique<TestSine>(hz), zv::StreamFormat{}, Level{-6.0, LevelMeasure::Peak});
    ASSERT_EQ(recorder.start(), "");
    p.control.startSignal(std::make_unique<SignalRenderer>(base));
    ASSERT_TRUE(p.control.isPlayingSignal()) << (p.view.warnings.empty() ? "" : p.view.warnings[0]);
    p.pumpFor(700ms);

    const Change quieter = [](SignalRenderer& r) { r.setLevel({-12.0, LevelMeasure::Peak}); };
    const Change flip = [](SignalRenderer& r) { r.setInverted(!r.inverted()); };
    std::vector<Clock::time_point> called;
    for (const Change& change : {quieter, flip}) {
        called.push_back(Clock::now());
        p.control.changeSignal(change);
        p.pumpFor(500ms);
    }
    p.control.stop();
    const auto fade = p.device.lastFade();
    ASSERT_TRUE(fade) << "the stop did not fade";
    ASSERT_TRUE(zv::test::waitForSilence(recorder));
    recorder.stop();
    EXPECT_TRUE(p.view.messages.empty());
    EXPECT_EQ(p.device.playbackUnderflows(), 0u);

    const std::vector<int16_t> heard = recorder.samples();
    const size_t frames = static_cast<size_t>(fade->firstFrame);
    const std::vector<int16_t> unchanged = renderWith(base, {}, frames);
    const size_t first = firstSound(heard);
    ASSERT_NE(first, kNoSound) << "nothing was heard";
    ASSERT_GE(first, firstSound(unchanged));
    const size_t start = first - firstSound(unchanged);

    // Each change at the frame where the sound first parts from what it was
    // (or a few frames before, when a ramp's first frames round alike).
    std::vector<std::pair<size_t, Change>> made;
    const Change changes[] = {quieter, flip};
    for (size_t n = 0; n < 2; ++n) {
        const std::vector<int16_t> before = renderWith(base, made, frames);
        const size_t parts = firstMismatch(heard, start, before, made.empty() ? 0 : made.back().first);
        ASSERT_NE(parts, kNoSound) << "change " << n << " was not heard";
        bool found = false;
        const size_t earliest = made.empty() ? 0 : made.back().first;
        for (size_t at = parts; at + 8 > parts && at >= earliest; --at) {
            auto withIt = made;
            withIt.emplace_back(at, changes[n]);
            const std::vector<int16_t> after = renderWith(base, withIt, std::min(frames, at + kRate / 2));
            if (firstMismatch(heard, start, after, at) == kNoSound) {
                made = withIt;
                found = true;
                break;
            }
        }
        ASSERT_TRUE(found) << "change " << n << " is not the change made at one frame (parts at frame " << parts << ")";
        const auto landed = recorder.timeOf(start + made.back().first) - called[n];
        EXPECT_LE(landed, 100ms) << "change " << n << " was heard " << zv::test::seconds(landed) * 1000
                                 << " ms after its call";
        EXPECT_GE(landed, -20ms) << "change " << n << " was heard before its call";
    }
    const size_t mismatch = firstMismatch(heard, start, renderWith(base, made, frames), 0);
    EXPECT_EQ(mismatch, kNoSound) << "the sound parts from the render with the changes at frame " << mismatch;

    // The sine's own largest step at -6 dBFS, a ramp's slope and rounding aside.
    const int own = largestStep(unchanged, 0, frames);
    EXPECT_LE(largestStep(heard, start, start + frames), own + own / 100 + 2)
        << "the sine's own largest step is " << own;
}

}  // namespace
