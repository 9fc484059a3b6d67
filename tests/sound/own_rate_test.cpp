// SPDX-License-Identifier: GPL-3.0-or-later
// Every signal kind played at the output's own rate and sample format, the
// playback's default: the generator, the real device and the playback
// control in this process, heard at the sink's monitor in the sink's format
// and compared sample for sample with the data a save of the same settings
// at that format writes. Nothing on the way may convert it.
//
// ctest runs the PulseAudio cases (PulseAudio/*) on the pulse_server
// fixture's null sinks at 48 kHz 16-bit, 96 kHz 24-bit and 48 kHz float, and
// the PipeWire cases (PipeWireDefaultRate/*, OwnRateRenderTool.*) on a
// PipeWire whose graph runs at its own default 48 kHz, whose sinks report
// float.

#include "audio/pulse_device.h"
#include "engine/programmed_steps.h"
#include "engine/signal_choices.h"
#include "engine/signal_engine.h"
#include "engine/wave_writer.h"
#include "format/pcm_format.h"
#include "playback/playback_controller.h"
#include "support/child_process.h"
#include "support/monitor_recorder.h"
#include "support/playback_support.h"
#include "support/real_player.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#ifndef ZV_BIN_DIR
#error "ZV_BIN_DIR must name the folder where the build writes pink.wav"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::SampleFormat;
using zv::SignalKind;
using zv::StreamFormat;
using zv::test::firstDifference;
using zv::test::firstSound;
using zv::test::kNoSound;
using zv::test::lineUp;
using zv::test::MonitorRecorder;
using zv::test::TempDir;
using zv::test::waitForSilence;

const std::string kPinkPath = std::string(ZV_BIN_DIR) + "/pink.wav";

std::string formatText(StreamFormat format)
{
    return std::to_string(format.rate) + " Hz " + std::string(zv::sampleFormatTraits(format.sample).text);
}

struct SinkCase {
    const char* sink;
    StreamFormat format;  // the sink's own, which the playback must choose
};

std::ostream& operator<<(std::ostream& out, const SinkCase& c)
{
    return out << c.sink << " (" << formatText(c.format) << ")";
}

const SinkCase kPulseSinks[] = {
    {"zv_48k", {48000, SampleFormat::S16}},
    {"zv_96k_s24", {96000, SampleFormat::S24}},
    {"zv_48k_f32", {48000, SampleFormat::F32}},
};
const SinkCase kPipeWireSinks[] = {
    {"zv", {48000, SampleFormat::F32}},
};

struct KindCase {
    const char* name;
    SignalKind kind;
    // How long a signal that plays until stopped is played before the stop;
    // a stepped one (0 here) plays to its end by itself.
    Clock::duration playFor;
};

std::ostream& operator<<(std::ostream& out, const KindCase& c) { return out << c.name; }

// Short settings throughout: a slow sweep of 4 steps of 100 ms, a programmed
// one of 6 steps in 600 ms; the loops long enough to be heard round once at
// least (a fast sweep's loop is 1.3 s).
const KindCase kKinds[] = {
    {"FastSmooth", SignalKind::FastSmooth, 1700ms},
    {"FastStepped", SignalKind::FastStepped, 1700ms},
    {"WhiteNoise", SignalKind::WhiteNoise, 1700ms},
    {"PinkNoise", SignalKind::PinkNoise, 1700ms},
    {"Slow", SignalKind::Slow, 0ms},
    {"Programmed", SignalKind::Programmed, 0ms},
    {"Manual", SignalKind::Manual, 700ms},
    {"FixedTone", SignalKind::FixedTone, 700ms},
};

void applyKind(zv::SignalSettings& settings, SignalKind kind)
{
    settings.kind = kind;
    settings.startHz = 1000;
    settings.endHz = 4000;
    settings.pinkSourcePath = kPinkPath;
    if (kind == SignalKind::Programmed) {
        const zv::ProgrammedSteps plan = zv::planProgrammedSteps(600, 6);
        settings.steps.totalMs = plan.totalMs;
        settings.steps.count = plan.stepCount;
        settings.steps.stepMs = plan.stepMs;
    } else {
        settings.steps.count = 4;
        settings.steps.stepMs = 100;
    }
}

