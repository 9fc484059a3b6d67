// SPDX-License-Identifier: GPL-3.0-or-later
// The saved file's layout, for every signal kind.

#include "engine/render_limits.h"
#include "engine/signal_engine.h"
#include "support/test_support.h"
#include "engine/wave_writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <optional>
#include <unistd.h>

namespace {

using namespace zv;
using zv::test::le16;
using zv::test::le32;
using zv::test::readFileBytes;
using zv::test::RecordingHost;
using zv::test::TempDir;

// Saves signals to wave files or streams them into a pipe, then compares the bytes with the
// expected layout and with samples rendered separately. The fixture's save goes through the engine
// and reads the file back; checkLayout checks what surrounds the samples and hands back their
// size, and a reader thread collects whatever a pipe receives. An engine's phases and noise run on
// from one save to the next, so tests that expect equal output reset the phases, use separate
// engines, or pick a signal that restarts by itself.
std::string text(const std::vector<uint8_t>& b, size_t at, size_t n)
{
    return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// A valid pink-noise source of 57330 samples counting up from -28665.
void writePinkSource(const std::string& path)
{
    // The index becomes an int before the subtraction, since an unsigned one would wrap below
    // zero. Values run from -28665 to 28664 and fit 16 bits, so a sample's value tells its
    // position in the file.
    const auto rising = [](size_t k) { return static_cast<int16_t>(static_cast<int>(k) - 28665); };
    test::writeFileBytes(path, test::wave(test::Bytes().fmt({}).data(2 * kBufferFrames, {}, rising)));
}

struct Writer : ::testing::Test {
    RecordingHost host;
    SignalSettings settings;
    SignalEngine g{settings, host};
    TempDir dir;

    // The date is a fixed default, so the bytes do not depend on the day of the run. A failed save
    // is recorded with its message, and the read is still attempted.
    std::vector<uint8_t> save(const std::string& name = "out.wav", const std::string& date = "2024-03-02")
    {
        const SaveResult r = saveWaveFile(g, dir / name, date);
        EXPECT_TRUE(r.saved) << r.message;
        return readFileBytes(dir / name);
    }

    // Checks every byte outside the samples; returns the data size.
    uint32_t checkLayout(const std::vector<uint8_t>& b, const std::string& date)
    {
        // 106 bytes surround the samples: a 44-byte header and a 62-byte LIST chunk. A shorter
        // file ends the check here, because the reads below would go past its end.
        EXPECT_GE(b.size(), 106u);
        if (b.size() < 106)
            return 0;
        const uint32_t d = le32(b, 40);
        EXPECT_EQ(b.size(), 106u + d);
        EXPECT_EQ(text(b, 0, 4), "RIFF");
        // The RIFF size leaves out its own eight bytes, the tag and the size field.
        EXPECT_EQ(le32(b, 4), b.size() - 8);
        EXPECT_EQ(text(b, 8, 8), "WAVEfmt ");
        EXPECT_EQ(le32(b, 16), 16u);
        EXPECT_EQ(le16(b, 20), 1);
        EXPECT_EQ(le16(b, 22), 2);
        EXPECT_EQ(le32(b, 24), 44100u);
        EXPECT_EQ(le32(b, 28), 176400u);
        EXPECT_EQ(le16(b, 32), 4);
        EXPECT_EQ(le16(b, 34), 16);
        EXPECT_EQ(text(b, 36, 4), "data");
        // The data must be whole stereo frames of 4 bytes.
        EXPECT_EQ(d % 4, 0u);
        const size_t l = 44 + d;
        EXPECT_EQ(text(b, l, 4), "LIST");
        // 4 bytes for INFO, then 8 + 12 for the date entry and 8 + 22 for the software entry, 54
        // together.
        EXPECT_EQ(le32(b, l + 4), 54u);
        EXPECT_EQ(text(b, l + 8, 8), "INFOICRD");
        // Ten characters and a NUL make 11. The chunk size leaves out the pad byte that brings the
        // next chunk to an even offset.
        EXPECT_EQ(le32(b, l + 16), 11u);
        // The two zero bytes are appended as a counted string; written inside a literal they would
        // end it early.
        EXPECT_EQ(text(b, l + 20, 12), date + std::string(2, '\0'));  // NUL, then the pad byte
        EXPECT_EQ(text(b, l + 32, 4), "ISFT");
        // 20 characters and the NUL; with the pad byte the text takes 22 bytes and ends the file.
        EXPECT_EQ(le32(b, l + 36), 21u);
        EXPECT_EQ(text(b, l + 40, 22), std::string("Created by Zarvotone") + std::string(2, '\0'));
        return d;
    }
};

// The sizes are frames times 4: 57319 for the smooth sweep, 57330 for the other loops, and 45 s *
// 44100 = 1984500 for the stepped sweeps. Manual and fixed tones have no length of their own and
// give an empty data chunk.
TEST_F(Writer, SizesForEveryKind)
{
    writePinkSource(dir / "pink.wav");
    g.settings().pinkSourcePath = dir / "pink.wav";
    const struct {
        SignalKind speed;
        uint32_t dataBytes;
    } cases[] = {
        {SignalKind::FastSmooth, 229276}, {SignalKind::FastStepped, 229320}, {SignalKind::WhiteNoise, 229320},
        {SignalKind::PinkNoise, 229320},  {SignalKind::Slow, 7938000},       {SignalKind::Programmed, 7938000},
        {SignalKind::Manual, 0},          {SignalKind::FixedTone, 0},
    };
    for (const auto& c : cases) {
        g.settings().kind = c.speed;
        const std::vector<uint8_t> b = save();
        EXPECT_EQ(checkLayout(b, "2024-03-02"), c.dataBytes) << "speed " << int(c.speed);
    }
    EXPECT_TRUE(host.messages.empty());
}

// Everything a pipe's read end receives until the write end is closed.
class PipeReader {
public:
    // If the pipe cannot be made, both ends are -1: the reader's first read fails and its task
    // ends with no bytes.
    PipeReader()
    {
        if (::pipe2(m_fds, O_CLOEXEC) != 0)
            m_fds[0] = m_fds[1] = -1;
        // Reading has to run at the same time as the writing. A pipe holds a limited amount, so a
        // writer of several megabytes would block for good if nobody read until it had finished.
        // The descriptor is copied into the task, which therefore does not touch the array that
        // closeWriteEnd changes.
        m_bytes = std::async(std::launch::async, [fd = m_fds[0]] {
            std::vector<uint8_t> bytes;
            uint8_t buffer[65536];
            ssize_t n;
            // An interrupted read is tried again; it returns -1, which the max below turns into
            // adding nothing. End of file or any other error ends the loop.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
                bytes.insert(bytes.end(), buffer, buffer + std::max<ssize_t>(n, 0));
            return bytes;
        });
    }
    // The order matters: closing the write end gives the task its end of file, waiting lets it
    // finish, and the read end is closed when nobody uses it any more. Waiting first would hang.
    ~PipeReader()
    {
        closeWriteEnd();
        // The future is no longer valid once bytes() has taken the result, and waiting on it then
        // is not allowed.
        if (m_bytes.valid())
            m_bytes.wait();
        ::close(m_fds[0]);
    }
    int writeEnd() const { return m_fds[1]; }
    // Closes the write end first, since the task returns at end of file. The result is moved out
    // of the future, so this can be called once per reader.
    std::vector<uint8_t> bytes()
    {
        closeWriteEnd();
        return m_bytes.get();
    }

private:
    // May be called again, as bytes() and the destructor both do. The -1 prevents a second close,
    // which could hit a descriptor that had since been given the same number.
    void closeWriteEnd()
    {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
        m_fds[1] = -1;
    }
    int m_fds[2];
    std::future<std::vector<uint8_t>> m_bytes;
};

// Written straight to a pipe, which cannot go back to fix a size, the file is
// byte for byte the one a save writes, for every kind (an empty pink-noise
// loop included).
TEST_F(Writer, StreamedToAPipeEqualsTheSavedFile)
{
    writePinkSource(dir / "pink.wav");
    const struct {
        SignalKind speed;
        const char* pink;
        size_t bytes;
        // Left empty, the signal keeps its own length. With 200000 frames the tone needs four
        // sample buffers, and pink noise without a source stays empty at 106 bytes even when a
        // length is asked for.
        std::optional<uint64_t> frames = std::nullopt;  // the save's length, when given
    } cases[] = {
        {SignalKind::FastSmooth, "pink.wav", 229382},
        {SignalKind::FastStepped, "pink.wav", 229426},
        {SignalKind::WhiteNoise, "pink.wav", 229426},
        {SignalKind::PinkNoise, "pink.wav", 229426},
        {SignalKind::PinkNoise, "missing.wav", 106},
        {SignalKind::Slow, "pink.wav", 7938106},
        {SignalKind::Programmed, "pink.wav", 7938106},
        {SignalKind::Manual, "pink.wav", 106},
        {SignalKind::FixedTone, "pink.wav", 106},
        {SignalKind::FixedTone, "pink.wav", 106 + 4 * 200000, 200000},
        {SignalKind::Manual, "pink.wav", 106 + 4 * 3, 3},
        {SignalKind::WhiteNoise, "pink.wav", 106 + 4 * 150000, 150000},
        {SignalKind::PinkNoise, "missing.wav", 106, 150000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("speed " + std::string(signalKindText(c.speed)) + ", " + c.pink + ", " +
                     (c.frames ? std::to_string(*c.frames) + " frames" : "its own length"));
        // One generator for each: a render moves the phases and the noise on.
        RecordingHost savingHost, streamingHost;
        SignalSettings savingSettings, streamingSettings;
        SignalEngine saving{savingSettings, savingHost}, streaming{streamingSettings, streamingHost};
        // Both engines start new with the same settings, so their phases and noise sequences begin
        // alike and the outputs can be compared byte for byte.
        for (SignalEngine* each : {&saving, &streaming}) {
            each->settings().kind = c.speed;
            each->settings().pinkSourcePath = dir / c.pink;
        }
        const SaveResult saved = saveWaveFile(saving, dir / "saved.wav", "2024-03-02", c.frames);
        ASSERT_TRUE(saved.saved) << saved.message;

        PipeReader pipe;
        ASSERT_GE(pipe.writeEnd(), 0);
        const SaveResult streamed =
            writeWaveStream(streaming, pipe.writeEnd(), "standard output", "2024-03-02", c.frames);
        EXPECT_TRUE(streamed.saved) << streamed.message;
        const std::vector<uint8_t> bytes = pipe.bytes();
        EXPECT_EQ(bytes.size(), c.bytes);
        // Compared as a plain condition so that a mismatch does not print megabytes of bytes.
        EXPECT_TRUE(bytes == readFileBytes(dir / "saved.wav"));
        // Streaming must report the same problems as saving, such as the missing pink source.
        EXPECT_EQ(streamingHost.messages, savingHost.messages);
    }
}

// A reader that has gone away ends the stream with the reason (here with
// SIGPIPE ignored, which otherwise ends the program first).
TEST_F(Writer, StreamWhoseReaderIsGoneFails)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    // The earlier handler is kept and put back right after the call, so the setting does not leak
    // into other tests.
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    const SaveResult r = writeWaveStream(g, fds[1], "standard output", "2024-03-02");
    std::signal(SIGPIPE, old);
    ::close(fds[1]);
    EXPECT_FALSE(r.saved);
    // With the signal ignored, the write fails with EPIPE, and its system text ends the message.
    EXPECT_EQ(r.message, "Error writing wave file (standard output): Broken pipe");
}

TEST_F(Writer, DefaultFileIsTheFastSmoothLoop)
{
    const std::vector<uint8_t> b = save();
    ASSERT_EQ(b.size(), 229382u);
    EXPECT_EQ(le32(b, 4), 229374u);
    EXPECT_EQ(le32(b, 40), 229276u);
    // The samples are the loop the engine rendered.
    EXPECT_EQ(std::memcmp(b.data() + 44, g.renderBuffer(), 229276), 0);
    // The lead silence, then a tone at 300 Hz and -12 dB.
    EXPECT_EQ(le32(b, 44), 0u);
    EXPECT_EQ(le32(b, 44 + 4 * 14318), 0u);
    int16_t peak = 0;
    for (size_t i = 44 + 4 * 14319; i < 44 + 229276; i += 2)
        peak = std::max<int16_t>(peak, static_cast<int16_t>(le16(b, i)));
    EXPECT_EQ(peak, 8231);
}

// A missing source does not fail the save: the file is written with no samples, and the reason
// goes to the host.
TEST_F(Writer, PinkWithoutASourceGivesAnEmptyDataChunkAndTheMessage)
{
    g.settings().kind = SignalKind::PinkNoise;
    g.settings().pinkSourcePath = dir / "missing/pink.wav";
    const std::vector<uint8_t> b = save();
    EXPECT_EQ(checkLayout(b, "2024-03-02"), 0u);
    EXPECT_EQ(host.messages, std::vector<std::string>{"Error opening pink noise wave file (" +
                                                      g.settings().pinkSourcePath + ")\rNo such file or directory"});
}

TEST_F(Writer, PinkSamplesAreScaledPerChannel)
{
    writePinkSource(dir / "pink.wav");
    g.settings().pinkSourcePath = dir / "pink.wav";
    g.settings().kind = SignalKind::PinkNoise;
    g.settings().channelMode = ChannelMode::AntiPhase;
    g.settings().setLevels({true, 0}, {true, 20});
    const std::vector<uint8_t> b = save();
    // The first two samples, the zero in the middle and the last one. Left is at full level and
    // keeps the source value; right is at -20 dB and inverted, so the last source value, 28664,
    // becomes -2866.
    for (int k : {0, 1, 28665, 57329}) {
        const int s = k - 28665;
        EXPECT_EQ(static_cast<int16_t>(le16(b, 44 + 4 * k)), s);
        EXPECT_EQ(static_cast<int16_t>(le16(b, 46 + 4 * k)), round(-0.1L * s));
    }
}

TEST_F(Writer, MarkersChangeNothingAndFastSweepsRepeat)
{
    g.settings().kind = SignalKind::Slow;
    g.settings().steps.count = 4;
    g.resetPhases();
    g.settings().halfOctaveMarkers = false;
    const std::vector<uint8_t> a = save("a.wav");
    g.resetPhases();
    g.settings().halfOctaveMarkers = true;
    const std::vector<uint8_t> b = save("b.wav");
    EXPECT_EQ(a, b);

    g.settings().kind = SignalKind::FastStepped;
    EXPECT_EQ(save("c.wav"), save("d.wav"));
}

TEST_F(Writer, SecondSlowSaveContinuesThePhases)
{
    g.settings().kind = SignalKind::Slow;
    const std::vector<uint8_t> first = save("a.wav");
    const std::vector<uint8_t> second = save("b.wav");
    ASSERT_EQ(first.size(), 7938106u);
    ASSERT_EQ(second.size(), first.size());
    // The first save starts at phase zero: its first samples are table entry 0.
    EXPECT_EQ(le32(first, 44), 0u);
    // 44100 bytes are 11025 frames, the first 250 ms step. Both saves play the same frequency
    // there, so a difference comes from the starting phase.
    EXPECT_NE(std::memcmp(first.data() + 44, second.data() + 44, 44100), 0);
}

// A tone of a given length is one continuous tone at F1 however many
// sample buffers it takes, the phases running on as in a playback and on
// into the next save; each channel from its own table.
TEST_F(Writer, ToneOfAGivenLengthRunsItsPhasesOn)
{
    const uint64_t frames = 2 * kBufferFrames + 1234;
    for (const SignalKind kind : {SignalKind::FixedTone, SignalKind::Manual}) {
        SCOPED_TRACE(signalKindText(kind));
        RecordingHost refHost;
        SignalSettings refSettings;
        SignalEngine ref{refSettings, refHost};
        for (SignalEngine* each : {&g, &ref}) {
            each->settings().kind = kind;
            each->settings().startHz = 22049;
            each->settings().endHz = 300;
            each->settings().channelMode = ChannelMode::AntiPhase;
            each->settings().setLevels({true, 3}, {true, 3});
            each->resetPhases();
            each->markTablesStale();
        }
        ref.ensureLeftTable();
        ref.ensureRightTable();
        // Two saves' worth, a buffer at a time from its own part of a longer one.
        std::vector<int16_t> expected(2 * 2 * frames);
        uint32_t left = 0, right = 0;
        for (uint64_t at = 0; at < expected.size(); at += kBufferSamples) {
            const int32_t n = static_cast<int32_t>(std::min<uint64_t>(expected.size() - at, kBufferSamples) / 2);
            ref.oscillate(Channel::Left, expected.data() + at, 22049.0L, left, 0, n);
            ref.oscillate(Channel::Right, expected.data() + at, 22049.0L, right, 0, n);
        }
        for (const char* name : {"a.wav", "b.wav"}) {
            const SaveResult r = saveWaveFile(g, dir / name, "2024-03-02", frames);
            ASSERT_TRUE(r.saved) << r.message;
            const std::vector<uint8_t> b = readFileBytes(dir / name);
            ASSERT_EQ(checkLayout(b, "2024-03-02"), 4 * frames);
            const size_t from = name[0] == 'a' ? 0 : 2 * frames;
            EXPECT_EQ(std::memcmp(b.data() + 44, expected.data() + from, 4 * frames), 0) << name;
            // The right channel is the left one negated: anti-phase.
            EXPECT_EQ(static_cast<int16_t>(le16(b, 46 + 4 * 7)), -static_cast<int16_t>(le16(b, 44 + 4 * 7)));
        }
        EXPECT_EQ(g.phases().left, left);
        EXPECT_EQ(g.phases().right, right);
    }
    EXPECT_TRUE(host.messages.empty());
}

// A looping signal of a given length is its loop period, whole times, then
// in part; without one, the period once.
TEST_F(Writer, LoopOfAGivenLengthRepeatsThePeriod)
{
    writePinkSource(dir / "pink.wav");
    g.settings().pinkSourcePath = dir / "pink.wav";
    const struct {
        SignalKind speed;
        uint64_t frames;
    } cases[] = {
        {SignalKind::FastSmooth, 3 * 57319 + 1000},
        {SignalKind::FastStepped, 57330},
        {SignalKind::WhiteNoise, 57331},
        {SignalKind::PinkNoise, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(signalKindText(c.speed));
        g.settings().kind = c.speed;
        const SaveResult r = saveWaveFile(g, dir / "out.wav", "2024-03-02", c.frames);
        ASSERT_TRUE(r.saved) << r.message;
        const std::vector<uint8_t> b = readFileBytes(dir / "out.wav");
        ASSERT_EQ(checkLayout(b, "2024-03-02"), 4 * c.frames);
        // The period is what the looping fill left in the render buffer.
        const uint64_t period = c.speed == SignalKind::FastSmooth ? 57319 : 57330;
        const auto* loop = reinterpret_cast<const uint8_t*>(g.renderBuffer());
        for (uint64_t at = 0; at < c.frames; at += period) {
            const uint64_t n = std::min(period, c.frames - at);
            ASSERT_EQ(std::memcmp(b.data() + 44 + 4 * at, loop, 4 * n), 0) << "from frame " << at;
        }
    }
    EXPECT_TRUE(host.messages.empty());
}

// A slow or programmed sweep has its own length; no save may pass what a
// wave file can say of its size. Either is refused before anything opens.
TEST_F(Writer, LengthsThatCannotBeSavedAreRefused)
{
    const struct {
        SignalKind speed;
        uint64_t frames;
        const char* message;
        StreamFormat format = {};
        LargeSave large = LargeSave::Refuse;
    } cases[] = {
        {SignalKind::Slow, 44100, "a slow or programmed sweep holds every step and takes no length of its own"},
        {SignalKind::Programmed, 1, "a slow or programmed sweep holds every step and takes no length of its own"},
        {SignalKind::FixedTone, kMaxSavedFrames + 1,
         "1073741800 frames are more than a wave file can hold (1073741799)"},
        {SignalKind::WhiteNoise, uint64_t{1} << 40,
         "1099511627776 frames are more than a wave file can hold (1073741799)"},
        // The limit is the format's own, and RF64's far beyond the plain one.
        {SignalKind::FixedTone,
         715827863,
         "715827863 frames are more than a wave file can hold (715827862)",
         {44100, SampleFormat::S24}},
        {SignalKind::FixedTone,
         536870896,
         "536870896 frames are more than a wave file can hold (536870895)",
         {192000, SampleFormat::F32}},
        {SignalKind::WhiteNoise,
         maxRf64Frames({48000, SampleFormat::F32}) + 1,
         "1152921504606846464 frames are more than a wave file can hold (1152921504606846463)",
         {48000, SampleFormat::F32},
         LargeSave::Rf64},
    };
    test::writeFileBytes(dir / "out.wav", {1, 2, 3});
    for (const auto& c : cases) {
        SCOPED_TRACE(signalKindText(c.speed));
        g.settings().kind = c.speed;
        g.settings().format = c.format;
        const SaveResult r = saveWaveFile(g, dir / "out.wav", "2024-03-02", c.frames, c.large);
        EXPECT_FALSE(r.saved);
        EXPECT_EQ(r.message, "Cannot save wave file (" + (dir / "out.wav") + "): " + c.message);
        PipeReader pipe;
        const SaveResult streamed =
            writeWaveStream(g, pipe.writeEnd(), "standard output", "2024-03-02", c.frames, c.large);
        EXPECT_FALSE(streamed.saved);
        EXPECT_EQ(streamed.message, "Cannot save wave file (standard output): " + std::string(c.message));
        EXPECT_TRUE(pipe.bytes().empty());
    }
    EXPECT_EQ(readFileBytes(dir / "out.wav"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
    // The largest length's RIFF size (the file's length - 8) fits 32 bits; one frame more would not.
    EXPECT_LE(4 * kMaxSavedFrames + 106 - 8, 0xFFFFFFFFull);
    EXPECT_GT(4 * (kMaxSavedFrames + 1) + 106 - 8, 0xFFFFFFFFull);
}

// The bytes around the samples, for each format: 16-bit is today's plain
// PCM file; 24-bit and float WAVE_FORMAT_EXTENSIBLE, float with a "fact"
// chunk of its frames; every one the same LIST/INFO after the samples.
TEST(WaveLayoutTest, HeaderOfEachFormat)
{
    const std::vector<uint8_t> info = [] {
        std::vector<uint8_t> b;
        const auto put = [&](const std::string& t) { b.insert(b.end(), t.begin(), t.end()); };
        put("LIST");
        put(std::string("\x36\0\0\0", 4));
        put("INFOICRD");
        put(std::string("\x0B\0\0\0", 4));
        put(std::string("2024-03-02\0\0", 12));
        put("ISFT");
        put(std::string("\x15\0\0\0", 4));
        put(std::string("Created by Zarvotone\0\0", 22));
        return b;
    }();
    const auto bytes = [](std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); };
    const struct {
        StreamFormat format;
        uint64_t frames;
        std::vector<uint8_t> head;
    } cases[] = {
        // Today's 44-byte header: 1000 frames of 16-bit stereo at 44100 Hz.
        {{44100, SampleFormat::S16}, 1000, bytes({'R', 'I', 'F',  'F',  0x02, 0x10, 0,    0,    'W',  'A', 'V',
                                                  'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,   0,
                                                  2,   0,   0x44, 0xAC, 0,    0,    0x10, 0xB1, 2,    0,   4,
                                                  0,   16,  0,    'd',  'a',  't',  'a',  0xA0, 0x0F, 0,   0})},
        {{96000, SampleFormat::S24},
         10,
         bytes({'R',  'I',  'F',  'F',  0xB6, 0,    0,    0,    'W',  'A',  'V', 'E',  'f',  'm',  't',  ' ',  40,
                0,    0,    0,    0xFE, 0xFF, 2,    0,    0x00, 0x77, 0x01, 0,   0x00, 0xCA, 0x08, 0,    6,    0,
                24,   0,    22,   0,    24,   0,    3,    0,    0,    0,    1,   0,    0,    0,    0x00, 0x00, 0x10,
                0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71, 'd',  'a', 't',  'a',  60,   0,    0,    0})},
        {{48000, SampleFormat::F32},
         3,
         bytes({'R',  'I',  'F',  'F',  0x9E, 0,    0,    0,    'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',
                40,   0,    0,    0,    0xFE, 0xFF, 2,    0,    0x80, 0xBB, 0,    0,    0x00, 0xDC, 0x05, 0,
                8,    0,    32,   0,    22,   0,    32,   0,    3,    0,    0,    0,    3,    0,    0,    0,
                0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71, 'f',  'a',  'c',  't',
                4,    0,    0,    0,    3,    0,    0,    0,    'd',  'a',  't',  'a',  24,   0,    0,    0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sampleFormatTraits(c.format.sample).name) + " at " + std::to_string(c.format.rate));
        const WaveLayout layout = waveLayout(c.format, c.frames, "2024-03-02");
        EXPECT_FALSE(layout.rf64);
        EXPECT_EQ(layout.head, c.head);
        EXPECT_EQ(layout.tail, info);
        EXPECT_EQ(layout.dataBytes, c.frames * static_cast<uint64_t>(c.format.bytesPerFrame()));
        // The RIFF size is the file's length - 8.
        EXPECT_EQ(le32(layout.head, 4), layout.head.size() + layout.dataBytes + layout.tail.size() - 8);
    }
}

// Up to maxPlainFrames a file is plain RIFF, its size within 32 bits; one
// frame more and it is RF64: sizes 0xFFFFFFFF, the real ones in "ds64"
// right after "WAVE", the rest as in the plain file.
TEST(WaveLayoutTest, PlainUpToThe32BitLimitThenRf64)
{
    const auto le64 = [](const std::vector<uint8_t>& b, size_t at) {
        return static_cast<uint64_t>(le32(b, at)) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
    };
    for (const SampleFormat sample : kSampleFormats) {
        for (const int32_t rate : {44100, 192000}) {
            const StreamFormat format{rate, sample};
            SCOPED_TRACE(std::string(sampleFormatTraits(sample).name) + " at " + std::to_string(rate));
            const uint64_t most = maxPlainFrames(format);
            const WaveLayout plain = waveLayout(format, most, "2024-03-02");
            ASSERT_FALSE(plain.rf64);
            const uint64_t plainLength = plain.head.size() + plain.dataBytes + plain.tail.size();
            EXPECT_EQ(le32(plain.head, 4), plainLength - 8);
            EXPECT_GT(plainLength - 8 + static_cast<uint64_t>(format.bytesPerFrame()), 0xFFFFFFFFull);

            const WaveLayout big = waveLayout(format, most + 1, "2024-03-02");
            ASSERT_TRUE(big.rf64);
            const uint64_t length = big.head.size() + big.dataBytes + big.tail.size();
            EXPECT_EQ(text(big.head, 0, 4), "RF64");
            EXPECT_EQ(le32(big.head, 4), 0xFFFFFFFFu);
            EXPECT_EQ(text(big.head, 8, 8), "WAVEds64");
            EXPECT_EQ(le32(big.head, 16), 28u);
            EXPECT_EQ(le64(big.head, 20), length - 8);
            EXPECT_EQ(le64(big.head, 28), (most + 1) * static_cast<uint64_t>(format.bytesPerFrame()));
            EXPECT_EQ(le64(big.head, 36), most + 1);
            EXPECT_EQ(le32(big.head, 44), 0u);  // no table
            // Then "fmt " (and "fact") as in the plain file, the frames of
            // "fact" and the data size unknown in 32 bits.
            std::vector<uint8_t> rest(big.head.begin() + 48, big.head.end());
            std::vector<uint8_t> plainRest(plain.head.begin() + 12, plain.head.end());
            ASSERT_EQ(rest.size(), plainRest.size());
            EXPECT_EQ(le32(rest, rest.size() - 4), 0xFFFFFFFFu);
            std::copy_n(plainRest.end() - 4, 4, rest.end() - 4);
            if (sample == SampleFormat::F32) {
                EXPECT_EQ(le32(rest, rest.size() - 12), 0xFFFFFFFFu);
                std::copy_n(plainRest.end() - 12, 4, rest.end() - 12);
            }
            EXPECT_EQ(rest, plainRest);
            EXPECT_EQ(big.tail, plain.tail);
        }
    }
    // Today's limit is the 16-bit one at 44100 Hz.
    EXPECT_EQ(kMaxSavedFrames, maxPlainFrames({}));
}

// Allowing RF64 changes no file that fits plain RIFF.
TEST_F(Writer, Rf64AllowedChangesNoPlainFile)
{
    g.settings().kind = SignalKind::FastStepped;
    const SaveResult plain = saveWaveFile(g, dir / "plain.wav", "2024-03-02", 100000);
    ASSERT_TRUE(plain.saved) << plain.message;
    const SaveResult allowed = saveWaveFile(g, dir / "allowed.wav", "2024-03-02", 100000, LargeSave::Rf64);
    ASSERT_TRUE(allowed.saved) << allowed.message;
    EXPECT_EQ(readFileBytes(dir / "plain.wav"), readFileBytes(dir / "allowed.wav"));
    EXPECT_EQ(checkLayout(readFileBytes(dir / "allowed.wav"), "2024-03-02"), 400000u);
}

TEST_F(Writer, DateIsWrittenAsGiven)
{
    g.settings().kind = SignalKind::FixedTone;
    const std::vector<uint8_t> b = save("x.wav", "1999-12-31");
    checkLayout(b, "1999-12-31");
    const std::string today = localDateText();
    // An assertion that ends the test, because the two lines below index into the text. The day
    // itself changes, so the shape alone is checked.
    ASSERT_EQ(today.size(), 10u);
    EXPECT_EQ(today[4], '-');
    EXPECT_EQ(today[7], '-');
}

TEST_F(Writer, ReplacesAnExistingFileFromItsFirstByte)
{
    // The old file is far longer than the new 106 bytes, so any of it left behind would show in
    // the size.
    test::writeFileBytes(dir / "out.wav", std::vector<uint8_t>(500000, 0xAB));
    g.settings().kind = SignalKind::Manual;
    EXPECT_EQ(save().size(), 106u);
    // The directory holds the one file, with no temporary file left beside it.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
}

// A save of 16 MiB or more renders into batches that a thread of its own
// writes while the next ones render. It must write what a save that renders
// and writes one block after the other does (the one it falls back to when
// the batches' memory cannot be had), and give every batch back.
TEST(LongSave, TheWritingThreadWritesWhatOneBlockAfterAnotherWould)
{
    // Refuses every block as big as a batch: the save writes one block at a time.
    class NoBatches final : public zv::test::CountingAllocator {
    public:
        void* allocate(size_t bytes) override
        {
            return bytes > kMaxBufferBytes ? nullptr : CountingAllocator::allocate(bytes);
        }
    };
    const struct {
        const char* name;
        SignalKind kind;
        StreamFormat format;
        std::optional<uint64_t> frames;
    } cases[] = {
        {"slow sweep, 96000 Hz 24-bit", SignalKind::Slow, {96000, SampleFormat::S24}, std::nullopt},
        {"tone, 48000 Hz float", SignalKind::FixedTone, {48000, SampleFormat::F32}, 48000 * 50 + 77},
        {"tone, 44100 Hz 16-bit", SignalKind::FixedTone, {}, 44100 * 100 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto save = [&](zv::test::CountingAllocator& allocator, const std::string& name) {
            RecordingHost host;
            SignalSettings settings;
            settings.kind = c.kind;
            settings.format = c.format;
            settings.startHz = 997;
            SignalEngine engine{settings, host, allocator};
            const SaveResult r = saveWaveFile(engine, dir / name, "2024-03-02", c.frames);
            EXPECT_TRUE(r.saved) << r.message;
            return readFileBytes(dir / name);
        };
        zv::test::CountingAllocator threaded;
        NoBatches oneByOne;
        const std::vector<uint8_t> batched = save(threaded, "batched.wav");
        EXPECT_GE(batched.size(), size_t{16} << 20);
        const std::vector<uint8_t> single = save(oneByOne, "single.wav");
        EXPECT_TRUE(batched == single) << "the files differ";
        // The batched save took four batches more than the other, and every
        // block came back.
        EXPECT_EQ(threaded.allocations, oneByOne.allocations + 4);
        EXPECT_TRUE(threaded.live.empty());
    }
}

}  // namespace
