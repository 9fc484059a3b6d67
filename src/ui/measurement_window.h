// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement window: a response measurement (a synchronized
// exponential sweep played through the window's output while an input
// records; the magnitude, phase, impulse response, harmonics and delay
// shown, the last measurements kept and overlaid for comparison, and saved)
// and a live spectrum of the input, optionally with a periodic pink noise
// matched to its FFT length playing.
//
// It plays through the main window's playback, and records from an input
// device of its own, made at its first showing. The input's events reach it
// through the window's event loop, as the output's reach the playback.
// Not modal. UI thread only.
#pragma once

#include "ui/measurement_window_layout.h"
#include "audio/input_device.h"
#include "measure/measurement.h"
#include "playback/measurement_session.h"

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zv {
class PlaybackController;
}

namespace zv::ui {

using InputFactory = std::function<std::unique_ptr<audio::InputDevice>(audio::InputQueue&)>;

class MeasurementWindow : public QWidget {
    Q_OBJECT
public:
    // Plays through `playback` on `output`; records from the input device
    // `makeInput` makes.
    MeasurementWindow(PlaybackController& playback, audio::OutputDevice& output, const InputFactory& makeInput,
                      QWidget* parent = nullptr);
    ~MeasurementWindow() override;

    // Shows the window (raised, with the focus) at the response or the live
    // spectrum; the inputs are listed at the first showing.
    void showResponse();
    void showSpectrum();

    // A measurement kept for comparison.
    struct Kept {
        QString name;
        QColor colour;
        measure::Measurement measurement;
        std::vector<float> recording;  // its last sweep's
    };
    const std::vector<Kept>& kept() const { return m_kept; }
    bool isMeasuring() const { return m_session.isRunning(); }
    bool isSpectrumRunning() const { return m_spectrum.isRunning(); }
    // The playback started or ended elsewhere.
    void playbackChanged();

    // The window's controls, for tests.
    const MeasurementWindowWidgets& widgets() const { return m_ui; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void connectHandlers();
    void drainInputEvents();
    void listInputs();
    std::string chosenInput() const;
    void measureOrStop();
    void measurementFinished();
    void keep(Kept kept);
    // The kept measurement the saves take: the one chosen in the list, else
    // the newest; null when none is kept.
    const Kept* chosenKept() const;
    void removeChosen();
    void clearKept();
    void showKept();
    void showLevels();
    void saveRecording();
    void saveImpulse();
    void saveResponse(bool csv);
    QString askForPath(const QString& title, const QString& filter, const QString& suffix);
    void spectrumStartOrStop();
    void startSpectrum();
    void stopSpectrum();
    void refreshSpectrum();
    void updateButtons();

    PlaybackController& m_playback;
    audio::OutputDevice& m_output;
    audio::InputQueue m_queue;
    std::unique_ptr<audio::InputDevice> m_input;
    MeasurementSession m_session;
    LiveSpectrum m_spectrum;
    std::vector<Kept> m_kept;
    int m_measurements = 0;       // numbers the kept ones
    bool m_listed = false;        // the inputs were listed once
    bool m_playingNoise = false;  // the live spectrum started the pink noise
    int m_shownUpdate = -1;       // the analyser's update the spectrum plot shows
    QTimer m_levelTimer;          // the input's level, while recording
    QTimer m_spectrumTimer;       // the live spectrum's redraws
    QString m_lastFolder;
    MeasurementWindowWidgets m_ui;
};

}  // namespace zv::ui
