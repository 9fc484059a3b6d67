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

    // Starts recording the input (mono, float, at the rate the playback
    // chooses for a test signal) and, once its first frames come, plays the
    // sweep; "" or why not.
    std::string start(const MeasureSettings& settings);
    void handleInputEvent(const audio::InputEvent& event);
    // Ends a running measurement without a result; onFinished is not called.
    void stop();
    bool isRunning() const { return m_running; }
    bool isFinished() const { return m_finished; }
    // Why the last measurement ended without a result, or "".
    std::string problem() const { return m_problem; }
    // The average of the last measurement's sweeps; null before one
    // finished well.
    const measure::Measurement* result() const { return m_result ? &*m_result : nullptr; }
    // The last sweep's recording, its frame 0 where the sweep's first frame
    // was recorded.
    const std::vector<float>& recording() const { return m_recording; }
    audio::InputLevels levels() const { return m_levels; }
    // Called once as a measurement ends by itself, well or not.
    std::function<void()> onFinished;

private:
    void startSweep();
    void endSweep(int64_t start);
    void finish(const std::string& problem);
    void closeInput();

    PlaybackController& m_playback;
    audio::OutputDevice& m_output;
    audio::InputDevice& m_input;
    MeasureSettings m_settings;
    StreamFormat m_format;
    int64_t m_needed = 0;  // frames kept per sweep, from its first
    uint64_t m_recordingId = 0;
    bool m_running = false;
    bool m_finished = false;
    bool m_sweeping = false;
    // A sweep's end is being handled: the playback's stop turns the event
    // loop, and the input's events that come meanwhile are only kept.
    bool m_ending = false;
    // What the input recorded since the present sweep began to play, from
    // recorded frame m_bufferStart on.
    std::vector<float> m_buffer;
    int64_t m_bufferStart = 0;
    int64_t m_recorded = 0;
    // The recorded frame that holds the sweep's first frame, as the two
    // devices' clocks last told it.
    std::optional<int64_t> m_sweepStart;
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
    // The analyser of the present (or last) start; one at 48 kHz before any.
    const measure::SpectrumAnalyzer& analyzer() const { return *m_analyzer; }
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
