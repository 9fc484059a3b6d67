// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/pink_bands.h"
#include "engine/signal_engine.h"
#include "riff/riff.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using zv::test::Bytes;
using zv::test::CountingAllocator;
using zv::test::patternSample;
using zv::test::RecordingHost;
using zv::test::TempDir;
using zv::test::wave;
using zv::test::writeFileBytes;
using Format = Bytes::Format;

constexpr uint32_t kSourceBytes = 114660;  // one buffer's worth of mono 16-bit samples
constexpr size_t kSourceSamples = kSourceBytes / 2;
constexpr int kConstructorAllocations = 3;

std::vector<uint8_t> validSource() { return wave(Bytes().fmt({}).data(kSourceBytes)); }

enum class Outcome { Loads, CannotOpen, NotWave, NoFmt, NoData, NotMono, At22050, TooShort };

// A source at a rate pink noise is not made from, played at `rate`.
std::string wrongRateMessage(const std::string& path, const std::string& sourceRate, int32_t rate = 44100)
{
    return "WAVE file: " + path + " is at " + sourceRate + " Hz: pink noise at " + std::to_string(rate) +
           " Hz needs a source at 44100, 48000, 88200, 96000, 176400 or 192000 Hz";
}

// `cause`: the system's reason a source could not be opened, on its own line.
std::string messageFor(Outcome o, const std::string& path, const std::string& cause = "No such file or directory")
{
    switch (o) {
    case Outcome::Loads: return "";
    case Outcome::CannotOpen: return "Error opening pink noise wave file (" + path + ")\r" + cause;
    case Outcome::NotWave: return "File: " + path + " is not a valid WAVE file";
    case Outcome::NoFmt: return "WAVE file: " + path + " has no fmt chunk";
    case Outcome::NoData: return "WAVE file: " + path + " has no data chunk";
    case Outcome::NotMono: return "WAVE file: " + path + " is not 44.1KHz mono";
    case Outcome::At22050: return wrongRateMessage(path, "22050");
    case Outcome::TooShort: return "WAVE file: " + path + " is too short";
    }
    return "?";
}

// A load that works expects an empty list, not a list with an empty string. Comparing whole lists
// also catches a message reported twice.
std::vector<std::string> expected(Outcome o, const std::string& path,
                                  const std::string& cause = "No such file or directory")
{
    if (o == Outcome::Loads)
        return {};
    return {messageFor(o, path, cause)};
}

// A file already made, to be joined with others.
Bytes of(std::vector<uint8_t> bytes)
{
    Bytes b;
    b.b = std::move(bytes);
    return b;
}

// Chunks one after another.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.b.insert(all.b.end(), p.b.begin(), p.b.end());
    return all;
}

// A chunk of odd size without the pad byte that should follow its body.
Bytes noPad(Bytes chunk)
{
    // Removes the last byte whatever it is, so it fits only when the last chunk has an odd size.
    // After an even body there is no pad byte and a real data byte would go.
    chunk.b.pop_back();
    return chunk;
}

// Descriptors this process holds open.

