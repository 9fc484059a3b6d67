// SPDX-License-Identifier: GPL-3.0-or-later
// zarvotone-render run with --signal and --level: exit codes, messages, and
// the files it leaves (or does not leave) behind.
#include "support/child_process.h"
#include "support/test_support.h"
#include "support/wave_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    {{"--signal", "square", "--seconds", "1", "--play"}, {"--play", "--signal", "not available"}},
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

}  // namespace
