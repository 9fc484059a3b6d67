// SPDX-License-Identifier: GPL-3.0-or-later
// zarvotone-render: sets up the engine from command-line options, as a
// user would in the window, and saves the signal as a WAVE file or plays it
// through the sound output.

#include "base/line_breaks.h"
#include "engine/signal_choices.h"
#include "engine/signal_engine.h"
#include "engine/numeric.h"
#include "measure.h"
#include "play.h"
#include "engine/programmed_steps.h"
#include "riff/riff.h"
#include "signal_options.h"
#include "signals/signal_level.h"
#include "signals/signal_renderer.h"
#include "signals/signal_save.h"
#include "playback/measurement_session.h"
#include "signals/sweeps.h"
#include "version/version.h"
#include "engine/wave_writer.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns the command line into one run of the engine or of the signals library. parse fills an
// Options or throws a UsageError, which main answers with exit status 2; main then picks the mode:
// lists, measuring, a --signal, or an engine set up by configure and then saved or played. Values
// that depend on the frame rate are kept as text until formatInUse can give that rate, and for a
// playback the sound server may have to be asked first. Options are checked before a file is
// written or sound is played, so keep new checks ahead of both.
constexpr const char* kUsage = R"(Usage: zarvotone-render [options] [--seconds N] FILE.wav
  or:  zarvotone-render [options] [--seconds N] -
  or:  zarvotone-render [options] --play [--seconds N]
  or:  zarvotone-render --signal FAMILY [options] [--seconds N] FILE.wav|-|--play
  or:  zarvotone-render --measure [--output OUT] [--input IN] [sweep options]
                        [--repeats N] [--smooth N] [--ir FILE.wav]
                        [--recording FILE.wav] response.txt|response.csv
  or:  zarvotone-render --analyze RECORDING.wav [sweep options] [--smooth N]
                        [--ir FILE.wav] response.txt|response.csv

Saves a test signal as a stereo WAVE file (16-bit at 44100 Hz unless --rate
and --format say otherwise), or plays it through the sound output (at the
output's own rate and format unless they say otherwise). With no options it
takes what the window has right after start-up: a fast smooth sweep over
the Speech range (300 Hz to 3 kHz), log law, both channels at -12 dB, in
phase. FILE.wav "-" writes the file to standard output (a pipe, say); a
file named "-" is "./-". Only a regular file is replaced: a FIFO, a device
or a folder is refused.

Playing:
  --play            play instead of saving. Slow and programmed sweeps (and
                    a --signal's exp-sweep and chirp) end by themselves; the
                    other kinds play until Ctrl+C or the end of --seconds.
                    The frequency now playing is printed at each block, as
                    the window shows it.
  --seconds N       stop after N seconds (a decimal number).
  --markers         mark each new half-octave of a slow sweep with a
                    silent block.
  --output NAME     play to the sound server's output NAME (a name that
                    --list-outputs prints) instead of its default output.
                    A name the server does not have is refused (exit
                    status 2), and the names it has are listed. Should
                    that output go away while it plays, the playback
                    stops with a message (exit status 1); without
                    --output the default output is followed.
  --list-outputs    list the sound server's outputs, one a line: its
                    name, a tab and its description; the default output
                    comes first, with a tab and "default" after it.

Format:
  --rate HZ         frames per second: 44100 (a save's default), 48000,
                    88200, 96000, 176400 or 192000; with --play also
                    "output", the output's own rate and format (the
                    default of --play, which takes no --format with it).
  --format FORMAT   s16 (16-bit, a save's default), s24 (24-bit) or f32
                    (32-bit float). A playback given only one of --rate
                    and --format takes 44100 Hz or s16 for the other.
  --dither          add triangular dither of one least significant bit to
                    s16 and s24 samples (f32 takes none). Off by default.

Saving:
  --seconds N       the length of the file: N seconds (a decimal number,
                    at most 1000000), rounded to whole frames at the rate
                    in use, of a manual or fixed tone at F1 running on
                    as it plays, or of a fast sweep's or a noise's 1.3 s
                    loop repeated to fill them. Slow and programmed sweeps
                    save every step and take no --seconds. 16-bit files
                    are plain PCM; 24-bit and float ones
                    WAVE_FORMAT_EXTENSIBLE. A file that would pass 4 GiB
                    is written as RF64.

Signal:
  --speed KIND      fast-smooth (default), fast-stepped, white, pink, slow,
                    programmed, manual or none (a fixed tone at F1).
                    Fast sweeps and noises save one 1.3 s loop period; slow
                    and programmed sweeps save every step; manual and none
                    save --seconds N of tone, or without it an empty data
                    chunk (exit status 1).
  --law LAW         log (default) or linear.
  --range RANGE     lf (50..1000 Hz), speech (300..3000 Hz, default),
                    hf (1000..15000 Hz) or wide (20..20000 Hz).
  --f1 HZ, --f2 HZ  start and end frequency, 1 to 22049 at 44100 Hz: below
                    half the frame rate in use (23999 at 48000 Hz, 47999
                    at 96000 Hz); they override the range's values.
Levels:
  --left DB, --right DB
                    attenuation 0 to 26 dB, or "off" (default 12). In phase
                    and anti-phase the two levels are linked: give one, or
                    both equal.
  --channels MODE   in-phase (default), anti-phase (right channel inverted)
                    or independent.
Steps:
  --steps N         number of steps of a slow, manual or programmed sweep
                    (default 180).
  --step-ms MS      length of one step of a slow sweep, 1 to 1300 ms
                    (default 250).
  --total-ms MS     total length of a programmed sweep (default 45000); the
                    step length is MS div N. Steps shorter than 100 ms, or
                    longer than 1300 ms (the step count is then raised), are
                    warned about on standard error.
Test signals (instead of --speed):
  --signal FAMILY   square, triangle, sawtooth, burst, two-tone, multitone,
                    exp-sweep, chirp or noise: a test signal at a level in
                    dBFS, the same samples in both channels, saved at --rate
                    and --format (with --dither, if asked). It takes none of
                    the options of the window's own signals (--speed,
                    --law, --range, --left, --right, --channels, --steps,
                    --step-ms, --total-ms, --pink, --markers). With --play
                    it plays at the output's own rate and format unless
                    --rate or --format say otherwise, until Ctrl+C or the
                    end of --seconds, or a sweep to its end.
  --f1 HZ, --f2 HZ  with --signal: frequencies in hertz, in steps of
                    0.001 Hz, above 0 and below half the frame rate: the
                    frequency of a waveform or a burst (F1, default 1000),
                    the two tones of a two-tone, the band of a multitone or
                    a band-limited noise, the start and end of a sweep (the
                    last three from 20 to 20000 unless given).
  --seconds N       with --signal: for exp-sweep and chirp the length of the
                    sweep (default 10), its fades inside it and its trailing
                    silence after it, which the file holds whole; for the
                    others the length of the file, which they need, or of
                    the playback.
  --level DBFS      0 down to -120 dBFS in steps of 0.1 dB (default -20 for
                    a --signal), of the peak unless --rms. A level that
                    would clip is refused, naming the highest possible; the
                    level and its other figure are printed on standard
                    error, with a note for 16-bit below -90 dBFS. For the
                    tones and sweeps of --speed: whole dB from 0 down to -26,
                    the peak of both channels (--level -12 is --left 12);
                    their noise loops take --left and --right only.
  --peak            the level is of the ideal form's peak (the default):
                    a square's full-scale steps, whose band-limited form
                    then overshoots it; a noise's largest sample.
  --rms             the level is of the RMS, over a period, or over 10 s of
                    a random noise (--signal only).
Waveforms (square, triangle, sawtooth):
  --duty PERCENT    the square's duty cycle, above 0 and below 100, in steps
                    of 0.001 (default 50).
  --digital         the plain square of exact steps instead of the
                    band-limited one (no component at or above half the
                    frame rate), for logic-level checks.
Tone bursts (burst):
  --cycles-on N     cycles of the sine at F1 in each burst (default 10).
  --cycles-off M    cycles of silence between bursts (default 90), or
  --off-ms MS       milliseconds of silence between bursts instead.
  --hann            Hann-shaped bursts instead of rectangular ones (which
                    start and end at a zero crossing).
Two-tone and multitone:
  --two-tone PAIR   smpte (60 Hz and 7 kHz at 4:1, the default), din (250 Hz
                    and 8 kHz at 4:1), ccif (19 kHz and 20 kHz at 1:1) or
                    F1:F2:RATIO, any pair with the amplitude of the F1 tone
                    to the F2 one (60:7000:4). Or give --f1 and --f2 (1:1).
  --tones N         a multitone of N tones log-spaced from F1 to F2
                    (default 31).
  --tone-list F,F,...
                    the multitone's tones listed instead, in hertz.
  --fft-length K    each tone of a multitone on a bin of an FFT of 2^K
                    frames (default 16).
Sweeps (exp-sweep, chirp):
  --inverse FILE.wav
                    exp-sweep: also save its inverse filter as a float WAVE
                    file at the same rate: the sweep convolved with it gives
                    a band-limited impulse. Not with --play.
Noise (noise):
  --colour COLOUR   white (uniform, the default), gaussian (white of normal
                    distribution), pink (-3 dB/oct), brown (-6 dB/oct),
                    blue (+3 dB/oct) or violet (+6 dB/oct).
  --periodic K      a noise repeating every 2^K frames, K from 12 to 20,
                    flat or pink in every FFT bin of that length; random
                    (never repeating) without it.
  --band-limited    a noise limited to F1 .. F2 (default 20 to 20000 Hz).
  --seed N          the random noise's seed, 0 to 18446744073709551615
                    (default 1): the same seed, the same noise.
Measuring (--measure, --analyze):
  --measure         play the exponential sweep on the output while recording
                    the input, and save the response: the delay from output
                    to input is printed on a line of its own, as: delay
                    1234 frames (25.71 ms); then a one-line summary (the band,
                    the signal-to-noise ratio, the input's peak, H2 and H3
                    at 1 kHz). The sweep takes --f1 and --f2 (default 20 and
                    20000), --seconds (default 10), --level (default -20
                    dBFS), --rms and --peak as --signal exp-sweep does; it
                    plays and records at the output's own rate, or at
                    --rate HZ in float.
  --input NAME      record the sound server's input NAME (a name that
                    --list-inputs prints; a monitor of an output for a
                    loopback) instead of its default input. A name the
                    server does not have is refused (exit status 2).
  --list-inputs     list the sound server's inputs, one a line: its name, a
                    tab and its description; the default input comes first,
                    with a tab and "default" after it.
  --repeats N       sweep N times (1 to 64, default 1) and average them.
  --smooth N        smooth the response saved to 1/N octave: 1, 2, 3, 6,
                    12, 24 or 48 (default: unsmoothed, 48 points an octave).
  --ir FILE.wav     also save the impulse response, as a float WAVE file.
  --recording FILE.wav
                    also save the (last) sweep's recording as a float WAVE
                    file, its frame 0 where the sweep's first frame was
                    recorded (--measure only).
  --analyze RECORDING.wav
                    deconvolve a recording made elsewhere (a WAVE file of
                    16-, 24- or 32-bit integers or 32-bit floats, its first
                    channel read, its frame 0 the sweep's start), with the
                    sweep's options as it was played, at the file's rate.
  response.txt      the response as text: comment lines starting with '*',
                    then one line per frequency of hertz, dB and degrees
                    separated by blanks; a name ending in .csv saves CSV.
                    A silent, clipped or too quiet input (signal-to-noise
                    below 20 dB) saves nothing: its message, exit status 1.

Pink noise:
  --pink FILE       the pink-noise source (default: pink.wav beside this
                    program): RIFF WAVE, 16-bit mono PCM, 44100 Hz, at least
                    57330 samples.

  --help            show this text.
  --version         show the version.

Exit status: 0 when saved; 1 when the file could not be saved (an unusable
pink-noise source saves nothing and leaves an existing file as it was), or
was saved after a message (a manual or fixed tone saved without --seconds
holds no samples); 2 for bad options, in which case no file is touched;
128 + the signal's number when a signal ended a save (SIGINT, SIGTERM,
SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ,
SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT or a real-time signal), its
temporary file removed first; a signal ignored when the tool started stays
ignored. --play, --measure, --list-outputs and --list-inputs exit with 1
when no sound server answers.
)";

