// SPDX-License-Identifier: GPL-3.0-or-later
// zarvotone-render run as a separate program: exit codes, messages, and the
// files it leaves (or does not leave) behind.

#include "support/child_process.h"
#include "support/damaged_module.h"
#include "engine/signal_engine.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/traced_child.h"
#include "support/wave_layout.h"
#include "engine/wave_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using zv::test::Channels;
using zv::test::le16;
using zv::test::le32;
using zv::test::peakOf;
using zv::test::readFileBytes;
using zv::test::samples;
using zv::test::TempDir;
using zv::test::walk;
using zv::test::WaveLayout;
using zv::test::writeFileBytes;

using RunResult = zv::test::ChildResult;

// Runs the tool with `args` in folder `cwd`, collecting both output streams.
RunResult runTool(const std::vector<std::string>& args, const std::filesystem::path& cwd)
{
    // The program's own path goes first, as argv[0]; `args` follow in the order given, which
    // matters for rows such as "out.wav --speed", where an option at the end lacks its value.
    std::vector<std::string> argv = {ZV_RENDER_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    zv::test::ChildOptions options;
    // Plain names such as "out.wav" resolve inside this folder, so the callers can look there for
    // what the tool left.
    options.cwd = cwd;
    return zv::test::runChild(argv, options);
}

// A directory iterator gives names in no fixed order, so lists of entries go through here before
// they are compared. The list is taken by value and the caller's copy keeps its order.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// The names in a folder, hidden ones too, sorted.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    return sorted(names);
}

// Renders `args` + out.wav in a fresh folder, expecting success.
struct Rendered {
    RunResult run;
    // The whole file, held in memory because its folder is already gone when render() returns.
    std::vector<uint8_t> bytes;
    // Offsets into `bytes`; the two belong together when passed to samples().
    WaveLayout layout;
};

// The output name goes last, after the options. The checks are EXPECT and not ASSERT, because
// ASSERT needs a function that returns void. After a failed run the caller therefore still gets a
// Rendered, possibly with empty bytes and a layout whose ok is false, and its own checks go on
// from there.
Rendered render(std::vector<std::string> args)
{
    TempDir dir;
    args.push_back("out.wav");
    Rendered r;
    r.run = runTool(args, dir.path);
    r.bytes = readFileBytes(dir / "out.wav");
    r.layout = walk(r.bytes);
    EXPECT_EQ(r.run.exitCode, 0) << r.run.err;
    EXPECT_TRUE(r.layout.ok) << "not a well-formed wave file, " << r.bytes.size() << " bytes";
    // Comparing the whole folder, not just looking for out.wav, also catches a temporary file left
    // beside it.
    EXPECT_EQ(sorted(dir.entries()), std::vector<std::string>{"out.wav"});
    return r;
}

// Makes one line of the arguments to label a failing case. An empty argument or one with a blank
// in it is not marked as such in the label.
std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// --- Bad options -----------------------------------------------------------

struct BadOptions {
    // The full command line after the program name, including the output file where the row has
    // one.
    std::vector<std::string> args;
    std::vector<std::string> needles;  // what the message must name
};

