// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/measurement_session_adapter.h"

#include "audio/device_result.h"
#include "playback/playback_controller.h"
#include "signals/signal_renderer.h"
#include "signals/sweeps.h"

#include <algorithm>
#include <utility>

namespace zv::ui {

namespace {

// Recorded past the sweep and its silence, for the device's delay.
constexpr double kMarginSeconds = 0.25;

// The input's own reason is preferred; the text for the result code only stands in when the device
// gives none. Both classes below report a failed open through this.
std::string openProblem(audio::InputDevice& input, uint32_t result)
{
    std::string reason = input.openFailureReason();
    if (reason.empty())
        reason = audio::deviceResultText(result);
    return "Cannot record from the input: " + reason;
}

}  // namespace

MeasurementSession::MeasurementSession(PlaybackController& playback, audio::OutputDevice& output,
                                       audio::InputDevice& input)
    : m_playback(playback), m_output(output), m_input(input)
{
}

// Only the recording is closed here: the playback is not stopped and onFinished is not called.
MeasurementSession::~MeasurementSession() { closeInput(); }

std::string MeasurementSession::start(const MeasureSettings& settings)
{
    if (m_running)
        return "A measurement runs already.";
    // The live spectrum can share this device, so an open input is someone else's recording and
    // must be left alone.
    if (m_input.isOpen())
        return "The input records already.";
    const StreamFormat format = m_playback.chooseSignalFormat();
    if (std::string problem = measure::sweepProblem(settings.sweep, format.rate); !problem.empty())
        return problem;
    // The input is opened before any member changes, so a start refused up to here leaves the last
    // measurement's result, recording and problem readable.
    if (const uint32_t result = m_input.open(settings.inputName, format.rate, audio::InputChannels::Mono);
        result != audio::kNoError)
        return openProblem(m_input, result);
    // The shape is dereferenced below without a test, which rests on sweepProblem having accepted
    // the same sweep at the same rate above.
    const std::optional<signals::SweepShape> shape = signals::sweepShape(settings.sweep, format.rate);
    m_settings = settings;
    m_settings.repeats = std::max(1, settings.repeats);
    m_format = format;
    // At 48000 Hz the margin adds 0.25 * 48000 = 12000 frames to the sweep's own length.
    m_needed = static_cast<int64_t>(shape->lengthFrames()) + static_cast<int64_t>(kMarginSeconds * format.rate);
    // Events carry the id of their recording, so those still queued from an earlier one can be
    // told apart and dropped.
    m_recordingId = m_input.recordingId();
    m_recorded = 0;
    m_sweeping = false;
    m_sweeps.clear();
    m_recording.clear();
    m_result.reset();
    m_problem.clear();
    m_finished = false;
    m_levels = audio::InputLevels(format.rate);
    // The sweep is not played yet: the first Frames event in handleInputEvent starts it, which
    // proves that the input delivers.
    m_running = true;
    return {};
}

// Runs once per repeat, first from handleInputEvent and then from endSweep, while the input goes
// on recording without being reopened.
void MeasurementSession::startSweep()
{
    // Nothing recorded before the sweep starts can hold it.
    m_buffer.clear();
    // Element 0 of the emptied buffer will be this recorded frame; endSweep needs the pair to turn
    // frame numbers into buffer positions.
    m_bufferStart = m_recorded;
    m_sweepStart.reset();
    m_playback.startSignal(std::make_unique<signals::SignalRenderer>(
        signals::makeSource(m_settings.sweep, m_format.rate), m_format, m_settings.sweep.level));
    // startSignal's outcome is read back from the playback, and a sweep that does not play ends
    // the whole measurement.
    m_sweeping = m_playback.isPlayingSignal();
    if (!m_sweeping)
        finish("The sweep could not be played.");
}

void MeasurementSession::handleInputEvent(const audio::InputEvent& event)
{
    // Drops events of an earlier recording as well as those that arrive after a stop.
    if (!m_running || event.recordingId != m_recordingId)
        return;
    switch (event.kind) {
    case audio::InputEventKind::Opened:
    case audio::InputEventKind::Closed: return;
    case audio::InputEventKind::Failed:
    case audio::InputEventKind::InputLost: finish("The recording ended: " + event.text); return;
    case audio::InputEventKind::Frames: break;
    }
    // Taking at least one channel keeps the division below from dividing by zero.
    const uint32_t channels = std::max(1u, m_input.channels());
    const size_t frames = event.samples.size() / channels;
    m_levels.add(event.samples.data(), frames, channels);
    // Keeps the first channel only: with 2 channels, samples 0, 2, 4 and so on.
    for (size_t f = 0; f < frames; ++f)
        m_buffer.push_back(event.samples[f * channels]);
    // One past the last frame received: 480 frames from firstFrame 4800 on give 5280.
    m_recorded = static_cast<int64_t>(event.firstFrame + frames);
    if (m_ending)
        return;
    // This event's frames came before the sweep, so startSweep throws them away and the next event
    // is the first one kept.
    if (!m_sweeping) {
        startSweep();
        return;
    }
    // The estimate is renewed with each event while the sweep plays; once the playback has ended,
    // the last one stays in use.
    if (m_playback.isPlayingSignal())
        if (const std::optional<int64_t> at = recordedFrameAtOutputFrame(m_output, m_input, 0))
            m_sweepStart = at;
    // Without the clocks, where the recording stood as the sweep began.
    const int64_t start = std::max(m_bufferStart, m_sweepStart.value_or(m_bufferStart));
    // With start at frame 6000 and 60000 frames needed, the sweep ends when 66000 frames have been
    // recorded.
    if (m_recorded >= start + m_needed)
        endSweep(start);
}

void MeasurementSession::endSweep(int64_t start)
{
    // A buffer that begins at frame 4800 and a sweep at frame 6000 make the cut begin at element
    // 1200.
    const auto first = m_buffer.begin() + (start - m_bufferStart);
    m_recording.assign(first, first + m_needed);
    m_ending = true;
    if (m_playback.isPlayingSignal())
        m_playback.stop();
    m_ending = false;
    m_sweeping = false;
    if (!m_running)
        return;  // stopped meanwhile
    // The raw recording is judged first, so an unusable one never reaches the analysis; the second
    // check judges it together with what the analysis found.
    if (std::string problem = measure::recordingProblem(m_recording); !problem.empty()) {
        finish(problem);
        return;
    }
    measure::Measurement sweep = measure::analyze(m_recording, m_settings.sweep, m_format.rate);
    if (std::string problem = measure::recordingProblem(m_recording, sweep); !problem.empty()) {
        finish(problem);
        return;
    }
    m_sweeps.push_back(std::move(sweep));
    // One bad repeat ends the measurement above, so the average is made only when all the repeats
    // have succeeded.
    if (static_cast<int>(m_sweeps.size()) < m_settings.repeats) {
        startSweep();
        return;
    }
    m_result = measure::average(m_sweeps);
    finish({});
}

void MeasurementSession::finish(const std::string& problem)
{
    closeInput();
    if (m_playback.isPlayingSignal())
        m_playback.stop();
    m_problem = problem;
    m_running = false;
    m_sweeping = false;
    m_finished = true;
    // Comes last, so the handler already finds isRunning false and the problem or result in place.
    if (onFinished)
        onFinished();
}

void MeasurementSession::stop()
{
    if (!m_running)
        return;
    closeInput();
    if (m_playback.isPlayingSignal())
        m_playback.stop();
    m_running = false;
    m_sweeping = false;
}

// The id test keeps this from closing a recording that the live spectrum has since opened on the
// same device.
void MeasurementSession::closeInput()
{
    if (m_input.isOpen() && m_input.recordingId() == m_recordingId)
        m_input.close();
}

// The analyser made here, of 2^12 = 4096 frames, keeps analyzer() from dereferencing null before
// the first start.
LiveSpectrum::LiveSpectrum(audio::InputDevice& input)
    : m_input(input), m_analyzer(std::make_unique<measure::SpectrumAnalyzer>(48000, 12))
{
}

LiveSpectrum::~LiveSpectrum() { stop(); }

std::string LiveSpectrum::start(const std::string& inputName, int32_t rate, int fftLengthK,
                                const measure::RtaOptions& options)
{
    if (m_running)
        return "The live spectrum runs already.";
    if (m_input.isOpen())
        return "The input records already.";
    m_problem.clear();
    if (const uint32_t result = m_input.open(inputName, rate, audio::InputChannels::Mono); result != audio::kNoError)
        return openProblem(m_input, result);
    m_recordingId = m_input.recordingId();
    // A fresh analyser per start means that no average carries over from other settings or another
    // input.
    m_analyzer = std::make_unique<measure::SpectrumAnalyzer>(rate, fftLengthK, options);
    m_levels = audio::InputLevels(rate);
    m_running = true;
    return {};
}

void LiveSpectrum::handleInputEvent(const audio::InputEvent& event)
{
    if (!m_running || event.recordingId != m_recordingId)
        return;
    // Only the state is noted here; the owner learns of the end by asking isRunning and problem.
    if (event.kind == audio::InputEventKind::Failed || event.kind == audio::InputEventKind::InputLost) {
        m_running = false;
        m_problem = "The recording ended: " + event.text;
        return;
    }
    if (event.kind != audio::InputEventKind::Frames)
        return;
    const uint32_t channels = std::max(1u, m_input.channels());
    const size_t frames = event.samples.size() / channels;
    m_levels.add(event.samples.data(), frames, channels);
    // Mono samples go to the analyser as they are; with more channels the first is copied out, as
    // the measurement does.
    if (channels == 1) {
        m_analyzer->push(event.samples);
        return;
    }
    std::vector<float> first(frames);
    for (size_t f = 0; f < frames; ++f)
        first[f] = event.samples[f * channels];
    m_analyzer->push(first);
}

// The analyser and the levels are kept, so the last spectrum can still be read after the stop.
void LiveSpectrum::stop()
{
    if (m_running && m_input.isOpen() && m_input.recordingId() == m_recordingId)
        m_input.close();
    m_running = false;
}

}  // namespace zv::ui
