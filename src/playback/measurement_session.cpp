// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/measurement_session.h"

#include "audio/device_result.h"
#include "signals/signal_renderer.h"
#include "signals/sweeps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

namespace zv {

namespace {

// The analysis sees this many frames before the sweep's first, so that a
// clock a frame or two late still leaves the impulse inside what is searched.
constexpr int64_t kLeadFrames = 32;

// Shared by both start methods. The text is one line, and a second follows only when the device
// gives a reason of its own.
std::string openProblem(uint32_t code, const audio::InputDevice& input)
{
    std::string text = "The input could not be opened: ";
    text += audio::deviceResultText(code);
    if (const std::string reason = input.openFailureReason(); !reason.empty())
        text += "\n" + reason;
    return text;
}

}  // namespace

MeasurementSession::MeasurementSession(PlaybackController& playback, audio::OutputDevice& output,
                                       audio::InputDevice& input)
    : m_playback(playback), m_output(output), m_input(input)
{
}

MeasurementSession::~MeasurementSession()
{
    if (isRunning())
        closeInput();
}

// Refusals are tested in order, with the open last. Members are assigned only once the input is
// open, so after a refusal the previous result, sweeps and problem can still be read.
std::string MeasurementSession::start(const MeasureSettings& settings)
{
    if (isRunning())
        return "A measurement is running";
    if (settings.repeats < 1 || settings.repeats > kMostRepeats)
        return "The sweeps to average must be 1 to " + std::to_string(kMostRepeats);
    const StreamFormat format = m_playback.chooseSignalFormat();
    // Checked at the rate the sweep will be rendered at; wantedFrames later dereferences
    // sweepShape for this same sweep and rate without a test.
    if (std::string problem = measure::sweepProblem(settings.sweep, format.rate); !problem.empty())
        return problem;
    if (m_input.isOpen())
        return "The input is recording for something else";
    if (const uint32_t code = m_input.open(settings.inputName, format.rate, audio::InputChannels::Mono);
        code != audio::kNoError)
        return openProblem(code, m_input);
    // m_readings and m_sweepPlayback are not reset here: startSweep sets both before the Sweeping
    // state reads them.
    m_settings = settings;
    m_format = format;
    m_rate = format.rate;
    m_recordingId = m_input.recordingId();
    m_levels = audio::InputLevels(m_rate);
    m_buffer.clear();
    m_bufferStart = 0;
    m_recorded = 0;
    m_sweepStart.reset();
    m_sweepsStarted = 0;
    m_replays = 0;
    m_sweeps.clear();
    m_recording.clear();
    m_result.reset();
    m_problem.clear();
    m_state = State::Recording;
    return {};
}

// Counted from the sweep's first frame: at 48000 Hz the margin adds 4800 frames to the shape's
// length.
int64_t MeasurementSession::wantedFrames() const
{
    const signals::SweepShape shape = *signals::sweepShape(m_settings.sweep, m_rate);
    return static_cast<int64_t>(shape.lengthFrames()) + static_cast<int64_t>(std::ceil(kMarginSeconds * m_rate));
}

// Runs for the first sweep, each repeat and each replay, inside handleInputEvent's BusyScope, so
// input events handed in during startSignal only raise m_recorded.
void MeasurementSession::startSweep()
{
    auto source = signals::makeSource(m_settings.sweep, m_rate);
    m_playback.startSignal(
        std::make_unique<signals::SignalRenderer>(std::move(source), m_format, m_settings.sweep.level));
    if (!m_playback.isPlayingSignal()) {
        finish("The sweep could not be played on the output");
        return;
    }
    // Read after the start, so that it names this playback; clock readings are taken only while
    // the output still has this id.
    m_sweepPlayback = m_output.playbackId();
    m_sweepStart.reset();
    // Readings left from the sweep before would pull the median towards its start.
    m_readings.clear();
    ++m_sweepsStarted;
    // Nothing recorded before now holds the sweep.
    m_buffer.clear();
    // Recorded frame n sits at m_buffer[n - m_bufferStart]. With m_recorded at 5000, index 0 is
    // recorded frame 5000.
    m_bufferStart = m_recorded;
    m_state = State::Sweeping;
}

// Drives the whole session: a Frames event is stored, then either starts the first sweep after the
// settling time, adds a clock reading, or ends the sweep once enough is recorded.
void MeasurementSession::handleInputEvent(const audio::InputEvent& event)
{
    if (!isRunning() || event.recordingId != m_recordingId)
        return;
    switch (event.kind) {
    case audio::InputEventKind::Opened:
    case audio::InputEventKind::Closed: return;
    case audio::InputEventKind::Failed:
    case audio::InputEventKind::InputLost:
        finish(event.text.empty() ? "The input stopped recording" : event.text);
        return;
    case audio::InputEventKind::Frames: break;
    }
    // At least 1, as the count divides the sample total below.
    const uint32_t channels = std::max<uint32_t>(1, m_input.channels());
    const size_t frames = event.samples.size() / channels;
    m_levels.add(event.samples.data(), frames, channels);
    const auto first = static_cast<int64_t>(event.firstFrame);
    const int64_t end = first + static_cast<int64_t>(frames);
    // A playback's start or stop runs the owner's event loop while it waits
    // for the device, and the owner may hand input events on meanwhile:
    // they are counted, and what they hold is from past the sweep kept or
    // before the next one.
    if (m_busy) {
        // The maximum keeps the count from ever going back.
        m_recorded = std::max(m_recorded, end);
        return;
    }
    const BusyScope busy(m_busy);
    // The recording runs on without a gap (the device fills what the server
    // lost with silence): the frames go where their index says.
    if (m_state == State::Sweeping && end > m_bufferStart) {
        // The test above keeps this size positive. With m_bufferStart 5000, an event of 300 frames
        // from 4900 ends at 5200: the buffer becomes 200 long, the first 100 frames are skipped
        // and f = 100 lands at index 0.
        m_buffer.resize(static_cast<size_t>(end - m_bufferStart), 0.0f);
        for (size_t f = 0; f < frames; ++f) {
            const int64_t at = first + static_cast<int64_t>(f) - m_bufferStart;
            if (at >= 0)
                m_buffer[static_cast<size_t>(at)] = event.samples[f * channels];
        }
    }
    // Must come before startSweep, which takes m_recorded as the start of the new buffer.
    m_recorded = std::max(m_recorded, end);

    if (m_state == State::Recording) {
        if (m_recorded >= static_cast<int64_t>(std::ceil(kSettleSeconds * m_rate)))
            startSweep();
        return;
    }
    // The two clocks, read while the sweep plays, say where its first frame
    // was recorded. A reading wanders a frame either way as the clocks'
    // points come and go: the median of them all stands.
    if (m_playback.isPlayingSignal() && m_output.playbackId() == m_sweepPlayback)
        if (const std::optional<int64_t> at = audio::recordedFrameAtOutputFrame(m_output, m_input, 0)) {
            m_readings.push_back(*at);
            // A copy is sorted only as far as its middle. Readings 1001, 999, 1000 give 1000; an
            // even count takes the upper of the two middle ones.
            std::vector<int64_t> sorted = m_readings;
            const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
            std::nth_element(sorted.begin(), middle, sorted.end());
            m_sweepStart = *middle;
        }
    // No reading yet: later events may still bring one while the playback lasts, but none can come
    // after it.
    if (!m_sweepStart) {
        if (!m_playback.isPlaying())
            finish("The sweep's playback could not be lined up with the recording: the sound server said nothing "
                   "of where it played");
        return;
    }
    // Both sides are recorded frame numbers: a sweep starting at 6000 with 100000 wanted frames
    // ends once 106000 are recorded.
    if (m_recorded >= *m_sweepStart + wantedFrames())
        endSweep();
}

void MeasurementSession::endSweep()
{
    // Taken before the stop below, so that the stop cannot affect the count.
    const uint64_t gaps = m_playback.underflows();
    // What remains to play is the silence past what is kept.
    if (m_playback.isPlaying())
        m_playback.stop();
    // A gap in the sweep bends the response: that sweep is played again.
    if (gaps > 0) {
        // Replays add up over all repeats, not per sweep: with kMostReplays at 2 the third gap
        // ends the measurement, and the message says 3 times.
        if (m_replays >= kMostReplays) {
            finish("The output had a gap while it played the sweep, " + std::to_string(m_replays + 1) +
                   " times: the sound server could not keep up");
            return;
        }
        ++m_replays;
        // startSweep counts up again, so a replayed sweep keeps its number and the comparison with
        // repeats still holds.
        --m_sweepsStarted;
        startSweep();
        return;
    }
    const int64_t wanted = wantedFrames();
    std::vector<float> analysed(static_cast<size_t>(wanted + kLeadFrames), 0.0f);
    for (int64_t i = 0; i < wanted + kLeadFrames; ++i) {
        // Turns a position in the cut into a buffer index. With the sweep at 6000 and the buffer
        // from 5000, i = 0 reads index 968 and i = 32 reads 1000. Positions outside the buffer
        // stay silent.
        const int64_t at = *m_sweepStart - kLeadFrames + i - m_bufferStart;
        if (at >= 0 && at < static_cast<int64_t>(m_buffer.size()))
            analysed[static_cast<size_t>(i)] = m_buffer[static_cast<size_t>(at)];
    }
    m_recording.assign(analysed.begin() + kLeadFrames, analysed.end());
    measure::Measurement m = measure::analyze(analysed, m_settings.sweep, m_rate);
    // The analysed cut begins kLeadFrames early, so a delay of 132 frames in it is 100 from the
    // sweep's first frame. The seconds are shifted to match.
    m.delayFrames -= kLeadFrames;
    m.delaySeconds -= static_cast<double>(kLeadFrames) / m_rate;
    // One refused sweep ends the whole measurement; those accepted earlier stay in m_sweeps, but
    // no result is set.
    if (std::string problem = measure::recordingProblem(m_recording, m); !problem.empty()) {
        finish(problem);
        return;
    }
    m_sweeps.push_back(std::move(m));
    if (m_sweepsStarted < m_settings.repeats) {
        startSweep();
        return;
    }
    // Set before finish, since onFinished may read it.
    m_result = m_sweeps.size() == 1 ? m_sweeps.front() : measure::average(m_sweeps);
    finish({});
}

// The state changes before the callback, so onFinished already sees isRunning() false and the
// problem or result in place.
void MeasurementSession::finish(const std::string& problem)
{
    m_problem = problem;
    if (m_playback.isPlayingSignal())
        m_playback.stop();
    closeInput();
    m_buffer.clear();
    m_state = State::Finished;
    if (onFinished)
        onFinished();
}

void MeasurementSession::stop()
{
    if (!isRunning())
        return;
    // Input events handed in while the playback stops are then only counted and cannot start
    // another sweep.
    const BusyScope busy(m_busy);
    if (m_playback.isPlayingSignal())
        m_playback.stop();
    closeInput();
    m_buffer.clear();
    m_state = State::Stopped;
}

// The id test leaves alone a recording that someone else has opened on the same device since.
void MeasurementSession::closeInput()
{
    if (m_input.isOpen() && m_input.recordingId() == m_recordingId)
        m_input.close();
}

// An analyzer of 2^14 = 16384 frames exists from the start, so analyzer() never dereferences null.
LiveSpectrum::LiveSpectrum(audio::InputDevice& input)
    : m_input(input), m_analyzer(std::make_unique<measure::SpectrumAnalyzer>(kFramesPerSecond, 14))
{
}

LiveSpectrum::~LiveSpectrum() { stop(); }

std::string LiveSpectrum::start(const std::string& inputName, int32_t rate, int fftLengthK,
                                const measure::RtaOptions& options)
{
    if (m_running)
        return "The live spectrum is running";
    if (fftLengthK < 10 || fftLengthK > 20)
        return "The live spectrum's FFT length must be 2^10 to 2^20 frames";
    if (!isFrameRate(rate))
        return "The live spectrum cannot run at " + std::to_string(rate) + " Hz";
    if (m_input.isOpen())
        return "The input is recording for something else";
    if (const uint32_t code = m_input.open(inputName, rate, audio::InputChannels::Mono); code != audio::kNoError)
        return openProblem(code, m_input);
    // Replaced only after a successful open, so a refused start keeps the old spectrum. References
    // obtained from analyzer() before this line no longer hold.
    m_analyzer = std::make_unique<measure::SpectrumAnalyzer>(rate, fftLengthK, options);
    m_levels = audio::InputLevels(rate);
    m_recordingId = m_input.recordingId();
    m_problem.clear();
    m_running = true;
    return {};
}

void LiveSpectrum::handleInputEvent(const audio::InputEvent& event)
{
    if (!m_running || event.recordingId != m_recordingId)
        return;
    if (event.kind == audio::InputEventKind::Failed || event.kind == audio::InputEventKind::InputLost) {
        m_problem = event.text.empty() ? "The input stopped recording" : event.text;
        m_running = false;
        return;
    }
    if (event.kind != audio::InputEventKind::Frames)
        return;
    const uint32_t channels = std::max<uint32_t>(1, m_input.channels());
    const size_t frames = event.samples.size() / channels;
    m_levels.add(event.samples.data(), frames, channels);
    int updates = 0;
    if (channels == 1) {
        updates = m_analyzer->push(event.samples);
    } else {
        // Only the first channel is analysed: with 2 channels, frame 3 comes from sample 6.
        std::vector<float> mono(frames);
        for (size_t f = 0; f < frames; ++f)
            mono[f] = event.samples[f * channels];
        updates = m_analyzer->push(mono);
    }
    // One call per event, however many updates its frames completed.
    if (updates > 0 && onUpdate)
        onUpdate();
}

void LiveSpectrum::stop()
{
    if (!m_running)
        return;
    // Cleared before the close, so any event handed in from here on is dropped.
    m_running = false;
    if (m_input.isOpen() && m_input.recordingId() == m_recordingId)
        m_input.close();
}

}  // namespace zv
