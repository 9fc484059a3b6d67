// SPDX-License-Identifier: GPL-3.0-or-later
// The render tool's options of the test-signal families read into a request
// and a level: what each option sets, the family's defaults, and what is
// refused, without running the tool.
#include "signal_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zv::tool {
namespace {

using signals::Family;
using signals::LevelMeasure;
using signals::NoiseColour;
using signals::SignalRequest;

// Builds the label that names a failing case in the test output. The space goes in only once the
// text is non-empty, so {"--f1", "440"} becomes "--f1 440". An empty argument adds no quotes:
// {"--f1", ""} shows up as "--f1" with a trailing space.
std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Compares two requests field by field with non-fatal checks, so one run reports every listed
// field that differs. The list is written by hand: a field added to SignalRequest goes untested by
// the good cases until it gets a line here.
void expectSameRequest(const SignalRequest& got, const SignalRequest& want)
{
    EXPECT_EQ(got.family, want.family);
    // The single floating-point values go through EXPECT_DOUBLE_EQ, which tolerates a few units in
    // the last place, so text such as "1234.567" need not convert to the very same bits as the
    // literal.
    EXPECT_DOUBLE_EQ(got.f1, want.f1);
    EXPECT_DOUBLE_EQ(got.f2, want.f2);
    // Level is compared as a whole with its own ==, so a mismatch in the value or in the measure
    // is reported as one failure.
    EXPECT_EQ(got.level, want.level);
    EXPECT_DOUBLE_EQ(got.dutyPercent, want.dutyPercent);
    EXPECT_EQ(got.digital, want.digital);
    EXPECT_EQ(got.colour, want.colour);
    EXPECT_EQ(got.periodicK, want.periodicK);
    EXPECT_EQ(got.bandLimited, want.bandLimited);
    EXPECT_EQ(got.seed, want.seed);
    EXPECT_EQ(got.cyclesOn, want.cyclesOn);
    EXPECT_EQ(got.cyclesOff, want.cyclesOff);
    EXPECT_DOUBLE_EQ(got.offMs, want.offMs);
    EXPECT_EQ(got.hann, want.hann);
    EXPECT_DOUBLE_EQ(got.ratio, want.ratio);
    EXPECT_EQ(got.tones, want.tones);
    // The list is compared with plain ==, without the tolerance given to the single frequencies.
    // The tones used below, such as 1000.25, have exact binary forms, so strict equality is fair
    // to them.
    EXPECT_EQ(got.toneList, want.toneList);
    EXPECT_EQ(got.fftLengthK, want.fftLengthK);
    EXPECT_DOUBLE_EQ(got.seconds, want.seconds);
}

// The options given, and what they change in a request of that family left
// at the library's defaults.
struct GoodCase {
    std::vector<std::string> args;
    Family family;
    // Applied to a fresh request whose family is already set. A case therefore writes down only
    // what should differ from a default-built SignalRequest, which includes values the parser
    // fills in for the family without being asked.
    std::function<void(SignalRequest&)> change;
};

// Each entry is parsed on its own at 44100 Hz, so the order of entries carries no meaning, and the
// frequencies used must stay at or below 22049.
const GoodCase kGoodCases[] = {
    {{"--signal", "square"}, Family::Square, [](SignalRequest&) {}},
    {{"--signal", "square", "--f1", "1234.567", "--duty", "12.5", "--level", "-6.5", "--rms"},
     Family::Square,
     [](SignalRequest& r) {
         r.f1 = 1234.567;
         r.dutyPercent = 12.5;
         r.level = {-6.5, LevelMeasure::Rms};
     }},
    // "--name=value" as well as "--name value"; the last of a repeated option wins.
    {{"--signal=square", "--f1=440", "--f1", "441", "--digital", "--level=0", "--peak"},
     Family::Square,
     [](SignalRequest& r) {
         // --f1 is given as 440 and then as 441, in two different spellings. The later one must
         // win, so the spelling may not affect which value is kept.
         r.f1 = 441;
         r.digital = true;
         r.level = {0.0, LevelMeasure::Peak};
     }},
    {{"--signal", "triangle", "--f1", ".5"}, Family::Triangle, [](SignalRequest& r) { r.f1 = 0.5; }},
    {{"--signal", "sawtooth", "--f1", "22049", "--level", "-120"},
     Family::Sawtooth,
     [](SignalRequest& r) {
         r.f1 = 22049;
         // Only the value is changed: with neither --rms nor --peak given, the measure must stay
         // at the request's default. -120 is the lowest level accepted; -120.1 is among the bad
         // cases.
         r.level.dbfs = -120;
     }},
    {{"--signal", "burst", "--f1", "100", "--cycles-on", "7", "--cycles-off", "0", "--hann"},
     Family::Burst,
     [](SignalRequest& r) {
         r.f1 = 100;
         r.cyclesOn = 7;
         // Zero is a valid number of cycles off, while zero cycles on is refused among the bad
         // cases. The two counts have different lower limits.
         r.cyclesOff = 0;
         r.hann = true;
     }},
    {{"--signal", "burst", "--off-ms", "250.125"}, Family::Burst, [](SignalRequest& r) { r.offMs = 250.125; }},
    // A two-tone is SMPTE's unless told otherwise.
    {{"--signal", "two-tone"},
     Family::TwoTone,
     [](SignalRequest& r) {
         r.f1 = 60;
         r.f2 = 7000;
         // The ratio belongs to the defaults too. Without --two-tone, --f1 or --f2 the parser must
         // fill in all three values, here 60, 7000 and 4.
         r.ratio = 4;
     }},
    {{"--signal", "two-tone", "--two-tone", "ccif"},
     Family::TwoTone,
     [](SignalRequest& r) {
         r.f1 = 19000;
         r.f2 = 20000;
         r.ratio = 1;
     }},
    {{"--signal", "two-tone", "--two-tone", "din"},
     Family::TwoTone,
     [](SignalRequest& r) {
         r.f1 = 250;
         r.f2 = 8000;
         r.ratio = 4;
     }},
    {{"--signal", "two-tone", "--two-tone", "1000:1100.5:2.5"},
     Family::TwoTone,
     [](SignalRequest& r) {
         r.f1 = 1000;
         r.f2 = 1100.5;
         r.ratio = 2.5;
     }},
    {{"--signal", "two-tone", "--f1", "1000", "--f2", "1100.5"},
     Family::TwoTone,
     [](SignalRequest& r) {
         r.f1 = 1000;
         r.f2 = 1100.5;
         // Giving both frequencies by hand replaces the standard pair altogether: the ratio
         // becomes 1, not the 4 that a bare two-tone gets. Giving only one of them is refused.
         r.ratio = 1;
     }},
    {{"--signal", "multitone"},
     Family::Multitone,
     [](SignalRequest& r) {
         r.f1 = 20;
         r.f2 = 20000;
     }},
    {{"--signal", "multitone", "--tones", "5", "--f1", "100", "--f2", "10000", "--fft-length", "18"},
     Family::Multitone,
     [](SignalRequest& r) {
         r.tones = 5;
         r.f1 = 100;
         r.f2 = 10000;
         r.fftLengthK = 18;
     }},
    {{"--signal", "multitone", "--tone-list", "100,1000.25,10000"},
     Family::Multitone,
     [](SignalRequest& r) {
         r.toneList = {100, 1000.25, 10000};
         // The family's default range is still filled in although the tones come from the list, so
         // these two lines are needed for the comparison to hold.
         r.f1 = 20;
         r.f2 = 20000;
     }},
    // A sweep's --seconds is its length; it may run downwards.
    {{"--signal", "exp-sweep", "--seconds", "2.5"},
     Family::ExpSweep,
     [](SignalRequest& r) {
         r.f1 = 20;
         r.f2 = 20000;
         r.seconds = 2.5;
     }},
    {{"--signal", "chirp", "--f1", "5000", "--f2", "50"},
     Family::Chirp,
     [](SignalRequest& r) {
         // The first frequency may be the higher one here. The same order is refused for multitone
         // and for band-limited noise, where --f1 must lie below --f2.
         r.f1 = 5000;
         r.f2 = 50;
     }},
    {{"--signal", "noise", "--colour", "pink", "--periodic", "16", "--seed", "18446744073709551615"},
     Family::Noise,
     [](SignalRequest& r) {
         r.colour = NoiseColour::Pink;
         r.periodicK = 16;
         // 18446744073709551615 is the largest unsigned 64-bit value and must survive unrounded,
         // which a detour through double would not allow. One more, ending in 616, is refused
         // among the bad cases.
         r.seed = UINT64_MAX;
     }},
    {{"--signal", "noise", "--colour", "violet", "--band-limited", "--f1", "100"},
     Family::Noise,
     [](SignalRequest& r) {
         r.colour = NoiseColour::Violet;
         r.bandLimited = true;
         r.f1 = 100;
         // Only --f1 was given, so the upper edge comes from the family's default. Without
         // --band-limited, --f1 is refused for noise.
         r.f2 = 20000;
     }},
    // --signal may come after the options of its family.
    {{"--colour", "brown", "--signal", "noise"},
     Family::Noise,
     [](SignalRequest& r) { r.colour = NoiseColour::Brown; }},
};

TEST(SignalOptions, SetWhatTheyNameAndTheFamilysDefaults)
{
    for (const GoodCase& c : kGoodCases) {
        // The trace lives for one pass of the loop and adds the case's options to each failure
        // reported within it, including those raised inside expectSameRequest.
        SCOPED_TRACE(joined(c.args));
        const SignalParse parse = parseSignalOptions(c.args, 44100);
        // A fatal check: a refused case leaves the whole test, so the cases after it do not run
        // and its request is not compared.
        ASSERT_EQ(parse.problem, "");
        EXPECT_TRUE(parse.options.signalGiven);
        SignalRequest want;
        want.family = c.family;
        // Runs after the family is set and before the comparison, turning the defaults into the
        // full expected request.
        c.change(want);
        expectSameRequest(parse.options.request, want);
    }
}

TEST(SignalOptions, RecordWhatWasGivenOnce)
{
    const SignalParse parse = parseSignalOptions(
        {"--signal", "exp-sweep", "--level", "-3", "--inverse", "inverse.wav", "--level", "-4", "--rms"}, 48000);
    ASSERT_EQ(parse.problem, "");
    // Names are listed in the order of their first appearance and without their values. --level
    // occurs twice in the arguments but once here, ahead of --inverse.
    EXPECT_EQ(parse.options.given, (std::vector<std::string>{"--signal", "--level", "--inverse", "--rms"}));
    EXPECT_TRUE(parse.options.levelGiven);
    EXPECT_EQ(parse.options.inverse, "inverse.wav");
    // The value comes from the second --level, and --rms sets the measure even though it follows
    // the level it qualifies.
    EXPECT_EQ(parse.options.request.level, (signals::Level{-4, LevelMeasure::Rms}));
}

// Without --signal the level options are the engine's kinds', and their F1,
// F2 and length are read by the tool itself, not here.
TEST(SignalOptions, WithoutSignalOnlyTheLevelIsRead)
{
    // "x" is no valid length, yet no problem may be reported: without --signal the parser has to
    // leave --seconds alone.
    const SignalParse parse = parseSignalOptions({"--f1", "1000.5", "--level", "-12", "--seconds", "x"}, 44100);
    ASSERT_EQ(parse.problem, "");
    EXPECT_FALSE(parse.options.signalGiven);
    EXPECT_TRUE(parse.options.levelGiven);
    EXPECT_DOUBLE_EQ(parse.options.request.level.dbfs, -12);
    // --f1 was given with a valid number, but its text must stay unset, as it is left to the tool.
    EXPECT_FALSE(parse.options.f1Text);

    const SignalParse none = parseSignalOptions({}, 44100);
    ASSERT_EQ(none.problem, "");
    EXPECT_FALSE(none.options.signalGiven);
    EXPECT_FALSE(none.options.levelGiven);
}

// A frequency must lie below half the rate it is read at.
TEST(SignalOptions, FrequenciesAreReadAtTheRate)
{
    struct Case {
        std::string option, value;
        int32_t rate;
        bool ok;
    };
    // The accepted top is a whole number of hertz, so 22049.001 is refused at 44100 although it is
    // below 22050. The tone list pair shows that the limit holds for list entries and moves with
    // the rate.
    const Case cases[] = {
        {"--f1", "22049", 44100, true},
        {"--f1", "22049.001", 44100, false},
        {"--f1", "23999", 48000, true},
        {"--f1", "24000", 48000, false},
        {"--f1", "95999", 192000, true},
        {"--f1", "96000", 192000, false},
        {"--f1", "0.001", 44100, true},
        {"--tone-list", "100,22050", 44100, false},
        {"--tone-list", "100,22050", 48000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.value + " at " + std::to_string(c.rate));
        // Each option needs a family that accepts it; otherwise the parse would fail for that
        // reason and not for the frequency.
        const std::string family = c.option == "--tone-list" ? "multitone" : "sawtooth";
        const SignalParse parse = parseSignalOptions({"--signal", family, c.option, c.value}, c.rate);
        // A refusal must quote the highest frequency allowed, worked out in integers: at 44100,
        // (44100 + 1) / 2 - 1 = 22049; at 48000 it is 23999.
        if (c.ok)
            EXPECT_EQ(parse.problem, "");
        else
            EXPECT_NE(parse.problem.find(std::to_string((c.rate + 1) / 2 - 1)), std::string::npos) << parse.problem;
    }
    // The standard two-tones at a rate too low for them.
    const SignalParse ccif = parseSignalOptions({"--signal", "two-tone", "--two-tone", "19000:30000:1"}, 44100);
    // 30000 is above half of 44100, so the pair is refused, and this message quotes the half rate
    // itself, not the 22049 used for single frequencies. At 96000 half the rate is 48000 and the
    // same pair passes.
    EXPECT_NE(ccif.problem.find("22050 Hz"), std::string::npos) << ccif.problem;
    EXPECT_EQ(parseSignalOptions({"--signal", "two-tone", "--two-tone", "19000:30000:1"}, 96000).problem, "");
}

struct BadCase {
    std::vector<std::string> args;
    std::vector<std::string> needles;  // what the problem must name
};

// The cases are read at 44100 Hz, hence the 22049 in the first frequency message. Most needles
// include the refused value in single quotes, even when it is empty. Needles are literal text, so
// rewording a message in the parser means updating them here.
const BadCase kBadCases[] = {
    {{"--signal", "sine"},
     {"--signal", "'sine'",
      "square, triangle, sawtooth, burst, two-tone, multitone, exp-sweep, "
      "chirp, noise"}},
    {{"--signal"}, {"--signal", "needs a value"}},
    {{"--signal", "square", "--digital=yes"}, {"--digital", "takes no value"}},
    {{"--signal", "square", "--bogus"}, {"unknown option '--bogus'"}},
    // Frequencies: plain decimals above 0, to 0.001 Hz.
    {{"--signal", "square", "--f1", "0"}, {"--f1", "'0'", "0.001 to 22049"}},
    {{"--signal", "square", "--f1", "-5"}, {"--f1", "'-5'"}},
    {{"--signal", "square", "--f1", "1000.0001"}, {"--f1", "'1000.0001'", "0.001 Hz"}},
    {{"--signal", "square", "--f1", "1e3"}, {"--f1", "'1e3'"}},
    {{"--signal", "square", "--f1", " 1000"}, {"--f1", "' 1000'"}},
    {{"--signal", "square", "--f1", "+1000"}, {"--f1", "'+1000'"}},
    {{"--signal", "square", "--f1", "1.2.3"}, {"--f1", "'1.2.3'"}},
    {{"--signal", "square", "--f1", "."}, {"--f1", "'.'"}},
    {{"--signal", "square", "--f1", "inf"}, {"--f1", "'inf'"}},
    {{"--signal", "square", "--f1", ""}, {"--f1", "''"}},
    // Levels: 0 down to -120 dBFS in tenths; of the peak or of the RMS.
    {{"--signal", "square", "--level", "3"}, {"--level", "'3'", "0 down to -120", "0.1 dB"}},
    {{"--signal", "square", "--level", "-120.1"}, {"--level", "'-120.1'"}},
    {{"--signal", "square", "--level", "-6.25"}, {"--level", "'-6.25'"}},
    {{"--signal", "square", "--level", "--6"}, {"--level", "'--6'"}},
    {{"--signal", "square", "--level", "-"}, {"--level", "'-'"}},
    {{"--level", "x"}, {"--level", "'x'"}},
    {{"--signal", "square", "--rms", "--peak"}, {"--rms", "--peak"}},
    {{"--rms", "--peak"}, {"--rms", "--peak"}},
    // Each family's own values.
    {{"--signal", "square", "--duty", "0"}, {"--duty", "'0'", "above 0 and below 100"}},
    {{"--signal", "square", "--duty", "100"}, {"--duty", "'100'"}},
    {{"--signal", "noise", "--colour", "grey"}, {"--colour", "'grey'", "white, gaussian, pink, brown, blue, violet"}},
    {{"--signal", "noise", "--periodic", "11"}, {"--periodic", "'11'", "12 to 20"}},
    {{"--signal", "noise", "--periodic", "21"}, {"--periodic", "'21'", "12 to 20"}},
    {{"--signal", "noise", "--seed", "-1"}, {"--seed", "'-1'", "0 to 18446744073709551615"}},
    {{"--signal", "noise", "--seed", "18446744073709551616"}, {"--seed", "'18446744073709551616'"}},
    {{"--signal", "burst", "--cycles-on", "0"}, {"--cycles-on", "'0'", "1 to"}},
    {{"--signal", "burst", "--cycles-off", "-1"}, {"--cycles-off", "'-1'", "0 to"}},
    {{"--signal", "burst", "--off-ms", "0"}, {"--off-ms", "'0'", "milliseconds above 0"}},
    {{"--signal", "two-tone", "--two-tone", "imd"}, {"--two-tone", "'imd'", "smpte, din, ccif or F1:F2:RATIO"}},
    {{"--signal", "two-tone", "--two-tone", "60:7000"}, {"--two-tone", "'60:7000'", "F1:F2:RATIO"}},
    {{"--signal", "multitone", "--tones", "0"}, {"--tones", "'0'"}},
    {{"--signal", "multitone", "--tone-list", "100,,200"}, {"--tone-list", "'100,,200'", "separated by commas"}},
    {{"--signal", "multitone", "--tone-list", ""}, {"--tone-list", "''"}},
    {{"--signal", "multitone", "--fft-length", "31"}, {"--fft-length", "'31'"}},
    {{"--signal", "exp-sweep", "--seconds", "-1"}, {"--seconds", "'-1'"}},
    {{"--signal", "exp-sweep", "--inverse", ""}, {"--inverse", "empty"}},
    {{"--signal", "exp-sweep", "--inverse", "-"}, {"--inverse", "standard output"}},
    {{"--signal", "exp-sweep", "--inverse", "out/"}, {"'out/'", "folder"}},
    // Options of a family other than the one named.
    {{"--signal", "triangle", "--duty", "30"}, {"--duty applies to --signal square only"}},
    {{"--signal", "square", "--f2", "2000"},
     {"--f2 applies to --signal two-tone, multitone, exp-sweep, chirp or "
      "noise only"}},
    {{"--signal", "square", "--colour", "pink"}, {"--colour applies to --signal noise only"}},
    {{"--signal", "noise", "--hann"}, {"--hann applies to --signal burst only"}},
    {{"--signal", "chirp", "--inverse", "i.wav"}, {"--inverse applies to --signal exp-sweep only"}},
    {{"--signal", "two-tone", "--tones", "3"}, {"--tones applies to --signal multitone only"}},
    {{"--signal", "multitone", "--two-tone", "smpte"}, {"--two-tone applies to --signal two-tone only"}},
    // And without --signal at all.
    {{"--duty", "30"}, {"--duty applies to --signal square only"}},
    {{"--band-limited"}, {"--band-limited applies to --signal noise only"}},
    // What goes together within a family.
    {{"--signal", "noise", "--f1", "100"}, {"--f1", "--band-limited"}},
    {{"--signal", "noise", "--band-limited", "--f1", "5000", "--f2", "100"}, {"--f1 must lie below --f2"}},
    {{"--signal", "multitone", "--f1", "1000", "--f2", "1000"}, {"--f1 must lie below --f2"}},
    {{"--signal", "multitone", "--tone-list", "100", "--tones", "3"}, {"--tone-list", "--tones"}},
    {{"--signal", "multitone", "--tone-list", "100", "--f1", "50"}, {"--tone-list", "--f1"}},
    {{"--signal", "two-tone", "--two-tone", "din", "--f1", "50"}, {"--two-tone", "--f1"}},
    {{"--signal", "two-tone", "--f1", "50"}, {"both --f1 and --f2"}},
    {{"--signal", "burst", "--cycles-off", "5", "--off-ms", "10"}, {"--cycles-off", "--off-ms"}},
};

// Checks the wording of each refusal by substring, so a message may say more than its needles and
// in a different order.
TEST(SignalOptions, BadOptionsNameWhatIsAllowed)
{
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(joined(c.args));
        const SignalParse parse = parseSignalOptions(c.args, 44100);
        // Not fatal, so the needles are still searched when a bad case is wrongly accepted. Each
        // then fails too and shows what should have been said, and the remaining cases still run.
        EXPECT_FALSE(parse.problem.empty());
        for (const std::string& needle : c.needles)
            EXPECT_NE(parse.problem.find(needle), std::string::npos) << "'" << needle << "' not in: " << parse.problem;
    }
}

}  // namespace
}  // namespace zv::tool