const BadOptions kBadOptions[] = {
    {{"--bogus", "out.wav"}, {"--bogus"}},
    {{"--speed", "fast", "out.wav"}, {"--speed", "'fast'"}},
    {{"--f1", "0", "out.wav"}, {"F1", "0 Hz"}},
    {{"--f1", "-5", "out.wav"}, {"F1", "-5"}},
    {{"--f2", "88200", "out.wav"}, {"F2", "88200"}},
    // A tone must lie below half the frame rate.
    {{"--speed", "slow", "--f1", "30000", "--f2", "40000", "out.wav"},
     {"Bad value for F1: 30000 Hz (it must lie between 1 and 22049 Hz)"}},
    {{"--f2", "22050", "out.wav"}, {"Bad value for F2: 22050 Hz (it must lie between 1 and 22049 Hz)"}},
    {{"--speed", "manual", "--f1", "22050", "--play"}, {"F1: 22050 Hz"}},
    {{"--f1", "99999999999", "out.wav"}, {"--f1", "'99999999999'", "1 to 22049"}},
    {{"--speed", "slow", "--f2", "0", "out.wav"}, {"F2", "0 Hz"}},
    {{"--left", "27", "out.wav"}, {"--left", "27"}},
    {{"--right", "x", "out.wav"}, {"--right", "'x'"}},
    {{"--step-ms", "0", "out.wav"}, {"--step-ms", "'0'"}},
    {{"--step-ms", "1301", "out.wav"}, {"--step-ms", "1301"}},
    {{"--steps", "0", "out.wav"}, {"--steps", "'0'"}},
    {{"--total-ms", "5000", "out.wav"}, {"--total-ms", "programmed"}},
    {{"--speed", "programmed", "--step-ms", "50", "out.wav"}, {"--step-ms", "programmed"}},
    {{"--left", "3", "--right", "6", "out.wav"}, {"linked", "in-phase"}},
    {{"--channels", "anti-phase", "--left", "3", "--right", "6", "out.wav"}, {"linked", "anti-phase"}},
    {{}, {"no output file"}},
    {{"out.wav", "other.wav"}, {"more than one output file", "out.wav", "other.wav"}},
    {{"out.wav", "--speed"}, {"--speed", "needs a value"}},
    {{"out.wav", "--bogus"}, {"unknown option '--bogus'"}},
    {{""}, {"output file name is empty"}},
    {{"out.wav/"}, {"'out.wav/'", "names a folder"}},
    // Integers are plain decimal digits: no blanks, no '+', no hex.
    {{"--steps", " 5", "out.wav"}, {"--steps", "' 5'"}},
    {{"--steps", "$10", "out.wav"}, {"--steps", "'$10'"}},
    {{"--step-ms", "0x10", "out.wav"}, {"--step-ms", "'0x10'"}},
    {{"--left", "+3", "out.wav"}, {"--left", "'+3'"}},
    {{"--right", "-0", "out.wav"}, {"--right", "'-0'"}},
    {{"--f1", " 300", "out.wav"}, {"--f1", "' 300'"}},
    {{"--f2", "$BB8", "out.wav"}, {"--f2", "'$BB8'"}},
    {{"--speed", "programmed", "--total-ms", "+9000", "out.wav"}, {"--total-ms", "'+9000'"}},
    // A save's length: whole frames, one at least; sweeps of steps have their own.
    {{"--speed", "slow", "--seconds", "3", "out.wav"}, {"--seconds", "slow or programmed", "every step"}},
    {{"--speed", "programmed", "--seconds", "3", "out.wav"}, {"--seconds", "slow or programmed"}},
    {{"--speed", "none", "--seconds", "0", "out.wav"}, {"--seconds", "'0'", "one frame"}},
    {{"--speed", "none", "--seconds", "0.00001", "out.wav"}, {"--seconds", "'0.00001'", "one frame"}},
    {{"--speed", "none", "--rate", "48000", "--seconds", "0.00001", "out.wav"}, {"'0.00001'", "1/48000 s"}},
    {{"--play", "--seconds", "-1"}, {"--seconds", "'-1'"}},
    {{"--play", "--seconds", "nan"}, {"--seconds", "'nan'"}},
    // Seconds in plain decimal notation only: what strtod takes beyond it is
    // refused, not read as some other length.
    {{"--speed", "none", "--seconds", "0x10", "out.wav"}, {"--seconds", "'0x10'", "decimal number"}},
    {{"--speed", "none", "--seconds", "0x1p4", "out.wav"}, {"--seconds", "'0x1p4'"}},
    {{"--speed", "none", "--seconds", " 2", "out.wav"}, {"--seconds", "' 2'"}},
    {{"--speed", "none", "--seconds", "2 ", "out.wav"}, {"--seconds", "'2 '"}},
    {{"--speed", "none", "--seconds", "+2", "out.wav"}, {"--seconds", "'+2'"}},
    {{"--speed", "none", "--seconds", "1e0", "out.wav"}, {"--seconds", "'1e0'"}},
    {{"--speed", "white", "--seconds", "2s", "out.wav"}, {"--seconds", "'2s'"}},
    {{"--speed", "white", "--seconds", "1,5", "out.wav"}, {"--seconds", "'1,5'"}},
    {{"--speed", "white", "--seconds", "1.2.3", "out.wav"}, {"--seconds", "'1.2.3'"}},
    {{"--speed", "white", "--seconds", ".", "out.wav"}, {"--seconds", "'.'"}},
    {{"--speed", "white", "--seconds", "inf", "out.wav"}, {"--seconds", "'inf'"}},
    {{"--speed", "white", "--seconds", "", "out.wav"}, {"--seconds", "''"}},
    {{"--speed", "none", "--play", "--seconds", "0x10"}, {"--seconds", "'0x10'"}},
    {{"--play", "out.wav"}, {"--play takes no output file", "out.wav"}},
    {{"--speed", "slow", "--markers", "out.wav"}, {"--markers", "--play only"}},
    {{"--play", "--markers"}, {"--markers", "slow"}},
    {{"--output", "zv_second", "out.wav"}, {"--output", "--play only"}},
    {{"--play", "--output", ""}, {"output name is empty"}},
    {{"--play", "--output"}, {"--output", "needs a value"}},
    // Rates and formats: one of those the engine renders, named as listed.
    {{"--rate", "44000", "out.wav"}, {"--rate", "'44000'", "44100, 48000, 88200, 96000, 176400, 192000"}},
    {{"--rate", "48000.0", "out.wav"}, {"--rate", "'48000.0'"}},
    {{"--rate", "", "out.wav"}, {"--rate", "''"}},
    {{"--rate", "output", "out.wav"}, {"--rate output", "--play only"}},
    {{"--play", "--rate", "output", "--format", "s24"}, {"--format", "--rate output"}},
    {{"--format", "s32", "out.wav"}, {"--format", "'s32'", "s16, s24, f32"}},
    {{"--format", "S24", "out.wav"}, {"--format", "'S24'"}},
    {{"--format", "f32", "--dither", "out.wav"}, {"--dither", "s16 and s24"}},
    {{"--play", "--format", "f32", "--dither"}, {"--dither", "s16 and s24"}},
    {{"--rate", "96000", "--f1", "x1", "out.wav"}, {"--f1", "'x1'", "1 to 47999"}},
};

TEST(RenderToolOptions, BadOptionsCreateNoFile)
{
    for (const BadOptions& c : kBadOptions) {
        SCOPED_TRACE(joined(c.args));
        // A new folder for each row, so a file wrongly left by one row is not blamed on the next.
        TempDir dir;
        const RunResult r = runTool(c.args, dir.path);
        // 2 stands for a command line that is refused; the save tests below expect 1 when the
        // options are fine but the save fails.
        EXPECT_EQ(r.exitCode, 2);
        // rfind with position 0 can match at the very start or not at all, so a result of 0 means
        // that the message begins with the tool's name.
        EXPECT_EQ(r.err.rfind("zarvotone-render: ", 0), 0u) << r.err;
        // The needles may appear in any order and with other words between them, so the wording
        // can change as long as the offending option and value are named.
        for (const std::string& needle : c.needles)
            EXPECT_NE(r.err.find(needle), std::string::npos) << "'" << needle << "' not in: " << r.err;
        EXPECT_TRUE(dir.entries().empty());
    }
}

