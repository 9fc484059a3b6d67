// SPDX-License-Identifier: GPL-3.0-or-later
// The real input device against private servers: the sources listed with
// their formats, a sink's monitor recorded while the real output device
// plays to that sink (its channels, the playback's rate), the faults that
// end a recording, and the recording's clock, which places a click played
// at a known output frame at the recorded frame that holds it.
//
// ctest runs the PulseAudio cases on the pulse_server fixture, whose null
// sinks run at 44.1 kHz 16-bit, 48 kHz 16-bit, 96 kHz 24-bit, 48 kHz float
// and 48 kHz 32-bit, and the recordings and the click again (PipeWire.*) on
// the PipeWire whose graph runs at 48 kHz, 2048 frames a period.

#include "audio/device_result.h"
#include "audio/pulse_device.h"
#include "audio/pulse_input.h"
#include "format/pcm_format.h"
#include "support/child_process.h"
#include "support/sound_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::SampleFormat;
using zv::StreamFormat;
using zv::audio::InputChannels;
using zv::audio::InputEvent;
using zv::audio::InputEventKind;

const std::string kScript = ZV_PULSE_SERVER_SCRIPT;

zv::test::ChildResult pactl(std::vector<std::string> arguments)
{
    zv::test::ChildOptions options;
    options.limit = 10s;
    arguments.insert(arguments.begin(), "pactl");
    return zv::test::runChild(arguments, options);
}

// A recording taken from the input's queue as it comes.
class Recorder {
public:
    Recorder() = default;
    explicit Recorder(zv::audio::PulseInput::Options options) : m_input(m_queue, std::move(options)) {}
    zv::audio::PulseInput& input() { return m_input; }

    // Takes events for `time`, or until one of kind `until` comes (true).
    bool pump(Clock::duration time, std::optional<InputEventKind> until = std::nullopt)
    {
        const auto end = Clock::now() + time;
        InputEvent event;
        while (Clock::now() < end) {
            if (!m_queue.waitTake(event, 5))
                continue;
            EXPECT_EQ(event.recordingId, m_input.recordingId());
            kinds.push_back(event.kind);
            if (event.kind == InputEventKind::Frames) {
                EXPECT_EQ(event.firstFrame, frames()) << "frames in order, without a gap";
                samples.insert(samples.end(), event.samples.begin(), event.samples.end());
            }
            if (event.kind == InputEventKind::Failed || event.kind == InputEventKind::InputLost)
                texts.push_back(event.text);
            if (until && event.kind == *until)
                return true;
        }
        return false;
    }
    uint64_t frames() const { return samples.size() / std::max<uint32_t>(1, m_input.channels()); }
    size_t count(InputEventKind kind) const
    {
        return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
    }

    std::vector<float> samples;
    std::vector<InputEventKind> kinds;
    std::vector<std::string> texts;

private:
    zv::audio::InputQueue m_queue;
    zv::audio::PulseInput m_input{m_queue};
};

// The real output device playing one block of float frames to one sink.
class Player {
public:
    explicit Player(const std::string& sink) { m_device.chooseOutput({sink, "", false, std::nullopt}); }
    zv::audio::PulseDevice& device() { return m_device; }

    void play(int32_t rate, std::vector<float> stereo)
    {
        m_samples = std::move(stereo);
        ASSERT_EQ(m_device.open(zv::pcmFormat({rate, SampleFormat::F32})), 0u) << m_device.openFailureReason();
        ASSERT_TRUE(waitFor(zv::audio::EventKind::Opened, 2s));
        m_block.setSamples(reinterpret_cast<uint8_t*>(m_samples.data()));
        m_block.setByteCount(static_cast<uint32_t>(m_samples.size() * sizeof(float)));
        ASSERT_EQ(m_device.prepare(&m_block), 0u);
        ASSERT_EQ(m_device.write(&m_block), 0u);
        m_open = true;
    }
    ~Player()
    {
        if (!m_open)
            return;
        m_device.reset();
        m_device.unprepare(&m_block);
        m_device.close();
        EXPECT_TRUE(waitFor(zv::audio::EventKind::Closed, 5s));
    }
    bool waitFor(zv::audio::EventKind kind, Clock::duration limit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            zv::audio::DeviceEvent event;
            if (m_queue.waitTake(event, 10) && event.kind == kind)
                return true;
        }
        return false;
    }

private:
    zv::audio::EventQueue m_queue;
    zv::audio::PulseDevice m_device{m_queue};
    zv::audio::StreamBlock m_block;
    std::vector<float> m_samples;
    bool m_open = false;
};

