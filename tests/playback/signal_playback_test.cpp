// SPDX-License-Identifier: GPL-3.0-or-later
// A test signal (a SignalRenderer) played by the controller over the scripted
// device: its blocks back to back as a straight render holds them, an
// endless signal until the stop, one of its own length to its end, and live
// changes heard from the first frame the speaker has not reached, without a
// step in the samples.

#include "audio/device_result.h"
#include "playback/playback_controller.h"
#include "signals/signal_renderer.h"
#include "support/playback_support.h"
#include "support/scripted_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

namespace {

using namespace zv;
using signals::Level;
using signals::LevelMeasure;
using signals::SignalRenderer;

// A sine at unit amplitude whose frequency may change while it plays, its
// phase running on; `length` frames long when given.
class TestSine : public signals::SignalSource {
public:
    TestSine(double hz, int32_t rate, std::optional<uint64_t> length = std::nullopt)
        : m_hz(hz), m_rate(rate), m_length(length)
    {
    }
    int64_t render(double* out, int64_t frames) override
    {
        if (m_length)
            frames = std::min<int64_t>(frames, static_cast<int64_t>(*m_length - m_at));
        const double step = 2 * std::numbers::pi * m_hz / m_rate;
        for (int64_t i = 0; i < frames; ++i) {
            out[i] = std::sin(m_phase);
            m_phase = std::fmod(m_phase + step, 2 * std::numbers::pi);
        }
        m_at += static_cast<uint64_t>(frames);
        return frames;
    }
    std::optional<uint64_t> lengthFrames() const override { return m_length; }
    signals::LevelFigures levelFigures() const override { return {1.0, std::sqrt(0.5), 1.0}; }
    bool setFrequencies(double f1, double) override
    {
        m_hz = f1;
        return true;
    }
    std::unique_ptr<signals::SignalSource> clone() const override { return std::make_unique<TestSine>(*this); }

private:
    double m_hz;
    int32_t m_rate;
    std::optional<uint64_t> m_length;
    uint64_t m_at = 0;
    double m_phase = 0;
};

// 997 Hz: no whole number of periods in a block, so that a block skipped or
// played twice breaks the phase.
SignalRenderer sineRenderer(StreamFormat format, std::optional<uint64_t> length = std::nullopt,
                            Level level = {-6.0, LevelMeasure::Peak})
{
    return SignalRenderer(std::make_unique<TestSine>(997.0, format.rate, length), format, level);
}

std::vector<uint8_t> renderBytes(SignalRenderer& r, int64_t frames)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(frames * r.format().bytesPerFrame()));
    bytes.resize(static_cast<size_t>(r.render(bytes.data(), frames) * r.format().bytesPerFrame()));
    return bytes;
}

std::vector<uint8_t> bytesOf(const audio::ScriptedDevice::Block& block)
{
    std::vector<uint8_t> bytes(block.samples.size() * 2);
    std::memcpy(bytes.data(), block.samples.data(), bytes.size());
    return bytes;
}

// The left channel of 16-bit stereo bytes.
std::vector<int> leftOf(const std::vector<uint8_t>& bytes)
{
    std::vector<int> left;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        int16_t v;
        std::memcpy(&v, &bytes[at], 2);
        left.push_back(v);
    }
    return left;
}

int largestStep(const std::vector<int>& samples)
{
    int largest = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        largest = std::max(largest, std::abs(samples[i] - samples[i - 1]));
    return largest;
}

struct SignalPlayback : ::testing::Test, zv::test::ScriptedPlayback {
    // Starts the signal and lets the device report that it is open.
    void startSignal(const SignalRenderer& renderer)
    {
        control.startSignal(std::make_unique<SignalRenderer>(renderer));
        view.pump();
    }
    // The oldest queued block has played, and the controller has seen it.
    void complete()
    {
        ASSERT_TRUE(dev.completeNext());
        view.pump();
    }
    // The frames of the blocks written from `from` on, minus those in
    // `dropped` (taken back), one after the other.
    // What the device played: its blocks in order, but those dropped by a
    // take-back and the frames a cut dropped of its block.
    std::vector<uint8_t> played(const std::vector<size_t>& dropped = {}, size_t from = 0, int frameBytes = 4) const
    {
        std::vector<uint8_t> all;
        for (size_t i = from; i < dev.blocks.size(); ++i)
            if (std::find(dropped.begin(), dropped.end(), i) == dropped.end()) {
                std::vector<uint8_t> b = bytesOf(dev.blocks[i]);
                for (const auto& [block, kept] : dev.cuts)
                    if (block == i)
                        b.resize(std::min(b.size(), static_cast<size_t>(kept) * static_cast<size_t>(frameBytes)));
                all.insert(all.end(), b.begin(), b.end());
            }
        return all;
    }
    void expectIdleWindow()
    {
        EXPECT_EQ(view.led, LampState::Idle);
        EXPECT_EQ(view.startCaption, "&Start");
        EXPECT_FALSE(control.isPlayingSignal());
        for (Control c : {Control::StartFrequency, Control::LeftLevel, Control::SignalGroup})
            EXPECT_TRUE(view.isEnabled(c));
    }
};