// Messages go to standard error.
class ConsoleHost final : public zv::EngineHost {
public:
    // Prints the message and counts it. The count is what lets main and playSignal end with exit
    // status 1 although the run itself went through, so every message of the host has to pass this
    // counter.
    void showMessage(const std::string& text) override
    {
        std::cerr << "zarvotone-render: " << zv::withLineBreaks(text) << '\n';
        ++messages;
    }
    void setBusy(bool) override {}

    // Messages shown so far. It has to be zero at the end of a run for exit status 0.
    int messages = 0;
};

// Thrown for a bad option by the readers and checks below and by configure. main catches it in two
// places and returns 2. The text carries neither the program's name nor a line end: the catch
// blocks add them.
struct UsageError {
    std::string text;
};

// What the command line asked for, filled by parse and completed later: f1 and f2 by
// readFrequencies, ownFormat by main once the server has answered. An empty optional means that
// the option was not given, and the checks rely on that to refuse options that do not go together.
// A default value put in such a field would look like something the user had typed.
struct Options {
    zv::SignalKind kind = zv::SignalKind::FastSmooth;
    zv::SweepLaw law = zv::SweepLaw::Log;
    zv::FrequencyRange range = zv::FrequencyRange::Speech;
    zv::ChannelMode channels = zv::ChannelMode::InPhase;
    std::optional<std::string> f1Text, f2Text;  // read once the rate is known
    // Filled by readFrequencies from the texts above. Still empty after that when the option was
    // not given, and configure then takes the start or end of the range.
    std::optional<int32_t> f1, f2;
    // A channel that is "off" holds the level -1 here, so these do not go to the engine as they
    // are: applyLevels puts a usable level in its place first.
    std::optional<zv::ChannelLevel> left, right;
    std::optional<int32_t> steps, stepMs, totalMs;
    std::optional<std::string> pink;
    // The file to save to, "-" for standard output. It stays empty for a playback, and for a
    // measurement too, whose file goes to measuring.responseFile.
    std::string output;
    std::optional<std::string> soundOutput;  // --output
    bool listOutputs = false;
    bool help = false;
    bool version = false;
    bool play = false;
    bool markers = false;
    std::optional<int32_t> rate;             // --rate HZ
    // Kept apart from rate because "output" is not a number. The --rate entry sets one of the two
    // and clears the other.
    bool outputRate = false;                 // --rate output
    std::optional<zv::SampleFormat> format;  // --format
    bool dither = false;
    // Set by askForOutputs in main. It stays empty when the format is fixed by options, or when
    // the server was not asked or gave no matching output.
    std::optional<zv::StreamFormat> ownFormat;  // the output's, for a playback at it
    std::optional<double> seconds;
    std::string secondsText;  // as given, for messages
    // The options of --signal and its families, as given, read once the
    // rate is known; and the options of the engine's own kinds given.
    std::vector<std::string> signalArgs;
    zv::tool::SignalOptions signal;
    // Names without their values, in the order given. The first one is quoted when such options
    // turn up beside --signal, --measure or --analyze.
    std::vector<std::string> ownKindOptions;
    // --measure, --analyze and --list-inputs, and what goes with them.
    bool measure = false;
    bool listInputs = false;
    zv::tool::MeasureOptions measuring;
    // Lets parse refuse these options, quoting the first, when neither --measure nor --analyze was
    // asked for.
    std::vector<std::string> measureOptions;  // given, for messages
};