// Ends the program, naming what it waited for, when the object lives longer
// than `limit`: a reader that hangs must fail at once, not stall the suite.
class HangGuard {
public:
    // The thread owns its copy of the name, while the lock, the condition and the flag are reached
    // through this, so the object must not move while the thread runs.
    HangGuard(std::string what, std::chrono::seconds limit)
        : m_thread([this, what = std::move(what), limit] {
              std::unique_lock lock(m_mutex);
              // The predicate form covers both orders of events. If the flag is already set the
              // wait returns at once, and a spurious wake-up goes back to waiting. It returns
              // false only when the limit has passed with the flag still unset.
              if (!m_finished.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "%s: still running after %lld s\n", what.c_str(),
                               static_cast<long long>(limit.count()));
                  // A call stuck in the loader can't be interrupted from another thread, so a
                  // recorded test failure would never be seen. Ending the process is what makes
                  // the hang visible.
                  std::abort();
              }
          })
    {
    }
    ~HangGuard()
    {
        {
            // Setting the flag under the mutex closes the gap between the thread's test of the
            // predicate and its going to sleep; without the lock the notification could fall into
            // that gap and be lost.
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_finished.notify_one();
        // Joining is required before the members go away, since the thread still uses the mutex.
        // Destroying a joinable std::thread would also terminate the program.
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    // Declared last because members are built in order of declaration: the thread starts at once
    // and needs the mutex, the condition and the flag to exist already.
    std::thread m_thread;
};

// How many of the loaded samples differ from the fixture's.
size_t sourceMismatches(const int16_t* source)
{
    // Adds up the comparisons, each worth 0 or 1, so that a wrong buffer gives one figure instead
    // of up to 57330 failures. The pointer is read without a check, so callers test it for null
    // first.
    size_t bad = 0;
    for (size_t i = 0; i < kSourceSamples; ++i)
        bad += source[i] != patternSample(i);
    return bad;
}

// A generator whose allocations are counted, over a scratch folder.
class PinkReader : public ::testing::Test {
public:
    // The generator is already built when this runs, as it is a member initializer, so this checks
    // that construction reports nothing.
    void SetUp() override { ASSERT_TRUE(host.messages.empty()); }
    void TearDown() override
    {
        // The engine has to go first: it gives its blocks back as it is destroyed, and only then
        // does an empty list of live blocks prove that nothing leaked.
        generator.reset();
        EXPECT_TRUE(allocator.live.empty()) << "blocks not given back";
    }

    // Loads `bytes` from a file and checks the one message of `outcome`, or
    // the loaded samples; within two seconds, holding no memory or
    // descriptor afterwards but the source's.
    void check(const std::string& name, const std::vector<uint8_t>& bytes, Outcome outcome)
    {
        SCOPED_TRACE(name);
        // Blanks in the name: the message holds the path exactly as passed.
        const std::string path = dir / ("case " + std::to_string(m_cases++) + ".wav");
        writeFileBytes(path, bytes);
        host.messages.clear();
        const int before = allocator.allocations;
        const int descriptors = zv::test::openFiles();

        const auto start = std::chrono::steady_clock::now();
        {
            HangGuard guard(name, std::chrono::seconds(20));
            generator->loadPinkNoise(path);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

        EXPECT_EQ(host.messages, expected(outcome, path));
        if (outcome == Outcome::Loads) {
            ASSERT_NE(generator->pinkSource(), nullptr);
            EXPECT_EQ(sourceMismatches(generator->pinkSource()), 0u);
            EXPECT_EQ(allocator.live.size(), kConstructorAllocations + 1u);
        } else {
            EXPECT_EQ(generator->pinkSource(), nullptr);
            EXPECT_EQ(allocator.live.size(), static_cast<size_t>(kConstructorAllocations));
        }
        // Only the source buffer is ever allocated, never from a size field.
        EXPECT_LE(allocator.allocations - before, 1);
        EXPECT_EQ(zv::test::openFiles(), descriptors);
        std::filesystem::remove(path);

        // The same bytes from memory go through the same checks.
        host.messages.clear();
        zv::riff::File inMemory(std::make_unique<zv::riff::MemoryReader>(bytes));
        generator->loadPinkNoise(inMemory, path);
        EXPECT_EQ(host.messages, expected(outcome, path));
        EXPECT_EQ(generator->pinkSource() != nullptr, outcome == Outcome::Loads);
        if (generator->pinkSource()) {
            EXPECT_EQ(sourceMismatches(generator->pinkSource()), 0u);
        }
    }

    TempDir dir;
    RecordingHost host;
    CountingAllocator allocator;
    zv::SignalSettings settings;
    // Declared after the settings, host and allocator it is built with, so it is created after
    // them and destroyed before them.
    std::unique_ptr<zv::SignalEngine> generator = std::make_unique<zv::SignalEngine>(settings, host, allocator);

private:
    int m_cases = 0;
};

TEST_F(PinkReader, EachFileGetsItsMessageOrLoads)
{
    const Format stereo{1, 2, 44100, 176400, 4, 16};
    const Format hz48000{1, 1, 48000, 96000, 2, 16};
    const Format hz22050{1, 1, 22050, 44100, 2, 16};
    const Format eightBit{1, 1, 44100, 44100, 1, 8};
    const Format floatTag{3, 1, 44100, 88200, 2, 16};
    const Format bits8Only{1, 1, 44100, 88200, 2, 8};

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        Outcome outcome;
    } cases[] = {
        {"valid, data exactly one buffer", validSource(), Outcome::Loads},
        {"data one byte over (odd, padded)", wave(Bytes().fmt({}).data(kSourceBytes + 1)), Outcome::Loads},
        {"data longer than one buffer", wave(Bytes().fmt({}).data(kSourceBytes + 4000)), Outcome::Loads},
        {"bits per sample 8, other fields match", wave(Bytes().fmt(bits8Only).data(kSourceBytes)), Outcome::Loads},
        {"fmt of 18 bytes", wave(Bytes().fmt({}, 18).data(kSourceBytes)), Outcome::Loads},
        {"fmt of 40 bytes", wave(Bytes().fmt({}, 40).data(kSourceBytes)), Outcome::Loads},
        {"fmt of 17 bytes (odd, padded)", wave(Bytes().fmt({}, 17).data(kSourceBytes)), Outcome::Loads},
        {"other chunks before and between",
         wave(Bytes().chunk("junk", 3).list().fmt({}).chunk("JUNK", 1).list().chunk("fact", 4).data(kSourceBytes)),
         Outcome::Loads},
        {"RIFF size 0xFFFFFFFF", wave(Bytes().fmt({}).data(kSourceBytes), 0xFFFFFFFF), Outcome::Loads},
        {"fmt of 14 bytes, the examined ones only", wave(Bytes().fmt({}, 14).data(kSourceBytes)), Outcome::Loads},
        {"fmt of 15 bytes (odd, padded)", wave(Bytes().fmt({}, 15).data(kSourceBytes)), Outcome::Loads},
        // The pad byte belongs to the chunk; none is needed at the end of the file.
        {"data of odd size ending the file without its pad byte", wave(noPad(Bytes().fmt({}).data(kSourceBytes + 1))),
         Outcome::Loads},
        {"data declaring more than the file holds, one buffer there",
         wave(Bytes().fmt({}).data(kSourceBytes + 100000, kSourceBytes)), Outcome::Loads},
        // The data header lies within the RIFF chunk; its body need not.
        {"RIFF size ending inside the data body", wave(Bytes().fmt({}).data(kSourceBytes), 4 + 24 + 8 + 1000),
         Outcome::Loads},
        {"a second fmt, stereo, after a good one", wave(Bytes().fmt({}).fmt(stereo).data(kSourceBytes)),
         Outcome::Loads},
        {"a good data chunk, then a short one", wave(Bytes().fmt({}).data(kSourceBytes).data(10)), Outcome::Loads},
        {"a top-level chunk before the RIFF chunk", cat({Bytes().chunk("JUNK", 5), of(validSource())}), Outcome::Loads},
        {"a RIFF chunk of another form before the WAVE one",
         cat({Bytes().id("RIFF").u32(4 + 8 + 9 + 1).id("AVI ").chunk("avih", 9), of(validSource())}), Outcome::Loads},
        {"100000 empty chunks between fmt and data",
         [] {
             Bytes tiny;
             for (int i = 0; i < 100000; ++i)
                 tiny.header("tiny", 0);
             return wave(cat({Bytes().fmt({}), tiny, Bytes().data(kSourceBytes)}));
         }(),
         Outcome::Loads},

        // Zero bytes read as empty chunks with a null id, 8 bytes each: a
        // search gives up after a bounded number of them, however many follow.
        {"24 MiB of zero bytes", std::vector<uint8_t>(size_t{24} << 20), Outcome::NotWave},
        {"RIFF WAVE holding 24 MiB of zero bytes", wave(Bytes().fill(size_t{24} << 20)), Outcome::NoFmt},
        {"fmt, then 24 MiB of zero bytes", wave(Bytes().fmt({}).fill(size_t{24} << 20)), Outcome::NoData},
        {"fmt after more chunks than a search steps over",
         [] {
             Bytes tiny;
             tiny.fill(8 * size_t{zv::riff::kMaxChunksSearched});
             return wave(cat({tiny, Bytes().fmt({}).data(kSourceBytes)}));
         }(),
         Outcome::NoFmt},

        {"text file", Bytes().id("This is not a sound file at all.\n").b, Outcome::NotWave},
        {"empty file", {}, Outcome::NotWave},
        {"RIFF of another form", Bytes().id("RIFF").u32(4).id("AVI ").b, Outcome::NotWave},
        {"RIFF header cut short", Bytes().id("RIFF").u32(200000).b, Outcome::NotWave},

        {"no fmt chunk", wave(Bytes().chunk("junk", 3).data(kSourceBytes)), Outcome::NoFmt},
        {"RIFF size 0", wave(Bytes().fmt({}).data(kSourceBytes), 0), Outcome::NoFmt},
        {"RIFF size 4, the form type only", wave(Bytes().fmt({}).data(kSourceBytes), 4), Outcome::NoFmt},
        {"fmt only inside a LIST", wave(Bytes().id("LIST").u32(4 + 24).id("wavl").fmt({}).data(kSourceBytes)),
         Outcome::NoFmt},
        // The reader steps over a pad byte that is not there and loses the chunks.
        {"odd chunk before fmt without its pad byte",
         wave(cat({noPad(Bytes().chunk("junk", 3)), Bytes().fmt({}).data(kSourceBytes)})), Outcome::NoFmt},
        {"LIST before fmt with a size past the end",
         wave(Bytes().id("LIST").u32(0x7FFFFFF0).id("INFO").fmt({}).data(kSourceBytes)), Outcome::NoFmt},
        {"two WAVE forms, the first without fmt", cat({of(wave(Bytes().chunk("junk", 4))), of(validSource())}),
         Outcome::NoFmt},

        {"no data chunk", wave(Bytes().fmt({}).chunk("junk", 300)), Outcome::NoData},
        {"data before fmt", wave(Bytes().data(kSourceBytes).fmt({})), Outcome::NoData},
        {"data outside the RIFF chunk",
         [] {
             auto w = wave(Bytes().fmt({}));
             auto data = Bytes().data(kSourceBytes).b;
             w.insert(w.end(), data.begin(), data.end());
             return w;
         }(),
         Outcome::NoData},
        {"fmt size 0xFFFFFFFF", wave(Bytes().fmt({}, 0xFFFFFFFF, 16).data(kSourceBytes)), Outcome::NoData},
        {"fmt size 0xFFFFFFFE", wave(Bytes().fmt({}, 0xFFFFFFFE, 16).data(kSourceBytes)), Outcome::NoData},
        {"unsuitable format and no data", wave(Bytes().fmt(stereo)), Outcome::NoData},
        {"fmt of size 0x80000001", wave(Bytes().fmt({}, 0x80000001, 16).data(kSourceBytes)), Outcome::NoData},
        {"fmt of 15 bytes without its pad byte", wave(cat({noPad(Bytes().fmt({}, 15)), Bytes().data(kSourceBytes)})),
         Outcome::NoData},
        {"odd chunk between fmt and data without its pad byte",
         wave(cat({Bytes().fmt({}), noPad(Bytes().chunk("junk", 3)), Bytes().data(kSourceBytes)})), Outcome::NoData},
        {"chunk between fmt and data with a size past the end",
         wave(Bytes().fmt({}).header("junk", 0x7FFFFFF0).data(kSourceBytes)), Outcome::NoData},
        {"data only inside a LIST",
         wave(Bytes().fmt({}).id("LIST").u32(4 + 8 + kSourceBytes).id("wavl").data(kSourceBytes)), Outcome::NoData},
        {"RIFF size ending inside fmt", wave(Bytes().fmt({}).data(kSourceBytes), 4 + 8 + 8), Outcome::NoData},

        {"stereo", wave(Bytes().fmt(stereo).data(kSourceBytes)), Outcome::NotMono},
        {"48000 Hz stereo", wave(Bytes().fmt({1, 2, 48000, 192000, 4, 16}).data(2 * kSourceBytes)), Outcome::NotMono},
        {"48000 Hz with a byte rate of 44100 Hz", wave(Bytes().fmt({1, 1, 48000, 88200, 2, 16}).data(2 * kSourceBytes)),
         Outcome::NotMono},
        {"8-bit mono 44100", wave(Bytes().fmt(eightBit).data(kSourceBytes)), Outcome::NotMono},
        {"format tag 3", wave(Bytes().fmt(floatTag).data(kSourceBytes)), Outcome::NotMono},
        // Each examined field wrong on its own.
        {"only channels wrong", wave(Bytes().fmt({1, 2, 44100, 88200, 2, 16}).data(kSourceBytes)), Outcome::NotMono},
        {"only rate wrong", wave(Bytes().fmt({1, 1, 44101, 88200, 2, 16}).data(kSourceBytes)), Outcome::NotMono},
        {"only avg bytes wrong", wave(Bytes().fmt({1, 1, 44100, 88201, 2, 16}).data(kSourceBytes)), Outcome::NotMono},
        {"only block align wrong", wave(Bytes().fmt({1, 1, 44100, 88200, 4, 16}).data(kSourceBytes)), Outcome::NotMono},
        {"high byte of tag set", wave(Bytes().fmt({0x0101, 1, 44100, 88200, 2, 16}).data(kSourceBytes)),
         Outcome::NotMono},
        {"fmt of size 0", wave(Bytes().fmt({}, 0).data(kSourceBytes)), Outcome::NotMono},
        // The next chunk's id begins 02 00: a reader ignoring the fmt size
        // would take it for the block align and accept the file.
        {"fmt of size 12", wave(Bytes().fmt({}, 12).raw({2, 0, 'x', 'x'}).u32(0).data(kSourceBytes)), Outcome::NotMono},
        {"fmt of size 13 (block align half there)", wave(Bytes().fmt({}, 13).data(kSourceBytes)), Outcome::NotMono},
        {"unsuitable format and short data", wave(Bytes().fmt(stereo).data(100)), Outcome::NotMono},
        {"unsuitable format and data cut short by the end of the file",
         wave(Bytes().fmt(stereo).data(kSourceBytes, 1000)), Outcome::NotMono},
        {"a second fmt, good, after a stereo one", wave(Bytes().fmt(stereo).fmt({}).data(kSourceBytes)),
         Outcome::NotMono},

        // A source's rate is judged before its length, which is 1.3 s of that rate.
        {"22050 Hz", wave(Bytes().fmt(hz22050).data(kSourceBytes)), Outcome::At22050},
        {"22050 Hz and too short", wave(Bytes().fmt(hz22050).data(10)), Outcome::At22050},
        {"48000 Hz holding 1.3 s of 44100 Hz", wave(Bytes().fmt(hz48000).data(kSourceBytes)), Outcome::TooShort},
        {"data one byte short", wave(Bytes().fmt({}).data(kSourceBytes - 1)), Outcome::TooShort},
        {"empty data", wave(Bytes().fmt({}).data(0)), Outcome::TooShort},
        {"data cut short by the end of the file", wave(Bytes().fmt({}).data(kSourceBytes, kSourceBytes - 2)),
         Outcome::TooShort},
        {"data size 0xFFFFFFFF over a short body", wave(Bytes().fmt({}).data(0xFFFFFFFF, 1000)), Outcome::TooShort},
        {"a short data chunk, then a good one", wave(Bytes().fmt({}).data(100).data(kSourceBytes)), Outcome::TooShort},
    };
    for (const auto& c : cases)
        check(c.name, c.bytes, c.outcome);
}

// One valid file cut short at every chunk boundary: where each header
// begins, inside it, after it, in the middle of the body and before its last
// byte. What is missing first decides the message, in the reader's order: no
// complete fmt header, "has no fmt chunk"; no complete data header after it,
// "has no data chunk", whatever the format; a data chunk whose size is
// enough but whose first 114660 bytes are not all there, "is too short" (we
// refuse it rather than fill in samples that were never in the file).
TEST_F(PinkReader, TruncatedAtEveryChunkBoundary)
{
    // Each piece is a whole chunk, its 8-byte header and any pad byte included. Extra chunks
    // before, between and after the needed ones show that a cut inside them is judged by what is
    // missing behind it.
    const struct {
        std::string name;
        Bytes bytes;
    } pieces[] = {
        {"LIST", Bytes().list()},
        {"fmt", Bytes().fmt({})},
        {"odd junk", Bytes().chunk("junk", 3)},
        {"data", Bytes().data(kSourceBytes)},
        {"LIST after data", Bytes().list()},
    };
    // The opening 12 bytes are the id, the size and the form type, 4 bytes each, and any cut
    // inside them leaves no recognisable WAVE file.
    std::vector<std::pair<std::string, size_t>> cuts = {
        {"nothing", 0},
        {"inside the RIFF id", 2},
        {"after the RIFF id", 4},
        {"after the RIFF size", 8},
        {"inside the form type", 10},
        {"after the form type", 12},
    };
    Bytes body;
    // Offset in the finished file at which the next piece begins, starting behind the 12 opening
    // bytes.
    size_t at = 12;
    size_t fmtHeaderEnd = 0;
    size_t dataHeaderEnd = 0;
    for (const auto& p : pieces) {
        const size_t size = p.bytes.size();
        // The body is the piece less its 8-byte header. For a fmt piece of 24 bytes the middle is
        // 8 + 16 / 2 = 16 bytes from its start, and the last cut leaves 23 of its bytes.
        cuts.insert(cuts.end(), {{p.name + " header start", at},
                                 {"inside the " + p.name + " header", at + 4},
                                 {"after the " + p.name + " header", at + 8},
                                 {"in the middle of the " + p.name + " body", at + 8 + (size - 8) / 2},
                                 {"before the last byte of " + p.name, at + size - 1}});
        if (p.name == "fmt")
            fmtHeaderEnd = at + 8;
        if (p.name == "data")
            dataHeaderEnd = at + 8;
        body.b.insert(body.b.end(), p.bytes.b.begin(), p.bytes.b.end());
        at += size;
    }
    const std::vector<uint8_t> whole = wave(body);
    // The cuts were computed by hand from the piece sizes. If the built file had a different
    // length, they would no longer fall where their names say.
    ASSERT_EQ(whole.size(), at);
    cuts.push_back({"the whole file", whole.size()});

    for (const auto& [where, length] : cuts) {
        // The limits rise from one test to the next, so the first that holds names the first
        // missing part. A cut exactly at the end of the fmt header already counts as fmt found and
        // gives NoData, even though its body is missing. Once all 114660 data bytes are there,
        // cuts in the last LIST still load.
        const Outcome expected = length < 12                             ? Outcome::NotWave
                                 : length < fmtHeaderEnd                 ? Outcome::NoFmt
                                 : length < dataHeaderEnd                ? Outcome::NoData
                                 : length < dataHeaderEnd + kSourceBytes ? Outcome::TooShort
                                                                         : Outcome::Loads;
        // Every cut is a plain prefix of the whole file, so the sizes in its headers still state
        // the full lengths and the loader has to notice where the bytes really end.
        check("cut at " + std::to_string(length) + ", " + where,
              std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length)), expected);
    }
}

