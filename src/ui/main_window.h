// The main window: every control of the generator, the handlers of the
// user's choices, the level timer, saving and closing.
//
// The window owns the generator state, the output device and the playback
// control. Everything runs on the UI thread: the device's events reach the
// playback control through the window's event loop, one at a time, in the
// order posted. Controls keep the names the rest of the program knows them by
// and are public, so tests can drive them as a user would.
#pragma once

#include "audio/output_device.h"
#include "fitting_label.h"
#include "generator.h"
#include "lamp.h"
#include "playback_controller.h"
#include "playback_view.h"
#include "push_button.h"
#include "radio_group.h"
#include "settle_timer.h"
#include "user_slider.h"

#include <QMainWindow>
#include <QRadioButton>

#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QFileDialog;
class QFrame;
class QLineEdit;
class QMenu;

namespace zv::ui {

class ProgrammedSweepDialog;

using DeviceFactory = std::function<std::unique_ptr<audio::OutputDevice>(audio::EventQueue&)>;

class MainWindow : public QMainWindow, private PlaybackView, private GeneratorHost {
    Q_OBJECT
public:
    explicit MainWindow(const DeviceFactory& makeDevice, QWidget* parent = nullptr);
    ~MainWindow() override;

    Generator& generator() { return m_generator; }
    PlaybackController& playback() { return m_playback; }
    audio::OutputDevice& device() { return *m_device; }
    // Hands every device event waiting in the queue to the playback control.
    void drainDeviceEvents();

    // --- The controls, as laid out. ---
    QFrame* m_controlsPanel;
    QFrame* m_buttonBar;
    FittingLabel* m_rangeToLabel;
    FittingLabel* m_rangeUnitLabel;
    FittingLabel* m_nowPlayingLabel;
    RadioGroup* m_rangeGroup;
    RadioGroup* m_sweepLawGroup;
    RadioGroup* m_signalGroup;
    QLineEdit* m_startFrequencyEdit;
    QLineEdit* m_endFrequencyEdit;
    QGroupBox* m_halfOctaveMarkerGroup;
    QGroupBox* m_outputLevelGroup;
    RadioGroup* m_channelModeGroup;
    QGroupBox* m_manualFrequencyGroup;
    FittingLabel* m_lastMarkerLabel;
    QCheckBox* m_halfOctaveMarkerCheck;
    FittingLabel* m_levelUnitLabel;
    FittingLabel* m_leftLevelReadout;
    FittingLabel* m_rightLevelReadout;
    UserSlider* m_leftLevelBar;
    UserSlider* m_rightLevelBar;
    QCheckBox* m_leftOnCheck;
    QCheckBox* m_rightOnCheck;
    FittingLabel* m_rightBarEndLabel;
    FittingLabel* m_rightBarStartLabel;
    FittingLabel* m_leftBarEndLabel;
    FittingLabel* m_leftBarStartLabel;
    FittingLabel* m_leftBarFrequencyLabel;
    FittingLabel* m_rightBarFrequencyLabel;
    UserSlider* m_leftFrequencyBar;
    UserSlider* m_rightFrequencyBar;
    QCheckBox* m_lockFrequenciesCheck;
    Lamp* m_lamp;
    PushButton* m_exitButton;
    PushButton* m_startButton;
    SettleTimer* m_levelSettleTimer;
    QMenu* m_fileMenu;
    QAction* m_saveAsWaveAction;
    QAction* m_exitAction;
    QFileDialog* m_saveDialog = nullptr;  // made at the first save
    ProgrammedSweepDialog* m_programmedSweepDialog = nullptr;  // the programmed-sweep dialog, made at its first showing
    std::vector<FittingLabel*> m_levelScaleLabels;  // 0, -5, ..., -25 dB

    // --- Handlers. ---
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
    void updateLevels();
    void levelsSettled();
    void saveAsWave();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildLayout();
    void applyStartupChoices();
    // Stops the output (waiting for the device to close) before the window closes.
    void stopBeforeClosing();
    void addLevelScale();
    // A manual-frequency bar moved: its frequency f and label; when locked the
    // other bar follows, and its frequency otherF becomes f.
    void manualBarMoved(UserSlider* bar, UserSlider* other, long double& f, long double& otherF, FittingLabel* label,
                         void (MainWindow::*otherChange)());
    QWidget* widgetFor(Control control) const;
    void startOrStop();
    QFileDialog* saveDialog();
    ProgrammedSweepDialog* programmedSweepDialog();
    // The programmed branch of signalChosen: the dialog, and after OK
    // its values taken over.
    void askForProgrammedSweep();
    // Runs a handler; a fault it raises is shown, and the program goes on.
    void runHandler(void (MainWindow::*handler)());
    template <typename F>
    void reportFaults(F&& action);

    // PlaybackView
    std::string startFrequencyText() override;
    std::string endFrequencyText() override;
    bool halfOctaveMarkersWanted() override;
    bool lastMarkerLabelEnabled() override;
    char decimalSeparator() override;
    void setControlEnabled(Control control, bool enabled) override;
    void setStartButtonText(const std::string& caption) override;
    void setNowPlayingText(const std::string& caption) override;
    void setNowPlayingVisible(bool visible) override;
    void setLastMarkerText(const std::string& caption) override;
    void setLampState(LampState colour) override;
    void showWarning(const std::string& text) override;
    void showMessage(const std::string& text) override;
    void waitForNextEvent() override;

    // GeneratorHost
    void setBusy(bool busy) override;
    void ApplyManualFrequencies() override;

    audio::EventQueue m_queue;
    std::unique_ptr<audio::OutputDevice> m_device;
    Generator m_generator;
    PlaybackController m_playback;
    QString m_lastSaveName = QStringLiteral("Untitled.wav");
};

} // namespace zv::ui