// Looks the value up in a short list of names and returns the code beside it. The names passed
// over are gathered on the way, so at the end of a list without a match the error can show every
// accepted spelling, "log, linear" for --law. The match is exact: "Log" is refused.
template <typename T>
T choice(std::string_view option, std::string_view value, std::initializer_list<std::pair<std::string_view, T>> choices)
{
    std::string valid;
    for (const auto& [name, code] : choices) {
        if (name == value)
            return code;
        valid += valid.empty() ? "" : ", ";
        valid += name;
    }
    throw UsageError{"bad value for " + std::string(option) + ": '" + std::string(value) + "' (expected one of " +
                     valid + ")"};
}

// Reads a whole number from min to max, both included, or throws. With the 0 to 26 of --left, "26"
// passes, "27" fails on the range, and "-0" is refused before it is parsed because the minimum is
// not below zero.
int32_t integer(std::string_view option, std::string_view value, int32_t min, int32_t max)
{
    // Plain decimal digits as the window's number boxes take them; a '-' only
    // where the range goes below zero.
    const std::optional<int32_t> n = (min < 0 || !value.starts_with('-')) ? zv::parseDecimal(value) : std::nullopt;
    // The empty optional is tested first, since the two comparisons read its value.
    if (!n || *n < min || *n > max)
        throw UsageError{"bad value for " + std::string(option) + ": '" + std::string(value) +
                         "' (expected an integer from " + std::to_string(min) + " to " + std::to_string(max) + ")"};
    return *n;
}

// Any 32-bit value is taken here, a negative one too: whether the signal can
// use it is checked once the kind is known (noises ignore F1 and F2).
int32_t frequency(std::string_view option, std::string_view value, int32_t rate)
{
    const std::optional<int32_t> n = zv::parseDecimal(value);
    // The rate matters to this message alone. A number too high for it, 30000 at 44100 Hz say, is
    // returned as it is and left to the engine's check at the end of configure.
    if (!n)
        throw UsageError{"bad value for " + std::string(option) + ": '" + std::string(value) +
                         "' (expected a whole number of hertz, 1 to " + std::to_string(zv::highestToneHz(rate)) + ")"};
    return *n;
}

// Joined from kFrameRates, so the messages follow that table when it changes.
std::string frameRatesText()
{
    std::string text;
    for (const int32_t rate : zv::kFrameRates)
        text += (text.empty() ? "" : ", ") + std::to_string(rate);
    return text;
}

// Takes a number from the frame-rate table and nothing in between: 44100 passes, 44000 throws. The
// word "output" does not get here, because the --rate entry picks it out first.
int32_t frameRate(std::string_view option, std::string_view value)
{
    const std::optional<int32_t> n = zv::parseDecimal(value);
    if (!n || !zv::isFrameRate(*n))
        throw UsageError{"bad value for " + std::string(option) + ": '" + std::string(value) + "' (expected one of " +
                         frameRatesText() + ", or output with --play)"};
    return *n;
}

// The engine's table of formats serves both the lookup and the list in the message, so a format
// added there is accepted and named here without a change.
zv::SampleFormat sampleFormat(std::string_view option, std::string_view value)
{
    if (const std::optional<zv::SampleFormat> f = zv::sampleFormatNamed(value))
        return *f;
    std::string names;
    for (const zv::SampleFormat f : zv::kSampleFormats)
        names += (names.empty() ? "" : ", ") + std::string(zv::sampleFormatTraits(f).name);
    throw UsageError{"bad value for " + std::string(option) + ": '" + std::string(value) + "' (expected one of " +
                     names + ")"};
}

// A fixed format given by --rate and --format (the other one at its save
// default), or nothing: a playback at the output's own.
std::optional<zv::StreamFormat> fixedFormat(const Options& o)
{
    // For a save neither condition holds once checkCombinations has refused --rate output without
    // --play, so a save always has a fixed format.
    if (o.outputRate || (o.play && !o.rate && !o.format))
        return std::nullopt;
    // One of the two options is enough to fix both values: --play --format s24 gives 44100 Hz at
    // s24, and --play --rate 96000 gives 96000 Hz at s16.
    return zv::StreamFormat{o.rate.value_or(zv::kFramesPerSecond), o.format.value_or(zv::SampleFormat::S16)};
}

// What the engine renders at: the fixed format, or the output's own when
// it is known (44100 Hz 16-bit when not).
zv::StreamFormat formatInUse(const Options& o)
{
    // The answer can change within one run. With --play alone it is the default format until
    // askForOutputs fills ownFormat, and the output's format afterwards, so anything that reads a
    // limit from the rate depends on when it is called.
    return fixedFormat(o).value_or(o.ownFormat.value_or(zv::StreamFormat{}));
}

// Whether F1 or F2 lie above what 44100 Hz, the lowest rate, allows in a
// playback at the output's own rate: then that rate decides.
bool needsOutputRate(const Options& o)
{
    // A fixed format has settled the rate already, and the noises ignore F1 and F2. In neither
    // case is there a reason to ask the server this early.
    if (fixedFormat(o) || o.kind == zv::SignalKind::WhiteNoise || o.kind == zv::SignalKind::PinkNoise)
        return false;
    // A text that is not a number counts as not high and is left for readFrequencies to refuse.
    // The limit at 44100 Hz is 22049, so --f2 23000 makes this true and --f2 20000 does not.
    const auto high = [](const std::optional<std::string>& text) {
        const std::optional<int32_t> f = text ? zv::parseDecimal(*text) : std::nullopt;
        return f && *f > zv::highestToneHz(zv::kFramesPerSecond);
    };
    return high(o.f1Text) || high(o.f2Text);
}

// The whole frames of a save of `seconds` at `rate`, rounded to the nearest.
uint64_t saveFrames(double seconds, int32_t rate) { return static_cast<uint64_t>(std::llround(seconds * rate)); }

// Plain decimal notation only: digits, with at most one '.' among or around
// them. No blanks, sign, exponent, hex, "inf" or "nan", all of which strtod
// would take.
double seconds(std::string_view option, const std::string& value)
{
    // The characters are tested before the conversion: at least one digit, nothing but digits and
    // points, and no second point. So "0.5", ".5" and "5." pass, while ".", "1e3", "+1" and
    // "1.2.3" do not.
    const auto point = value.find('.');
    const bool plain = value.find_first_of("0123456789") != std::string::npos &&
                       value.find_first_not_of("0123456789.") == std::string::npos &&
                       (point == std::string::npos || value.find('.', point + 1) == std::string::npos);
    double s = -1;
    if (plain) {
        const char* end = value.data() + value.size();
        // from_chars reads a point as the decimal separator in every locale, which strtod does
        // not. The whole text has to be used up, so a number that is read in part or does not fit
        // a double counts as bad.
        const auto [stop, error] = std::from_chars(value.data(), end, s, std::chars_format::fixed);
        if (error != std::errc() || stop != end)
            s = -1;
    }
    // The -1 stands for every failure above, so one test covers bad text and bad range. Zero
    // passes: a playback may be given it, and checkCombinations refuses it for a save. The upper
    // bound keeps frame counts small enough for saveFrames: 1000000 s at 192000 Hz is 192000000000
    // frames, well inside 64 bits.
    if (s < 0 || s > 1e6)
        throw UsageError{"bad value for " + std::string(option) + ": '" + value +
                         "' (expected a decimal number of seconds from 0 to 1000000)"};
    return s;
}

// Reads the value of --left or --right. The number is an attenuation, so 0 is the loudest and 26
// the quietest. For "off" the -1 marks that no level came with it, and applyLevels supplies one.
zv::ChannelLevel level(std::string_view option, std::string_view value)
{
    if (value == "off")
        return {false, -1};
    return {true, integer(option, value, 0, 26)};
}

// An option that takes a value, and what the value sets.
struct ValueOption {
    // Compared with the argument after parse has cut off any "=value", so it is written here with
    // its dashes and without an equals sign.
    std::string_view name;
    void (*take)(Options& o, std::string_view name, const std::string& value);
};

