// SPDX-License-Identifier: GPL-3.0-or-later
// The real device at each output's own rate and sample format: what the
// server says each of its sinks runs at, and blocks of every format played
// to a sink of that format, heard sample for sample at its monitor, to the
// end or through a stop's fade.
//
// ctest runs the PulseAudio cases (PulseAudio/*) on the pulse_server fixture,
// whose null sinks run at 44.1 kHz 16-bit, 48 kHz 16-bit, 96 kHz 24-bit,
// 48 kHz float and 48 kHz 32-bit integer, and the PipeWire cases (PipeWireDefaultRate/*) on a PipeWire
// whose graph runs at its own default 48 kHz, whose sinks all report float.
// The test signal is the test's own: two tones, one a channel, at the full
// resolution of the format, so that any conversion on the way shows.

#include "audio/device_result.h"
#include "audio/fade.h"
#include "audio/pulse_device.h"
#include "format/pcm_format.h"
#include "support/child_process.h"
#include "support/monitor_recorder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace zv {

// A format in a failure's text.
std::ostream& operator<<(std::ostream& out, const StreamFormat& format)
{
    return out << format.rate << " Hz " << sampleFormatTraits(format.sample).text;
}

}  // namespace zv

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::SampleFormat;
using zv::StreamFormat;
using zv::audio::DeviceEvent;
using zv::audio::EventKind;
using zv::audio::StreamBlock;
using zv::test::endOfSound;
using zv::test::firstDifference;
using zv::test::firstSound;
using zv::test::kNoSound;
using zv::test::lineUp;
using zv::test::MonitorRecorder;
using zv::test::sampleAt;
using zv::test::waitForSilence;

struct SinkCase {
    const char* sink;
    StreamFormat format;  // what the server says the sink runs at
};

// PulseAudio's null sinks run at the rate and format they were made with.
const SinkCase kPulseSinks[] = {
    {"zv", {44100, SampleFormat::S16}},
    {"zv_48k", {48000, SampleFormat::S16}},
    {"zv_96k_s24", {96000, SampleFormat::S24}},
    {"zv_48k_f32", {48000, SampleFormat::F32}},
    // A 32-bit integer output takes 24-bit samples unchanged.
    {"zv_48k_s32", {48000, SampleFormat::S24}},
};
// PipeWire's at its graph's rate, in the float format it mixes in.
const SinkCase kPipeWireSinks[] = {
    {"zv", {48000, SampleFormat::F32}},
    {"zv_second", {48000, SampleFormat::F32}},
};

std::ostream& operator<<(std::ostream& out, const SinkCase& c) { return out << c.sink << " (" << c.format << ")"; }

std::string caseName(const ::testing::TestParamInfo<SinkCase>& info) { return info.param.sink; }

// Frame `frame` of the test signal in `format`: 997 Hz on the left and
// 1503 Hz on the right (each `shift` times higher) at about -1 dBFS, out of
// phase at the start so that no frame is silent, each sample at the
// format's full resolution.
void putTestFrame(uint8_t* out, StreamFormat format, uint64_t frame, double shift)
{
    const double t = static_cast<double>(frame) / format.rate;
    const double values[2] = {0.89 * std::sin(2 * std::numbers::pi * 997 * shift * t + 0.3),
                              -0.89 * std::sin(2 * std::numbers::pi * 1503 * shift * t + 1.1)};
    for (const double v : values) {
        switch (format.sample) {
        case SampleFormat::S16: {
            const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767)));
            *out++ = static_cast<uint8_t>(s);
            *out++ = static_cast<uint8_t>(s >> 8);
            break;
        }
        case SampleFormat::S24: {
            const auto s = static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 8388607)));
            *out++ = static_cast<uint8_t>(s);
            *out++ = static_cast<uint8_t>(s >> 8);
            *out++ = static_cast<uint8_t>(s >> 16);
            break;
        }
        case SampleFormat::F32: {
            const auto f = static_cast<float>(v);
            std::memcpy(out, &f, sizeof f);
            out += sizeof f;
            break;
        }
        }
    }
}

std::vector<uint8_t> testSignal(StreamFormat format, uint64_t frames, double shift = 1.0)
{
    const auto frameBytes = static_cast<size_t>(format.bytesPerFrame());
    std::vector<uint8_t> bytes(frames * frameBytes);
    for (uint64_t f = 0; f < frames; ++f)
        putTestFrame(bytes.data() + f * frameBytes, format, f, shift);
    return bytes;
}