TEST(RealInput, ListsEverySinksMonitorWithItsFormatDefaultFirst)
{
    zv::audio::InputQueue queue;
    zv::audio::PulseInput input(queue);
    const zv::audio::InputList list = input.listInputs();
    ASSERT_EQ(list.error, "");
    struct Expected {
        const char* sink;
        StreamFormat format;
    };
    const Expected sinks[] = {{"zv", {44100, SampleFormat::S16}},
                              {"zv_48k", {48000, SampleFormat::S16}},
                              {"zv_96k_s24", {96000, SampleFormat::S24}},
                              {"zv_48k_f32", {48000, SampleFormat::F32}},
                              {"zv_48k_s32", {48000, SampleFormat::S24}}};
    for (const Expected& e : sinks) {
        const auto found = std::find_if(list.inputs.begin(), list.inputs.end(), [&e](const zv::audio::Input& i) {
            return i.name == std::string(e.sink) + ".monitor";
        });
        ASSERT_NE(found, list.inputs.end()) << e.sink;
        EXPECT_TRUE(found->isMonitor());
        EXPECT_EQ(found->monitorOf, e.sink);
        EXPECT_FALSE(found->description.empty());
        ASSERT_TRUE(found->format) << e.sink;
        EXPECT_EQ(*found->format, e.format) << e.sink;
        EXPECT_EQ(found->channels, 2u);
    }
    // The server's own default, as pactl tells it, first and alone marked.
    const std::string defaultName = pactl({"get-default-source"}).out;
    ASSERT_FALSE(list.inputs.empty());
    EXPECT_EQ(list.inputs.front().name + "\n", defaultName);
    EXPECT_EQ(std::count_if(list.inputs.begin(), list.inputs.end(), [](const auto& i) { return i.isDefault; }), 1);
    EXPECT_TRUE(list.inputs.front().isDefault);
}

TEST(RealInput, RefusesAnInputTheServerLacksAndARateWeDoNotRecordAt)
{
    zv::audio::InputQueue queue;
    zv::audio::PulseInput input(queue);
    EXPECT_EQ(input.open("zv_no_such.monitor", 48000, InputChannels::Mono), zv::audio::kBadDeviceId);
    EXPECT_NE(input.openFailureReason().find("\"zv_no_such.monitor\""), std::string::npos) << input.openFailureReason();
    EXPECT_EQ(input.open("zv.monitor", 22050, InputChannels::Mono), zv::audio::kBadFormat);
    EXPECT_FALSE(input.isOpen());
    EXPECT_EQ(input.close(), zv::audio::kInvalidHandle);
    // Refusals post nothing.
    InputEvent event;
    EXPECT_FALSE(queue.waitTake(event, 50));
}

struct ServerCase {
    const char* name;
    // A float sink whose monitor at the recording's rate passes what is
    // played as it is, and that rate.
    const char* floatSink;
    int32_t floatRate;
    // A sink played to at its own rate and recorded at another.
    const char* otherSink;
    int32_t otherSinkRate;
    int32_t recordRate;
};

std::ostream& operator<<(std::ostream& out, const ServerCase& c) { return out << c.name; }

class Recording : public ::testing::TestWithParam<ServerCase> {};

// Left and right at their own levels (steady values): Mono keeps the left,
// All both, interleaved; the close posts Closed and no frames follow it.
TEST_P(Recording, MonoKeepsTheFirstChannelAllKeepsEveryChannel)
{
    const ServerCase c = GetParam();
    for (const InputChannels channels : {InputChannels::Mono, InputChannels::All}) {
        Recorder recorder;
        ASSERT_EQ(recorder.input().open(std::string(c.floatSink) + ".monitor", c.floatRate, channels), 0u)
            << recorder.input().openFailureReason();
        EXPECT_TRUE(recorder.pump(1s, InputEventKind::Opened));
        EXPECT_EQ(recorder.input().channels(), channels == InputChannels::Mono ? 1u : 2u);
        std::vector<float> stereo(static_cast<size_t>(c.floatRate) * 2);
        for (size_t f = 0; f < stereo.size() / 2; ++f) {
            stereo[2 * f] = 0.5f;
            stereo[2 * f + 1] = -0.25f;
        }
        {
            Player player(c.floatSink);
            player.play(c.floatRate, stereo);
            recorder.pump(700ms);
        }
        EXPECT_EQ(recorder.input().close(), 0u);
        EXPECT_TRUE(recorder.pump(1s, InputEventKind::Closed));
        const size_t framesAtClose = recorder.samples.size();
        recorder.pump(100ms);
        EXPECT_EQ(recorder.samples.size(), framesAtClose) << "frames after the close";
        EXPECT_EQ(recorder.count(InputEventKind::Opened), 1u);

        const uint32_t width = recorder.input().channels();
        size_t left = 0, right = 0;
        for (size_t at = 0; at + width <= recorder.samples.size(); at += width) {
            left += recorder.samples[at] == 0.5f;
            if (width == 2)
                right += recorder.samples[at + 1] == -0.25f;
            if (width == 2 && recorder.samples[at] == 0.5f) {
                EXPECT_EQ(recorder.samples[at + 1], -0.25f) << "frame " << at / width;
            }
        }
        EXPECT_GT(left, static_cast<size_t>(c.floatRate) * 4 / 10);
        EXPECT_EQ(right, width == 2 ? left : 0u);
    }
}