// parse finds an option here by name and calls take with that name, for messages, and the value.
// take is a plain function pointer, so the lambdas cannot capture anything: results go into the
// Options they are handed. An option given twice runs its entry twice and the later value wins. A
// new entry counts as an option of the window's own signals, and is refused beside --signal and
// --measure, unless parse files it elsewhere.
const ValueOption kValueOptions[] = {
    {"--speed",
     [](Options& o, std::string_view name, const std::string& value) {
         using zv::SignalKind;
         o.kind = choice<SignalKind>(name, value,
                                     {{"fast-smooth", SignalKind::FastSmooth},
                                      {"fast-stepped", SignalKind::FastStepped},
                                      {"white", SignalKind::WhiteNoise},
                                      {"pink", SignalKind::PinkNoise},
                                      {"slow", SignalKind::Slow},
                                      {"programmed", SignalKind::Programmed},
                                      {"manual", SignalKind::Manual},
                                      {"none", SignalKind::FixedTone}});
     }},
    {"--law",
     [](Options& o, std::string_view name, const std::string& value) {
         o.law = choice<zv::SweepLaw>(name, value, {{"log", zv::SweepLaw::Log}, {"linear", zv::SweepLaw::Linear}});
     }},
    {"--range",
     [](Options& o, std::string_view name, const std::string& value) {
         using zv::FrequencyRange;
         o.range = choice<FrequencyRange>(name, value,
                                          {{"lf", FrequencyRange::Low},
                                           {"speech", FrequencyRange::Speech},
                                           {"hf", FrequencyRange::High},
                                           {"wide", FrequencyRange::Wide}});
     }},
    {"--channels",
     [](Options& o, std::string_view name, const std::string& value) {
         using zv::ChannelMode;
         o.channels = choice<ChannelMode>(name, value,
                                          {{"in-phase", ChannelMode::InPhase},
                                           {"anti-phase", ChannelMode::AntiPhase},
                                           {"independent", ChannelMode::Independent}});
     }},
    {"--f1", [](Options& o, std::string_view, const std::string& value) { o.f1Text = value; }},
    {"--f2", [](Options& o, std::string_view, const std::string& value) { o.f2Text = value; }},
    {"--rate",
     [](Options& o, std::string_view name, const std::string& value) {
         // Both fields are written each time, so a later --rate replaces an earlier one
         // completely: after "--rate output --rate 48000" outputRate is false and rate is 48000.
         o.outputRate = value == "output";
         o.rate = o.outputRate ? std::nullopt : std::optional<int32_t>(frameRate(name, value));
     }},
    {"--format",
     [](Options& o, std::string_view name, const std::string& value) { o.format = sampleFormat(name, value); }},
    {"--left", [](Options& o, std::string_view name, const std::string& value) { o.left = level(name, value); }},
    {"--right", [](Options& o, std::string_view name, const std::string& value) { o.right = level(name, value); }},
    {"--steps",
     [](Options& o, std::string_view name, const std::string& value) { o.steps = integer(name, value, 1, INT32_MAX); }},
    {"--step-ms", [](Options& o, std::string_view name,
                     const std::string& value) { o.stepMs = integer(name, value, 1, zv::kMaxStepMs); }},
    {"--total-ms", [](Options& o, std::string_view name,
                      const std::string& value) { o.totalMs = integer(name, value, 1, INT32_MAX); }},
    {"--pink", [](Options& o, std::string_view, const std::string& value) { o.pink = value; }},
    {"--output", [](Options& o, std::string_view, const std::string& value) { o.soundOutput = value; }},
    {"--seconds",
     [](Options& o, std::string_view name, const std::string& value) {
         o.seconds = seconds(name, value);
         // The typed text is kept beside the number so that a message can quote 0.00001 as the
         // user wrote it.
         o.secondsText = value;
     }},
    {"--input", [](Options& o, std::string_view, const std::string& value) { o.measuring.input = value; }},
    {"--repeats",
     [](Options& o, std::string_view name, const std::string& value) {
         // The upper bound is the session's own constant, so this check follows it when it
         // changes.
         o.measuring.repeats = integer(name, value, 1, zv::MeasurementSession::kMostRepeats);
     }},
    {"--smooth", [](Options& o, std::string_view name,
                    const std::string& value) { o.measuring.smooth = integer(name, value, 1, 48); }},
    {"--ir", [](Options& o, std::string_view, const std::string& value) { o.measuring.ir = value; }},
    {"--recording", [](Options& o, std::string_view, const std::string& value) { o.measuring.recording = value; }},
    {"--analyze", [](Options& o, std::string_view, const std::string& value) { o.measuring.analyze = value; }},
};

// The options that belong to --measure and --analyze alone.
bool isMeasureOption(std::string_view name)
{
    // Decides in which list parse files an option. A measuring option added to kValueOptions has
    // to be named here too, or it would be filed among those of the window's own signals and
    // refused beside --measure.
    return name == "--input" || name == "--repeats" || name == "--smooth" || name == "--ir" || name == "--recording" ||
           name == "--analyze";
}

// The options that take no value, and the switch each sets.
const std::pair<std::string_view, bool Options::*> kFlagOptions[] = {
    {"--help", &Options::help},     {"-h", &Options::help},           {"--version", &Options::version},
    {"--play", &Options::play},     {"--markers", &Options::markers}, {"--list-outputs", &Options::listOutputs},
    {"--dither", &Options::dither}, {"--measure", &Options::measure}, {"--list-inputs", &Options::listInputs},
};

// An output name must name a file: "" names nothing, and a name ending in
// '/' names a folder. "-" is standard output.
void checkOutputName(const std::string& name)
{
    // Has to come first: back() on an empty string is undefined.
    if (name.empty())
        throw UsageError{"the output file name is empty"};
    if (name.back() == '/')
        throw UsageError{"'" + name + "' ends in '/', so it names a folder, not a file"};
}

// Options that make sense only together, and the output file.
void checkCombinations(Options& o, const std::vector<std::string>& positional)
{
    using zv::SignalKind;
    // Past this test a save has a fixed format, which the check of --seconds below relies on for
    // its rate.
    if (o.outputRate && !o.play)
        throw UsageError{"--rate output applies to --play only (a save takes one of " + frameRatesText() + ")"};
    if (o.outputRate && o.format)
        throw UsageError{"--format does not apply to --rate output: the output's own format is played"};
    // An empty optional does not equal F32, so --dither without --format passes.
    if (o.dither && o.format == zv::SampleFormat::F32)
        throw UsageError{"--dither applies to the integer formats s16 and s24 only"};
    if (o.seconds && !o.play) {
        // A command line without --speed, a --signal's among them, still has the default
        // FastSmooth here and is not caught.
        if (o.kind == SignalKind::Slow || o.kind == SignalKind::Programmed)
            throw UsageError{"--seconds does not apply to a save of --speed slow or programmed: it holds every step"};
        const int32_t rate = formatInUse(o).rate;
        // At 44100 Hz 0.00001 s comes to 0.441 frames and rounds to 0, which is refused. 0.00002 s
        // comes to 0.882, rounds to one frame and is enough.
        if (saveFrames(*o.seconds, rate) < 1)
            throw UsageError{"bad value for --seconds: '" + o.secondsText + "' (a save holds from one frame, 1/" +
                             std::to_string(rate) + " s, to 1000000 seconds)"};
    }
    if (o.soundOutput && !o.play)
        throw UsageError{"--output applies to --play only"};
    // An empty name must not get through: namedOutputProblem in main reads an empty
    // play.output.name as "the output asked for was not found".
    if (o.soundOutput && o.soundOutput->empty())
        throw UsageError{"the output name is empty"};
    if (o.markers && !o.play)
        throw UsageError{"--markers applies to --play only (saved files never hold markers)"};
    // The kind starts as FastSmooth, so --markers needs --speed slow on the same command line.
    if (o.markers && o.kind != SignalKind::Slow)
        throw UsageError{"--markers applies to --speed slow only"};
    if (o.play) {
        if (!positional.empty())
            throw UsageError{"--play takes no output file ('" + positional[0] + "' given)"};
    } else if (positional.empty())
        throw UsageError{"no output file given"};
    // Concerns saves alone, because a playback with a file name has thrown above.
    if (positional.size() > 1)
        throw UsageError{"more than one output file given ('" + positional[0] + "', '" + positional[1] + "')"};
    if (!positional.empty()) {
        checkOutputName(positional[0]);
        o.output = positional[0];
    }
    if (o.totalMs && o.kind != SignalKind::Programmed)
        throw UsageError{"--total-ms applies to --speed programmed only"};
    if (o.stepMs && o.kind == SignalKind::Programmed)
        throw UsageError{"--step-ms does not apply to --speed programmed (its step is --total-ms div --steps)"};
}