// This process's streams on the server, as `pactl list sink-inputs` shows
// them: each stream's paragraph.
std::vector<std::string> ourStreamListings()
{
    zv::test::ChildOptions options;
    options.limit = 10s;
    const zv::test::ChildResult listed = zv::test::runChild({"pactl", "list", "sink-inputs"}, options);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    const std::string mark = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    std::vector<std::string> ours;
    size_t at = 0;
    while (at < listed.out.size()) {
        size_t next = listed.out.find("\nSink Input #", at + 1);
        if (next == std::string::npos)
            next = listed.out.size();
        const std::string paragraph = listed.out.substr(at, next - at);
        if (paragraph.find(mark) != std::string::npos)
            ours.push_back(paragraph);
        at = next;
    }
    return ours;
}

bool onPipeWire()
{
    zv::test::ChildOptions options;
    options.limit = 10s;
    return zv::test::runChild({"pactl", "info"}, options).out.find("PipeWire") != std::string::npos;
}

// The real device playing blocks of bytes to one sink, with the events it
// posts taken as they come.
class SinkPlayer {
public:
    explicit SinkPlayer(const SinkCase& sinkCase) : m_case(sinkCase)
    {
        m_device.chooseOutput({m_case.sink, "", false, std::nullopt});
    }

    zv::audio::PulseDevice& device() { return m_device; }

    // Opens at the sink's format and writes `signal` as blocks of about a
    // fifth of a second, the third played twice as a loop. Returns what
    // the sink should then hear.
    std::vector<uint8_t> openAndWrite(const std::vector<uint8_t>& signal)
    {
        EXPECT_EQ(m_device.open(zv::pcmFormat(m_case.format)), 0u) << m_device.openFailureReason();
        EXPECT_TRUE(waitFor(EventKind::Opened, 2s));
        return write(signal, true);
    }

    // Writes `signal` as blocks of about a fifth of a second, numbered on
    // from those written before; with `loop` the third plays twice as a
    // loop. Returns what the sink should hear of them.
    std::vector<uint8_t> write(const std::vector<uint8_t>& signal, bool loop)
    {
        const auto frameBytes = static_cast<size_t>(m_case.format.bytesPerFrame());
        // An odd number of frames, so that blocks end mid-way through
        // whatever the server takes at a time.
        const size_t blockBytes = static_cast<size_t>(m_case.format.rate / 5 + 7) * frameBytes;
        std::vector<uint8_t> expected;
        for (size_t at = 0, index = 0; at < signal.size(); at += blockBytes, ++index) {
            const size_t bytes = std::min(blockBytes, signal.size() - at);
            StreamBlock& block = m_blocks.emplace_back();
            block.setSamples(const_cast<uint8_t*>(signal.data()) + at);
            block.setByteCount(static_cast<uint32_t>(bytes));
            block.setId(m_blocks.size());
            m_starts.push_back(m_expectedBytes + expected.size());
            const uint32_t plays = loop && index == 2 ? 2 : 1;
            if (plays > 1) {
                block.set(zv::audio::BlockFlag::LoopStart);
                block.set(zv::audio::BlockFlag::LoopEnd);
                block.setLoopCount(plays);
            }
            for (uint32_t p = 0; p < plays; ++p)
                expected.insert(expected.end(), signal.begin() + static_cast<std::ptrdiff_t>(at),
                                signal.begin() + static_cast<std::ptrdiff_t>(at + bytes));
            EXPECT_EQ(m_device.prepare(&block), 0u);
            EXPECT_EQ(m_device.write(&block), 0u);
        }
        m_expectedBytes += expected.size();
        return expected;
    }

    // Where the block of this id begins in what the sink hears of all the
    // blocks written, in bytes, had none been taken back.
    size_t startOf(uintptr_t id) const { return m_starts.at(id - 1); }

    // Waits up to `limit` for an event of `kind`, keeping the others; a
    // failure ends the wait.
    bool waitFor(EventKind kind, Clock::duration limit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            DeviceEvent event;
            if (!m_queue.waitTake(event, 10))
                continue;
            if (event.kind == EventKind::Failed || event.kind == EventKind::OutputLost) {
                ADD_FAILURE() << "the playback failed: " << event.text;
                return false;
            }
            if (event.kind == kind)
                return true;
        }
        return false;
    }

    // Closes once every block is back, and waits for the close.
    void close()
    {
        EXPECT_EQ(m_device.reset(), 0u);
        for (StreamBlock& block : m_blocks)
            m_device.unprepare(&block);
        EXPECT_EQ(m_device.close(), 0u);
        EXPECT_TRUE(waitFor(EventKind::Closed, 5s));
    }