// The fill looks for "pink.wav"; what stands there may be no file at all: a
// folder, or a FIFO that no program writes to. Reported, without blocking.
TEST_F(PinkReader, AFolderOrAFifoNamedPinkWavIsReportedWithoutBlocking)
{
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        TempDir place;
        const std::string path = place / "pink.wav";
        if (fifo)
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            ASSERT_TRUE(std::filesystem::create_directory(path));
        generator->settings().pinkSourcePath = path;
        host.messages.clear();
        const std::vector<int16_t> untouched(zv::kBufferSamples, 0x1234);
        std::vector<int16_t> buffer = untouched;
        int32_t frames = -1;

        EXPECT_TRUE(zv::test::returnsWithoutBlocking(path, [&] { frames = generator->fillPinkNoise(buffer.data()); }));
        EXPECT_EQ(frames, 0);
        EXPECT_EQ(buffer, untouched);
        EXPECT_EQ(host.messages,
                  expected(Outcome::CannotOpen, path, fifo ? "Not a regular file (a FIFO or pipe)" : "Is a directory"));
        EXPECT_EQ(generator->pinkSource(), nullptr);
    }
}

// Each with its path and the reason, whatever stands in the way.
TEST_F(PinkReader, WhatCannotBeOpenedIsReportedWithItsPathAndWhy)
{
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.wav");
    const std::string locked = dir / "locked.wav";
    writeFileBytes(locked, validSource());
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    const bool root = ::geteuid() == 0;  // root reads it all the same

    const struct {
        std::string path;
        std::string cause;
    } cases[] = {
        {dir / "missing.wav", "No such file or directory"},
        {dir / "sub/../odd name.wav", "No such file or directory"},
        {"no-such-folder/pink.wav", "No such file or directory"},
        {dir / "folder.wav", "Is a directory"},
        {fifo, "Not a regular file (a FIFO or pipe)"},
        {"/dev/null", "Not a regular file (a character device)"},
        {locked, root ? "" : "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        host.messages.clear();
        EXPECT_TRUE(zv::test::returnsWithoutBlocking(fifo, [&] { generator->loadPinkNoise(c.path); }));
        if (c.cause.empty()) {
            EXPECT_TRUE(host.messages.empty());
            continue;
        }
        EXPECT_EQ(host.messages, expected(Outcome::CannotOpen, c.path, c.cause));
        EXPECT_EQ(generator->pinkSource(), nullptr);
    }
}

TEST_F(PinkReader, RefusedBufferIsReportedAndLaterLoadWorks)
{
    const std::string path = dir / "pink.wav";
    writeFileBytes(path, validSource());
    ASSERT_EQ(allocator.allocations, kConstructorAllocations);
    allocator.failAt = {kConstructorAllocations + 1};

    generator->loadPinkNoise(path);
    EXPECT_EQ(host.messages, std::vector<std::string>{"Failed to get memory for pink noise buffer"});
    EXPECT_EQ(generator->pinkSource(), nullptr);

    host.messages.clear();
    generator->loadPinkNoise(path);
    EXPECT_TRUE(host.messages.empty());
    ASSERT_NE(generator->pinkSource(), nullptr);
    EXPECT_EQ(sourceMismatches(generator->pinkSource()), 0u);
}

TEST_F(PinkReader, FailedReloadDropsTheEarlierSource)
{
    const std::string good = dir / "pink.wav";
    const std::string bad = dir / "bad.wav";
    writeFileBytes(good, validSource());
    writeFileBytes(bad, wave(Bytes().fmt({}).data(kSourceBytes - 2)));

    generator->loadPinkNoise(good);
    ASSERT_NE(generator->pinkSource(), nullptr);
    generator->loadPinkNoise(bad);
    EXPECT_EQ(host.messages, expected(Outcome::TooShort, bad));
    EXPECT_EQ(generator->pinkSource(), nullptr);
    EXPECT_EQ(allocator.live.size(), static_cast<size_t>(kConstructorAllocations));
}

// RIFF/WAVE holding `count` chunks of `body` bytes (and their pad bytes),
// then a good source when asked.
std::vector<uint8_t> tinyChunks(size_t count, uint32_t body, bool sourceAtEnd)
{
    Bytes b;
    // The largest possible RIFF size saves working out the real one, and the end of the bytes then
    // bounds the search.
    b.header("RIFF", 0xFFFFFFFF).id("WAVE");
    for (size_t i = 0; i < count; ++i)
        b.chunk("junk", body, 0);
    if (sourceAtEnd)
        b.fmt({}).data(kSourceBytes);
    return b.b;
}

// Also regression inputs of the fuzzer: sizes whose padded end lies exactly
// 2^32 bytes on (an offset kept in 32 bits would come back to the same chunk
// and search for ever), and a million tiny chunks, all read from memory.
TEST_F(PinkReader, WrappingSizesAndMillionsOfChunksEndPromptly)
{
    const auto rest = Bytes().fmt({}).data(kSourceBytes);
    auto behindTopLevel = [&](uint32_t size) {
        auto b = Bytes().header("JUNK", size).b;
        const auto w = wave(rest);
        b.insert(b.end(), w.begin(), w.end());
        return b;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        Outcome outcome;
    } cases[] = {
        {"junk of 0xFFFFFFF8 before data", wave(Bytes().fmt({}).header("junk", 0xFFFFFFF8).data(kSourceBytes)),
         Outcome::NoData},
        {"junk of 0xFFFFFFF7 (odd) before data", wave(Bytes().fmt({}).header("junk", 0xFFFFFFF7).data(kSourceBytes)),
         Outcome::NoData},
        {"fmt of 0xFFFFFFF8 over a good fmt", wave(Bytes().header("fmt ", 0xFFFFFFF8).fmt({}).data(kSourceBytes)),
         Outcome::NoData},
        {"top-level chunk of 0xFFFFFFF8 before RIFF", behindTopLevel(0xFFFFFFF8), Outcome::NotWave},
        {"a million empty chunks, then the source", tinyChunks(1000000, 0, true), Outcome::Loads},
        {"a million one-byte chunks and no fmt", tinyChunks(1000000, 1, false), Outcome::NoFmt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.messages.clear();
        zv::riff::File file(std::make_unique<zv::riff::MemoryReader>(c.bytes));
        const auto start = std::chrono::steady_clock::now();
        generator->loadPinkNoise(file, "pink.wav");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(host.messages, expected(c.outcome, "pink.wav"));
        if (c.outcome == Outcome::Loads) {
            ASSERT_NE(generator->pinkSource(), nullptr);
            EXPECT_EQ(sourceMismatches(generator->pinkSource()), 0u);
        } else {
            EXPECT_EQ(generator->pinkSource(), nullptr);
        }
    }
}

// ---------------------------------------------------------------------------
// fillPinkNoise

TEST_F(PinkReader, FillRetriesUntilASourceAppearsThenKeepsIt)
{
    const std::string path = dir / "pink.wav";
    generator->settings().pinkSourcePath = path;
    const std::vector<int16_t> untouched(zv::kBufferSamples, 0x1234);
    std::vector<int16_t> buffer = untouched;

    // Every call without a usable source tries the file again.
    EXPECT_EQ(generator->fillPinkNoise(buffer.data()), 0);
    EXPECT_EQ(generator->fillPinkNoise(buffer.data()), 0);
    writeFileBytes(path, Bytes().id("text, not sound").b);
    EXPECT_EQ(generator->fillPinkNoise(buffer.data()), 0);
    EXPECT_EQ(buffer, untouched);
    const std::vector<std::string> expected = {messageFor(Outcome::CannotOpen, path),
                                               messageFor(Outcome::CannotOpen, path),
                                               messageFor(Outcome::NotWave, path)};
    EXPECT_EQ(host.messages, expected);

    writeFileBytes(path, validSource());
    generator->settings().setLevels({true, 0}, {true, 0});
    ASSERT_EQ(generator->fillPinkNoise(buffer.data()), zv::kBufferFrames);
    EXPECT_EQ(host.messages, expected);
    const int16_t* source = generator->pinkSource();
    ASSERT_NE(source, nullptr);
    const std::vector<int16_t> first = buffer;

    // Loaded once: the file is no longer needed.
    std::filesystem::remove(path);
    std::vector<int16_t> again(zv::kBufferSamples, 0x1234);
    ASSERT_EQ(generator->fillPinkNoise(again.data()), zv::kBufferFrames);
    EXPECT_EQ(again, first);
    EXPECT_EQ(generator->pinkSource(), source);
    EXPECT_EQ(host.messages, expected);
}

TEST_F(PinkReader, FillScalesEachChannelAndNegatesRightInAntiPhase)
{
    const std::string path = dir / "pink.wav";
    writeFileBytes(path, validSource());
    generator->settings().pinkSourcePath = path;

    // The five rows share one source and change only the levels and the mode between fills, so
    // each fill has to take up the current settings.
    const struct {
        const char* name;
        zv::ChannelLevel left, right;
        zv::ChannelMode mode;
    } cases[] = {
        {"unity, in phase", {true, 0}, {true, 0}, zv::ChannelMode::InPhase},
        {"unity, anti-phase", {true, 0}, {true, 0}, zv::ChannelMode::AntiPhase},
        {"6 dB and 20 dB, in phase", {true, 6}, {true, 20}, zv::ChannelMode::InPhase},
        {"3 dB and 13 dB, anti-phase", {true, 3}, {true, 13}, zv::ChannelMode::AntiPhase},
        {"left off, anti-phase", {false, 0}, {true, 1}, zv::ChannelMode::AntiPhase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        generator->settings().setLevels(c.left, c.right);
        generator->settings().channelMode = c.mode;
        std::vector<int16_t> buffer(zv::kBufferSamples, 0x1234);
        ASSERT_EQ(generator->fillPinkNoise(buffer.data()), zv::kBufferFrames);

        // The expected gains come from the engine's own levelToGain, so this checks how the gains
        // are applied, not the conversion from decibels. A channel that is off has gain 0,
        // whatever its level.
        const long double gl = c.left.on ? zv::levelToGain(c.left.level) : 0.0L;
        long double gr = c.right.on ? zv::levelToGain(c.right.level) : 0.0L;
        if (c.mode == zv::ChannelMode::AntiPhase)
            gr = -gr;
        // Limits after rounding and while still in 32 bits; narrowing to 16 bits first would wrap
        // 32768 to -32768.
        auto limit = [](int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); };
        size_t bad = 0;
        for (size_t k = 0; k < kSourceSamples; ++k) {
            const long double s = patternSample(k);
            // One mono sample makes one frame: sample k goes to index 2k for the left channel and
            // 2k + 1 for the right.
            bad += buffer[2 * k] != limit(zv::round(gl * s));
            bad += buffer[2 * k + 1] != limit(zv::round(gr * s));
        }
        EXPECT_EQ(bad, 0u);
    }

    // At unity gain in anti-phase the extremes are limited, not wrapped.
    generator->settings().setLevels({true, 0}, {true, 0});
    generator->settings().channelMode = zv::ChannelMode::AntiPhase;
    std::vector<int16_t> buffer(zv::kBufferSamples, 0);
    ASSERT_EQ(generator->fillPinkNoise(buffer.data()), zv::kBufferFrames);
    // At unity gain the left channel repeats the source, so the samples begin -32768, 32767, 0,
    // -1, 1. Negating -32768 gives 32768, one more than 16 bits hold, so the right channel stops
    // at 32767. The opposite extreme negates to -32767 and needs no limit.
    EXPECT_EQ(buffer[0], -32768);
    EXPECT_EQ(buffer[1], 32767);
    EXPECT_EQ(buffer[2], 32767);
    EXPECT_EQ(buffer[3], -32767);
    EXPECT_EQ(buffer[4], 0);
    EXPECT_EQ(buffer[5], 0);
    EXPECT_EQ(buffer[7], 1);
    EXPECT_EQ(buffer[9], -1);
}

// ---------------------------------------------------------------------------
// Sources at every frame rate

const std::string kBinDir = ZV_BIN_DIR;

std::string builtInAt(int32_t rate)
{
    return kBinDir + (rate == 44100 ? "/pink.wav" : "/pink-" + std::to_string(rate) + ".wav");
}

// The mono samples of a source the build wrote: its data chunk's body, which
// its fixed layout puts after 44 bytes of headers.
std::vector<double> samplesOf(const std::string& path)
{
    const std::vector<uint8_t> bytes = zv::test::readFileBytes(path);
    std::vector<double> samples;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
    return samples;
}

std::vector<double> loaded(const zv::SignalEngine& engine)
{
    if (!engine.pinkSource())
        return {};
    const int16_t* s = engine.pinkSource();
    return {s, s + zv::bufferFrames(engine.pinkSourceRate())};
}

// An allocator that remembers the size of its last block.
class SizingAllocator final : public CountingAllocator {
public:
    void* allocate(size_t bytes) override
    {
        lastBytes = bytes;
        return CountingAllocator::allocate(bytes);
    }
    size_t lastBytes = 0;
};

class PinkAtRates : public ::testing::Test {
public:
    TempDir dir;
    RecordingHost host;
    SizingAllocator allocator;
    zv::SignalSettings settings;
    zv::SignalEngine engine{settings, host, allocator};
};

// With the built-in source named (the engine's own default), each rate reads
// the source the build wrote for it, sample for sample; a source loaded at
// one rate is loaded again when a fill at another rate needs it.
TEST_F(PinkAtRates, EachRateReadsItsBuiltInSource)
{
    ASSERT_EQ(settings.pinkSourcePath, kBinDir + "/pink.wav");
    for (const int32_t rate : {48000, 44100, 192000, 88200, 96000, 176400, 44100}) {
        SCOPED_TRACE(rate);
        settings.format.rate = rate;
        std::vector<uint8_t> buffer(zv::kMaxBufferBytes, 0);
        EXPECT_GT(engine.fillPinkNoise(buffer.data()), 0);
        EXPECT_TRUE(host.messages.empty()) << host.messages.front();
        EXPECT_EQ(engine.pinkSourceRate(), rate);
        EXPECT_EQ(allocator.lastBytes, 2u * static_cast<size_t>(zv::bufferFrames(rate)));
        EXPECT_TRUE(loaded(engine) == samplesOf(builtInAt(rate)));
    }
    // The render tool's load before a save names the same files.
    settings.format.rate = 96000;
    engine.loadPinkNoise(settings.pinkSourcePath);
    EXPECT_TRUE(loaded(engine) == samplesOf(builtInAt(96000)));
    // A built-in source missing is reported by its own name.
    settings.format.rate = 48000;
    const std::string missing = dir / "pink.wav";
    engine.loadPinkNoise(missing);
    EXPECT_EQ(host.messages, expected(Outcome::CannotOpen, missing));
}

// A user's source at another rate is converted to one loop at the rate in
// use: its length is 1.3 s of that rate, its spectrum is the source's in
// every band the conversion passes whole (to 16 kHz; the resampler's band
// edge lies at 0.913 of the lower half rate), its level is kept, and its
// wrap is as seamless as the source's.
TEST_F(PinkAtRates, AUserSourceAtAnotherRateIsConvertedToALoopOfTheRateInUse)
{
    const struct {
        int32_t sourceRate;
        int32_t rate;
    } cases[] = {{44100, 48000}, {44100, 96000}, {44100, 192000}, {48000, 44100}, {96000, 48000}, {192000, 88200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceRate) + " Hz played at " + std::to_string(c.rate) + " Hz");
        const std::string mine = dir / "my pink.wav";
        std::filesystem::copy_file(builtInAt(c.sourceRate), mine, std::filesystem::copy_options::overwrite_existing);
        settings.pinkSourcePath = mine;
        settings.format.rate = c.rate;
        std::vector<uint8_t> buffer(zv::kMaxBufferBytes, 0);
        ASSERT_GT(engine.fillPinkNoise(buffer.data()), 0);
        EXPECT_TRUE(host.messages.empty());
        ASSERT_EQ(engine.pinkSourceRate(), c.rate);
        EXPECT_EQ(allocator.lastBytes, 2u * static_cast<size_t>(zv::bufferFrames(c.rate)));

        const std::vector<double> source = samplesOf(mine);
        const std::vector<double> converted = loaded(engine);
        const std::vector<double> before = zv::test::thirdOctaveLevels(source, c.sourceRate);
        const std::vector<double> after = zv::test::thirdOctaveLevels(converted, c.rate);
        const size_t passed = before.size() - 1;  // 20 Hz to 16 kHz
        double worst = 0;
        for (size_t b = 0; b < passed; ++b)
            worst = std::max(worst, std::fabs(after[b] - before[b]));
        EXPECT_LT(worst, 0.1) << "bands converted, from the source's mean: "
                              << zv::test::describeBands(after, zv::test::meanOf(before))
                              << "\nthe source's: " << zv::test::describeBands(before, zv::test::meanOf(before));

        const zv::test::LoopSteps steps = zv::test::loopSteps(converted);
        EXPECT_LT(steps.join, steps.p999Within);
        // A loop has no beginning: the source started half-way round (0.65 s,
        // a whole number of frames at both rates) converts to the same loop,
        // half-way round, the samples at its wrap too.
        std::vector<uint8_t> rotated = zv::test::readFileBytes(mine);
        const auto half = static_cast<ptrdiff_t>(source.size());  // bytes of half the period
        std::rotate(rotated.begin() + 44, rotated.begin() + 44 + half, rotated.end());
        writeFileBytes(mine, rotated);
        engine.loadPinkNoise(mine);
        const std::vector<double> again = loaded(engine);
        ASSERT_EQ(again.size(), converted.size());
        double largest = 0;
        size_t where = 0;
        for (size_t i = 0; i < converted.size(); ++i) {
            const double d = std::fabs(again[(i + converted.size() / 2) % converted.size()] - converted[i]);
            if (d > largest) {
                largest = d;
                where = i;
            }
        }
        EXPECT_LE(largest, 1.0) << "at sample " << where << " of " << converted.size();
        // Across the wrap, 20 ms of first differences (the top octaves, where
        // a join that does not meet shows first) hold the loop's level.
        const size_t n = converted.size();
        auto step = [&](size_t i) { return std::pow(converted[(i + 1) % n] - converted[i % n], 2); };
        double total = 0;
        for (size_t i = 0; i < n; ++i)
            total += step(i);
        const auto window = static_cast<size_t>(c.rate / 50);
        double acrossWrap = 0;
        for (size_t i = n - window / 2; i < n + window / 2; ++i)
            acrossWrap += step(i);
        EXPECT_NEAR(10 * std::log10(acrossWrap / static_cast<double>(window) / (total / static_cast<double>(n))), 0.0,
                    1.0);
    }
}

// A source at the rate in use is taken as it is, not converted; one at a
// rate pink noise is not made from is refused with a message naming both
// rates, and a source at the wrong length for its own rate is too short.
TEST_F(PinkAtRates, ASourceAtTheRateInUseIsTakenAsItIsAndOthersAreJudgedByTheirRate)
{
    settings.format.rate = 48000;
    const std::string same = dir / "48k.wav";
    std::filesystem::copy_file(builtInAt(48000), same);
    engine.loadPinkNoise(same);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_TRUE(loaded(engine) == samplesOf(same));

    const struct {
        const char* name;
        Format format;
        uint32_t bytes;
        int32_t rate;         // the rate in use
        std::string message;  // "" when it loads
    } cases[] = {
        {"22050 Hz at 48000", {1, 1, 22050, 44100, 2, 16}, 200000, 48000, "22050"},
        {"44101 Hz at 44100", {1, 1, 44101, 88202, 2, 16}, 200000, 44100, "44101"},
        {"8000 Hz at 96000", {1, 1, 8000, 16000, 2, 16}, 200000, 96000, "8000"},
        {"0 Hz at 192000", {1, 1, 0, 0, 2, 16}, 200000, 192000, "0"},
        {"2147483649 Hz at 48000", {1, 1, 0x80000001u, 0xFFFFFFFFu, 2, 16}, 200000, 48000, "NotMono"},
        {"96000 Hz, 1.3 s of it, at 44100", {1, 1, 96000, 192000, 2, 16}, 249600, 44100, ""},
        {"96000 Hz, a sample short, at 44100", {1, 1, 96000, 192000, 2, 16}, 249598, 44100, "TooShort"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.messages.clear();
        settings.format.rate = c.rate;
        const std::string path = dir / "source.wav";
        writeFileBytes(path, wave(Bytes().fmt(c.format).data(c.bytes)));
        engine.loadPinkNoise(path);
        std::vector<std::string> want;
        if (c.message == "NotMono")
            want = expected(Outcome::NotMono, path);
        else if (c.message == "TooShort")
            want = expected(Outcome::TooShort, path);
        else if (!c.message.empty())
            want = {wrongRateMessage(path, c.message, c.rate)};
        EXPECT_EQ(host.messages, want);
        EXPECT_EQ(engine.pinkSource() != nullptr, want.empty());
        EXPECT_EQ(engine.pinkSourceRate(), want.empty() ? c.rate : 0);
    }
}

}  // namespace