// The options of --signal, read at the rate in use; without --signal,
// only the level options apply, to the engine's own kinds.
void checkSignalOptions(Options& o)
{
    // Runs without --signal as well: the --level and --rms of a plain --speed command line are
    // kept in o.signal, where applyDbfsLevel asks for them. The checks after the early return
    // below are for a --signal.
    zv::tool::SignalParse signal = zv::tool::parseSignalOptions(o.signalArgs, formatInUse(o).rate);
    if (!signal.problem.empty())
        throw UsageError{signal.problem};
    o.signal = std::move(signal.options);
    if (!o.signal.signalGiven)
        return;
    if (!o.ownKindOptions.empty())
        throw UsageError{o.ownKindOptions.front() +
                         " does not apply to --signal: it sets the window's own signals (--speed); a --signal's "
                         "level is --level"};
    if (o.play && o.signal.inverse)
        throw UsageError{"--inverse applies to a save: the inverse filter is saved beside the sweep's file"};
}

// --measure and --analyze: the sweep's options, the devices, the files;
// none of the saves' or the window's own signals' options.
void checkMeasureOptions(Options& o, const std::vector<std::string>& positional)
{
    // parse calls this when at least one of the two is given, so without --measure it must be
    // --analyze. The name goes into the messages.
    const std::string what = o.measure ? "--measure" : "--analyze";
    if (o.measure && o.measuring.analyze)
        throw UsageError{"--measure and --analyze go apart: --measure records a sweep, --analyze reads one recorded"};
    if (o.play || o.format || o.dither || o.markers)
        throw UsageError{what + " takes none of --play, --format, --dither and --markers: it plays its own "
                                "exp-sweep in float"};
    // parse does not file --rate and --output in this list, so both get past this test. It leaves
    // out --format too, which the test above has refused.
    if (!o.ownKindOptions.empty())
        throw UsageError{o.ownKindOptions.front() + " does not apply to " + what +
                         ": its sweep takes --f1, --f2, --seconds, --level, --rms and --peak"};
    const auto given = [&](std::string_view name) {
        return std::find(o.signalArgs.begin(), o.signalArgs.end(), name) != o.signalArgs.end();
    };
    if (given("--signal"))
        throw UsageError{what + " plays its own exp-sweep: not --signal"};
    if (positional.size() != 1)
        throw UsageError{what + (positional.empty() ? " needs the response's file (response.txt or response.csv)"
                                                    : " takes one response file ('" + positional[0] + "', '" +
                                                          positional[1] + "' given)")};
    // measure and analyzeRecording are handed o.measuring alone, so whatever they need of the
    // general options is copied into it here, before measureProblem looks at the whole. A general
    // option that is not copied would have no effect on a measurement.
    o.measuring.responseFile = positional[0];
    o.measuring.sweepArgs = o.signalArgs;
    // Empty without --rate and also with --rate output, so in both cases no rate is demanded.
    o.measuring.rate = o.rate;
    o.measuring.soundOutput = o.soundOutput;
    if (std::string problem = zv::tool::measureProblem(o.measuring); !problem.empty())
        throw UsageError{problem};
    // The sweep's options checked at the highest rate now, and at the rate
    // measured at once it is known.
    std::vector<std::string> sweepArgs{"--signal", "exp-sweep"};
    // The two words in front make the parser read the options as those of an exponential sweep.
    // They cannot clash with a --signal of the user's, which was refused above. The parsed result
    // serves the checks here and is then dropped: measuring keeps the arguments as they were
    // given.
    sweepArgs.insert(sweepArgs.end(), o.signalArgs.begin(), o.signalArgs.end());
    const zv::tool::SignalParse sweep =
        zv::tool::parseSignalOptions(sweepArgs, o.rate.value_or(zv::kFrameRates.back()));
    if (!sweep.problem.empty())
        throw UsageError{sweep.problem};
    if (sweep.options.inverse)
        throw UsageError{"--inverse does not apply to " + what};
}

// Walks the arguments once from left to right and tries each as a flag of this tool, a flag of the
// signals library, a file name, and an option with a value, in that order. A value that cannot be
// read throws at once; what goes with what is checked after the loop, so the order of the options
// on the command line does not matter to those checks.
Options parse(const std::vector<std::string>& args)
{
    Options o;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // The whole argument is compared, before any '=' is looked for, so "--play=1" is no match
        // for --play.
        const auto flag = std::find_if(std::begin(kFlagOptions), std::end(kFlagOptions),
                                       [&](const auto& f) { return f.first == arg; });
        if (flag != std::end(kFlagOptions)) {
            // The pointer to member selects the switch in this Options. A flag given twice has the
            // same effect as once, and no flag turns another off.
            o.*(flag->second) = true;
            if (arg == "--markers")
                o.ownKindOptions.push_back(arg);
            continue;
        }
        if (zv::tool::signalArg(arg) == zv::tool::SignalArg::Flag) {
            // Collected and not yet read, because the limits depend on the rate and a --rate may
            // still follow.
            o.signalArgs.push_back(arg);
            continue;
        }
        // Takes whatever is not a long option. A plain name and "-" are file names, and so is an
        // empty argument, which checkOutputName refuses for a save. A single dash with more behind
        // it, such as "-x", is an error; "-h" was found among the flags before.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            if (arg == "--") {
                // Everything after "--" is a file name whatever it begins with, so "-- --odd.wav"
                // saves to a file called --odd.wav. Nothing is left to read after that, hence the
                // break.
                positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
                break;
            }
            if (!arg.empty() && arg[0] == '-' && arg != "-")
                throw UsageError{"unknown option '" + arg + "'"};
            positional.push_back(arg);
            continue;
        }
        std::string value;
        // Split at the first '=', so the value may hold more of them: --pink=a=b.wav gives the
        // value a=b.wav. "--output=" gives an empty value, which still counts as given.
        const auto eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const auto option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                         [&](const ValueOption& v) { return v.name == arg; });
        const bool signalOption = zv::tool::signalArg(arg) == zv::tool::SignalArg::Value;
        // Past this test an option that the signals library does not know is sure to be in
        // kValueOptions. The branches below use option->name without another check because of
        // that.
        if (option == std::end(kValueOptions) && !signalOption)
            throw UsageError{"unknown option '" + arg + "'"};
        if (eq == std::string::npos) {
            if (i + 1 >= args.size())
                throw UsageError{"option " + arg + " needs a value"};
            // The next argument is the value whatever it looks like, even with a dash in front,
            // and moving i on keeps the loop from reading it a second time as an option.
            value = args[++i];
        }
        // --f1, --f2 and --seconds are taken both ways: a --signal reads
        // them as its own, the engine's kinds as theirs.
        if (signalOption) {
            o.signalArgs.push_back(arg);
            o.signalArgs.push_back(value);
        } else if (isMeasureOption(option->name))
            o.measureOptions.push_back(arg);
        else if (option->name != "--rate" && option->name != "--format" && option->name != "--output")
            o.ownKindOptions.push_back(arg);
        // An option known to the signals library alone has no entry in the table; it is in
        // signalArgs already.
        if (option != std::end(kValueOptions))
            option->take(o, arg, value);
    }
    // Leaving before the combination checks lets help or a list be asked for beside options that
    // would be refused together, and without a file name. An unknown option or an unreadable value
    // has still thrown in the loop.
    if (o.help || o.version || o.listOutputs || o.listInputs)
        return o;
    // --analyze is an option with a value, so its mode is chosen by the presence of that value and
    // not by a switch.
    if (o.measure || o.measuring.analyze) {
        checkMeasureOptions(o, positional);
        return o;
    }
    // Reached with neither mode chosen, so a measuring option here would have no effect; it is
    // refused so that it is not silently ignored.
    if (!o.measureOptions.empty())
        throw UsageError{o.measureOptions.front() + " applies to --measure or --analyze only"};
    // The combinations come first: they refuse --rate output for a save, so checkSignalOptions
    // reads a save's options at the rate the file will have.
    checkCombinations(o, positional);
    checkSignalOptions(o);
    return o;
}

