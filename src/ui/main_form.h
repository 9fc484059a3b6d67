// The main window: every control of the generator, the handlers of the
// user's choices, the level timer, saving and closing.
//
// The window owns the generator state, the output device and the playback
// control. Everything runs on the UI thread: the device's events reach the
// playback control through the window's event loop, one at a time, in the
// order posted. Controls keep the names the rest of the program knows them by
// and are public, so tests can drive them as a user would.
#pragma once

#include "controls.h"
#include "audio/output_device.h"
#include "generator.h"
#include "led.h"
#include "playback_controller.h"
#include "playback_view.h"

#include <QMainWindow>
#include <QPushButton>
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
class TFormProgram;
}

namespace zv::ui {

// The window's font: 8 points of a sans font whose widths match the
// layout's design (Liberation Sans, the Arial widths), else the desktop's
// sans font.
QFont WindowFont();

// The Start and Exit buttons: a focused button takes Enter itself, and the
// Start button reports Page Up and Page Down.
class Button : public QPushButton {
    Q_OBJECT
public:
    Button(const QString& caption, QWidget* parent);

signals:
    // Page Up or Page Down held on the button: a manual step.
    void manualStepRequested(ManualStep step);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

using DeviceFactory = std::function<std::unique_ptr<audio::OutputDevice>(audio::EventQueue&)>;

class TForm1 : public QMainWindow, private PlaybackView, private GeneratorHost {
    Q_OBJECT
public:
    explicit TForm1(const DeviceFactory& makeDevice, QWidget* parent = nullptr);
    ~TForm1() override;

    Generator& generator() { return m_gen; }
    PlaybackController& playback() { return m_control; }
    audio::OutputDevice& device() { return *m_device; }
    // Hands every device event waiting in the queue to the playback control.
    void DrainDeviceEvents();

    // --- The controls, as laid out. ---
    QFrame* Panel1;
    QFrame* Panel2;
    Label* Label1;
    Label* Label2;
    Label* lblFnow;
    RadioGroup* grpFrequencyRange;
    RadioGroup* grpSweepMode;
    RadioGroup* grpSweepSpeed;
    QLineEdit* edtF1;
    QLineEdit* edtF2;
    QGroupBox* grpOctaveMarkers;
    QGroupBox* GroupBox1;
    RadioGroup* grpChannels;
    QGroupBox* grpSetFrequency;
    Label* lblLastMarker;
    QCheckBox* chkOctaveMarker;
    Label* Label3;
    Label* lblLeftLevel;
    Label* lblRightLevel;
    TrackBar* tkbLeftLevel;
    TrackBar* tkbRightLevel;
    QCheckBox* chkLeft;
    QCheckBox* chkRight;
    Label* lblFMaxR;
    Label* lblFMinR;
    Label* lblFMaxL;
    Label* lblFMinL;
    Label* lblFLeft;
    Label* lblFRight;
    TrackBar* tkbLeftFrequency;
    TrackBar* tkbRightFrequency;
    QCheckBox* chkLockFrequencies;
    TLED* LED1;
    Button* btnExit;
    Button* btnStart;
    Timer* Timer1;
    QMenu* File1;
    QAction* SaveAs1;
    QAction* Exit1;
    QFileDialog* SaveDialog1 = nullptr;  // made at the first save
    TFormProgram* FormProgram = nullptr;  // the programmed-sweep dialog, made at its first showing
    std::vector<Label*> scale_labels;  // 0, -5, ..., -25 dB

    // --- Handlers. ---
    void grpFrequencyRangeClick();
    void grpSweepModeClick();
    void grpSweepSpeedClick();
    void grpChannelsClick();
    void tkbLeftLevelChange();
    void tkbRightLevelChange();
    void chkLeftClick();
    void chkLockFrequenciesClick();
    void tkbLeftFrequencyChange();
    void tkbRightFrequencyChange();
    void edtF1Change();
    void edtF2Change();
    void UpdateLevels();
    void Timer1Timer();
    void SaveAs1Click();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildLayout();
    void FormCreate();
    // Stops the output (waiting for the device to close) before the window closes.
    void FormCloseQuery();
    void AddScaleLabels();
    // A manual-frequency bar moved: its channel's frequency and label; when
    // locked the other bar follows, and the other channel takes the same frequency.
    void ManualBarChange(TrackBar* bar, TrackBar* other, Channel channel, Label* label, void (TForm1::*otherChange)());
    QWidget* Widget(Control control) const;
    void StartClicked();
    QFileDialog* SaveDialog();
    TFormProgram* ProgramDialog();
    // The programmed branch of grpSweepSpeedClick: the dialog, and after OK
    // its values taken over.
    void ProgramSweep();
    // Runs a handler; a fault it raises is shown, and the program goes on.
    void Guarded(void (TForm1::*handler)());
    template <typename F>
    void Guard(F&& action);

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
    void setLampState(LampState colour) override;
    void showWarning(const std::string& text) override;
    void showMessage(const std::string& text) override;
    void waitForNextEvent() override;

    // GeneratorHost
    void setBusy(bool busy) override;

    audio::EventQueue m_queue;
    std::unique_ptr<audio::OutputDevice> m_device;
    Generator m_gen;
    PlaybackController m_control;
    QString m_lastSaveName = QStringLiteral("Untitled.wav");
};

} // namespace zv::ui
