// SPDX-License-Identifier: GPL-3.0-or-later
// The measuring behind the measurement window, for as long as the playback
// layer has no session of its own: a response measurement (the sweep played
// while the input records, each repeat recorded anew, the recordings
// analysed and averaged) and a live spectrum of the input.
//
// Both run on the UI thread. The owner pumps the input's queue from its
// event loop into handleInputEvent, as it pumps the output device's events
// into the playback; only one of them records at a time, as the input
// device records one stream.
#pragma once

#include "audio/input_device.h"
#include "audio/input_levels.h"
#include "measure/measurement.h"
#include "measure/spectrum_analyzer.h"
#include "signals/signal_request.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv {
class PlaybackController;
}

namespace zv::ui {

struct MeasureSettings {
    signals::SignalRequest sweep;  // an exp-sweep
    std::string inputName;         // empty: the server's default input
    int repeats = 1;
};

class MeasurementSession {
public:
    MeasurementSession(PlaybackController& playback, audio::OutputDevice& output, audio::InputDevice& input);
    ~MeasurementSession();
    MeasurementSession(const MeasurementSession&) = delete;
    MeasurementSession& operator=(const MeasurementSession&) = delete;

    // Starts recording and plays the first sweep; "" or why not.
    std::string start(const MeasureSettings& settings);
    void handleInputEvent(const audio::InputEvent& event);
    bool isRunning() const { return m_running; }
    bool isFinished() const { return m_finished; }
    // Why the last measurement ended without a result, or "".
    std::string problem() const { return m_problem; }
    // The average of the last measurement's sweeps; null before one
    // finished well.
    const measure::Measurement* result() const { return m_result ? &*m_result : nullptr; }
    // The last sweep's recording, its frame 0 where the sweep began.
    const std::vector<float>& recording() const { return m_recording; }
    audio::InputLevels levels() const { return m_levels; }
    // Ends a measurement under way, without a result.
    void stop();
    // Called once as a measurement ends, well or not.
    std::function<void()> onFinished;

private:
    std::string startSweep();
    void sweepRecorded();
    void finish(std::string problem);
    void closeInput();

    PlaybackController& m_playback;
    audio::OutputDevice& m_output;
    audio::InputDevice& m_input;
    MeasureSettings m_settings;
    int32_t m_rate = 0;
    uint64_t m_needed = 0;  // frames recorded per sweep, from its start
    std::optional<int64_t> m_offset;
    uint64_t m_recordingId = 0;
    bool m_recordingOpen = false;
    bool m_running = false;
    bool m_finished = false;
    std::string m_problem;
    std::vector<float> m_recording;
    std::vector<measure::Measurement> m_sweeps;
    std::optional<measure::Measurement> m_result;
    audio::InputLevels m_levels{kFramesPerSecond};
};

class LiveSpectrum {
public:
    explicit LiveSpectrum(audio::InputDevice& input);
    ~LiveSpectrum();
    LiveSpectrum(const LiveSpectrum&) = delete;
    LiveSpectrum& operator=(const LiveSpectrum&) = delete;

    // Records `inputName` at `rate` into an analyser of 2^fftLengthK
    // frames; "" or why not.
    std::string start(const std::string& inputName, int32_t rate, int fftLengthK, const measure::RtaOptions& options);
    void handleInputEvent(const audio::InputEvent& event);
    bool isRunning() const { return m_running; }
    // Why the recording ended by itself, or "".
    std::string problem() const { return m_problem; }
    // The analyser of the present (or last) start; null before the first.
    const measure::SpectrumAnalyzer* analyzer() const { return m_analyzer.get(); }
    audio::InputLevels levels() const { return m_levels; }
    void stop();

private:
    audio::InputDevice& m_input;
    std::unique_ptr<measure::SpectrumAnalyzer> m_analyzer;
    uint64_t m_recordingId = 0;
    bool m_running = false;
    std::string m_problem;
    audio::InputLevels m_levels{kFramesPerSecond};
};

}  // namespace zv::ui