// Every block is 200 ms of the rate, and the blocks one after the other are a
// straight render of the same renderer, at every sample format.
TEST_F(SignalPlayback, PlaysItsBlocksBackToBackAsAStraightRender)
{
    const StreamFormat formats[] = {{44100, SampleFormat::S16},
                                    {96000, SampleFormat::S24},
                                    {48000, SampleFormat::F32},
                                    {192000, SampleFormat::S16}};
    for (const StreamFormat format : formats) {
        SCOPED_TRACE(streamFormatText(format));
        dev.blocks.clear();
        SignalRenderer renderer = sineRenderer(format);
        startSignal(renderer);
        ASSERT_TRUE(control.isPlayingSignal());
        EXPECT_EQ(dev.format, pcmFormat(format));
        EXPECT_EQ(view.led, LampState::Playing);
        EXPECT_EQ(view.startCaption, "&STOP");
        for (int i = 0; i < 60; ++i)
            ASSERT_NO_FATAL_FAILURE(complete());
        const auto blockBytes = static_cast<size_t>(format.rate / 5 * format.bytesPerFrame());
        for (const auto& b : dev.blocks)
            ASSERT_EQ(b.samples.size() * 2, blockBytes);
        const std::vector<uint8_t> heard = played();
        SignalRenderer reference(renderer);
        EXPECT_TRUE(heard == renderBytes(reference, static_cast<int64_t>(heard.size() / format.bytesPerFrame())));
        control.stop();
        expectIdleWindow();
    }
}

// An endless signal goes on until the stop, which fades it out, and nothing
// is written after it; a signal of its own length ends by itself once its
// last frame has been heard, as a straight render of it ends.
TEST_F(SignalPlayback, EndlessPlaysUntilTheStopAndAFiniteOneEndsOnceHeard)
{
    // Endless: ten seconds of blocks, and on.
    SignalRenderer endless = sineRenderer({});
    startSignal(endless);
    for (int i = 0; i < 500; ++i)
        ASSERT_NO_FATAL_FAILURE(complete());
    EXPECT_TRUE(control.isPlayingSignal());
    EXPECT_EQ(dev.count("drain"), 0);
    const size_t written = dev.blocks.size();
    control.stop();
    EXPECT_EQ(dev.count("fadeOut"), 1);
    const auto silenced = std::find_if(dev.calls.begin(), dev.calls.end(),
                                       [](const auto& call) { return call.op == "reset" || call.op == "fadeOut"; });
    ASSERT_NE(silenced, dev.calls.end());
    EXPECT_EQ(silenced->op, "fadeOut");
    EXPECT_EQ(dev.blocks.size(), written);
    EXPECT_FALSE(dev.isOpen);
    expectIdleWindow();

    // Finite: lengths of whole blocks, of part of one, shorter than one.
    constexpr uint64_t kBlock = 44100 / 50;
    for (const uint64_t length : {3 * kBlock, 5 * kBlock / 2, uint64_t{100}, kBlock + 1}) {
        SCOPED_TRACE(length);
        dev.blocks.clear();
        dev.calls.clear();
        SignalRenderer finite = sineRenderer({}, length);
        startSignal(finite);
        while (dev.queued.size() > 1)
            ASSERT_NO_FATAL_FAILURE(complete());
        // The last block plays: the device stays open until it has played,
        // and the drain is asked for after it was written.
        ASSERT_EQ(dev.queued.size(), 1u);
        EXPECT_TRUE(dev.isOpen);
        EXPECT_TRUE(control.isPlayingSignal());
        ASSERT_NO_FATAL_FAILURE(complete());
        const auto op = [&](const char* name) {
            return std::find_if(dev.calls.rbegin(), dev.calls.rend(),
                                [&](const auto& call) { return call.op == name; });
        };
        EXPECT_TRUE(op("drain").base() > op("write").base());
        EXPECT_FALSE(dev.isOpen);
        EXPECT_TRUE(control.isClosed());
        EXPECT_EQ(dev.count("fadeOut"), 0);
        SignalRenderer reference(finite);
        EXPECT_TRUE(played() == renderBytes(reference, static_cast<int64_t>(length) + 1000));
        expectIdleWindow();
    }
}

