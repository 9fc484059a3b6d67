// SPDX-License-Identifier: GPL-3.0-or-later
#include "signal_options.h"

#include "engine/numeric.h"
#include "engine/render_limits.h"
#include "signals/tones.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace zv::tool {

namespace {

using signals::Family;
using signals::SignalRequest;

// Turns the command line's test-signal options into a SignalOptions, or into one line of text
// saying what was wrong. parseSignalOptions splits the arguments into name and value pairs, take
// reads each value into the request, and finish then checks the combination and fills in defaults,
// which it can do only once every option is known. A failed check throws Problem from whatever
// depth it happens at, and parseSignalOptions catches it and keeps its text. The kOptions table
// decides which names exist, whether they take a value, and for which families they are meant.
struct Problem {
    std::string text;
};

// One bit for each family, so that a set of families fits in a uint32_t. The shift needs every
// enumerator's value to stay below 32.
uint32_t bit(Family family) { return 1u << static_cast<unsigned>(family); }

// Ors the bits together, so naming a family twice changes nothing and an empty list gives 0, a set
// no family belongs to.
uint32_t familyBits(std::initializer_list<Family> list)
{
    uint32_t bits = 0;
    for (const Family f : list)
        bits |= bit(f);
    return bits;
}

// Built from the families() list, so a family added there joins the options that apply to all. It
// has to stay above kOptions: variables of one source file that are initialised at run time get
// their values in the order of their definitions, and the table copies this one.
const uint32_t kAllFamilies = [] {
    uint32_t bits = 0;
    for (const signals::FamilyInfo& info : signals::families())
        bits |= bit(info.family);
    return bits;
}();

// Every option read here and the families it applies to.
struct OptionInfo {
    // Spelled with its dashes, exactly as typed; the lookup compares whole names, so abbreviations
    // are not found.
    std::string_view name;
    // Tells parseSignalOptions whether to consume a value, either after '=' or from the next
    // argument.
    SignalArg arg;
    // A set of bit() values, which finish tests against the family chosen and familyList turns
    // into words for the message.
    uint32_t families;
};

// A new option needs a row here and a branch in take: with the row alone it would be accepted and
// recorded as given, yet change nothing in the request.
const OptionInfo kOptions[] = {
    {"--signal", SignalArg::Value, kAllFamilies},
    {"--f1", SignalArg::Value, kAllFamilies},
    {"--f2", SignalArg::Value,
     familyBits({Family::TwoTone, Family::Multitone, Family::ExpSweep, Family::Chirp, Family::Noise})},
    {"--seconds", SignalArg::Value, kAllFamilies},
    {"--duty", SignalArg::Value, familyBits({Family::Square})},
    {"--digital", SignalArg::Flag, familyBits({Family::Square})},
    {"--colour", SignalArg::Value, familyBits({Family::Noise})},
    {"--periodic", SignalArg::Value, familyBits({Family::Noise})},
    {"--band-limited", SignalArg::Flag, familyBits({Family::Noise})},
    {"--seed", SignalArg::Value, familyBits({Family::Noise})},
    {"--cycles-on", SignalArg::Value, familyBits({Family::Burst})},
    {"--cycles-off", SignalArg::Value, familyBits({Family::Burst})},
    {"--off-ms", SignalArg::Value, familyBits({Family::Burst})},
    {"--hann", SignalArg::Flag, familyBits({Family::Burst})},
    {"--two-tone", SignalArg::Value, familyBits({Family::TwoTone})},
    {"--tones", SignalArg::Value, familyBits({Family::Multitone})},
    {"--tone-list", SignalArg::Value, familyBits({Family::Multitone})},
    {"--fft-length", SignalArg::Value, familyBits({Family::Multitone})},
    {"--inverse", SignalArg::Value, familyBits({Family::ExpSweep})},
    {"--level", SignalArg::Value, kAllFamilies},
    {"--rms", SignalArg::Flag, kAllFamilies},
    {"--peak", SignalArg::Flag, kAllFamilies},
};

// The options that also apply to the engine's own kinds, without --signal.
bool sharedWithOwnKinds(std::string_view name)
{
    // Without --signal, parseSignalOptions leaves --f1, --f2 and --seconds out of `given`, so of
    // these names finish then meets just the three level options.
    return name == "--f1" || name == "--f2" || name == "--seconds" || name == "--level" || name == "--rms" ||
           name == "--peak";
}

// Null when no row has that name. The pointer leads into the static table, so it stays valid and
// nobody has to free it.
const OptionInfo* optionNamed(std::string_view name)
{
    const auto* it =
        std::find_if(std::begin(kOptions), std::end(kOptions), [&](const OptionInfo& o) { return o.name == name; });
    return it != std::end(kOptions) ? it : nullptr;
}

// "square", "two-tone, multitone or noise": the families in `bits`.
std::string familyList(uint32_t bits)
{
    // Gathered first because the separator depends on how many names there are. They come in the
    // order of families(), not in the order the bits were listed.
    std::vector<std::string_view> names;
    for (const signals::FamilyInfo& info : signals::families())
        if (bits & bit(info.family))
            names.push_back(info.name);
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last name gets " or ", those between get a comma: with three names, i = 1 adds ", "
        // and i = 2 adds " or ". A single name gets neither.
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// Never returns, which is what lets callers dereference an optional right after the check that
// calls this.
[[noreturn]] void bad(std::string_view option, std::string_view value, const std::string& expected)
{
    throw Problem{"bad value for " + std::string(option) + ": '" + std::string(value) + "' (expected " + expected +
                  ")"};
}

// Plain decimal notation: digits with at most one '.' among or around them
// and at most `decimals` digits after it; a leading '-' only when `negative`.
// No blanks, '+', exponent, hex, "inf" or "nan".
std::optional<double> plainDecimal(std::string_view text, int decimals, bool negative = false)
{
    // `digits` serves the checks of form, without the sign; the conversion below reads `text`,
    // sign included. Only one '-' is removed, so "--5" fails on the second.
    std::string_view digits = text;
    if (negative && digits.starts_with('-'))
        digits.remove_prefix(1);
    // At least one digit is required, which refuses "", "-" and ".". A '-' where `negative` is
    // false is refused here as a foreign character.
    if (digits.find_first_of("0123456789") == std::string_view::npos ||
        digits.find_first_not_of("0123456789.") != std::string_view::npos)
        return std::nullopt;
    // Counts the characters after the point, trailing zeros included: with 3 decimals "0.125"
    // passes and "1.0000" does not. "5." has none after it and passes.
    const auto point = digits.find('.');
    if (point != std::string_view::npos && (digits.find('.', point + 1) != std::string_view::npos ||
                                            digits.size() - point - 1 > static_cast<size_t>(decimals)))
        return std::nullopt;
    double value = 0;
    // from_chars ignores the locale, so the decimal point is '.' everywhere. The whole text must
    // be consumed, and a number too large for a double comes back as an error.
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || stop != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Both bounds are included. A leading '-' is refused before parsing, so "-0" fails even where 0 is
// allowed.
int32_t integer(std::string_view option, std::string_view value, int32_t min, int32_t max)
{
    const std::optional<int32_t> n = value.starts_with('-') ? std::nullopt : parseDecimal(value);
    if (!n || *n < min || *n > max)
        bad(option, value, "an integer from " + std::to_string(min) + " to " + std::to_string(max));
    return *n;
}

std::string hertzText(int32_t hz) { return std::to_string(hz); }

// A frequency in hertz to 0.001 Hz, above 0 and below half the rate.
double frequency(std::string_view option, std::string_view value, int32_t rate)
{
    // With three decimals at most, the smallest value above 0 that can be written is 0.001, the
    // lower bound the message gives.
    const std::optional<double> f = plainDecimal(value, 3);
    const int32_t highest = highestToneHz(rate);
    if (!f || *f <= 0 || *f > highest)
        bad(option, value,
            "hertz from 0.001 to " + hertzText(highest) + " at " + std::to_string(rate) +
                " frames per second, in steps of 0.001 Hz");
    return *f;
}

// For a value that has no upper limit here; `expected` words the message, since the unit differs
// between options.
double positiveDecimal(std::string_view option, std::string_view value, const std::string& expected)
{
    const std::optional<double> d = plainDecimal(value, 3);
    if (!d || *d <= 0)
        bad(option, value, expected);
    return *d;
}

// Covers the full range of uint64_t, which is why it does not go through integer(). One more than
// the largest value is reported by from_chars as out of range and refused.
uint64_t seed(std::string_view option, std::string_view value)
{
    uint64_t n = 0;
    const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos || error != std::errc() ||
        stop != value.data() + value.size())
        bad(option, value, "an integer from 0 to " + std::to_string(UINT64_MAX));
    return n;
}

// A level in dBFS: 0 down to -120, in tenths.
double levelDbfs(std::string_view option, std::string_view value)
{
    const std::optional<double> db = plainDecimal(value, 1, true);
    if (!db || *db > 0 || *db < signals::kLowestLevelDbfs)
        bad(option, value, "dBFS from 0 down to -120, in steps of 0.1 dB (peak unless --rms)");
    // "-0" parses to negative zero, which compares equal to 0; this returns plain 0.0 so that no
    // sign is carried into the level.
    return *db == 0 ? 0.0 : *db;
}

// Keeps the tones in the order given, duplicates included. One bad item refuses the list, and the
// message quotes the whole of it.
std::vector<double> toneList(std::string_view option, std::string_view value, int32_t rate)
{
    std::vector<double> tones;
    size_t from = 0;
    while (true) {
        const size_t comma = value.find(',', from);
        // For "100,200" the first comma is at 3, giving "100", and the next item starts at 4 and
        // runs to the end. An empty value, a doubled comma or a trailing one yields an empty item,
        // which plainDecimal refuses; substr still accepts a start equal to the length.
        const std::string_view item = value.substr(from, comma == std::string_view::npos ? comma : comma - from);
        const std::optional<double> f = plainDecimal(item, 3);
        const int32_t highest = highestToneHz(rate);
        if (!f || *f <= 0 || *f > highest)
            bad(option, value,
                "frequencies separated by commas, each from 0.001 to " + hertzText(highest) + " Hz at " +
                    std::to_string(rate) + " frames per second, in steps of 0.001 Hz");
        tones.push_back(*f);
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    return tones;
}

std::string allowedFamilies()
{
    std::string text;
    for (const signals::FamilyInfo& info : signals::families())
        text += (text.empty() ? "" : ", ") + std::string(info.name);
    return text;
}

// Walks the enumerators by number, so they must run from 0 without gaps and Violet must stay the
// last, or the message would leave colours out.
std::string allowedColours()
{
    std::string text;
    for (int i = 0; i <= static_cast<int>(signals::NoiseColour::Violet); ++i)
        text += (text.empty() ? "" : ", ") + std::string(signals::colourName(static_cast<signals::NoiseColour>(i)));
    return text;
}

// The value of one option (after its checks of form), into `options`.
void take(SignalOptions& options, std::string_view name, std::string_view value, int32_t rate)
{
    // Each branch writes straight into the request, so an option given twice keeps its last value.
    // Conflicts between options are left to finish, because the other option may not have been
    // read yet.
    SignalRequest& r = options.request;
    if (name == "--signal") {
        const std::optional<Family> family = signals::familyNamed(value);
        if (!family)
            bad(name, value, "one of " + allowedFamilies());
        r.family = *family;
        options.signalGiven = true;
    } else if (name == "--f1") {
        r.f1 = frequency(name, value, rate);
        options.f1Text = std::string(value);
    } else if (name == "--f2") {
        r.f2 = frequency(name, value, rate);
        options.f2Text = std::string(value);
    } else if (name == "--seconds") {
        // The large decimals limit in effect leaves the number of places free. A sign is not
        // accepted, so the range starts at 0, which is allowed.
        const std::optional<double> s = plainDecimal(value, 1000);
        if (!s || *s > 1e6)
            bad(name, value, "a decimal number of seconds from 0 to 1000000");
        r.seconds = *s;
    } else if (name == "--duty") {
        const std::optional<double> d = plainDecimal(value, 3);
        if (!d || *d <= 0 || *d >= 100)
            bad(name, value, "a percentage above 0 and below 100, in steps of 0.001");
        r.dutyPercent = *d;
    } else if (name == "--digital") {
        r.digital = true;
    } else if (name == "--colour") {
        const std::optional<signals::NoiseColour> colour = signals::colourNamed(value);
        if (!colour)
            bad(name, value, "one of " + allowedColours());
        r.colour = *colour;
    } else if (name == "--periodic") {
        r.periodicK = integer(name, value, 12, 20);
    } else if (name == "--band-limited") {
        r.bandLimited = true;
    } else if (name == "--seed") {
        r.seed = seed(name, value);
    } else if (name == "--cycles-on") {
        r.cyclesOn = integer(name, value, 1, INT32_MAX);
    } else if (name == "--cycles-off") {
        r.cyclesOff = integer(name, value, 0, INT32_MAX);
    } else if (name == "--off-ms") {
        r.offMs = positiveDecimal(name, value, "milliseconds above 0, in steps of 0.001 ms");
    } else if (name == "--hann") {
        r.hann = true;
    } else if (name == "--two-tone") {
        // The text gives both tones and is parsed into the request itself, so the rate can be
        // checked only afterwards, on the f1 and f2 it has set.
        if (const std::string problem = signals::twoToneFromText(value, r); !problem.empty())
            throw Problem{"bad value for " + std::string(name) + ": '" + std::string(value) + "': " + problem};
        const int32_t highest = highestToneHz(rate);
        if (r.f1 > highest || r.f2 > highest)
            bad(name, value,
                "tones below " + hertzText(highest + 1) + " Hz at " + std::to_string(rate) + " frames per second");
    } else if (name == "--tones") {
        r.tones = integer(name, value, 1, INT32_MAX);
    } else if (name == "--tone-list") {
        r.toneList = toneList(name, value, rate);
    } else if (name == "--fft-length") {
        r.fftLengthK = integer(name, value, 1, 30);
    } else if (name == "--inverse") {
        // These checks look at the text alone; no file is opened or created here.
        if (value.empty())
            throw Problem{"the --inverse file name is empty"};
        if (value == "-")
            throw Problem{"--inverse takes a file name: the inverse filter is not written to standard output"};
        if (value.ends_with('/'))
            throw Problem{"'" + std::string(value) + "' ends in '/', so it names a folder, not a file"};
        options.inverse = std::string(value);
    } else if (name == "--level") {
        r.level.dbfs = levelDbfs(name, value);
        options.levelGiven = true;
    } else if (name == "--rms" || name == "--peak") {
        r.level.measure = name == "--rms" ? signals::LevelMeasure::Rms : signals::LevelMeasure::Peak;
        options.levelGiven = true;
    }
}

// What goes together, and the family's defaults for what was not given.
void finish(SignalOptions& options)
{
    // Runs once, after every value has been taken. The order matters: first whether each option
    // applies, then which exclude each other, then defaults, and last the band check, which needs
    // the defaults in place.
    SignalRequest& r = options.request;
    const Family family = r.family;
    for (const std::string& name : options.given) {
        // Not null: names enter `given` only after signalArg has found them in the same table.
        const OptionInfo* info = optionNamed(name);
        if (!options.signalGiven) {
            if (!sharedWithOwnKinds(name))
                throw Problem{name + " applies to --signal " + familyList(info->families) + " only"};
        } else if (!(info->families & bit(family)))
            throw Problem{name + " applies to --signal " + familyList(info->families) + " only"};
    }
    // Stands before the early return because these two also apply to the engine's own kinds.
    if (options.has("--rms") && options.has("--peak"))
        throw Problem{"--rms and --peak exclude each other: a level is of the peak (the default) or of the RMS"};
    if (!options.signalGiven)
        return;

    const bool f1 = options.has("--f1");
    const bool f2 = options.has("--f2");
    switch (family) {
    case Family::TwoTone:
        if (options.has("--two-tone") && (f1 || f2))
            throw Problem{"--two-tone gives both tones: --f1 and --f2 do not apply with it"};
        if (!options.has("--two-tone")) {
            // True when exactly one of the two was given. Both are kept as they are; neither leads
            // to the "smpte" preset.
            if (f1 != f2)
                throw Problem{"a two-tone takes both --f1 and --f2 (at a ratio of 1:1), or --two-tone"};
            if (!f1)
                signals::twoToneFromText("smpte", r);
        }
        break;
    case Family::Multitone:
        if (options.has("--tone-list") && (f1 || f2 || options.has("--tones")))
            throw Problem{"--tone-list names the tones: --f1, --f2 and --tones do not apply with it"};
        // Each edge is filled in on its own, so --f1 100 alone gives a band from 100 to 20000 Hz.
        if (!f1)
            r.f1 = 20.0;
        if (!f2)
            r.f2 = 20000.0;
        break;
    case Family::ExpSweep:
    case Family::Chirp:
        if (!f1)
            r.f1 = 20.0;
        if (!f2)
            r.f2 = 20000.0;
        break;
    case Family::Noise:
        // Judged by r.bandLimited rather than by the position of the flag, so --band-limited may
        // come before or after the frequencies.
        if ((f1 || f2) && !r.bandLimited)
            throw Problem{"--f1 and --f2 apply to a --band-limited noise only"};
        if (r.bandLimited) {
            if (!f1)
                r.f1 = 20.0;
            if (!f2)
                r.f2 = 20000.0;
        }
        break;
    case Family::Burst:
        if (options.has("--cycles-off") && options.has("--off-ms"))
            throw Problem{"--cycles-off and --off-ms exclude each other: the pause is in cycles or in milliseconds"};
        break;
    case Family::Square:
    case Family::Triangle:
    case Family::Sawtooth: break;
    }
    // A band's edges in order; a sweep may run either way.
    const bool band = (family == Family::Multitone && r.toneList.empty()) || (family == Family::Noise && r.bandLimited);
    // Equal edges are refused too. Since the defaults are already in, --f1 20000 alone fails for a
    // multitone, against the default upper edge of 20000. Sweeps are left out, so --f1 1000 --f2
    // 100 runs downwards, and so is a multitone with a tone list, which does not use a band.
    if (band && r.f1 >= r.f2)
        throw Problem{"--f1 must lie below --f2: they are the lower and upper edge of the " +
                      std::string(signals::familyInfo(family).name) + "'s band"};
}

}  // namespace

// Takes the name with its dashes. It tells an option the user gave from one whose value in the
// request is a default.
bool SignalOptions::has(std::string_view option) const
{
    return std::find(given.begin(), given.end(), option) != given.end();
}

// None doubles as the answer for a name that is not in the table.
SignalArg signalArg(std::string_view name)
{
    const OptionInfo* info = optionNamed(name);
    return info ? info->arg : SignalArg::None;
}

// Stops at the first problem. The options then hold whatever was read up to that point, so a
// caller must look at `problem` before using them.
SignalParse parseSignalOptions(const std::vector<std::string>& args, int32_t rate)
{
    SignalParse parse;
    SignalOptions& options = parse.options;
    // Split into names and values first: whether --f1 and the like are ours
    // depends on --signal, wherever it stands.
    std::vector<std::pair<std::string, std::string>> pairs;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            std::string name = args[i];
            std::string value;
            // Splits at the first '=', so a value may contain more of them: "--inverse=a=b" gives
            // the value "a=b".
            const auto eq = name.find('=');
            const bool inlineValue = eq != std::string::npos;
            if (inlineValue) {
                // The value has to be copied out before the name is cut, as both come from the
                // same string.
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            const SignalArg arg = signalArg(name);
            if (arg == SignalArg::None)
                throw Problem{"unknown option '" + name + "'"};
            if (arg == SignalArg::Flag && inlineValue)
                throw Problem{"option " + name + " takes no value"};
            // The next argument is taken whatever it looks like, so "--level -6" works and "--f1
            // --rms" tries to read "--rms" as a frequency. "--f1=" counts as having an inline
            // value, the empty one, and leaves the next argument alone.
            if (arg == SignalArg::Value && !inlineValue) {
                if (i + 1 >= args.size())
                    throw Problem{"option " + name + " needs a value"};
                value = args[++i];
            }
            pairs.emplace_back(std::move(name), std::move(value));
        }
        // Looks at names only, so a "--signal" that was consumed as the value of another option
        // does not count.
        const bool signal =
            std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "--signal"; });
        // An option skipped here is neither checked nor added to `given`; its text is left for the
        // caller to read.
        for (const auto& [name, value] : pairs) {
            // Without --signal, F1, F2 and the length are the engine's own.
            if (!signal && (name == "--f1" || name == "--f2" || name == "--seconds"))
                continue;
            take(options, name, value, rate);
            // Recorded only after take has accepted the value, and once: "--f1 100 --f1 200"
            // leaves 200 in the request and a single "--f1" in the list.
            if (!options.has(name))
                options.given.push_back(name);
        }
        finish(options);
    } catch (const Problem& p) {
        parse.problem = p.text;
    }
    return parse;
}

}  // namespace zv::tool