// A source at one rate recorded at a playback's other rate: the server
// converts, and a 1 kHz tone is still 1 kHz in the recording.
TEST_P(Recording, RecordsAtTheRateAskedForFromASourceAtAnother)
{
    const ServerCase c = GetParam();
    Recorder recorder;
    ASSERT_EQ(recorder.input().open(std::string(c.otherSink) + ".monitor", c.recordRate, InputChannels::Mono), 0u)
        << recorder.input().openFailureReason();
    EXPECT_EQ(recorder.input().rate(), c.recordRate);
    std::vector<float> stereo(static_cast<size_t>(c.otherSinkRate) * 2 * 2);
    for (size_t f = 0; f < stereo.size() / 2; ++f)
        stereo[2 * f] = stereo[2 * f + 1] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(f) / c.otherSinkRate));
    Player player(c.otherSink);
    player.play(c.otherSinkRate, stereo);
    recorder.pump(1500ms);
    // A second of the tone, from just after it begins: whole cycles counted
    // by their rising zero crossings.
    const auto second = static_cast<size_t>(c.recordRate);
    size_t start = 0;
    while (start < recorder.samples.size() && std::fabs(recorder.samples[start]) < 0.1f)
        ++start;
    ASSERT_LT(start + second + 100, recorder.samples.size()) << "the tone was not recorded for a second";
    start += 100;
    int rising = 0;
    for (size_t i = start + 1; i < start + second; ++i)
        rising += recorder.samples[i - 1] < 0 && recorder.samples[i] >= 0;
    EXPECT_NEAR(rising, 1000, 1);
}

const ServerCase kPulseServer[] = {{"sinks", "zv_48k_f32", 48000, "zv", 44100, 48000}};
INSTANTIATE_TEST_SUITE_P(PulseAudio, Recording, ::testing::ValuesIn(kPulseServer),
                         [](const ::testing::TestParamInfo<ServerCase>& param) { return param.param.name; });
// PipeWire's sinks run at its graph's 48 kHz, in float.
const ServerCase kPipeWireServer[] = {{"sinks", "zv", 48000, "zv_second", 48000, 44100}};
INSTANTIATE_TEST_SUITE_P(PipeWireDefaultRate, Recording, ::testing::ValuesIn(kPipeWireServer),
                         [](const ::testing::TestParamInfo<ServerCase>& param) { return param.param.name; });

TEST(RealInput, SourceGoneEndsTheRecordingWithInputLost)
{
    const zv::test::ChildResult loaded = pactl(
        {"load-module", "module-null-sink", "sink_name=zv_input_gone", "sink_properties=device.description=Vanishing"});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    const std::string module = loaded.out.substr(0, loaded.out.find('\n'));
    Recorder recorder;
    ASSERT_EQ(recorder.input().open("zv_input_gone.monitor", 48000, InputChannels::Mono), 0u)
        << recorder.input().openFailureReason();
    recorder.pump(300ms);
    ASSERT_EQ(pactl({"unload-module", module}).exitCode, 0);
    EXPECT_TRUE(recorder.pump(2s, InputEventKind::InputLost));
    ASSERT_EQ(recorder.texts.size(), 1u);
    EXPECT_NE(recorder.texts[0].find("zv_input_gone.monitor"), std::string::npos) << recorder.texts[0];
    EXPECT_NE(recorder.texts[0].find("went away"), std::string::npos) << recorder.texts[0];
    EXPECT_FALSE(recorder.input().isOpen());
    EXPECT_EQ(recorder.input().close(), zv::audio::kInvalidHandle);
    EXPECT_EQ(recorder.count(InputEventKind::Failed), 0u);
}

