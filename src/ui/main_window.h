// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: every control of the signal, the handlers of the user's
// choices, the level settle timer, saving and closing.
//
// The window owns what the user chose (the signal settings), the signal
// engine that renders them, the output device and the playback controller. Everything runs on the UI thread: the
// device's events reach the playback control through the window's event loop, one at a time, in the order posted. The
// controls are private, in one MainWindowWidgets laid out by buildMainWindowLayout; tests read them through widgets()
// and drive them as a user would.
#pragma once

#include "ui/main_window_layout.h"
#include "ui/measurement_window.h"
#include "audio/output_device.h"
#include "engine/signal_engine.h"
#include "playback/playback_controller.h"
#include "playback/playback_view.h"
#include "signals/signal_request.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zv::ui {

using DeviceFactory = std::function<std::unique_ptr<audio::OutputDevice>(audio::EventQueue&)>;

class MainWindow : public QMainWindow, private PlaybackView, private EngineHost {
    Q_OBJECT
public:
    // The output device comes from `makeDevice`; the measurement window's
    // input from `makeInput` (none: the sound server's, from the module).
    explicit MainWindow(const DeviceFactory& makeDevice, InputFactory makeInput = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    SignalEngine& engine() { return m_engine; }
    const SignalEngine& engine() const { return m_engine; }
    PlaybackController& playback() { return m_playback; }
    const PlaybackController& playback() const { return m_playback; }

    // The window's controls, for tests: what they click, type into and read.
    const MainWindowWidgets& widgets() const { return m_ui; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private Q_SLOTS:
    // The user's choices. Each runs through runHandler: a fault it raises is
    // shown in a message box.
    void rangeChosen();
    void sweepLawChosen();
    void signalChosen();
    void channelModeChosen();
    void leftLevelMoved();
    void rightLevelMoved();
    void channelOnToggled();
    void frequencyLockToggled();
    void leftFrequencyBarMoved();
    void rightFrequencyBarMoved();
    void startFrequencyEdited();
    void endFrequencyEdited();
    // The level settle timer fired: the levels have stopped changing.
    void levelsSettled();
    void saveAsWave();
    void startOrStop();

private:
    // Hands every device event waiting in the queue to the playback control.
    void drainDeviceEvents();
    // The Output menu, as it opens: the sound server's outputs, the chosen
    // one checked.
    void listOutputs();
    // An output chosen in the menu: remembered, and played to from the next start.
    void chooseOutput(const audio::Output& output);
    // The Output menu's formats below its outputs: the output's own, then
    // every fixed rate and sample format; the chosen one checked.
    void listFormats();
    // A format chosen in the menu (nothing: the output's own): remembered
    // with the output, and played at from the next start.
    void choosePlaybackFormat(std::optional<StreamFormat> format);
    void connectHandlers();
    void applyStartupChoices();
    void updateLevels();
    // Stops the output (waiting for the device to close) before the window closes.
    void stopBeforeClosing();
    // A manual-frequency bar moved: its channel's frequency and label; when
    // locked the other bar follows, and the other channel takes the same frequency.
    void manualBarMoved(UserSlider* bar, UserSlider* other, Channel channel, FittingLabel* label,
                        void (MainWindow::*otherMoved)());
    QWidget* widgetFor(Control control) const;
    QFileDialog* saveDialog();
    // The length of a manual or fixed tone's save, in whole frames, asked of
    // the user; nothing when the user cancels.
    std::optional<uint64_t> askForToneFrames(StreamFormat format);
    // The rate and sample format the save dialog's chosen file type names.
    StreamFormat chosenSaveFormat() const;
    ProgrammedSweepDialog* programmedSweepDialog();
    // The signals dialog, made at its first showing, shown at `family`.
    void showSignalsDialog(signals::Family family);
    // The measurement window, made at its first showing, shown at its
    // response or its live spectrum.
    MeasurementWindow* measurementWindow();
    // The programmed branch of signalChosen: the dialog, and after OK its
    // values taken over.
    void askForProgrammedSweep();
    // Runs a handler; a fault it raises is shown, and the program goes on.
    void runHandler(void (MainWindow::*handler)());
    // The remembered output was not there at the last open: the playback said
    // so and played to the default. It is forgotten, so that later runs play
    // to the default without saying it again.
    void forgetGoneOutput();
    template <typename F>
    void reportFaults(F&& action);

    // PlaybackView
    std::string startFrequencyText() override;
    std::string endFrequencyText() override;
    bool halfOctaveMarkersWanted() override;
    bool lastMarkerLabelEnabled() override;
    char decimalSeparator() override;
    void applyManualFrequencies() override;
    void setControlEnabled(Control control, bool enabled) override;
    void setStartButtonText(const std::string& caption) override;
    void setNowPlayingText(const std::string& caption) override;
    void setNowPlayingVisible(bool visible) override;
    void setLastMarkerText(const std::string& caption) override;
    void showManualFrequencies(long double leftHz, long double rightHz) override;
    void setLampState(LampState colour) override;
    void showWarning(const std::string& text) override;
    void showMessage(const std::string& text) override;
    void setFormatNotice(const std::string& text) override;
    void waitForNextEvent() override;

    // EngineHost
    void setBusy(bool busy) override;

    audio::EventQueue m_queue;
    std::unique_ptr<audio::OutputDevice> m_device;
    InputFactory m_makeInput;
    SignalSettings m_settings;  // what the user chose, rendered by the engine
    SignalEngine m_engine;
    PlaybackController m_playback;
    QString m_lastSaveName = QStringLiteral("Untitled.wav");
    double m_toneSeconds = 10;       // the length of a tone's save: 10 s at first, then as last chosen
    std::string m_rememberedOutput;  // the output kept in the settings; empty: the default

    MainWindowWidgets m_ui;         // every control, as laid out
    bool m_lockFrequencies = true;  // the manual bars move together
};

}  // namespace zv::ui
