// SPDX-License-Identifier: GPL-3.0-or-later
// A response measurement run on the sound devices: the input recorded while
// the playback plays the synchronized exponential sweep, the recording cut
// where the sweep's first frame reached it, analysed and, over several
// sweeps, averaged. And the live spectrum of an input.
//
// Plain C++, on the owner's thread, as the playback is. The owner pumps two
// queues from its event loop: the output device's events to the playback
// controller (PlaybackController::handleDeviceEvent), as for any playback,
// and the input's events to handleInputEvent. The window does both from its
// event loop; the render tool in a loop of its own. The session moves on at
// each input event: the input's frames come all the time it records. A
// playback's start or stop waits on the owner's event loop, which may hand
// input events on meanwhile: the session counts them and moves on later.
#pragma once

#include "audio/input_device.h"
#include "audio/input_levels.h"
#include "audio/output_device.h"
#include "measure/measurement.h"
#include "measure/spectrum_analyzer.h"
#include "playback/playback_controller.h"
#include "signals/signal_request.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv {

struct MeasureSettings {
    signals::SignalRequest sweep;  // an exp-sweep, at its level
    std::string inputName;         // the input to record; empty: the server's default
    int repeats = 1;               // sweeps, one after the other, averaged
};

class MeasurementSession {
public:
    // The recording goes on this long past the sweep's silence, for the
    // device's delay.
    static constexpr double kMarginSeconds = 0.1;
    // The most sweeps one measurement averages.
    static constexpr int kMostRepeats = 64;
    // The input records this long before the first sweep starts: a stream's
    // first moments are where a server is likeliest to lose frames.
    static constexpr double kSettleSeconds = 0.1;
    // A sweep whose playback had a gap (an underflow) is played again, at
    // most this many times in one measurement.
    static constexpr int kMostReplays = 2;

    MeasurementSession(PlaybackController& playback, audio::OutputDevice& output, audio::InputDevice& input);
    ~MeasurementSession();
    MeasurementSession(const MeasurementSession&) = delete;
    MeasurementSession& operator=(const MeasurementSession&) = delete;

    // Starts recording the input (mono, float, at the rate the playback
    // chooses for a test signal) and, once its first frames come, plays the
    // sweep. "" when started, else why not (a sweep sweepProblem refuses,
    // repeats out of range, an input that does not open, a measurement
    // already running); nothing is touched then.
    std::string start(const MeasureSettings& settings);
    // An event from the input's queue; those of another recording are
    // dropped.
    void handleInputEvent(const audio::InputEvent& event);
    // Ends a running measurement without a result: the sweep stops and the
    // input closes. onFinished is not called.
    void stop();

    // From start() to the end of the last sweep's analysis, or a problem.
    bool isRunning() const { return m_state == State::Recording || m_state == State::Sweeping; }
    // Ended by itself: with a result, or with a problem.
    bool isFinished() const { return m_state == State::Finished; }
    // Why the measurement ended without a result: recordingProblem's
    // message, the input's failure, or a sweep that could not be played,
    // played without a gap or lined up with the recording. "" otherwise.
    std::string problem() const { return m_problem; }
    // The measurement (averaged over the repeats), once finished without a
    // problem; null otherwise.
    const measure::Measurement* result() const { return m_result ? &*m_result : nullptr; }
    // The last sweep's recording, its frame 0 the moment the sweep's first
    // frame was played, for the sweep's length, its silence and the margin.
    const std::vector<float>& recording() const { return m_recording; }
    // Each sweep's measurement so far, in order.
    const std::vector<measure::Measurement>& sweeps() const { return m_sweeps; }
    // The sweeps played so far, the present one among them, and those of
    // them played again after a gap.
    int sweepsStarted() const { return m_sweepsStarted; }
    int replays() const { return m_replays; }
    // The input's level over the last 100 ms or so.
    audio::InputLevels levels() const { return m_levels; }
    int32_t rate() const { return m_rate; }

    // Called once as the measurement ends by itself (finished, with a
    // result or a problem), from inside handleInputEvent.
    std::function<void()> onFinished;

private:
    enum class State : uint8_t { Idle, Recording, Sweeping, Finished, Stopped };

    void startSweep();
    // The sweep's frames are all recorded: analyse them, then the next.
    void endSweep();
    void finish(const std::string& problem);
    void closeInput();
    int64_t wantedFrames() const;

    // Set while the session starts or stops a playback, or ends.
    struct BusyScope {
        explicit BusyScope(bool& busy) : flag(busy) { flag = true; }
        ~BusyScope() { flag = false; }
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;
        bool& flag;
    };

    PlaybackController& m_playback;
    audio::OutputDevice& m_output;
    audio::InputDevice& m_input;
    State m_state = State::Idle;
    bool m_busy = false;
    MeasureSettings m_settings;
    StreamFormat m_format;
    int32_t m_rate = kFramesPerSecond;
    uint64_t m_recordingId = 0;
    audio::InputLevels m_levels{kFramesPerSecond};
    // What the input recorded, from recorded frame m_bufferStart on.
    std::vector<float> m_buffer;
    int64_t m_bufferStart = 0;
    int64_t m_recorded = 0;  // frames recorded since the open
    uint64_t m_sweepPlayback = 0;
    // The recorded frame that holds the sweep's first frame: the median of
    // what the two devices' clocks told while the sweep played.
    std::vector<int64_t> m_readings;
    std::optional<int64_t> m_sweepStart;
    int m_sweepsStarted = 0;
    int m_replays = 0;
    std::vector<measure::Measurement> m_sweeps;
    std::vector<float> m_recording;
    std::optional<measure::Measurement> m_result;
    std::string m_problem;
};

// The live spectrum (RTA) of an input, as its frames come.
class LiveSpectrum {
public:
    explicit LiveSpectrum(audio::InputDevice& input);
    ~LiveSpectrum();
    LiveSpectrum(const LiveSpectrum&) = delete;
    LiveSpectrum& operator=(const LiveSpectrum&) = delete;

    // Records the input (mono, float, at `rate`) into an analyzer of
    // 2^fftLengthK frames (10 to 20) with `options`. "" when started, else
    // why not.
    std::string start(const std::string& inputName, int32_t rate, int fftLengthK, const measure::RtaOptions& options);
    // An event from the input's queue: its frames go to the analyzer.
    void handleInputEvent(const audio::InputEvent& event);
    void stop();
    bool isRunning() const { return m_running; }
    // The input's failure, once it ended the recording; "" otherwise.
    std::string problem() const { return m_problem; }
    // The analyzer of the last start (one at 48 kHz before any).
    const measure::SpectrumAnalyzer& analyzer() const { return *m_analyzer; }
    audio::InputLevels levels() const { return m_levels; }
    // Called after each event whose frames completed an update.
    std::function<void()> onUpdate;

private:
    audio::InputDevice& m_input;
    std::unique_ptr<measure::SpectrumAnalyzer> m_analyzer;
    audio::InputLevels m_levels{kFramesPerSecond};
    uint64_t m_recordingId = 0;
    bool m_running = false;
    std::string m_problem;
};

}  // namespace zv