TEST(RealInputServerLoss, ServerGoneEndsTheRecordingWithFailed)
{
    zv::test::TempDir dir;
    zv::test::SoundServer server(kScript, dir / "pulse", zv::test::SoundServer::Errors::Kept, 15s);
    ASSERT_TRUE(server.start()) << server.errors();
    zv::audio::PulseInput::Options options;
    options.server = server.pulseServer();
    Recorder recorder(options);
    ASSERT_EQ(recorder.input().open("zv.monitor", 44100, InputChannels::Mono), 0u)
        << recorder.input().openFailureReason();
    recorder.pump(300ms);
    EXPECT_GT(recorder.frames(), 0u);
    pid_t pid = 0;
    std::ifstream(server.dir() + "/pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(recorder.pump(3s, InputEventKind::Failed));
    ASSERT_EQ(recorder.texts.size(), 1u);
    EXPECT_NE(recorder.texts[0].find("the sound server went away"), std::string::npos) << recorder.texts[0];
    EXPECT_FALSE(recorder.input().isOpen());
    // A server that is back is recorded from again by the same device.
    ASSERT_TRUE(server.start()) << server.errors();
    ASSERT_EQ(recorder.input().open("zv.monitor", 44100, InputChannels::Mono), 0u)
        << recorder.input().openFailureReason();
    EXPECT_TRUE(recorder.pump(2s, InputEventKind::Opened));
}

struct ClickCase {
    const char* sink;
    int32_t rate;
    // The server's period, on a server that counts whole periods; 0 where
    // it counts frame by frame.
    int64_t period;
};

std::ostream& operator<<(std::ostream& out, const ClickCase& c) { return out << c.sink << " at " << c.rate << " Hz"; }

class Click : public ::testing::TestWithParam<ClickCase> {};

// A one-frame click at a known output frame, played by the output device to
// the sink while its monitor is recorded; the clocks of the two devices,
// read while both run, predict the recorded frame that holds it. Five runs,
// each with a new playback and recording.
TEST_P(Click, IsRecordedAtThePredictedFrame)
{
    const ClickCase c = GetParam();
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Recorder recorder;
        ASSERT_EQ(recorder.input().open(std::string(c.sink) + ".monitor", c.rate, InputChannels::Mono), 0u)
            << recorder.input().openFailureReason();
        recorder.pump(200ms);
        // A frame that moves from run to run, and lies at another place in
        // the server's periods each time.
        const uint64_t clickFrame = static_cast<uint64_t>(c.rate) * 3 / 10 + 17 + static_cast<uint64_t>(run) * 101;
        std::vector<float> stereo(static_cast<size_t>(c.rate) * 2 * 2, 0.0f);
        stereo[clickFrame * 2] = stereo[clickFrame * 2 + 1] = 0.9f;
        std::optional<int64_t> prediction;
        {
            Player player(c.sink);
            player.play(c.rate, stereo);
            recorder.pump(1200ms);
            prediction = zv::audio::recordedFrameAtOutputFrame(player.device(), recorder.input(), clickFrame);
            recorder.pump(200ms);
        }
        ASSERT_TRUE(prediction) << "a device's clock said nothing";
        const auto peak = std::max_element(recorder.samples.begin(), recorder.samples.end(),
                                           [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        ASSERT_GT(std::fabs(*peak), 0.5f) << "the click was not recorded";
        const auto found = static_cast<int64_t>(peak - recorder.samples.begin());
        const int64_t predicted = *prediction;
        if (c.period == 0) {
            EXPECT_NEAR(static_cast<double>(found), static_cast<double>(predicted), 1.0);
        } else {
            // Each clock a bound on its stream: the click comes after the
            // prediction, by less than a period.
            EXPECT_GE(found, predicted);
            EXPECT_LT(found, predicted + c.period);
        }
    }
}

std::string clickName(const ::testing::TestParamInfo<ClickCase>& param) { return param.param.sink; }

const ClickCase kPulseSinks[] = {
    {"zv", 44100, 0}, {"zv_48k", 48000, 0}, {"zv_96k_s24", 96000, 0}, {"zv_48k_f32", 48000, 0}};
INSTANTIATE_TEST_SUITE_P(PulseAudio, Click, ::testing::ValuesIn(kPulseSinks), clickName);

const ClickCase kPipeWireSinks[] = {{"zv", 48000, 2048}};
INSTANTIATE_TEST_SUITE_P(PipeWireDefaultRate, Click, ::testing::ValuesIn(kPipeWireSinks), clickName);

}  // namespace