// F1 and F2, read at the rate in use: the limit a bad one is told of is
// that rate's.
void readFrequencies(Options& o)
{
    const int32_t rate = formatInUse(o).rate;
    if (o.f1Text)
        o.f1 = frequency("--f1", *o.f1Text, rate);
    if (o.f2Text)
        o.f2 = frequency("--f2", *o.f2Text, rate);
}

// --level for the engine's own kinds: a sine's peak at an attenuation of
// N dB is exactly -N dBFS, so whole decibels from 0 to -26 are the window's
// levels, on both channels. The noise loops have no such level, and a
// sine's RMS lies off those steps.
bool applyDbfsLevel(const Options& o, zv::SignalEngine& engine)
{
    // False sends applyLevels on to --left and --right; true tells it that both channels are set.
    // --rms alone goes on too, so that it is refused below and not ignored.
    if (!o.signal.has("--level") && !o.signal.has("--rms"))
        return false;
    if (o.kind == zv::SignalKind::WhiteNoise || o.kind == zv::SignalKind::PinkNoise)
        throw UsageError{"--level applies to the tones and sweeps of --speed, not to its noise loops (set them with "
                         "--left and --right); for a noise at a level in dBFS use --signal noise"};
    if (o.signal.has("--rms"))
        throw UsageError{"--rms applies to --signal only: the level of a tone or sweep of --speed is its peak (its "
                         "RMS lies 3.0 dB below it)"};
    if (o.left || o.right)
        throw UsageError{"--level sets both channels: give either --level or --left and --right"};
    const double dbfs = o.signal.request.level.dbfs;
    // A fraction differs from its rounded value: -12.5 rounds to -13 and is refused, while -12
    // equals itself and passes. The message prints one decimal, the step in which --level is
    // given.
    if (dbfs < -26.0 || std::round(dbfs) != dbfs) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", dbfs);
        throw UsageError{std::string("bad value for --level: ") + text +
                         " dBFS (a tone or sweep of --speed takes whole dBFS from 0 to -26, the window's levels)"};
    }
    // The signs are opposite: -12 dBFS is an attenuation of 12 dB. The cast loses nothing, since
    // fractions were refused above.
    const zv::ChannelLevel level{true, static_cast<int32_t>(-dbfs)};
    engine.settings().setLevels(level, level);
    return true;
}

// The level controls: linked modes move both bars together, so two
// different levels can only be asked for in independent mode.
void applyLevels(const Options& o, zv::SignalEngine& engine)
{
    if (applyDbfsLevel(o, engine))
        return;
    zv::ChannelLevel left, right;
    const bool linked = o.channels != zv::ChannelMode::Independent;
    if (linked) {
        // A channel that is off has no level to compare, so "--left off --right 6" is not a
        // conflict, while "--left 5 --right 6" is.
        const bool leftLevel = o.left && o.left->on;
        const bool rightLevel = o.right && o.right->on;
        if (leftLevel && rightLevel && o.left->level != o.right->level)
            throw UsageError{"the left and right levels are linked in " +
                             std::string(o.channels == zv::ChannelMode::InPhase ? "in-phase" : "anti-phase") +
                             " mode: give one level, or use --channels independent"};
        // The one level for both bars: the left one if it was given as a number, else the right
        // one, else 12. With "--left off --right 6" leftLevel is false and rightLevel true, so it
        // is 6, and the channels become off at 6 and on at 6. With "--left off" alone they become
        // off at 12 and on at 12.
        const int32_t level = leftLevel ? o.left->level : rightLevel ? o.right->level : 12;
        // A channel that was not named is on and follows the other: --left 5 alone gives both
        // channels 5 dB.
        left = {!o.left || o.left->on, level};
        right = {!o.right || o.right->on, level};
    } else {
        // Each channel stands alone here. One that was not given keeps the values a ChannelLevel
        // starts with, and one that is off gets 12 in place of the -1 that level() left, so the -1
        // does not reach the settings.
        if (o.left)
            left = o.left->on ? *o.left : zv::ChannelLevel{false, 12};
        if (o.right)
            right = o.right->on ? *o.right : zv::ChannelLevel{false, 12};
    }
    engine.settings().setLevels(left, right);
}

// Writes to standard error directly and not through ConsoleHost, so a warning is not counted and
// does not change the exit status.
void printWarning(const zv::StepWarning& w)
{
    std::cerr << "zarvotone-render: warning: " << w.caption << ":\n" << zv::withLineBreaks(w.text) << '\n';
}

// Sets up the engine as the window's controls would.
void configure(Options& o, zv::SignalEngine& engine)
{
    // Goes first, because the start and end frequencies below come from what it reads. It takes
    // the rate that formatInUse gives at this moment, so the output's own format has to be known
    // before configure is called if it is to count.
    readFrequencies(o);
    engine.settings().law = o.law;
    engine.settings().range = o.range;
    // F1 and F2 replace the ends of the range one by one: --range hf --f1 2000 gives 2000 to 15000
    // Hz.
    engine.settings().startHz = o.f1.value_or(zv::rangeInfo(o.range).startHz);
    engine.settings().endHz = o.f2.value_or(zv::rangeInfo(o.range).endHz);
    engine.settings().channelMode = o.channels;
    engine.settings().format = formatInUse(o);
    engine.settings().dither = o.dither;
    engine.markTablesStale();
    applyLevels(o, engine);
    engine.settings().kind = o.kind;
    if (o.pink)
        engine.settings().pinkSourcePath = *o.pink;
    if (o.kind == zv::SignalKind::Programmed) {
        // The step length of a programmed sweep is derived: 45000 ms in 180 steps makes 250 ms a
        // step. The planner may change the figures it is given, raising the step count for
        // instance, so the settings below are taken from the plan and not from the options.
        const zv::ProgrammedSteps plan = zv::planProgrammedSteps(o.totalMs.value_or(engine.settings().steps.totalMs),
                                                                 o.steps.value_or(engine.settings().steps.count));
        for (const zv::StepWarning& w : plan.warnings)
            printWarning(w);
        // A count or length below 1 leaves nothing to step through, so it ends as bad usage. The
        // warnings are printed by then, but the step settings of the engine have not been changed.
        if (plan.stepCount < 1 || plan.stepMs < 1)
            throw UsageError{"a programmed sweep of " + std::to_string(plan.totalMs) + " ms in " +
                             std::to_string(o.steps.value_or(engine.settings().steps.count)) +
                             " steps has no usable step length"};
        engine.settings().steps.totalMs = plan.totalMs;
        engine.settings().steps.count = plan.stepCount;
        engine.settings().steps.stepMs = plan.stepMs;
    } else {
        if (o.steps)
            engine.settings().steps.count = *o.steps;
        if (o.stepMs)
            engine.settings().steps.stepMs = *o.stepMs;
    }
    // Asked last, when every setting is in place, because the kind, the rate and the frequencies
    // have to be judged together. An empty text means no problem; any other becomes exit status 2,
    // before the output is opened.
    const std::string problem = engine.renderProblem();
    if (!problem.empty())
        throw UsageError{problem};
}