private:
    const SinkCase m_case;
    zv::audio::EventQueue m_queue;
    zv::audio::PulseDevice m_device{m_queue};
    std::deque<StreamBlock> m_blocks;
    std::vector<size_t> m_starts;
    size_t m_expectedBytes = 0;
};

class OwnFormat : public ::testing::TestWithParam<SinkCase> {
public:
    void SetUp() override
    {
        const char* server = std::getenv("PULSE_SERVER");
        ASSERT_TRUE(server && *server) << "PULSE_SERVER is not set: run these tests through ctest";
    }
};

TEST_P(OwnFormat, IsWhatTheServerSaysOfTheOutput)
{
    const SinkCase& c = GetParam();
    zv::audio::EventQueue queue;
    zv::audio::PulseDevice device(queue);
    const zv::audio::OutputList list = device.listOutputs();
    ASSERT_EQ(list.error, "");
    const auto listed = std::find_if(list.outputs.begin(), list.outputs.end(),
                                     [&c](const zv::audio::Output& o) { return o.name == c.sink; });
    ASSERT_NE(listed, list.outputs.end()) << c.sink << " is not listed";
    EXPECT_EQ(listed->format, c.format);

    device.chooseOutput(*listed);
    EXPECT_EQ(device.outputFormat(), c.format);
    // An output chosen that has gone: the default's, which an open then
    // plays to; and the default's when none is chosen.
    ASSERT_FALSE(list.outputs.empty());
    const std::optional<StreamFormat> defaultFormat = list.outputs.front().format;
    ASSERT_TRUE(defaultFormat);
    device.chooseOutput({"zv_no_such_output", "", false, std::nullopt});
    EXPECT_EQ(device.outputFormat(), defaultFormat);
    device.chooseOutput({});
    EXPECT_EQ(device.outputFormat(), defaultFormat);
}

TEST_P(OwnFormat, BlocksArriveSampleExactAndTheStreamAsksForTheBestConversion)
{
    const SinkCase& c = GetParam();
    MonitorRecorder recorder(std::string(c.sink) + ".monitor", 441, c.format);
    ASSERT_EQ(recorder.start(), "");
    SinkPlayer player(c);
    const std::vector<uint8_t> signal = testSignal(c.format, static_cast<uint64_t>(c.format.rate) * 3 / 4);
    const std::vector<uint8_t> expected = player.openAndWrite(signal);

    // While it plays: the stream's property, which PipeWire's resampler
    // reads (PulseAudio keeps it unread).
    const std::vector<std::string> streams = ourStreamListings();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_NE(streams[0].find("resample.quality = \"14\""), std::string::npos) << streams[0];
    if (onPipeWire()) {
        // And PipeWire's node for the stream took it.
        const std::string server = std::getenv("PULSE_SERVER");
        const std::string dir = server.substr(server.find(':') + 1, server.rfind('/') - server.find(':') - 1);
        zv::test::ChildOptions options;
        options.limit = 10s;
        const zv::test::ChildResult dump =
            zv::test::runChild({"env", "XDG_RUNTIME_DIR=" + dir + "/run", "pw-dump"}, options);
        EXPECT_EQ(dump.exitCode, 0) << dump.err;
        EXPECT_NE(dump.out.find("\"resample.quality\": 14"), std::string::npos);
    }

    ASSERT_EQ(player.device().drain(), 0u);
    ASSERT_TRUE(player.waitFor(EventKind::Drained, 10s));
    ASSERT_TRUE(waitForSilence(recorder));
    recorder.stop();
    player.close();

    const std::vector<uint8_t> heard = recorder.bytes();
    const size_t start = lineUp(heard, expected, c.format);
    ASSERT_NE(start, kNoSound) << "nothing was heard at " << c.sink;
    const size_t differs = firstDifference(heard, start, expected, c.format);
    EXPECT_EQ(differs, kNoSound) << "heard differs from frame " << differs << " of "
                                 << expected.size() / static_cast<size_t>(c.format.bytesPerFrame());
    const size_t end = start + expected.size() / static_cast<size_t>(c.format.bytesPerFrame());
    EXPECT_EQ(firstSound(heard, c.format, end), kNoSound) << "sound after the end";
}