// The bytes of the "data" chunk of a saved plain RIFF WAVE file.
std::vector<uint8_t> dataChunk(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto le32 = [&file](size_t at) {
        return static_cast<uint32_t>(file[at]) | static_cast<uint32_t>(file[at + 1]) << 8 |
               static_cast<uint32_t>(file[at + 2]) << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
    };
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return {};
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = le32(at + 4);
        if (std::memcmp(file.data() + at, "data", 4) == 0) {
            if (at + 8 + size > file.size())
                return {};
            return {file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    file.begin() + static_cast<std::ptrdiff_t>(at + 8 + size)};
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// What a save of `kind` at `format` writes as its data: a stepped sweep's
// every block back to back; of any other kind `frames` frames (a looping
// signal's period repeated, a tone rendered on).
std::vector<uint8_t> savedData(SignalKind kind, StreamFormat format, uint64_t frames)
{
    TempDir dir;
    zv::test::RecordingHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine(settings, host);
    applyKind(engine.settings(), kind);
    engine.settings().format = format;
    const bool everyStep = kind == SignalKind::Slow || kind == SignalKind::Programmed;
    const std::optional<uint64_t> length = everyStep ? std::nullopt : std::optional(frames);
    const zv::SaveResult saved = zv::saveWaveFile(engine, dir / "saved.wav", "2024-01-01", length);
    EXPECT_TRUE(saved.saved) << saved.message;
    return dataChunk(dir / "saved.wav");
}

// At no fixed format: the output's own.
using Player = zv::test::RealPlayer;

void expectHeardExactly(const std::vector<uint8_t>& heard, const std::vector<uint8_t>& expected, StreamFormat format,
                        bool silentAfter)
{
    const size_t start = lineUp(heard, expected, format);
    ASSERT_NE(start, kNoSound) << "nothing was heard, or it sounded too soon";
    const auto frameBytes = static_cast<size_t>(format.bytesPerFrame());
    ASSERT_GE(heard.size() / frameBytes, start + expected.size() / frameBytes)
        << "only " << heard.size() / frameBytes - start << " of " << expected.size() / frameBytes
        << " frames were heard";
    const size_t differs = firstDifference(heard, start, expected, format);
    EXPECT_EQ(differs, kNoSound) << "heard differs from the saved data at frame " << differs << " of "
                                 << expected.size() / frameBytes << " (left: saved "
                                 << zv::test::sampleAt(expected, format.sample, 2 * differs) << ", heard "
                                 << zv::test::sampleAt(heard, format.sample, 2 * (start + differs)) << ")";
    if (silentAfter) {
        EXPECT_EQ(firstSound(heard, format, start + expected.size() / frameBytes), kNoSound)
            << "sound after the last block";
    }
}

class OwnRate : public ::testing::TestWithParam<std::tuple<SinkCase, KindCase>> {
public:
    void SetUp() override
    {
        const char* server = std::getenv("PULSE_SERVER");
        ASSERT_TRUE(server && *server) << "PULSE_SERVER is not set: run these tests through ctest";
    }
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<SinkCase, KindCase>>& info)
{
    return std::string(std::get<0>(info.param).sink) + "_" + std::get<1>(info.param).name;
}

TEST_P(OwnRate, PlaysEveryKindSampleExactAtTheOutputsOwnFormat)
{
    const auto& [sink, kind] = GetParam();
    const StreamFormat format = sink.format;
    const auto frameBytes = static_cast<size_t>(format.bytesPerFrame());
    Player p;
    p.device.chooseOutput({sink.sink, "", false, std::nullopt});
    applyKind(p.engine.settings(), kind.kind);
    p.view.f1Text = "1000";
    p.view.f2Text = "4000";

    MonitorRecorder recorder(std::string(sink.sink) + ".monitor", 441, format);
    ASSERT_EQ(recorder.start(), "");
    p.control.start();
    ASSERT_TRUE(p.control.isPlaying()) << (p.view.warnings.empty() ? "" : p.view.warnings[0]);
    // The playback renders at the sink's own format, so the server has
    // nothing to convert and says nothing of it.
    EXPECT_EQ(formatText(p.engine.settings().format), formatText(format));
    EXPECT_EQ(zv::formatConversionText(p.engine.settings().format, format), "");

    const bool stepped = kind.playFor == 0ms;
    if (stepped) {
        EXPECT_TRUE(p.pumpUntilClosed(5s)) << "the sweep did not end by itself";
        p.pumpFor(100ms);
    } else {
        p.pumpFor(kind.playFor);
        p.control.stop();
    }
    ASSERT_TRUE(waitForSilence(recorder));
    recorder.stop();
    ASSERT_EQ(recorder.error(), "");
    EXPECT_TRUE(p.view.messages.empty()) << p.view.messages.front();

    // What was heard before the stop's fade: at least the length played, less
    // what the device buffers ahead, from the first sound on.
    const uint64_t compared =
        stepped ? 0
                : static_cast<uint64_t>(format.rate) *
                      static_cast<uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(kind.playFor).count() - 400) /
                      1000;
    const std::vector<uint8_t> saved = savedData(kind.kind, format, compared);
    ASSERT_FALSE(saved.empty());
    if (!stepped) {
        ASSERT_EQ(saved.size(), compared * frameBytes);
    }
    expectHeardExactly(recorder.bytes(), saved, format, stepped);
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, OwnRate,
                         ::testing::Combine(::testing::ValuesIn(kPulseSinks), ::testing::ValuesIn(kKinds)), caseName);
INSTANTIATE_TEST_SUITE_P(PipeWireDefaultRate, OwnRate,
                         ::testing::Combine(::testing::ValuesIn(kPipeWireSinks), ::testing::ValuesIn(kKinds)),
                         caseName);

// The render tool's --play at the output's own format, by default: heard as
// the same options save at that format; at a fixed format the server will
// convert, it says so on its standard error, and at the output's own it
// says nothing of it.
TEST(OwnRateRenderTool, PlaysTheOutputsOwnFormatExactlyAndSaysWhenTheServerConverts)
{
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_TRUE(server && *server) << "PULSE_SERVER is not set: run these tests through ctest";
    const StreamFormat own{48000, SampleFormat::F32};
    const std::vector<std::string> signal = {"--speed", "fast-smooth", "--f1", "1000", "--f2", "4000"};
    zv::test::ChildOptions options;
    options.limit = 20s;

    TempDir dir;
    std::vector<std::string> save = {ZV_RENDER_TOOL};
    save.insert(save.end(), signal.begin(), signal.end());
    save.insert(save.end(), {"--rate", "48000", "--format", "f32", "--seconds", "1", dir / "tool.wav"});
    const zv::test::ChildResult saved = zv::test::runChild(save, options);
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    std::vector<uint8_t> expected = dataChunk(dir / "tool.wav");
    ASSERT_EQ(expected.size(), size_t{48000} * own.bytesPerFrame());
    // Up to where the fade of the end of its second may begin.
    expected.resize(size_t{48000} * 8 / 10 * own.bytesPerFrame());

    MonitorRecorder recorder("zv.monitor", 441, own);
    ASSERT_EQ(recorder.start(), "");
    std::vector<std::string> play = {ZV_RENDER_TOOL};
    play.insert(play.end(), signal.begin(), signal.end());
    play.insert(play.end(), {"--play", "--seconds", "1"});
    const zv::test::ChildResult played = zv::test::runChild(play, options);
    ASSERT_TRUE(waitForSilence(recorder));
    recorder.stop();
    ASSERT_EQ(played.exitCode, 0) << played.err;
    EXPECT_EQ(played.err.find("converts"), std::string::npos) << played.err;
    expectHeardExactly(recorder.bytes(), expected, own, false);

    std::vector<std::string> fixed = play;
    fixed.insert(fixed.end(), {"--rate", "44100", "--format", "s16"});
    const zv::test::ChildResult converted = zv::test::runChild(fixed, options);
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    EXPECT_NE(converted.err.find(zv::formatConversionText(StreamFormat{}, own)), std::string::npos) << converted.err;
}

}  // namespace