TEST(RenderToolOptions, BadOptionsLeaveAnExistingFileAlone)
{
    std::vector<uint8_t> old(3000);
    // Since 7 is odd, k * 7 + 1 runs through all 256 byte values before it repeats: 1, 8, 15 and
    // so on. A cut, shifted or partly overwritten file then differs from this one.
    for (size_t k = 0; k < old.size(); ++k)
        old[k] = static_cast<uint8_t>(k * 7 + 1);
    for (const BadOptions& c : kBadOptions) {
        SCOPED_TRACE(joined(c.args));
        TempDir dir;
        writeFileBytes(dir / "out.wav", old);
        const RunResult r = runTool(c.args, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        // Compares the content and not just the size, as a file rewritten with the same length
        // would otherwise pass.
        EXPECT_EQ(readFileBytes(dir / "out.wav"), old);
        EXPECT_EQ(sorted(dir.entries()), std::vector<std::string>{"out.wav"});
    }
}

// Noise has no frequencies, so F1 and F2 are not checked for it.
TEST(RenderToolOptions, NoiseAcceptsAnyFrequency)
{
    for (const char* speed : {"white", "pink"}) {
        SCOPED_TRACE(speed);
        // The table of bad options has 0 for F1 and 88200 for F2 refused for a sweep; here the
        // same values must pass.
        const Rendered r = render({"--speed", speed, "--f1", "0", "--f2", "88200"});
        // 106 bytes around the samples plus 57330 frames of 4 bytes, which is 1.3 s at 44100 Hz.
        EXPECT_EQ(r.bytes.size(), 229426u);
        EXPECT_EQ(r.run.err, "");
    }
}

TEST(RenderToolOptions, HelpPrintsUsageAndSavesNothing)
{
    TempDir dir;
    const RunResult r = runTool({"--help", "out.wav"}, dir.path);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Usage: zarvotone-render", 0), 0u) << r.out;
    for (const char* option : {"--speed", "--range", "--left", "--channels", "--steps", "--total-ms", "--pink",
                               "--output NAME", "--list-outputs"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_NE(r.out.find("start and end frequency, 1 to 22049"), std::string::npos) << r.out;
    for (const char* option : {"--rate HZ", "--format FORMAT", "--dither", "RF64"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dir.entries().empty());
}

// --rate, --format and --dither: the file's header is the one of its format
// and length, --seconds rounded at its rate; without them, today's 16-bit
// file at 44100 Hz.
TEST(RenderToolOptions, RateAndFormatSetTheSavedFormat)
{
    const struct {
        std::vector<std::string> args;
        zv::StreamFormat format;
        uint64_t frames;
    } cases[] = {
        {{"--seconds", "0.01"}, {44100, zv::SampleFormat::S16}, 441},
        {{"--rate", "48000", "--seconds", "0.01"}, {48000, zv::SampleFormat::S16}, 480},
        {{"--format", "s24", "--seconds", "0.01"}, {44100, zv::SampleFormat::S24}, 441},
        {{"--rate=96000", "--format=f32", "--seconds", "0.01"}, {96000, zv::SampleFormat::F32}, 960},
        {{"--rate", "192000", "--dither", "--seconds", "0.00001"}, {192000, zv::SampleFormat::S16}, 2},
        {{"--rate", "88200", "--format", "s24", "--dither", "--seconds", "0.00001"}, {88200, zv::SampleFormat::S24}, 1},
        {{"--rate", "176400", "--format", "s16", "--seconds", "0.01"}, {176400, zv::SampleFormat::S16}, 1764},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> args = {"--speed", "white"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        TempDir dir;
        args.push_back("out.wav");
        const RunResult r = runTool(args, dir.path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<uint8_t> bytes = readFileBytes(dir / "out.wav");
        const zv::WaveLayout layout = zv::waveLayout(c.format, c.frames, zv::localDateText());
        ASSERT_EQ(bytes.size(), layout.head.size() + layout.dataBytes + layout.tail.size());
        EXPECT_TRUE(std::equal(layout.head.begin(), layout.head.end(), bytes.begin()));
        EXPECT_TRUE(
            std::equal(layout.tail.begin(), layout.tail.end(), bytes.end() - static_cast<long>(layout.tail.size())));
    }
    // The default is today's file, byte for byte.
    EXPECT_EQ(render({"--speed", "white", "--rate", "44100", "--format", "s16"}).bytes,
              render({"--speed", "white"}).bytes);
}

// F1 and F2 may reach just below half the rate in use. Needs the engine's
// rendering at any rate.
TEST(RenderToolOptions, FrequencyLimitIsTheRatesOwn)
{
    TempDir dir;
    const RunResult highest =
        runTool({"--speed", "none", "--rate", "48000", "--f1", "23999", "--seconds", "0.01", "top.wav"}, dir.path);
    EXPECT_EQ(highest.exitCode, 0) << highest.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"top.wav"});
    std::filesystem::remove(dir / "top.wav");
    const RunResult high = runTool({"--rate", "48000", "--f1", "24000", "out.wav"}, dir.path);
    EXPECT_EQ(high.exitCode, 2);
    EXPECT_NE(high.err.find("Bad value for F1: 24000 Hz (it must lie between 1 and 23999 Hz)"), std::string::npos)
        << high.err;
    EXPECT_TRUE(dir.entries().empty());
}

// --- Playing ----------------------------------------------------------------

// "playing" is said once the sound has started, that is once the device
// reports the first block heard; an opened device that has played nothing
// yet does not count. A copy of the tool loads a module that plays nothing.
TEST(RenderToolPlay, PlayingIsSaidOnceTheFirstBlockIsHeard)
{
    TempDir dir;
    const std::string tool = dir / "zarvotone-render";
    std::filesystem::copy_file(ZV_RENDER_TOOL, tool);
    std::filesystem::create_directory(dir / "modules");
    // The quiet module takes the file name under which the tool looks for its sound output, so the
    // tool loads it without being told.
    std::filesystem::copy_file(ZV_QUIET_OUTPUT_MODULE, dir / "modules/zarvotone-pulse.so");
    // Kept without the line end, as it serves as the text to wait for and, with "\n" added, as the
    // whole expected output.
    const std::string playing = "zarvotone-render: playing; Ctrl+C stops";

    {
        SCOPED_TRACE("nothing heard");
        // Any value but "1" makes the module drop its BlockHeard events. The variable is set
        // before the child starts, because the module reads it when the device is made.
        zv::test::ScopedEnv heard("ZV_TEST_BLOCKS_HEARD", "0");
        // The run needs a length of its own here: the message that the other case waits for before
        // its Ctrl+C must never come.
        const RunResult r = zv::test::runChild({tool, "--play", "--seconds", "0.3"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.find(playing), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("the first block heard");
        zv::test::ScopedEnv heard("ZV_TEST_BLOCKS_HEARD", "1");
        zv::test::ChildOptions options;
        options.interruptAfter = playing;  // then Ctrl+C ends it
        const RunResult r = zv::test::runChild({tool, "--play"}, options);
        // With no --seconds, the run is ended by the interrupt, and that waits for the message. If
        // the message never came, the timeout would show it.
        EXPECT_FALSE(r.timedOut) << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // An exact match: the line appears once, and stopping by Ctrl+C adds nothing to it.
        EXPECT_EQ(r.err, playing + "\n");
    }
}

// A damaged module in a copy of the tool's folder: listing and playing say
// that it is damaged and how to mend it, and end (exit status 1), neither
// killed by SIGBUS nor held for ever by a FIFO. A whole module passes the
// check and goes on to look for the sound server, which is not there.
TEST(RenderToolPlay, DamagedModuleIsRefusedInPlainWords)
{
    const std::string module = std::string(ZV_BIN_DIR) + "/modules/zarvotone-pulse.so";
    zv::test::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/zarvotone-test/native");
    const std::vector<std::vector<std::string>> runs = {{"--list-outputs"}, {"--play", "--seconds", "0.3"}};
    for (const zv::test::ModuleDamageCase& c : zv::test::moduleDamageCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string tool = dir / "zarvotone-render";
        std::filesystem::copy_file(ZV_RENDER_TOOL, tool);
        const std::string target = dir / "modules/zarvotone-pulse.so";
        ASSERT_EQ(zv::test::makeDamagedModule(module, target, c.damage), "");
        for (const std::vector<std::string>& run : runs) {
            SCOPED_TRACE(run[0]);
            std::vector<std::string> args = {tool};
            args.insert(args.end(), run.begin(), run.end());
            zv::test::ChildOptions options;
            options.limit = std::chrono::seconds(10);
            const RunResult r = zv::test::runChild(args, options);
            EXPECT_FALSE(r.timedOut) << "still running after 10 s";
            EXPECT_EQ(r.exitCode, 1) << r.err;
            const size_t at = r.err.find("the sound output module " + target + " is damaged (");
            EXPECT_NE(at, std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.said + std::string("); reinstall Zarvotone or rebuild it.\n"), at),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    {
        SCOPED_TRACE("whole");
        TempDir dir;
        const std::string tool = dir / "zarvotone-render";
        std::filesystem::copy_file(ZV_RENDER_TOOL, tool);
        std::filesystem::create_directory(dir / "modules");
        std::filesystem::copy_file(module, dir / "modules/zarvotone-pulse.so");
        const RunResult r = zv::test::runChild({tool, "--list-outputs"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No sound server is running"), std::string::npos) << r.err;
    }
}

// --- What gets saved --------------------------------------------------------

TEST(RenderToolSave, FileSizePerKind)
{
    // Checked first, so that a missing source stops the test with a clear reason and not with a
    // failed pink case further down.
    ASSERT_TRUE(std::filesystem::is_regular_file(std::string(ZV_BIN_DIR) + "/pink.wav"))
        << "the pink-noise source is missing beside the tool";
    struct {
        std::vector<std::string> args;
        // Size of the whole file, of which 106 bytes are not samples. For example 229426 - 106 =
        // 229320 bytes, or 57330 frames; the slow sweep's 7938000 bytes are 1984500 frames, 45 s.
        size_t bytes;
    } const cases[] = {
        {{"--speed", "fast-smooth"}, 229382},
        {{"--speed", "fast-stepped"}, 229426},
        {{"--speed", "white"}, 229426},
        {{"--speed", "pink"}, 229426},
        {{"--speed", "slow"}, 7938106},
        {{"--speed", "manual", "--seconds", "1"}, 106 + 176400},
        {{"--speed", "none", "--seconds", "1"}, 106 + 176400},
        {{"--speed", "pink", "--seconds", "1"}, 106 + 176400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Rendered r = render(c.args);
        EXPECT_EQ(r.bytes.size(), c.bytes);
        // The size comes from the data chunk's own header, so this ties the header to the real
        // file length.
        EXPECT_EQ(r.layout.dataBytes, c.bytes - 106);
        EXPECT_EQ(r.run.err, "");
    }
}

// The size test would also pass for a file full of zeros, so the samples themselves are looked at
// here.
TEST(RenderToolSave, PinkNoiseIsNotSilent)
{
    const Rendered r = render({"--speed", "pink"});
    const Channels c = samples(r.bytes, r.layout);
    EXPECT_GT(peakOf(c.left), 0);
    EXPECT_GT(peakOf(c.right), 0);
}

// An unusable pink-noise source is reported before the output is touched:
// nothing is saved, and a file already there keeps every byte.
TEST(RenderToolSave, UnusablePinkSourceSavesNothing)
{
    enum class Source { Missing, Zeros, Text, Short };
    const struct {
        const char* name;
        Source source;
        const char* before;  // the message, around the source's path
        const char* after;
    } cases[] = {
        {"missing", Source::Missing, "Error opening pink noise wave file (", ")\nNo such file or directory"},
        {"64 MiB of zero bytes", Source::Zeros, "File: ", " is not a valid WAVE file"},
        {"text", Source::Text, "File: ", " is not a valid WAVE file"},
        {"one sample short", Source::Short, "WAVE file: ", " is too short"},
    };
    // The same pattern as in the bad options test: any change to the file shows.
    std::vector<uint8_t> old(3000);
    for (size_t k = 0; k < old.size(); ++k)
        old[k] = static_cast<uint8_t>(k * 7 + 1);
    for (const auto& c : cases) {
        // Each unusable source is tried with and without an earlier out.wav, since creating a file
        // and replacing one can go wrong in different ways.
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", over a file" : ", no file"));
            TempDir dir;
            const std::string source = dir / "pink.wav";
            switch (c.source) {
            case Source::Missing: break;
            case Source::Zeros:
                // A sparse file.
                writeFileBytes(source, {});
                // 64 << 20 is 67108864 bytes. The new length reads as zeros, so the file has a
                // plausible size but no RIFF header.
                std::filesystem::resize_file(source, uintmax_t{64} << 20);
                break;
            case Source::Text: writeFileBytes(source, zv::test::Bytes().id("not a sound file\n")); break;
            // A well-formed file that just misses the needed length. 114658 is two bytes less than
            // 114660 = 57330 * 2, one 16-bit value for each of the 57330 frames in a default pink
            // save.
            case Source::Short: writeFileBytes(source, zv::test::wave(zv::test::Bytes().fmt({}).data(114658))); break;
            }
            if (existing)
                writeFileBytes(dir / "out.wav", old);
            const RunResult r = runTool({"--speed", "pink", "--pink", source, "out.wav"}, dir.path);
            // The options themselves are valid, so this is a failed save with code 1 and not a
            // refused command line with code 2.
            EXPECT_EQ(r.exitCode, 1);
            // The whole text is compared, so a second message or a missing path would fail too.
            EXPECT_EQ(r.err, "zarvotone-render: " + std::string(c.before) + source + c.after + "\n");
            std::vector<std::string> expected;
            // The source has to survive the run as well; in the Missing case it was never made.
            if (c.source != Source::Missing)
                expected.push_back("pink.wav");
            if (existing) {
                expected.push_back("out.wav");
                EXPECT_EQ(readFileBytes(dir / "out.wav"), old);
            }
            // Both sides are sorted, because "pink.wav" is added to the list before "out.wav".
            EXPECT_EQ(sorted(dir.entries()), sorted(expected));
        }
    }
}

TEST(RenderToolSave, UnwritableFolderExitsWithOne)
{
    TempDir dir;
    const RunResult r = runTool({"missing/out.wav"}, dir.path);
    EXPECT_EQ(r.exitCode, 1);
    // The path is quoted as it was typed, not as a full path.
    EXPECT_NE(r.err.find("Cannot create wave file (missing/out.wav)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    // The tool must not make the missing folder on its way to the error.
    EXPECT_TRUE(dir.entries().empty());
}

// A FIFO named as the output keeps being a FIFO: the tool says what it is
// and fails, and leaves nothing beside it.
TEST(RenderToolSave, FifoAsTheOutputIsRefused)
{
    TempDir dir;
    // Nobody reads from this FIFO, and a plain open for writing would wait for a reader. The tool
    // therefore has to find out what it is before such an open, or this run would hang.
    ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
    const RunResult r = runTool({"f"}, dir.path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Cannot create wave file (f): Not a regular file (a FIFO or pipe)"), std::string::npos)
        << r.err;
    // A save that wrote a temporary file and renamed it over "f" would have left a regular file
    // here.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "f"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"f"});
}

// "-" writes the file to standard output, here a pipe that cannot seek:
// the same bytes as the file saved with the same options, and no file made.
TEST(RenderToolSave, DashWritesTheFileToAPipe)
{
    // A default sweep, a stepped sweep, a pink loop, a tone and noise of a given length. The white
    // noise row also needs the noise to come out the same in two separate runs; 3.1 s is 136710
    // frames.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--speed", "slow", "--steps", "7"},
                                                 {"--speed", "pink"},
                                                 {"--speed", "none", "--seconds", "2"},
                                                 {"--speed", "white", "--seconds", "3.1"}}) {
        SCOPED_TRACE(joined(args));
        TempDir dir;
        std::vector<std::string> toFile = args, toPipe = args;
        toFile.push_back("out.wav");
        toPipe.push_back("-");
        const RunResult saved = runTool(toFile, dir.path);
        // Without a saved file there is nothing to compare with, so the test stops here.
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        const RunResult piped = runTool(toPipe, dir.path);
        EXPECT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
        // The two runs may fall on different days; expectSameWave blanks the dates and compares
        // all other bytes.
        zv::test::expectSameWave(std::vector<uint8_t>(piped.out.begin(), piped.out.end()),
                                 readFileBytes(dir / "out.wav"));
        // Both runs share the folder, so this also shows that no file called "-" was made.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
    }
}

// No core file in the test's folder, whatever the machine allows: SIGQUIT,
// SIGXCPU and SIGXFSZ end a program with one.
void noCoreFile()
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

const std::vector<std::string> kLongSave = {ZV_RENDER_TOOL, "--speed",   "slow", "--steps",
                                            "200",          "--step-ms", "1300", "big.wav"};

// A save ended by a signal whose default action ends the program removes
// its temporary file and ends as that signal ends it (128 + its number); the
// file it was to replace is kept. Each signal arrives as the first samples
// go to the temporary file.
TEST(RenderToolSave, InterruptedSaveLeavesNoTemporaryFile)
{
    const std::vector<uint8_t> old(3000, 0x5A);
    const int signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGPIPE,  SIGALRM, SIGXCPU,
                           SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};
    for (const int signal : signals) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        writeFileBytes(dir / "big.wav", old);
        zv::test::TraceHooks hooks;
        hooks.inChild = noCoreFile;
        const zv::test::InterruptedRun run =
            zv::test::signalAtFirstWrite(kLongSave, dir.path, {}, ".part", signal, hooks);
        if (run.traceRefused)
            GTEST_SKIP() << run.problem;
        ASSERT_EQ(run.problem, "") << run.err;
        EXPECT_EQ(run.exitCode, 128 + signal) << run.err;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.wav"});
        EXPECT_EQ(readFileBytes(dir / "big.wav"), old);
    }
}

// A file size limit ends the save with SIGXFSZ at the write that passes it,
// and the temporary file goes with it. With SIGXFSZ ignored, as a parent may
// leave it, that write fails instead: an ordinary error, exit status 1.
TEST(RenderToolSave, FileSizeLimitLeavesNoTemporaryFile)
{
    const std::vector<uint8_t> old(3000, 0x5A);
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ as it comes");
        TempDir dir;
        writeFileBytes(dir / "big.wav", old);
        zv::test::TraceHooks hooks;
        hooks.inChild = [ignored] {
            noCoreFile();
            const rlimit limit{1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            if (ignored)
                std::signal(SIGXFSZ, SIG_IGN);
        };
        const zv::test::InterruptedRun run = zv::test::signalAtFirstWrite(kLongSave, dir.path, {}, ".part", 0, hooks);
        if (run.traceRefused)
            GTEST_SKIP() << run.problem;
        ASSERT_EQ(run.problem, "") << run.err;
        if (ignored) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, "zarvotone-render: Error writing wave file (big.wav): File too large\n");
        } else {
            EXPECT_EQ(run.exitCode, 128 + SIGXFSZ) << run.err;
        }
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.wav"});
        EXPECT_EQ(readFileBytes(dir / "big.wav"), old);
    }
}

// A signal the tool was started with ignored (nohup, a parent that ignores
// SIGPIPE) stays ignored: sent mid-save, it changes nothing, and the save
// completes.
TEST(RenderToolSave, IgnoredSignalStaysIgnoredDuringASave)
{
    for (const int signal : {SIGPIPE, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        zv::test::TraceHooks hooks;
        hooks.inChild = [signal] { std::signal(signal, SIG_IGN); };
        const zv::test::InterruptedRun run = zv::test::signalAtFirstWrite(
            {ZV_RENDER_TOOL, "--speed", "slow", "big.wav"}, dir.path, {}, ".part", signal, hooks);
        if (run.traceRefused)
            GTEST_SKIP() << run.problem;
        ASSERT_EQ(run.problem, "") << run.err;
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.wav"});
        EXPECT_EQ(std::filesystem::file_size(dir / "big.wav"), 7938106u);
    }
}

// The folder renamed as the first samples go to the temporary file, and
// perhaps made again under its old name, then SIGTERM: the temporary file
// goes from the folder where it now is, and the new folder stays empty.
TEST(RenderToolSave, InterruptedSaveInARenamedFolderLeavesNoTemporaryFile)
{
    const std::vector<uint8_t> old(3000, 0x5A);
    for (const bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "renamed and made again" : "renamed");
        TempDir dir;
        std::filesystem::create_directory(dir / "music");
        writeFileBytes(dir / "music/big.wav", old);
        zv::test::TraceHooks hooks;
        hooks.atWrite = [&] {
            std::filesystem::rename(dir / "music", dir / "music.old");
            if (madeAgain)
                std::filesystem::create_directory(dir / "music");
        };
        const zv::test::InterruptedRun run = zv::test::signalAtFirstWrite(
            {ZV_RENDER_TOOL, "--speed", "slow", "--steps", "200", "--step-ms", "1300", "music/big.wav"}, dir.path, {},
            ".part", SIGTERM, hooks);
        if (run.traceRefused)
            GTEST_SKIP() << run.problem;
        ASSERT_EQ(run.problem, "") << run.err;
        EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.err;
        EXPECT_EQ(sorted(dir.entries()),
                  madeAgain ? (std::vector<std::string>{"music", "music.old"}) : std::vector<std::string>{"music.old"});
        EXPECT_EQ(namesIn(dir / "music.old"), std::vector<std::string>{"big.wav"});
        EXPECT_EQ(readFileBytes(dir / "music.old/big.wav"), old);
        if (madeAgain) {
            EXPECT_TRUE(std::filesystem::is_empty(dir / "music"));
        }
    }
}

// With no options the tool saves what the program saves right after start-up.
TEST(RenderToolSave, DefaultsMatchAFreshGenerator)
{
    zv::test::RecordingHost host;
    // Left at the defaults on purpose: they are what the tool's own defaults are measured against.
    zv::SignalSettings settings;
    zv::SignalEngine generator(settings, host);
    TempDir dir;
    // Any date of this form will do, as expectSameWave blanks ten characters. It does require the
    // date chunk to be 11 bytes long in both files.
    const zv::SaveResult saved = zv::saveWaveFile(generator, dir / "ref.wav", "2000-01-01");
    ASSERT_TRUE(saved.saved) << saved.message;
    EXPECT_TRUE(host.messages.empty());
    std::vector<uint8_t> expected = readFileBytes(dir / "ref.wav");

    const RunResult r = runTool({"out.wav"}, dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<uint8_t> actual = readFileBytes(dir / "out.wav");

    zv::test::expectSameWave(actual, expected);
}

// --seconds N saves N seconds, rounded to whole frames: a tone running on
// from block to block, a loop repeated. The file is the one the engine saves
// for the same settings and length.
TEST(RenderToolSave, SecondsSavesMatchTheEngine)
{
    using zv::SignalKind;
    const struct {
        std::vector<std::string> args;
        // Seconds times 44100, rounded: 2.5 s is 110250 frames, and 0.0001 s is 4.41 and becomes
        // 4. Written out here so that the tool's rounding is checked against a fixed number.
        uint64_t frames;
        // Makes the same choices as `args`, directly in the settings. What a case does not set
        // stays at the default in both the tool and the engine.
        void (*set)(zv::SignalSettings&);
    } cases[] = {
        {{"--speed", "none", "--f1", "22049", "--seconds", "2.5"},
         110250,
         [](zv::SignalSettings& s) {
             s.kind = SignalKind::FixedTone;
             s.startHz = 22049;
         }},
        {{"--speed", "manual", "--f1", "1000", "--channels", "anti-phase", "--left", "3", "--seconds", "1.3"},
         57330,
         [](zv::SignalSettings& s) {
             s.kind = SignalKind::Manual;
             s.startHz = 1000;
             s.channelMode = zv::ChannelMode::AntiPhase;
             s.setLevels({true, 3}, {true, 3});
         }},
        {{"--speed", "fast-smooth", "--seconds", "3"},
         132300,
         [](zv::SignalSettings& s) { s.kind = SignalKind::FastSmooth; }},
        {{"--speed", "fast-stepped", "--law", "linear", "--range", "hf", "--seconds", "0.0001"},
         4,
         [](zv::SignalSettings& s) {
             s.kind = SignalKind::FastStepped;
             s.law = zv::SweepLaw::Linear;
             s.startHz = 1000;
             s.endHz = 15000;
         }},
        {{"--speed", "white", "--right", "off", "--seconds", "0.5"},
         22050,
         [](zv::SignalSettings& s) {
             s.kind = SignalKind::WhiteNoise;
             s.setLevels({true, 12}, {false, 12});
         }},
        {{"--speed", "pink", "--seconds", "4"}, 176400, [](zv::SignalSettings& s) { s.kind = SignalKind::PinkNoise; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Rendered r = render(c.args);
        EXPECT_EQ(r.run.err, "");
        EXPECT_EQ(r.layout.dataBytes, 4 * c.frames);

        zv::test::RecordingHost host;
        zv::SignalSettings settings;
        zv::SignalEngine engine(settings, host);
        // The settings change after the engine was built from them, so the comparison counts on
        // the engine seeing later changes to this object. With a copy taken at construction, the
        // reference file would hold the default signal.
        c.set(settings);
        // An empty text means that the engine can render these settings; otherwise the reference
        // file would be worthless.
        ASSERT_EQ(engine.renderProblem(), "");
        TempDir dir;
        // The engine gets the frame count and not the seconds, so the rounding is left to the tool
        // alone.
        const zv::SaveResult saved = zv::saveWaveFile(engine, dir / "ref.wav", "2000-01-01", c.frames);
        ASSERT_TRUE(saved.saved) << saved.message;
        EXPECT_TRUE(host.messages.empty());
        zv::test::expectSameWave(r.bytes, readFileBytes(dir / "ref.wav"));
    }
}

// --seconds takes plain decimal numbers, a point before or after the digits
// too, and rounds the length to the nearest whole frame (not down).
TEST(RenderToolSave, SecondsArePlainDecimalNumbersRoundedToWholeFrames)
{
    const struct {
        const char* text;
        uint64_t frames;
    } cases[] = {
        {"0.00002", 1},      // 0.882 frames
        {"0.0000341", 2},    // 1.504 frames
        {"0.99999", 44100},  // 44099.56 frames
        {"1", 44100},       {"2.5", 110250}, {".5", 22050}, {"5.", 220500}, {"007", 308700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Rendered r = render({"--speed", "none", "--seconds", c.text});
        EXPECT_EQ(r.run.err, "");
        EXPECT_EQ(r.layout.dataBytes, 4 * c.frames);
    }
}

// Without --seconds a tone saves the window's file, which holds no samples:
// the tool says so and how to give it a length, and exits with 1.
TEST(RenderToolSave, ToneWithoutSecondsSavesNoSamplesAndSaysSo)
{
    const std::string said = "zarvotone-render: the file holds no samples: a manual or fixed tone has no length "
                             "of its own; give it one with --seconds N\n";
    for (const char* speed : {"manual", "none"}) {
        for (const char* output : {"out.wav", "-"}) {
            SCOPED_TRACE(std::string(speed) + " to " + output);
            TempDir dir;
            const RunResult r = runTool({"--speed", speed, output}, dir.path);
            // The file is written and yet the exit code is 1, so a script can notice that it is
            // empty.
            EXPECT_EQ(r.exitCode, 1);
            // The message goes to the error stream even when the file goes to standard output,
            // where it would otherwise mix with the wave data.
            EXPECT_EQ(r.err, said);
            const std::vector<uint8_t> bytes =
                *output == '-' ? std::vector<uint8_t>(r.out.begin(), r.out.end()) : readFileBytes(dir / "out.wav");
            const WaveLayout layout = walk(bytes);
            // A data chunk of size 0 still has a place in the file, so walk() finds dataAt and
            // accepts the layout.
            EXPECT_TRUE(layout.ok);
            EXPECT_EQ(bytes.size(), 106u);
            EXPECT_EQ(layout.dataBytes, 0u);
        }
    }
}

// A programmed sweep's step is total div steps; steps under 100 ms are only
// warned about, steps over 1300 ms raise the step count until they fit. A
// warning is not a failure: the file holds the adjusted sweep.
TEST(RenderToolSave, ProgrammedSweepPlan)
{
    // 9000 / 100 is 90 ms, or 3969 frames: a warning, but saved as asked. 60000 / 10 is 6000 ms,
    // far over the limit, so there are 46 steps of 1300 ms, 59.8 s in all. 13000 / 10 is exactly
    // 1300 ms and passes without a word, and 45000 / 180 is 250 ms, or 11025 frames.
    struct {
        const char* totalMs;
        const char* steps;
        std::vector<std::string> warnings;
        size_t savedSteps;
        size_t framesPerStep;
    } const cases[] = {
        {"9000", "100", {"Sweep too short or too many steps", "less than 100ms"}, 100, 3969},
        {"60000", "10", {"Sweep too long or too few steps", "Number of steps will be increased to 46"}, 46, 57330},
        {"13000", "10", {}, 10, 57330},
        {"45000", "180", {}, 180, 11025},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.totalMs) + " ms in " + c.steps + " steps");
        const Rendered r = render({"--speed", "programmed", "--total-ms", c.totalMs, "--steps", c.steps});
        // A row with no warnings demands silence; the loop below would accept any output for it.
        if (c.warnings.empty()) {
            EXPECT_EQ(r.run.err, "");
        }
        for (const std::string& w : c.warnings)
            EXPECT_NE(r.run.err.find(w), std::string::npos) << "'" << w << "' not in: " << r.run.err;
        // Four bytes a frame. The second row gives 46 * 4 * 57330 = 10548720 bytes, which fails if
        // the raised step count is announced but not used.
        EXPECT_EQ(r.layout.dataBytes, c.savedSteps * 4 * c.framesPerStep);
    }
}

// Peaks of each channel of a fast smooth sweep: -12 dB is 8231, 0 dB 32767.
TEST(RenderToolSave, LevelsPerChannel)
{
    // Levels are given as dB below full scale: 6 is 32767 * 10^(-6/20) = 16422 and 20 is 3277.
    // Switching one channel off leaves the other at its default 12 dB, even while the two are
    // linked.
    struct {
        std::vector<std::string> args;
        int left, right;
    } const cases[] = {
        {{}, 8231, 8231},
        {{"--left", "6"}, 16422, 16422},  // linked: one level sets both
        {{"--right", "6"}, 16422, 16422},
        {{"--left", "off"}, 0, 8231},
        {{"--right", "off"}, 8231, 0},
        {{"--channels", "independent", "--left", "0", "--right", "20"}, 32767, 3277},
        {{"--channels", "independent", "--left", "off", "--right", "0"}, 0, 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Rendered r = render(c.args);
        const Channels s = samples(r.bytes, r.layout);
        // The peaks have to match exactly, so a change in rounding or in how the level is applied
        // shows up here.
        EXPECT_EQ(peakOf(s.left), c.left);
        EXPECT_EQ(peakOf(s.right), c.right);
    }
}

TEST(RenderToolSave, AntiPhaseInvertsTheRightChannel)
{
    const Rendered inPhase = render({});
    const Rendered anti = render({"--channels", "anti-phase"});
    const Channels a = samples(anti.bytes, anti.layout);
    const Channels p = samples(inPhase.bytes, inPhase.layout);
    // Two empty channels would be equal and the loop below would find no mismatch, so the test
    // must not go on without samples.
    ASSERT_FALSE(a.left.empty());
    EXPECT_EQ(a.left, p.left);  // same sweep, same level
    EXPECT_EQ(p.right, p.left);
    // Mismatches are counted and checked once, so a wrong channel gives one failure and not one
    // for each of its samples. samples() fills both channels in pairs, so one index fits both.
    size_t mismatches = 0;
    for (size_t k = 0; k < a.left.size(); ++k)
        mismatches += a.right[k] != -a.left[k];
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