// A live change lands where the device cuts the stream, a little ahead of
// the speaker inside the block playing: what plays is a straight render
// with the change made at that frame, within 100 ms of frames of the
// speaker. No
// sample steps further than the signal's own largest step, louder or
// higher, allows (a ramp's slope and rounding aside).
TEST_F(SignalPlayback, ChangesAreHeardFromTheFirstUnheardFrameWithoutAClick)
{
    using Change = std::function<void(SignalRenderer&)>;
    const Change quieter = [](SignalRenderer& r) { r.setLevel({-12.0, LevelMeasure::Peak}); };
    const Change flip = [](SignalRenderer& r) { r.setInverted(!r.inverted()); };
    const Change higher = [](SignalRenderer& r) { r.setFrequencies(1500, 0); };
    const Change rms = [](SignalRenderer& r) { r.setLevel({-20.0, LevelMeasure::Rms}); };
    struct Case {
        const char* name;
        std::vector<Change> changes;  // made one after the other, the device turning between them
        bool nothingAhead;            // the device holds only the block playing: nothing to take back
    };
    const Case cases[] = {
        {"level -6 to -12 dBFS", {quieter}, false},
        {"polarity", {flip}, false},
        {"frequency", {higher}, false},
        {"RMS level", {rms}, false},
        {"level, then polarity", {quieter, flip}, false},
        {"polarity with nothing to take back", {flip}, true},
    };
    const StreamFormat format{};
    constexpr int64_t kBlock = 44100 / 5;
    // Where the device cuts the block playing: off any period of the tone.
    constexpr int64_t kCut = 1447;
    dev.takeBackKeepFrames = kCut;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev.blocks.clear();
        dev.calls.clear();
        dev.cuts.clear();
        SignalRenderer renderer = sineRenderer(format);
        startSignal(renderer);
        for (int i = 0; i < 7; ++i)
            ASSERT_NO_FATAL_FAILURE(complete());
        if (c.nothingAhead) {
            ASSERT_TRUE(dev.completeNext());  // its refill not yet written
        }

        // The speaker is in the device's front block, the first written
        // after those that played.
        const size_t playing = dev.blocks.size() - dev.queued.size();
        const int64_t heardFrame = static_cast<int64_t>(playing) * kBlock;
        std::vector<size_t> dropped;
        for (size_t i = playing + 1; i < dev.blocks.size(); ++i)
            dropped.push_back(i);
        int changesMade = 0;
        for (const Change& change : c.changes) {
            const size_t before = dev.blocks.size();
            control.changeSignal([&](SignalRenderer& r) {
                change(r);
                ++changesMade;
            });
            // The blocks it took back, if any, return and are written again.
            for (size_t i = playing + 1; i < before; ++i)
                if (std::find(dropped.begin(), dropped.end(), i) == dropped.end())
                    dropped.push_back(i);
            view.pump();
        }
        EXPECT_GE(changesMade, static_cast<int>(c.changes.size()));
        for (int i = 0; i < 10; ++i)
            ASSERT_NO_FATAL_FAILURE(complete());
        const std::vector<uint8_t> heard = played(dropped);

        const int64_t changedAt = heardFrame + kCut;
        EXPECT_LE(changedAt - heardFrame, format.rate / 10);
        SignalRenderer reference(renderer);
        std::vector<uint8_t> expected = renderBytes(reference, changedAt);
        for (const Change& change : c.changes)
            change(reference);
        const std::vector<uint8_t> after = renderBytes(reference, static_cast<int64_t>(heard.size() / 4) - changedAt);
        expected.insert(expected.end(), after.begin(), after.end());
        ASSERT_EQ(heard.size(), expected.size());
        const auto differs = std::mismatch(heard.begin(), heard.end(), expected.begin());
        EXPECT_TRUE(differs.first == heard.end()) << "first difference at frame " << (differs.first - heard.begin()) / 4
                                                  << "; the change was due at frame " << changedAt;

        // The signal's own largest step: the louder level, the higher tone.
        SignalRenderer louder = sineRenderer(format);
        SignalRenderer changed = sineRenderer(format);
        for (const Change& change : c.changes)
            change(changed);
        SignalRenderer changedSettled(changed);
        renderBytes(changedSettled, 4410);  // past the ramp
        const int own = std::max(largestStep(leftOf(renderBytes(louder, 4410))),
                                 largestStep(leftOf(renderBytes(changedSettled, 4410))));
        EXPECT_LE(largestStep(leftOf(heard)), own + own / 100 + 2) << "the signal's own largest step is " << own;
        control.stop();
        expectIdleWindow();
    }
}

