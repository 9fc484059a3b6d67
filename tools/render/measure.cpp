// SPDX-License-Identifier: GPL-3.0-or-later
#include "measure.h"

#include "audio/output_module.h"
#include "base/line_breaks.h"
#include "engine/signal_engine.h"
#include "engine/wave_writer.h"
#include "measure/measurement.h"
#include "measure/response_files.h"
#include "playback/measurement_session.h"
#include "playback/playback_controller.h"
#include "playback/playback_view.h"
#include "riff/riff.h"
#include "signal_options.h"
#include "signals/sweeps.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace zv::tool {

namespace {

// Measures a frequency response with an exponential sweep, either live through the sound server or
// from a WAVE file recorded elsewhere. Both routes read the sweep's options only once a sample
// rate is known, obtain a Measurement, print its summary on standard output and save the files
// asked for, while problems go to standard error. The live route is one loop that hands device
// events to the playback controller and input events to the session until the session ends, a
// signal arrives or a deadline passes. measureProblem is meant to run first: the file names and
// the mix of options are not checked again later.
void printError(const std::string& text)
{
    std::cerr << "zarvotone-render: " << withLineBreaks(text, ' ') << std::endl;
}

std::string fixed(double value, int decimals)
{
    // snprintf cuts a text longer than 63 characters instead of running over the buffer.
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The sweep of the options, read at `rate`; or why not.
struct SweepRead {
    signals::SignalRequest request;
    // Empty when `request` can be used; otherwise `request` is left at its defaults.
    std::string problem;
};

// Checks in two stages: the option parser finds malformed values, then sweepProblem judges whether
// the parsed sweep can be measured at this rate.
SweepRead readSweep(const MeasureOptions& o, int32_t rate)
{
    // sweepArgs holds just the sweep's own options, so the choice of signal goes in front of them
    // for the shared parser.
    std::vector<std::string> args{"--signal", "exp-sweep"};
    args.insert(args.end(), o.sweepArgs.begin(), o.sweepArgs.end());
    SignalParse parse = parseSignalOptions(args, rate);
    if (!parse.problem.empty())
        return {{}, parse.problem};
    if (std::string problem = measure::sweepProblem(parse.options.request, rate); !problem.empty())
        return {{}, problem};
    return {parse.options.request, {}};
}

// Whole thousands read as kHz and all else as Hz: 2000 gives "2 kHz", 1500 gives "1500 Hz".
std::string hzText(double hz)
{
    return hz >= 1000 && std::fmod(hz, 1000.0) == 0 ? fixed(hz / 1000, 0) + " kHz" : fixed(hz, 0) + " Hz";
}

// The delay on a line of its own, then a one-line summary: the band the
// response covers, the signal-to-noise ratio, the recording's peak, and H2
// and H3 at 1 kHz (or nearest to it).
void printSummary(const measure::Measurement& m)
{
    // 480 frames at a rate of 48000 print as 10.00 ms. The cast makes this a floating-point
    // division, which keeps the fraction.
    std::cout << "delay " << m.delayFrames << " frames ("
              << fixed(1000.0 * static_cast<double>(m.delayFrames) / m.rate, 2) << " ms)\n";
    // front() and back() need a response with at least one point.
    std::string line = "response " + fixed(m.response.hz.front(), 0) + "-" + fixed(m.response.hz.back(), 0) + " Hz";
    line += ", snr " + (m.snrDb >= measure::kNoNoiseDb ? std::string("over 200") : fixed(m.snrDb, 0)) + " dB";
    // A peak of 1.0 is 0.0 dBFS, and 0.5 is -6.0 dBFS.
    line += ", peak " + fixed(20 * std::log10(m.peak), 1) + " dBFS";
    // H2 and H3 at the frequency of their curves nearest to 1 kHz.
    const measure::Curve& h2 = m.harmonics[0];
    // An empty H2 curve drops the whole harmonic part, H3 included, since H3 is quoted at the
    // frequency found for H2.
    if (!h2.empty()) {
        size_t nearest = 0;
        // Nearness is a ratio, not a difference in Hz: between 800 and 1220 the choice is 1220, as
        // |ln 0.8| is 0.223 and |ln 1.22| is 0.199. On a tie the earlier point stays.
        for (size_t i = 1; i < h2.size(); ++i)
            if (std::fabs(std::log(h2.hz[i] / 1000)) < std::fabs(std::log(h2.hz[nearest] / 1000)))
                nearest = i;
        const auto db = [](double value) { return std::isfinite(value) ? fixed(value, 1) : std::string("-inf"); };
        line += ", H2 " + db(h2.db[nearest]) + " dB";
        const measure::Curve& h3 = m.harmonics[1];
        // The H3 curve may be shorter or hold other frequencies, so its value is quoted only where
        // the same index has exactly the same frequency; the line then names one frequency for
        // both.
        if (nearest < h3.size() && h3.hz[nearest] == h2.hz[nearest])
            line += ", H3 " + db(h3.db[nearest]) + " dB";
        line += " at " + hzText(h2.hz[nearest]);
    }
    std::cout << line << std::endl;
}

// Saves the response (text, or CSV for a name ending in .csv) and the
// impulse response and recording asked for; false after a message.
bool saveFiles(const MeasureOptions& o, const measure::Measurement& m, const signals::SignalRequest& sweep,
               const std::vector<float>* recording)
{
    // Read once, so that both WAVE files carry the same date.
    const std::string date = localDateText();
    // The recording goes first, so it is already on disk if saving the response or the impulse
    // response fails. Files written before a failure stay.
    if (o.recording && recording) {
        if (const SaveResult r = measure::saveFloatWave(*o.recording, *recording, m.rate, date); !r.saved) {
            printError(r.message);
            return false;
        }
    }
    // Smoothing touches only the saved response; the printed summary and the impulse response come
    // from the unsmoothed measurement.
    const measure::Curve curve = measure::smooth(m.response, o.smooth);
    // The length test must come first: with a shorter name size() - 4 would wrap round and
    // compare() would throw. The match is case-sensitive, so a name ending in ".CSV" gets the text
    // form.
    const bool csv = o.responseFile.size() >= 4 && o.responseFile.compare(o.responseFile.size() - 4, 4, ".csv") == 0;
    // These lines go into the text form only; the CSV is made from the curve alone.
    std::vector<std::string> comments{
        "Zarvotone response measurement",
        "Exponential sweep " + fixed(sweep.f1, 3) + " to " + fixed(sweep.f2, 3) + " Hz, " + fixed(sweep.seconds, 3) +
            " s, level " + fixed(sweep.level.dbfs, 1) + " dBFS, " + std::to_string(m.rate) + " Hz",
        "Delay " + std::to_string(m.delayFrames) + " frames, removed from the phase",
        o.smooth > 0 ? "Smoothing 1/" + std::to_string(o.smooth) + " octave" : "No smoothing",
        "Frequency(Hz) Magnitude(dB) Phase(degrees)",
    };
    const std::string text = csv ? measure::responseCsv(curve) : measure::responseText(curve, comments);
    if (const SaveResult r = measure::saveText(o.responseFile, text); !r.saved) {
        printError(r.message);
        return false;
    }
    if (o.ir) {
        if (const SaveResult r = measure::saveImpulse(*o.ir, m, date); !r.saved) {
            printError(r.message);
            return false;
        }
    }
    return true;
}

// The engine needs a host to report to; here its messages become lines on standard error and its
// busy state has nothing to show.
class QuietHost final : public EngineHost {
public:
    void showMessage(const std::string& text) override { printError(text); }
    void setBusy(bool) override {}
};

// The playback's view in a terminal: warnings and messages on standard
// error; the device's events pumped while a stop waits.
class MeasureView final : public PlaybackView {
public:
    explicit MeasureView(audio::EventQueue& queue) : m_queue(queue) {}
    // The controller takes the view in its constructor, so this link is set afterwards. It must be
    // set before the first pump that finds an event.
    PlaybackController* control = nullptr;
    bool failed = false;

    std::string startFrequencyText() override { return {}; }
    std::string endFrequencyText() override { return {}; }
    bool halfOctaveMarkersWanted() override { return false; }
    bool lastMarkerLabelEnabled() override { return false; }
    char decimalSeparator() override { return '.'; }
    void applyManualFrequencies() override {}
    void setControlEnabled(Control, bool) override {}
    void setStartButtonText(const std::string&) override {}
    void setNowPlayingText(const std::string&) override {}
    void setNowPlayingVisible(bool) override {}
    void setLastMarkerText(const std::string&) override {}
    void showManualFrequencies(long double, long double) override {}
    void setLampState(LampState) override {}
    void showWarning(const std::string& text) override
    {
        printError(text);
        failed = true;
    }
    void showMessage(const std::string& text) override
    {
        printError(text);
        failed = true;
    }
    void setFormatNotice(const std::string& text) override
    {
        // An empty notice has nothing to print. Unlike a warning, a notice does not mark the run
        // as failed.
        if (!text.empty())
            printError(text);
    }
    // Returns after at most about 20 ms without an event, so the caller gets to test its own
    // condition again.
    void waitForNextEvent() override { pump(20); }
    // Waits for the first event only, then takes whatever else is queued without waiting; a
    // timeout of 0 just empties the queue.
    void pump(int timeoutMs)
    {
        audio::DeviceEvent event;
        if (!m_queue.waitTake(event, timeoutMs))
            return;
        do
            control->handleDeviceEvent(event);
        while (m_queue.tryTake(event));
    }

private:
    audio::EventQueue& m_queue;
};

// Set from a signal handler, hence atomic. Nothing here clears it, so it stays set for the rest of
// the process.
std::atomic<bool> g_interrupted{false};
// A handler may do very little safely, so it only raises the flag; the measuring loop does the
// actual stopping.
extern "C" void noteInterrupt(int) { g_interrupted = true; }

std::string namesText(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

}  // namespace

// Returns the first problem found, in the order of the tests below, and changes no file.
std::string measureProblem(const MeasureOptions& o)
{
    if (o.repeats < 1 || o.repeats > MeasurementSession::kMostRepeats)
        return "bad value for --repeats (expected 1 to " + std::to_string(MeasurementSession::kMostRepeats) + ")";
    if (o.smooth != 0 &&
        std::find(measure::kSmoothings.begin(), measure::kSmoothings.end(), o.smooth) == measure::kSmoothings.end())
        return "bad value for --smooth: " + std::to_string(o.smooth) + " (expected 1, 2, 3, 6, 12, 24 or 48)";
    // The response file is always written, so its name is checked even when it is the only one.
    std::vector<std::string> files{o.responseFile};
    if (o.ir)
        files.push_back(*o.ir);
    if (o.recording)
        files.push_back(*o.recording);
    for (size_t i = 0; i < files.size(); ++i) {
        // Must precede the test of the last character, because back() on an empty string is
        // undefined.
        if (files[i].empty())
            return "a file name is empty";
        if (files[i] == "-")
            return "the measurements are saved to files, not to standard output ('-')";
        if (files[i].back() == '/')
            return "'" + files[i] + "' ends in '/', so it names a folder, not a file";
        // Compares with the earlier names only, which covers each pair once. Names are compared as
        // spelled.
        for (size_t j = 0; j < i; ++j)
            if (files[j] == files[i])
                return "'" + files[i] + "' is named for two files";
        if (const std::string kind = riff::nonRegularKind(files[i]); !kind.empty())
            return "'" + files[i] + "' is " + kind + ": only a regular file is replaced";
    }
    // An explicit --repeats 1 passes, since it cannot be told from the default.
    if (o.analyze && (o.input || o.soundOutput || o.repeats != 1 || o.recording))
        return "--analyze takes a recording made elsewhere: not --input, --output, --repeats or --recording";
    if (o.analyze && o.rate)
        return "--analyze takes the recording's own rate: not --rate";
    if (o.input && o.input->empty())
        return "the input name is empty";
    if (o.soundOutput && o.soundOutput->empty())
        return "the output name is empty";
    return {};
}

int listInputs()
{
    // Declared before the device so that it is destroyed after it: the device is built on a
    // reference to this queue.
    audio::InputQueue queue;
    const std::unique_ptr<audio::InputDevice> device = audio::makeSoundServerInput(queue);
    const audio::InputList list = device->listInputs();
    if (!list.error.empty()) {
        printError("cannot list the sound inputs: " + list.error);
        return 1;
    }
    for (const audio::Input& input : list.inputs)
        std::cout << input.name << '\t' << input.description << (input.isDefault ? "\tdefault" : "") << '\n';
    return 0;
}

int measure(const MeasureOptions& o)
{
    // Both queues come before the devices that refer to them, so they outlive them on every return
    // path.
    audio::EventQueue queue;
    audio::InputQueue inputQueue;
    const std::unique_ptr<audio::OutputDevice> output = audio::makeSoundServerDevice(queue);
    const std::unique_ptr<audio::InputDevice> input = audio::makeSoundServerInput(inputQueue);

    // The output and input named, checked against what the server has.
    const audio::OutputList outputs = output->listOutputs();
    if (!outputs.error.empty()) {
        printError("cannot list the sound outputs: " + outputs.error);
        return 1;
    }
    // Without --output no choice is made and the device keeps its own. An unknown name returns 2,
    // as a bad option, where a failed listing returns 1.
    if (o.soundOutput) {
        const auto chosen = std::find_if(outputs.outputs.begin(), outputs.outputs.end(),
                                         [&](const audio::Output& out) { return out.name == *o.soundOutput; });
        if (chosen == outputs.outputs.end()) {
            std::vector<std::string> names;
            for (const audio::Output& out : outputs.outputs)
                names.push_back(out.name);
            printError("the sound server has no output named '" + *o.soundOutput +
                       "' (its outputs: " + namesText(names) + ")");
            return 2;
        }
        output->chooseOutput(*chosen);
    }
    const audio::InputList inputs = input->listInputs();
    if (!inputs.error.empty()) {
        printError("cannot list the sound inputs: " + inputs.error);
        return 1;
    }
    // The input is only looked up here; its name is handed to the session, which gets it at the
    // start.
    if (o.input && std::none_of(inputs.inputs.begin(), inputs.inputs.end(),
                                [&](const audio::Input& in) { return in.name == *o.input; })) {
        std::vector<std::string> names;
        for (const audio::Input& in : inputs.inputs)
            names.push_back(in.name);
        printError("the sound server has no input named '" + *o.input + "' (its inputs: " + namesText(names) + ")");
        return 2;
    }

    // The order of these objects matters: the engine refers to the settings and host, and the
    // controller to the engine, output and view.
    QuietHost host;
    SignalSettings settings;
    SignalEngine engine(settings, host);
    MeasureView view(queue);
    PlaybackController control(engine, *output, view);
    view.control = &control;
    // A fixed rate plays in float, which the input records in too.
    if (o.rate)
        control.setFixedFormat(StreamFormat{*o.rate, SampleFormat::F32});
    // Asked after any fixed format is set, because the sweep is checked, timed and saved at this
    // rate.
    const int32_t rate = control.chooseSignalFormat().rate;
    const SweepRead sweep = readSweep(o, rate);
    if (!sweep.problem.empty()) {
        printError(sweep.problem);
        return 2;
    }

    MeasurementSession session(control, *output, *input);
    if (const std::string problem = session.start({sweep.request, o.input.value_or(""), o.repeats}); !problem.empty()) {
        printError(problem);
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    // The previous actions are kept so that they can be put back once the loop is over.
    struct sigaction oldInt {
    }, oldTerm{};
    sigaction(SIGINT, &action, &oldInt);
    sigaction(SIGTERM, &action, &oldTerm);

    // Each sweep lasts its length; give the server some seconds more before
    // calling it stuck.
    const signals::SweepShape shape = *signals::sweepShape(sweep.request, rate);
    // A sweep of 480000 frames at 48000 with 3 repeats allows 10 * 3 + 10 = 40 seconds.
    const double seconds = static_cast<double>(shape.lengthFrames()) / rate * o.repeats + 10.0;
    // The steady clock keeps the deadline unmoved when the system's time is changed. The cast is
    // needed because fractional seconds do not convert to clock ticks by themselves.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    bool stuck = false;
    while (session.isRunning()) {
        if (g_interrupted) {
            session.stop();
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stuck = true;
            session.stop();
            break;
        }
        // Takes output events without waiting; the loop's own wait is the 5 ms on the input below,
        // which also bounds how long an idle loop takes to notice a signal or the deadline.
        view.pump(0);
        audio::InputEvent event;
        if (inputQueue.waitTake(event, 5)) {
            // isRunning is tested before tryTake, so no further event is taken once the session
            // has ended.
            do
                session.handleInputEvent(event);
            while (session.isRunning() && inputQueue.tryTake(event));
        }
    }
    // From here on Ctrl+C acts as it did before the measurement, also while files are being saved.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    // Tested before the result, so a signal that arrives just as the last sweep ends still
    // discards the measurement.
    if (g_interrupted) {
        printError("the measurement was stopped");
        return 1;
    }
    if (stuck) {
        printError("the measurement did not end: the sound server stopped delivering the input or playing the sweep");
        return 1;
    }
    // Without a result there is no summary or response, but a recording that was asked for is
    // still written if it holds samples.
    if (!session.result()) {
        printError(session.problem());
        if (o.recording && !session.recording().empty())
            measure::saveFloatWave(*o.recording, session.recording(), rate, localDateText());
        return 1;
    }
    // Only a note: the measurement stands and the exit status is not affected.
    if (session.replays() > 0)
        printError("note: the output had a gap, and the sweep was played again (" + std::to_string(session.replays()) +
                   (session.replays() == 1 ? " time)" : " times)"));
    printSummary(*session.result());
    return saveFiles(o, *session.result(), sweep.request, &session.recording()) ? 0 : 1;
}

namespace {

// A recording's first channel at full scale 1.0, from a WAVE file of 16-,
// 24- or 32-bit integers or 32-bit floats (plain or extensible); or why not.
struct ReadRecording {
    std::vector<float> samples;
    int32_t rate = 0;
    // Empty when the samples and rate were read.
    std::string problem;
};

// Finds the WAVE form, then its fmt chunk, then its data chunk, and returns at the first step that
// fails with the reason in `problem`.
ReadRecording readRecording(const std::string& path)
{
    int err = 0;
    auto file = riff::openForReading(path, err);
    if (!file)
        return {{}, 0, "cannot open '" + path + "': " + riff::openFailureCause(path, err)};
    riff::File* f = file.get();
    riff::Chunk wave;
    wave.type = riff::fourCC("WAVE");
    if (riff::findChunk(f, wave, nullptr, riff::ChunkSearch::RiffForm) != riff::ChunkResult::Ok)
        return {{}, 0, "'" + path + "' is not a WAVE file"};
    riff::Chunk fmt;
    fmt.id = riff::fourCC("fmt ");
    if (riff::findChunk(f, fmt, &wave, riff::ChunkSearch::ById) != riff::ChunkResult::Ok)
        return {{}, 0, "'" + path + "' has no fmt chunk"};
    // Room for the 40-byte extensible form. A longer chunk is read only this far, and a shorter
    // one leaves zeros behind it.
    std::array<uint8_t, 40> body{};
    const int32_t got = riff::read(f, body.data(), static_cast<int32_t>(std::min<uint32_t>(fmt.size, body.size())));
    riff::leaveChunk(f, fmt);
    // The plain form has 16 bytes; this also catches a failed read that gives a negative count.
    if (got < 16)
        return {{}, 0, "'" + path + "' has a fmt chunk too short to read"};
    const PcmFormat format = decodeFormatBody(body.data(), static_cast<size_t>(got));
    uint16_t tag = format.formatTag;
    // In the extensible form the real tag is the first two bytes of the sub-format, at offset 24,
    // low byte first: 03 00 gives 3, for floats. That needs at least 26 bytes.
    if (tag == 0xFFFE && got >= 26)
        tag = static_cast<uint16_t>(body[24] | body[25] << 8);
    const uint16_t bits = format.bitsPerSample;
    const bool isFloat = tag == 3 && bits == 32;
    const bool isInteger = tag == 1 && (bits == 16 || bits == 24 || bits == 32);
    const uint32_t width = bits / 8u;
    // Samples must be packed: 24-bit stereo has 2 * 3 = 6 bytes a frame, so 24 bits held in 4-byte
    // slots are refused. With no zero channels or width, the frame size divided by below cannot be
    // zero.
    if ((!isFloat && !isInteger) || format.channels == 0 || format.bytesPerFrame != format.channels * width)
        return {{}, 0, "'" + path + "' is not a WAVE file of 16-, 24- or 32-bit integers or 32-bit floats"};
    riff::Chunk data;
    data.id = riff::fourCC("data");
    if (riff::findChunk(f, data, &wave, riff::ChunkSearch::ById) != riff::ChunkResult::Ok)
        return {{}, 0, "'" + path + "' has no data chunk"};
    ReadRecording result;
    result.rate = static_cast<int32_t>(format.sampleRate);
    const uint32_t frameBytes = format.bytesPerFrame;
    const uint32_t frames = data.size / frameBytes;
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * frameBytes);
    // The read takes a signed 32-bit count, so a larger chunk is read only up to that limit.
    const int32_t want = static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX));
    const int32_t read = riff::read(f, bytes.data(), want);
    // Counts the frames that really arrived: a failed read gives none, and 1000 bytes of 6-byte
    // frames give 166, the last 4 bytes being dropped.
    const size_t whole = static_cast<size_t>(std::max(read, 0)) / frameBytes;
    result.samples.resize(whole);
    for (size_t i = 0; i < whole; ++i) {
        // The start of the frame is the first channel's sample; the other channels are skipped.
        const uint8_t* at = bytes.data() + i * frameBytes;
        if (isFloat) {
            float x;
            std::memcpy(&x, at, 4);
            result.samples[i] = x;
        } else {
            uint32_t u = 0;
            // Puts the sample in the top bytes, so its sign bit lands in bit 31 and every width
            // shares one scale. A 16-bit 0x4000 is shifted by 16 and 24 to 0x40000000, which gives
            // 0.5 below.
            for (uint32_t b = 0; b < width; ++b)
                u |= static_cast<uint32_t>(at[b]) << (8 * (b + 4 - width));
            int32_t v;
            std::memcpy(&v, &u, 4);
            result.samples[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
    }
    return result;
}

}  // namespace

// Needs o.analyze to be set. The sweep options must describe the sweep that was played for the
// recording, since the analysis works from them.
int analyzeRecording(const MeasureOptions& o)
{
    ReadRecording recording = readRecording(*o.analyze);
    if (!recording.problem.empty()) {
        printError(recording.problem);
        return 1;
    }
    // The file's own rate takes the place of the output's.
    const SweepRead sweep = readSweep(o, recording.rate);
    if (!sweep.problem.empty()) {
        printError(sweep.problem);
        return 2;
    }
    // The samples are judged alone first, so an unusable recording is refused before the analysis;
    // the second test below also weighs what the analysis found.
    if (const std::string problem = measure::recordingProblem(recording.samples); !problem.empty()) {
        printError(problem);
        return 1;
    }
    const measure::Measurement m = measure::analyze(recording.samples, sweep.request, recording.rate);
    if (const std::string problem = measure::recordingProblem(recording.samples, m); !problem.empty()) {
        printError(problem);
        return 1;
    }
    printSummary(m);
    // No recording is passed on, as it already exists as a file.
    return saveFiles(o, m, sweep.request, nullptr) ? 0 : 1;
}

}  // namespace zv::tool
