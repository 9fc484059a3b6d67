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

MeasurementSession::~MeasurementSession() { closeInput(); }

std::string MeasurementSession::start(const MeasureSettings& settings)
{
    if (m_running)
        return "A measurement runs already.";
    if (m_input.isOpen())
        return "The input records already.";
    const int32_t rate = m_playback.chooseSignalFormat().rate;
    if (std::string problem = measure::sweepProblem(settings.sweep, rate); !problem.empty())
        return problem;
    const std::optional<signals::SweepShape> shape = signals::sweepShape(settings.sweep, rate);
    m_settings = settings;
    m_settings.repeats = std::max(1, settings.repeats);
    m_rate = rate;
    m_needed = shape->lengthFrames() + static_cast<uint64_t>(kMarginSeconds * rate);
    m_sweeps.clear();
    m_result.reset();
    m_problem.clear();
    m_finished = false;
    m_levels = audio::InputLevels(rate);
    m_running = true;
    if (std::string problem = startSweep(); !problem.empty()) {
        m_running = false;
        return problem;
    }
    return {};
}

std::string MeasurementSession::startSweep()
{
    m_recording.clear();
    m_offset.reset();
    if (const uint32_t result = m_input.open(m_settings.inputName, m_rate, audio::InputChannels::Mono);
        result != audio::kNoError)
        return openProblem(m_input, result);
    m_recordingOpen = true;
    m_recordingId = m_input.recordingId();
    const StreamFormat format = m_playback.chooseSignalFormat();
    m_playback.startSignal(std::make_unique<signals::SignalRenderer>(signals::makeSource(m_settings.sweep, m_rate),
                                                                     format, m_settings.sweep.level));
    if (!m_playback.isPlayingSignal()) {
        closeInput();
        return "The sweep could not be played.";
    }
    return {};
}

void MeasurementSession::handleInputEvent(const audio::InputEvent& event)
{
    if (!m_running || !m_recordingOpen || event.recordingId != m_recordingId)
        return;
    switch (event.kind) {
    case audio::InputEventKind::Opened:
    case audio::InputEventKind::Closed: return;
    case audio::InputEventKind::Failed:
    case audio::InputEventKind::InputLost:
        m_recordingOpen = false;
        finish("The recording ended: " + event.text);
        return;
    case audio::InputEventKind::Frames: break;
    }
    const uint32_t channels = std::max(1u, m_input.channels());
    const size_t frames = event.samples.size() / channels;
    m_levels.add(event.samples.data(), frames, channels);
    // The sweep's first frame as recorded: where the two clocks place the
    // output's frame 0, else where the recording began.
    if (!m_offset)
        m_offset = std::max<int64_t>(0, recordedFrameAtOutputFrame(m_output, m_input, 0).value_or(0));
    for (size_t f = 0; f < frames && m_recording.size() < m_needed; ++f) {
        const auto at = static_cast<int64_t>(event.firstFrame + f);
        if (at >= *m_offset)
            m_recording.push_back(event.samples[f * channels]);
    }
    if (m_recording.size() >= m_needed)
        sweepRecorded();
}

void MeasurementSession::sweepRecorded()
{
    closeInput();
    if (m_playback.isPlayingSignal())
        m_playback.stop();
    if (std::string problem = measure::recordingProblem(m_recording); !problem.empty()) {
        finish(problem);
        return;
    }
    measure::Measurement sweep = measure::analyze(m_recording, m_settings.sweep, m_rate);
    if (std::string problem = measure::recordingProblem(m_recording, sweep); !problem.empty()) {
        finish(problem);
        return;
    }
    m_sweeps.push_back(std::move(sweep));
    if (static_cast<int>(m_sweeps.size()) < m_settings.repeats) {
        if (std::string problem = startSweep(); !problem.empty())
            finish(problem);
        return;
    }
    m_result = measure::average(m_sweeps);
    finish({});
}

void MeasurementSession::finish(std::string problem)
{
    closeInput();
    if (m_playback.isPlayingSignal())
        m_playback.stop();
    m_problem = std::move(problem);
    m_running = false;
    m_finished = true;
    if (onFinished)
        onFinished();
}

void MeasurementSession::stop()
{
    if (!m_running)
        return;
    finish("The measurement was stopped.");
}

void MeasurementSession::closeInput()
{
    if (m_recordingOpen && m_input.isOpen())
        m_input.close();
    m_recordingOpen = false;
}

LiveSpectrum::LiveSpectrum(audio::InputDevice& input) : m_input(input) {}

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
    m_analyzer = std::make_unique<measure::SpectrumAnalyzer>(rate, fftLengthK, options);
    m_levels = audio::InputLevels(rate);
    m_running = true;
    return {};
}

void LiveSpectrum::handleInputEvent(const audio::InputEvent& event)
{
    if (!m_running || event.recordingId != m_recordingId)
        return;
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
    if (channels == 1) {
        m_analyzer->push(event.samples);
        return;
    }
    std::vector<float> first(frames);
    for (size_t f = 0; f < frames; ++f)
        first[f] = event.samples[f * channels];
    m_analyzer->push(first);
}

void LiveSpectrum::stop()
{
    if (m_running && m_input.isOpen() && m_input.recordingId() == m_recordingId)
        m_input.close();
    m_running = false;
}

}  // namespace zv::ui