// Outside a test signal's playback a change does nothing, and the window's
// other calls leave a playing signal alone: a restart of the window's
// settings, a Page key, a stop that already happened.
TEST_F(SignalPlayback, ChangesAndWindowCallsOutsideTheSignalDoNothing)
{
    int calls = 0;
    const auto change = [&](SignalRenderer&) { ++calls; };
    control.changeSignal(change);
    EXPECT_EQ(calls, 0);

    // A fixed tone of the window's own plays: not a test signal.
    engine.settings().kind = SignalKind::FixedTone;
    control.start();
    view.pump();
    ASSERT_TRUE(control.isPlaying());
    EXPECT_FALSE(control.isPlayingSignal());
    control.changeSignal(change);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(dev.count("takeBack"), 0);

    // startSignal stops it first (with its fade) and plays the signal.
    SignalRenderer renderer = sineRenderer({});
    startSignal(renderer);
    EXPECT_EQ(dev.count("fadeOut"), 1);
    EXPECT_EQ(dev.count("open"), 2);
    EXPECT_TRUE(control.isPlayingSignal());
    ASSERT_NO_FATAL_FAILURE(complete());
    engine.settings().kind = SignalKind::Manual;
    control.restartIfPlaying();
    control.requestManualStep(ManualStep::Up);
    EXPECT_EQ(dev.count("open"), 2);
    EXPECT_EQ(dev.count("takeBack"), 0);
    EXPECT_TRUE(control.isPlayingSignal());
    SignalRenderer reference(renderer);
    const std::vector<uint8_t> heard = played({}, dev.blocks.size() - 3);
    EXPECT_TRUE(heard == renderBytes(reference, static_cast<int64_t>(heard.size() / 4)));

    // start() stops the signal and plays the window's signal again.
    control.start();
    view.pump();
    EXPECT_EQ(dev.count("fadeOut"), 2);
    EXPECT_TRUE(control.isPlaying());
    EXPECT_FALSE(control.isPlayingSignal());
    control.stop();
    control.changeSignal(change);
    EXPECT_EQ(calls, 0);
}

// The format a signal is made at: the fixed one, else the output's own, else
// 44100 Hz 16-bit; the format notice compares the renderer's with the
// output's; a refused open warns as for the window's signals and keeps
// nothing playing.
TEST_F(SignalPlayback, FormatChoiceNoticeAndRefusedOpen)
{
    struct Case {
        std::optional<StreamFormat> fixed;
        std::optional<StreamFormat> own;
        StreamFormat chosen;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {44100, SampleFormat::S16}},
        {std::nullopt, StreamFormat{96000, SampleFormat::S24}, {96000, SampleFormat::S24}},
        {StreamFormat{48000, SampleFormat::F32}, StreamFormat{96000, SampleFormat::S24}, {48000, SampleFormat::F32}},
    };
    for (const Case& c : cases) {
        control.setFixedFormat(c.fixed);
        dev.ownFormat = c.own;
        EXPECT_EQ(control.chooseSignalFormat(), c.chosen);
    }

    dev.ownFormat = StreamFormat{44100, SampleFormat::S16};
    control.setFixedFormat(StreamFormat{48000, SampleFormat::S24});
    startSignal(sineRenderer(control.chooseSignalFormat()));
    EXPECT_TRUE(control.isPlayingSignal());
    EXPECT_EQ(view.formatNotice, formatConversionText({48000, SampleFormat::S24}, {44100, SampleFormat::S16}));
    for (Control c : {Control::StartFrequency, Control::LeftLevel, Control::SignalGroup})
        EXPECT_FALSE(view.isEnabled(c));
    control.stop();
    expectIdleWindow();

    dev.openResult = audio::kBadFormat;
    startSignal(sineRenderer({48000, SampleFormat::S24}));
    EXPECT_FALSE(control.isPlaying());
    EXPECT_FALSE(control.isPlayingSignal());
    ASSERT_EQ(view.warnings.size(), 1u);
    EXPECT_EQ(view.warnings[0], openFailureText(audio::kBadFormat, '.', {}, {48000, SampleFormat::S24}));
}

}  // namespace
