// SPDX-License-Identifier: GPL-3.0-or-later
// zarvotone-render run with --signal and --level: exit codes, messages, and
// the files it leaves (or does not leave) behind.
#include "signal_options.h"
#include "signals/signal_level.h"
#include "signals/signal_renderer.h"
#include "signals/signal_save.h"
#include "signals/sweeps.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "support/wave_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using zv::test::ChildResult;
using zv::test::readFileBytes;
using zv::test::TempDir;
using zv::test::walk;
using zv::test::WaveLayout;
using zv::test::writeFileBytes;

ChildResult runTool(const std::vector<std::string>& args, const std::filesystem::path& cwd)
{
    std::vector<std::string> argv = {ZV_RENDER_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    zv::test::ChildOptions options;
    options.cwd = cwd;
    return zv::test::runChild(argv, options);
}

std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The data chunk of a file the tool saved with `args` + out.wav, expecting
// success and nothing else left in its folder.
std::vector<uint8_t> savedSamples(std::vector<std::string> args)
{
    TempDir dir;
    args.push_back("out.wav");
    const ChildResult r = runTool(args, dir.path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
    const std::vector<uint8_t> bytes = readFileBytes(dir / "out.wav");
    const WaveLayout layout = walk(bytes);
    EXPECT_TRUE(layout.ok);
    if (!layout.ok)
        return {};
    const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(layout.dataAt);
    return {data, data + static_cast<std::ptrdiff_t>(layout.dataBytes)};
}

struct Refused {
    std::vector<std::string> args;
    std::vector<std::string> needles;  // what the message must name
};

// Refused with exit status 2 before anything is touched: the options of
// the families, what does not go with --signal, and --level for the engine's
// own kinds where it does not map onto their levels.
const Refused kRefused[] = {
    {{"--signal", "sine", "out.wav"}, {"--signal", "'sine'", "square, triangle"}},
    {{"--signal", "square", "--f1", "1000.0005", "out.wav"}, {"--f1", "'1000.0005'", "0.001 Hz"}},
    {{"--signal", "square", "--rate", "96000", "--f1", "48000", "out.wav"}, {"--f1", "'48000'", "47999"}},
    {{"--signal", "square", "--level", "1", "out.wav"}, {"--level", "'1'", "0 down to -120"}},
    {{"--signal", "triangle", "--duty", "30", "out.wav"}, {"--duty applies to --signal square only"}},
    {{"--signal", "noise", "--colour", "grey", "out.wav"}, {"--colour", "'grey'", "white, gaussian"}},
    {{"--signal", "square", "out.wav", "--f1"}, {"--f1", "needs a value"}},
    {{"--signal", "square"}, {"no output file"}},
    {{"--signal", "square", "--speed", "slow", "out.wav"}, {"--speed does not apply to --signal"}},
    {{"--signal", "square", "--left", "6", "out.wav"}, {"--left does not apply to --signal", "--level"}},
    {{"--signal", "noise", "--steps", "6", "out.wav"}, {"--steps does not apply to --signal"}},
    {{"--signal", "square", "--format", "f32", "--dither", "out.wav"}, {"--dither", "s16 and s24"}},
    {{"--signal", "exp-sweep", "--inverse", "inverse.wav", "--play"}, {"--inverse applies to a save"}},
    {{"--signal", "square", "--play", "--markers"}, {"--markers"}},
    {{"--duty", "30", "out.wav"}, {"--duty applies to --signal square only"}},
    {{"--hann", "--speed", "none", "out.wav"}, {"--hann applies to --signal burst only"}},
    // --level of the tones and sweeps of --speed: whole dB, 0 to -26, peak.
    {{"--level", "-6.5", "out.wav"}, {"--level", "-6.5", "whole dBFS from 0 to -26"}},
    {{"--level", "-27", "out.wav"}, {"--level", "-27.0", "0 to -26"}},
    {{"--level", "-6", "--rms", "out.wav"}, {"--rms applies to --signal only"}},
    {{"--rms", "out.wav"}, {"--rms applies to --signal only"}},
    {{"--level", "-6", "--left", "6", "out.wav"}, {"--level sets both channels"}},
    {{"--speed", "pink", "--level", "-6", "out.wav"}, {"noise loops", "--signal noise"}},
    {{"--speed", "white", "--level", "-6", "out.wav"}, {"noise loops"}},
};

TEST(SignalRenderTool, RefusedOptionsTouchNothing)
{
    const std::vector<uint8_t> old(3000, 0x5a);
    for (const Refused& c : kRefused) {
        SCOPED_TRACE(joined(c.args));
        TempDir dir;
        writeFileBytes(dir / "out.wav", old);
        const ChildResult r = runTool(c.args, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.rfind("zarvotone-render: ", 0), 0u) << r.err;
        for (const std::string& needle : c.needles)
            EXPECT_NE(r.err.find(needle), std::string::npos) << "'" << needle << "' not in: " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
        EXPECT_EQ(readFileBytes(dir / "out.wav"), old);
    }
}

// A sine's peak at an attenuation of N dB is -N dBFS: --level in whole dBFS
// saves the very samples of the window's level controls.
TEST(SignalRenderTool, LevelOfTheEnginesKindsIsItsAttenuation)
{
    struct Case {
        std::vector<std::string> withLevel, withAttenuation;
    };
    const Case cases[] = {
        {{"--level", "-6"}, {"--left", "6"}},
        {{"--level", "-12", "--peak"}, {}},
        {{"--speed", "none", "--f1", "997", "--seconds", "0.2", "--level", "0"},
         {"--speed", "none", "--f1", "997", "--seconds", "0.2", "--left", "0"}},
        {{"--speed", "fast-stepped", "--channels", "anti-phase", "--level", "-26"},
         {"--speed", "fast-stepped", "--channels", "anti-phase", "--right", "26"}},
        {{"--channels", "independent", "--level", "-3.0"},
         {"--channels", "independent", "--left", "3", "--right", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.withLevel));
        const std::vector<uint8_t> level = savedSamples(c.withLevel);
        EXPECT_FALSE(level.empty());
        EXPECT_EQ(level, savedSamples(c.withAttenuation));
    }
    // And it does change the samples: -6 dBFS is not the default -12 dB.
    EXPECT_NE(savedSamples({"--level", "-6"}), savedSamples({}));
}

// --- Signals saved ----------------------------------------------------------

// A --signal save: the options of the signal, the format, and for the
// signals without a length of their own the file's.
struct SignalSave {
    std::vector<std::string> signal;
    zv::StreamFormat format;
    std::optional<double> seconds;
    bool dither = false;
};

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::vector<std::string> formatArgs(const SignalSave& c)
{
    std::vector<std::string> args = {"--rate", std::to_string(c.format.rate), "--format",
                                     std::string(zv::sampleFormatTraits(c.format.sample).name)};
    if (c.dither)
        args.push_back("--dither");
    if (c.seconds)
        args.insert(args.end(), {"--seconds", secondsText(*c.seconds)});
    return args;
}

std::vector<std::string> toolArgs(const SignalSave& c)
{
    std::vector<std::string> args = c.signal;
    const std::vector<std::string> format = formatArgs(c);
    args.insert(args.end(), format.begin(), format.end());
    return args;
}

// What the tool must do with a save: what the signals library itself says
// of the request and its level, and the file it saves.
struct Expected {
    std::string refusal;  // the message of exit status 2, or ""
    std::vector<uint8_t> file;
    std::string levelText, levelNote;
};

Expected expectedOf(const SignalSave& c)
{
    namespace signals = zv::signals;
    Expected e;
    std::vector<std::string> args = c.signal;
    if (c.seconds)
        args.insert(args.end(), {"--seconds", secondsText(*c.seconds)});
    const zv::tool::SignalParse parse = zv::tool::parseSignalOptions(args, c.format.rate);
    EXPECT_EQ(parse.problem, "");
    const signals::SignalRequest& request = parse.options.request;
    e.refusal = signals::requestProblem(request, c.format.rate);
    if (!e.refusal.empty())
        return e;
    std::unique_ptr<signals::SignalSource> source = signals::makeSource(request, c.format.rate);
    const signals::LevelFigures figures = source->levelFigures();
    e.refusal = signals::levelProblem(request.level, figures);
    if (!e.refusal.empty())
        return e;
    const bool sweep = request.family == signals::Family::ExpSweep || request.family == signals::Family::Chirp;
    std::optional<uint64_t> frames;
    if (!sweep && c.seconds)
        frames = static_cast<uint64_t>(std::llround(*c.seconds * c.format.rate));
    if (!frames && !source->lengthFrames()) {
        e.refusal = "goes on until stopped: give the file's length with --seconds N";
        return e;
    }
    e.levelText = signals::levelText(request.level, figures);
    e.levelNote = signals::levelNote(request.level, c.format.sample);
    signals::SignalRenderer renderer(std::move(source), c.format, request.level, c.dither);
    TempDir dir;
    const zv::SaveResult saved = signals::saveSignalFile(renderer, dir / "expected.wav", zv::localDateText(), frames);
    EXPECT_TRUE(saved.saved) << saved.message;
    e.file = readFileBytes(dir / "expected.wav");
    return e;
}

constexpr zv::StreamFormat k44s16{44100, zv::SampleFormat::S16};
constexpr zv::StreamFormat k48s24{48000, zv::SampleFormat::S24};
constexpr zv::StreamFormat k96f32{96000, zv::SampleFormat::F32};

const SignalSave kSaves[] = {
    {{"--signal", "square", "--f1", "1234.567", "--level", "-6"}, k48s24, 0.25},
    {{"--signal", "square", "--digital", "--duty", "25", "--level", "0"}, k44s16, 0.1},
    {{"--signal", "square", "--level", "0"}, k44s16, 0.1},  // the overshoot of a band-limited square clips
    {{"--signal", "triangle", "--f1", "440.5", "--level", "-12", "--rms"}, k96f32, 0.2},
    {{"--signal", "sawtooth", "--f1", "100", "--level", "-100"}, k44s16, 0.1},  // 16-bit below -90 dBFS
    {{"--signal", "sawtooth", "--f1", "100", "--level", "-100"}, k48s24, 0.1},
    {{"--signal", "burst", "--f1", "1000", "--cycles-on", "5", "--cycles-off", "20", "--hann"}, k48s24, 0.3},
    {{"--signal", "burst", "--f1", "500", "--off-ms", "12.5"}, k44s16, 0.3, true},
    {{"--signal", "two-tone", "--two-tone", "ccif", "--level", "-10"}, k96f32, 0.2},
    {{"--signal", "two-tone", "--level", "-3", "--rms"}, k44s16, 0.2},
    {{"--signal", "multitone", "--tones", "7", "--f1", "100", "--f2", "10000", "--level", "-20", "--rms"}, k48s24, 0.2},
    {{"--signal", "multitone", "--tone-list", "100,1000,10000", "--fft-length", "14"}, k44s16, 0.2},
    {{"--signal", "exp-sweep", "--f1", "20", "--f2", "20000", "--seconds", "1.5"}, k96f32, std::nullopt},
    {{"--signal", "chirp", "--f1", "10000", "--f2", "100", "--seconds", "0.5", "--level", "-1"}, k48s24, std::nullopt},
    {{"--signal", "noise", "--colour", "pink", "--level", "-20", "--rms", "--seed", "7"}, k48s24, 0.5},
    {{"--signal", "noise", "--colour", "pink", "--level", "0", "--rms"}, k44s16, 0.5},  // a noise's peaks clip
    {{"--signal", "noise", "--colour", "white", "--periodic", "14", "--level", "-6"}, k44s16, 0.5, true},
    {{"--signal", "noise", "--colour", "brown", "--band-limited", "--f1", "100", "--f2", "5000"}, k96f32, 0.2},
    // No length of its own and none given.
    {{"--signal", "triangle"}, k44s16, std::nullopt},
    {{"--signal", "noise"}, k44s16, std::nullopt},
};

// The tool saves what the signals library renders of the request its
// options make, at the rate and format asked, and refuses (exit status 2,
// nothing touched) what the library refuses, with its message.
TEST(SignalRenderTool, SavesWhatTheLibraryRenders)
{
    int saved = 0;
    for (const SignalSave& c : kSaves) {
        const std::vector<std::string> args = toolArgs(c);
        SCOPED_TRACE(joined(args));
        const Expected e = expectedOf(c);
        TempDir dir;
        std::vector<std::string> withFile = args;
        withFile.push_back("out.wav");
        const ChildResult r = runTool(withFile, dir.path);
        EXPECT_EQ(r.out, "");
        if (!e.refusal.empty()) {
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_NE(r.err.find(e.refusal), std::string::npos) << "'" << e.refusal << "' not in: " << r.err;
            EXPECT_TRUE(dir.entries().empty());
            continue;
        }
        ++saved;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
        EXPECT_TRUE(readFileBytes(dir / "out.wav") == e.file) << "the file is not the library's";
        EXPECT_NE(r.err.find("zarvotone-render: level " + e.levelText + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("note: ") != std::string::npos, !e.levelNote.empty()) << r.err;
        if (!e.levelNote.empty()) {
            EXPECT_NE(r.err.find(e.levelNote), std::string::npos) << r.err;
        }
    }
    std::printf("%d of %zu saves made (the others refused by their family)\n", saved, std::size(kSaves));
}

// "-" writes the very file to standard output, the messages staying on
// standard error.
TEST(SignalRenderTool, StandardOutputHoldsTheFile)
{
    int written = 0;
    for (const SignalSave& c : kSaves) {
        const Expected e = expectedOf(c);
        if (!e.refusal.empty())
            continue;
        std::vector<std::string> args = toolArgs(c);
        SCOPED_TRACE(joined(args));
        args.push_back("-");
        TempDir dir;
        const ChildResult r = runTool(args, dir.path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(std::vector<uint8_t>(r.out.begin(), r.out.end()) == e.file);
        EXPECT_NE(r.err.find("level " + e.levelText), std::string::npos) << r.err;
        EXPECT_TRUE(dir.entries().empty());
        if (++written == 3)
            break;
    }
    if (written == 0)
        GTEST_SKIP() << "no family renders yet";
}

// --exp-sweep's --inverse saves the library's inverse filter of the sweep
// beside it (the sweep's file, or the sweep on standard output); a file name
// that cannot take it is refused with the sweep's, before either is touched.
TEST(SignalRenderTool, InverseFilterIsSavedBesideTheSweep)
{
    const std::vector<std::string> sweep = {"--signal", "exp-sweep", "--f1", "50",      "--f2",
                                            "10000",    "--seconds", "1",    "--level", "-3"};
    const zv::tool::SignalParse parse = zv::tool::parseSignalOptions(sweep, 48000);
    ASSERT_EQ(parse.problem, "");
    TempDir expected;
    ASSERT_TRUE(
        zv::signals::saveInverseFilter(parse.options.request, 48000, expected / "inverse.wav", zv::localDateText())
            .saved);
    const std::vector<uint8_t> inverse = readFileBytes(expected / "inverse.wav");
    ASSERT_FALSE(inverse.empty());

    for (const std::string output : {"out.wav", "-"}) {
        SCOPED_TRACE(output);
        TempDir dir;
        std::vector<std::string> args = sweep;
        args.insert(args.end(), {"--rate", "48000", "--inverse", "inverse.wav", output});
        const ChildResult r = runTool(args, dir.path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> files = output == "-" ? std::vector<std::string>{"inverse.wav"}
                                                             : std::vector<std::string>{"inverse.wav", "out.wav"};
        std::vector<std::string> entries = dir.entries();
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, files);
        EXPECT_TRUE(readFileBytes(dir / "inverse.wav") == inverse) << "the inverse filter is not the library's";
        EXPECT_EQ(output == "-", !r.out.empty());
    }

    struct BadInverse {
        std::string inverse;
        std::string needle;
    };
    for (const BadInverse& c :
         {BadInverse{"out.wav", "the sweep's own file"}, BadInverse{"folder", "not a regular file"}}) {
        SCOPED_TRACE(c.inverse);
        TempDir dir;
        std::filesystem::create_directory(dir / "folder");
        std::vector<std::string> args = sweep;
        args.insert(args.end(), {"--rate", "48000", "--inverse", c.inverse, "out.wav"});
        const ChildResult r = runTool(args, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"});
        EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
    }
}

// --- Signals played ---------------------------------------------------------

// The level a --signal at `format` is told with.
std::string levelTextOf(const std::vector<std::string>& signal, zv::StreamFormat format)
{
    const zv::tool::SignalParse parse = zv::tool::parseSignalOptions(signal, format.rate);
    EXPECT_EQ(parse.problem, "");
    const std::unique_ptr<zv::signals::SignalSource> source =
        zv::signals::makeSource(parse.options.request, format.rate);
    if (!source)
        return "(not made)";
    return zv::signals::levelText(parse.options.request.level, source->levelFigures());
}

// A --signal plays at a fixed format, or at the playback's own (a device
// telling none plays 44100 Hz 16-bit), checked there before the output
// opens: a level that would clip at that format is refused (exit status 2)
// and nothing plays. A copy of the tool loads a module that plays nothing
// and hears its first block at once.
TEST(SignalRenderTool, PlaysCheckedAtTheFormatItPlays)
{
    TempDir dir;
    const std::string tool = dir / "zarvotone-render";
    std::filesystem::copy_file(ZV_RENDER_TOOL, tool);
    std::filesystem::create_directory(dir / "modules");
    std::filesystem::copy_file(ZV_QUIET_OUTPUT_MODULE, dir / "modules/zarvotone-pulse.so");
    const zv::test::ScopedEnv heard("ZV_TEST_BLOCKS_HEARD", "1");
    const std::string playing = "zarvotone-render: playing; Ctrl+C stops\n";

    struct Case {
        std::vector<std::string> signal, format;
        zv::StreamFormat played;
        int exitCode;
        std::string refusal;
    };
    const Case cases[] = {
        {{"--signal", "square", "--f1", "997.5", "--level", "-6"}, {}, k44s16, 0, ""},
        {{"--signal", "triangle", "--level", "-6", "--rms"}, {"--rate", "96000", "--format", "f32"}, k96f32, 0, ""},
        {{"--signal", "noise", "--colour", "pink", "--level", "-20", "--rms"},
         {"--format", "s24"},
         {44100, zv::SampleFormat::S24},
         0,
         ""},
        {{"--signal", "square", "--level", "0"}, {"--rate", "48000"}, k48s24, 2, "would clip"},
        {{"--signal", "square", "--level", "0"}, {}, k44s16, 2, "would clip"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {tool, "--play", "--seconds", "0.3"};
        args.insert(args.end(), c.signal.begin(), c.signal.end());
        args.insert(args.end(), c.format.begin(), c.format.end());
        SCOPED_TRACE(joined(args));
        const ChildResult r = zv::test::runChild(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(r.err, "zarvotone-render: level " + levelTextOf(c.signal, c.played) + "\n" + playing);
        } else {
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(playing), std::string::npos) << r.err;
        }
    }
}

}  // namespace