// Tells the families whose length is part of the request. For them --seconds is the length of the
// sweep; for the others saveSignal and playSignal use it as the length of the file or of the
// playback.
bool isSweep(zv::signals::Family family)
{
    return family == zv::signals::Family::ExpSweep || family == zv::signals::Family::Chirp;
}

// For messages that do not come from the engine. Nothing is counted here, unlike in ConsoleHost,
// so the caller has to return the exit status itself.
void printError(const std::string& text) { std::cerr << "zarvotone-render: " << zv::withLineBreaks(text) << '\n'; }

// The renderer of the --signal asked for, at `format`; or, after a message,
// nothing and the exit status of the refusal.
struct CheckedSignal {
    std::unique_ptr<zv::signals::SignalRenderer> renderer;
    // Says why renderer is null: 2 for a request or level that is refused, 1 for a source that
    // could not be made. makeSignal leaves it 0 when it returns a renderer.
    int exitCode = 0;
};

// Checks in the order in which the facts become known: the request against the rate, then the
// source made from it, then the level, which needs the figures of that source. Each failure prints
// its message here, so callers just pass the exit code on.
CheckedSignal makeSignal(const Options& o, zv::StreamFormat format)
{
    namespace signals = zv::signals;
    const signals::SignalRequest& request = o.signal.request;
    if (const std::string problem = signals::requestProblem(request, format.rate); !problem.empty()) {
        printError(problem);
        return {nullptr, 2};
    }
    std::unique_ptr<signals::SignalSource> source = signals::makeSource(request, format.rate);
    if (!source) {
        printError("the " + std::string(signals::familyInfo(request.family).name) + " signal could not be made");
        return {nullptr, 1};
    }
    if (const std::string problem = signals::levelProblem(request.level, source->levelFigures()); !problem.empty()) {
        printError(problem);
        return {nullptr, 2};
    }
    // The source moves into the renderer, which owns it from here on. The check of the level reads
    // the source and therefore has to stay above this line.
    return {std::make_unique<signals::SignalRenderer>(std::move(source), format, request.level, o.dither), 0};
}

// The level and its other figure on standard error, and what the sample
// format makes of it.
void tellLevel(const zv::signals::SignalRenderer& renderer)
{
    // Goes to standard error because standard output may be carrying the WAVE file itself.
    std::cerr << "zarvotone-render: level " << zv::signals::levelText(renderer.level(), renderer.figures()) << '\n';
    if (const std::string note = zv::signals::levelNote(renderer.level(), renderer.format().sample); !note.empty())
        std::cerr << "zarvotone-render: note: " << note << '\n';
}

// Saves a --signal: checked whole before anything is touched, then written
// by the signals library at the format in use.
int saveSignal(const Options& o)
{
    const zv::StreamFormat format = formatInUse(o);
    const zv::signals::SignalRequest& request = o.signal.request;
    CheckedSignal signal = makeSignal(o, format);
    if (!signal.renderer)
        return signal.exitCode;
    zv::signals::SignalRenderer& renderer = *signal.renderer;
    // The inverse filter's file is checked with the sweep's: both or neither.
    if (o.signal.inverse) {
        struct stat st {};
        // Both saves replace their file, so with one name for both the filter would take the place
        // of the sweep just saved.
        if (*o.signal.inverse == o.output) {
            printError("--inverse names the sweep's own file '" + o.output +
                       "': give the inverse filter a file of its own");
            return 2;
        }
        // A file that does not exist yet makes stat fail and is accepted. What does exist must be
        // a regular file, with links followed, so a folder or a device is refused before the sweep
        // is written.
        if (::stat(o.signal.inverse->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            printError("'" + *o.signal.inverse + "' is not a regular file: the inverse filter replaces only a file");
            return 2;
        }
    }
    // A sweep's --seconds is its own length; for the others it is the file's.
    std::optional<uint64_t> frames;
    if (o.seconds && !isSweep(request.family))
        frames = saveFrames(*o.seconds, format.rate);
    // The length has to come from one side, the frames asked for or the signal itself. A square
    // wave without --seconds has neither and is refused.
    if (!frames && !renderer.lengthFrames()) {
        printError("--signal " + std::string(zv::signals::familyInfo(request.family).name) +
                   " goes on until stopped: give the file's length with --seconds N");
        return 2;
    }
    const bool toStandardOutput = o.output == "-";
    // The file is binary data, so it is not written to a terminal. A pipe or a redirection passes
    // this test.
    if (toStandardOutput && ::isatty(STDOUT_FILENO)) {
        printError("standard output is a terminal; send it to a file or a pipe");
        return 2;
    }
    // The removal of temporary files concerns saves to a named file, and it has to be set up
    // before the save begins.
    if (!toStandardOutput)
        zv::riff::removeTemporaryFilesOnSignals();

    tellLevel(renderer);
    // frames is empty for a sweep and for a signal given no --seconds; the renderer then supplies
    // its own length, which was made sure of above. Both calls allow RF64 for a file that passes 4
    // GiB.
    const zv::SaveResult result =
        toStandardOutput
            ? zv::signals::writeSignalStream(renderer, STDOUT_FILENO, "standard output", zv::localDateText(), frames,
                                             zv::LargeSave::Rf64)
            : zv::signals::saveSignalFile(renderer, o.output, zv::localDateText(), frames, zv::LargeSave::Rf64);
    if (!result.saved) {
        printError(result.message);
        return 1;
    }
    // The count grows while the samples are rendered, so it means something only after the save.
    // The file stays as written, but the run ends with status 1 and the inverse filter is not
    // saved.
    if (renderer.clippedSamples() > 0) {
        printError(std::to_string(renderer.clippedSamples()) + " samples passed full scale and were held to it");
        return 1;
    }
    if (o.signal.inverse) {
        // Made from the same request and rate as the sweep, because the filter fits that one
        // sweep.
        const zv::SaveResult inverse =
            zv::signals::saveInverseFilter(request, format.rate, *o.signal.inverse, zv::localDateText());
        if (!inverse.saved) {
            printError(inverse.message);
            return 1;
        }
    }
    return 0;
}

// Plays a --signal, checked at the format it plays at before the sound
// output opens: a fixed one before the server is asked, the output's own
// once the playback has it.
int playSignal(const Options& o, zv::tool::PlayOptions play)
{
    // Has to outlive the playback: the callback below holds it by reference, and its exitCode is
    // read once play has returned.
    CheckedSignal checked;
    if (const std::optional<zv::StreamFormat> fixed = fixedFormat(o)) {
        checked = makeSignal(o, *fixed);
        if (!checked.renderer)
            return checked.exitCode;
    }
    // Empty when the options fix no format. The playback then settles it and passes its choice to
    // the callback.
    play.format = fixedFormat(o);
    // A sweep's --seconds is its length, and it ends by itself.
    if (o.seconds && !isSweep(o.signal.request.family))
        play.seconds = *o.seconds;
    // Gives the playback a renderer for the format it has chosen. The one made above is used when
    // its format agrees; otherwise the signal is checked and made anew at the chosen rate, where a
    // frequency may turn out too high. A refusal returns null and leaves its status in checked for
    // the end of this method.
    play.signal = [&](zv::StreamFormat chosen) {
        if (!checked.renderer || checked.renderer->format() != chosen)
            checked = makeSignal(o, chosen);
        if (checked.renderer)
            tellLevel(*checked.renderer);
        // The move leaves checked.renderer null, so if the playback asks again a fresh renderer is
        // made and not one that is already in use.
        return std::move(checked.renderer);
    };
    ConsoleHost host;
    // Left at the defaults, with no call of configure: the options of the window's own signals
    // have been refused beside --signal, and the samples come from the renderer.
    zv::SignalSettings settings;
    zv::SignalEngine engine(settings, host);
    const bool clean = zv::tool::play(engine, play);
    // Looked at first, so that a refusal in the callback keeps its status 2 and is not turned into
    // the general 1 below.
    if (checked.exitCode != 0)
        return checked.exitCode;
    return clean && host.messages == 0 ? 0 : 1;
}

}  // namespace