TEST_P(OwnFormat, StopFadesOutCleanlyOverTheFadeOfItsRate)
{
    const SinkCase& c = GetParam();
    const auto rate = static_cast<uint32_t>(c.format.rate);
    MonitorRecorder recorder(std::string(c.sink) + ".monitor", 441, c.format);
    ASSERT_EQ(recorder.start(), "");
    SinkPlayer player(c);
    const std::vector<uint8_t> signal = testSignal(c.format, uint64_t{rate} * 3);
    const std::vector<uint8_t> expected = player.openAndWrite(signal);
    ASSERT_TRUE(player.waitFor(EventKind::BlockHeard, 3s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(player.device().fadeOut(0), 0u);
    const std::optional<zv::audio::PulseDevice::Fade> fade = player.device().lastFade();
    ASSERT_TRUE(fade) << "the stop cut instead of fading";
    player.close();
    ASSERT_TRUE(waitForSilence(recorder));
    recorder.stop();

    // A whole fade of 10 ms at the rate where the server reads as it plays
    // (PulseAudio); where it reads whole periods ahead (PipeWire) the stop
    // may shorten it, to no less than 2 ms.
    EXPECT_GE(fade->frames, zv::audio::shortestFadeFrames(rate));
    EXPECT_LE(fade->frames, zv::audio::fadeFrames(rate));
    if (!onPipeWire()) {
        EXPECT_EQ(fade->frames, zv::audio::fadeFrames(rate));
    }

    // Heard as written up to the fade, then the fade applied to what was
    // written, in the format's own samples, then silence.
    const auto frameBytes = static_cast<size_t>(c.format.bytesPerFrame());
    const size_t fadeEnd = fade->firstFrame + fade->frames;
    ASSERT_GE(expected.size(), fadeEnd * frameBytes);
    std::vector<uint8_t> faded(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(fadeEnd * frameBytes));
    zv::audio::applyFade(faded.data() + fade->firstFrame * frameBytes, fade->frames, c.format.sample);
    const std::vector<uint8_t> heard = recorder.bytes();
    const size_t start = lineUp(heard, faded, c.format);
    ASSERT_NE(start, kNoSound) << "nothing was heard at " << c.sink;
    const size_t differs = firstDifference(heard, start, faded, c.format);
    EXPECT_EQ(differs, kNoSound) << "heard differs from frame " << differs << "; the fade begins at "
                                 << fade->firstFrame;
    EXPECT_EQ(firstSound(heard, c.format, start + fadeEnd), kNoSound) << "sound after the fade";

    // Clean as a listener hears it: from the fade on, no step between two
    // frames larger than the signal's own plus the fade's steepest, plus a
    // step of the format's resolution.
    double signalStep = 0;
    for (size_t i = 2; i < 2 * fadeEnd; ++i)
        signalStep = std::max(
            signalStep, std::abs(sampleAt(expected, c.format.sample, i) - sampleAt(expected, c.format.sample, i - 2)));
    const double resolution = c.format.sample == SampleFormat::S16   ? 1.0 / 32768
                              : c.format.sample == SampleFormat::S24 ? 1.0 / 8388608
                                                                     : 1e-7;
    const double allowed = signalStep + std::numbers::pi / (2.0 * (fade->frames + 1)) + resolution;
    for (size_t i = 2 * (start + fade->firstFrame); i < heard.size() / (frameBytes / 2); ++i) {
        const double step = std::abs(sampleAt(heard, c.format.sample, i) - sampleAt(heard, c.format.sample, i - 2));
        ASSERT_LE(step, allowed) << "a step of " << step << " at frame " << i / 2 - start;
    }
}

// Stereo at one of the engine's rates in one of its sample formats, each
// with its own frame size and tag: nothing else opens, and nothing reaches
// the server (the open is refused before it connects).
TEST(DeviceFormats, OpensAtEveryStreamFormatAndRefusesTheRest)
{
    zv::PcmFormat mono = zv::pcmFormat({48000, SampleFormat::S16});
    mono.channels = 1;
    mono.bytesPerFrame = 2;
    mono.bytesPerSecond = 96000;
    zv::PcmFormat int32 = zv::pcmFormat({48000, SampleFormat::F32});
    int32.formatTag = zv::kPcmFormatTag;
    zv::PcmFormat unpacked24 = zv::pcmFormat({96000, SampleFormat::S24});
    unpacked24.bytesPerFrame = 8;
    unpacked24.bytesPerSecond = 96000 * 8;
    const zv::PcmFormat refused[] = {mono,
                                     int32,
                                     unpacked24,
                                     zv::pcmFormat({22050, SampleFormat::S16}),
                                     zv::pcmFormat({32000, SampleFormat::F32}),
                                     zv::PcmFormat{}};
    zv::audio::EventQueue queue;
    zv::audio::PulseDevice device(queue);
    for (const zv::PcmFormat& format : refused) {
        SCOPED_TRACE(testing::Message() << format.sampleRate << " Hz, " << format.channels << " channels, "
                                        << format.bitsPerSample << " bits, tag " << format.formatTag);
        EXPECT_EQ(device.open(format), zv::audio::kBadFormat);
    }
    DeviceEvent event;
    EXPECT_FALSE(queue.tryTake(event));
    EXPECT_EQ(ourStreamListings().size(), 0u);

    for (const int32_t rate : zv::kFrameRates) {
        for (const SampleFormat sample : zv::kSampleFormats) {
            SCOPED_TRACE(testing::Message() << rate << " Hz " << zv::sampleFormatTraits(sample).text);
            ASSERT_EQ(device.open(zv::pcmFormat({rate, sample})), 0u) << device.openFailureReason();
            ASSERT_TRUE(queue.waitTake(event, 2000));
            EXPECT_EQ(event.kind, EventKind::Opened);
            ASSERT_EQ(device.close(), 0u);
            ASSERT_TRUE(queue.waitTake(event, 2000));
            EXPECT_EQ(event.kind, EventKind::Closed);
        }
    }
}

TEST_P(OwnFormat, BlocksTakenBackArePlayedOverSampleExact)
{
    const SinkCase& c = GetParam();
    MonitorRecorder recorder(std::string(c.sink) + ".monitor", 441, c.format);
    ASSERT_EQ(recorder.start(), "");
    SinkPlayer player(c);
    const std::vector<uint8_t> first = testSignal(c.format, static_cast<uint64_t>(c.format.rate) * 3);
    const std::vector<uint8_t> firstHeard = player.openAndWrite(first);
    ASSERT_TRUE(player.waitFor(EventKind::BlockHeard, 3s));
    std::this_thread::sleep_for(200ms);
    // What the speaker has not reached comes back, and the next blocks (a
    // tone a fifth higher) play in its place, from the first taken back on.
    const std::optional<uintptr_t> takenBack = player.device().takeBackUnheard();
    ASSERT_TRUE(takenBack) << "nothing was taken back";
    const std::vector<uint8_t> second = testSignal(c.format, static_cast<uint64_t>(c.format.rate) / 2, 1.5);
    const std::vector<uint8_t> secondHeard = player.write(second, false);
    ASSERT_EQ(player.device().drain(), 0u);
    ASSERT_TRUE(player.waitFor(EventKind::Drained, 10s));
    ASSERT_TRUE(waitForSilence(recorder));
    recorder.stop();
    player.close();

    std::vector<uint8_t> expected(firstHeard.begin(),
                                  firstHeard.begin() + static_cast<std::ptrdiff_t>(player.startOf(*takenBack)));
    expected.insert(expected.end(), secondHeard.begin(), secondHeard.end());
    const std::vector<uint8_t> heard = recorder.bytes();
    const size_t start = lineUp(heard, expected, c.format);
    ASSERT_NE(start, kNoSound) << "nothing was heard at " << c.sink;
    const size_t differs = firstDifference(heard, start, expected, c.format);
    EXPECT_EQ(differs, kNoSound) << "heard differs from frame " << differs << "; the blocks taken back began at "
                                 << player.startOf(*takenBack) / static_cast<size_t>(c.format.bytesPerFrame());
    const size_t end = start + expected.size() / static_cast<size_t>(c.format.bytesPerFrame());
    EXPECT_EQ(firstSound(heard, c.format, end), kNoSound) << "sound after the end";
}

INSTANTIATE_TEST_SUITE_P(PulseAudio, OwnFormat, ::testing::ValuesIn(kPulseSinks), caseName);
INSTANTIATE_TEST_SUITE_P(PipeWireDefaultRate, OwnFormat, ::testing::ValuesIn(kPipeWireSinks), caseName);

}  // namespace