// Returns the exit status that kUsage describes. The modes are tried one after another, and those
// that do not use a SignalEngine here return before one is made. From the listing of outputs on,
// the order matters: ask the server if the frequencies need it, configure, then save or play.
int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    try {
        options = parse(args);
    } catch (const UsageError& e) {
        std::cerr << "zarvotone-render: " << e.text << "\nTry 'zarvotone-render --help' for more information.\n";
        return 2;
    }
    if (options.help) {
        // Help that was asked for goes to standard output and counts as success; the errors above
        // go to standard error.
        std::cout << kUsage;
        return 0;
    }
    if (options.version) {
        std::cout << "zarvotone-render " ZARVOTONE_VERSION "\n" ZARVOTONE_LICENCE_NOTICE;
        return 0;
    }

    if (options.listInputs)
        return zv::tool::listInputs();
    if (options.measure)
        return zv::tool::measure(options.measuring);
    if (options.measuring.analyze)
        return zv::tool::analyzeRecording(options.measuring);
    if (options.signal.signalGiven && !options.play)
        return saveSignal(options);

    if (options.listOutputs) {
        const auto outputs = zv::tool::soundOutputs();
        // No list at all is a failure and gives 1. A list with nothing in it is not: it prints
        // nothing and gives 0.
        if (!outputs)
            return 1;
        for (const zv::audio::Output& output : *outputs)
            std::cout << output.name << '\t' << output.description << (output.isDefault ? "\tdefault" : "") << '\n';
        return 0;
    }

    // The output to play to, asked of the server when it is named; first of
    // all when F1 or F2 lie too high for 44100 Hz, the lowest rate, and the
    // output's own rate is the one to check them at.
    zv::tool::PlayOptions play;
    // Shared by the two lambdas below. The flag beside it tells "not asked yet" from "asked
    // without an answer", so they ask the server for the list at most once.
    std::optional<std::vector<zv::audio::Output>> outputs;
    bool askedForOutputs = false;
    // Finds the output named by --output, or else the server's default one. Without an answer or a
    // match it leaves play.output and ownFormat as they were; namedOutputProblem turns that into
    // an error when a name was given.
    const auto askForOutputs = [&] {
        askedForOutputs = true;
        outputs = zv::tool::soundOutputs();
        if (!outputs)
            return;
        const auto chosen = std::find_if(outputs->cbegin(), outputs->cend(), [&](const zv::audio::Output& o) {
            return options.soundOutput ? o.name == *options.soundOutput : o.isDefault;
        });
        if (chosen == outputs->cend())
            return;
        // Recorded only for a name the user gave. With play.output left empty the playback follows
        // the default output, also when that changes.
        if (options.soundOutput)
            play.output = *chosen;
        // A format fixed by --rate or --format stays in charge, so the output's own is noted only
        // when there is none.
        if (!fixedFormat(options))
            options.ownFormat = chosen->format;
    };
    // The output named, checked once the server has told its outputs.
    const auto namedOutputProblem = [&]() -> int {
        // The result is an exit status: 0 for no problem, 1 when the server gave no list, 2 when
        // its list does not hold the name.
        if (!options.soundOutput)
            return 0;
        if (!askedForOutputs)
            askForOutputs();
        if (!outputs)
            return 1;
        // play.output is filled in on a match alone, and an empty --output was refused by
        // checkCombinations, so a name here means that the output was found.
        if (!play.output.name.empty())
            return 0;
        std::string names;
        for (const zv::audio::Output& output : *outputs)
            names += (names.empty() ? "" : ", ") + output.name;
        std::cerr << "zarvotone-render: the sound server has no output named '" << *options.soundOutput
                  << "' (its outputs: " << (names.empty() ? "none" : names) << ")\n";
        return 2;
    };

    if (options.signal.signalGiven) {
        // Fills in play.output as well as checking it. playSignal takes play by value, so this has
        // to happen before the call.
        if (const int problem = namedOutputProblem(); problem != 0)
            return problem;
        return playSignal(options, play);
    }
    // Has to come before configure, which checks F1 and F2 at the rate in use. For --play --f2
    // 23000 on an output at 48000 Hz the limit is then 23999 and the sweep is accepted; at 22049,
    // the limit for 44100 Hz, it would be refused. If the server does not answer, the lower limit
    // applies.
    if (options.play && needsOutputRate(options))
        askForOutputs();

    ConsoleHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine(settings, host);
    try {
        configure(options, engine);
    } catch (const UsageError& e) {
        std::cerr << "zarvotone-render: " << e.text << "\n";
        return 2;
    }

    if (options.play) {
        // Comes after configure, so that a bad option is reported without asking the server,
        // unless the frequencies have made that necessary already.
        if (const int problem = namedOutputProblem(); problem != 0)
            return problem;
        play.markers = options.markers;
        // Empty for a playback at the output's own format, even when ownFormat is known: that one
        // served the checks.
        play.format = fixedFormat(options);
        if (options.seconds)
            play.seconds = *options.seconds;
        const bool clean = zv::tool::play(engine, play);
        // Both conditions are needed: a playback can end as it should and still have shown a
        // message through the host.
        return clean && host.messages == 0 ? 0 : 1;
    }

    const bool toStandardOutput = options.output == "-";
    if (toStandardOutput && ::isatty(STDOUT_FILENO)) {
        std::cerr << "zarvotone-render: standard output is a terminal; send it to a file or a pipe\n";
        return 2;
    }
    // Ctrl+C or a kill during a save leaves no temporary file behind.
    if (!toStandardOutput)
        zv::riff::removeTemporaryFilesOnSignals();
    // The pink-noise source is read before the output is touched: an
    // unusable one saves nothing, and a file already there stays as it was.
    if (engine.settings().kind == zv::SignalKind::PinkNoise) {
        // The outcome is not taken from this call but asked of the engine on the next line, so the
        // two belong together.
        engine.loadPinkNoise(engine.settings().pinkSourcePath);
        if (!engine.hasPinkSource())
            return 1;
    }

    std::optional<uint64_t> frames;
    // Uses the rate in the settings that configure filled, so the count fits what is rendered: 2 s
    // at 48000 Hz make 96000 frames. Without --seconds frames stays empty and the signal's own
    // length holds, 57330 frames for a 1.3 s loop at 44100 Hz.
    if (options.seconds)
        frames = saveFrames(*options.seconds, engine.settings().format.rate);
    try {
        const zv::SaveResult result =
            toStandardOutput
                ? zv::writeWaveStream(engine, STDOUT_FILENO, "standard output", zv::localDateText(), frames,
                                      zv::LargeSave::Rf64)
                : zv::saveWaveFile(engine, options.output, zv::localDateText(), frames, zv::LargeSave::Rf64);
        // An ordinary failure comes back in the result with its message, while a floating-point
        // fault arrives as an exception. Both end with status 1.
        if (!result.saved) {
            std::cerr << "zarvotone-render: " << result.message << '\n';
            return 1;
        }
    } catch (const zv::FpFault& e) {
        std::cerr << "zarvotone-render: " << e.what() << '\n';
        return 1;
    }
    // The file is the window's, but a tone's has no samples to speak of.
    const zv::SignalKind kind = engine.settings().kind;
    // Tested after the save because the file is written all the same, with an empty data chunk.
    // With --seconds frames is set, the tone has a length, and this is passed over.
    if (!frames && (kind == zv::SignalKind::Manual || kind == zv::SignalKind::FixedTone)) {
        std::cerr << "zarvotone-render: the file holds no samples: a manual or fixed tone has no length of its "
                     "own; give it one with --seconds N\n";
        return 1;
    }
    // The file is saved at this point. A message that the engine showed on the way still makes the
    // status 1, so that a script can notice it.
    return host.messages == 0 ? 0 : 1;
}
