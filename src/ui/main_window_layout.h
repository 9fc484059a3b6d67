// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's controls, and the layout that makes them.
//
// MainWindowWidgets is the one place a control of the main window is
// declared: the window owns one, buildMainWindowLayout fills it, the
// window's handlers work through it and tests read it through
// MainWindow::widgets().
#pragma once

#include "ui/fitting_label.h"
#include "ui/lamp.h"
#include "ui/push_button.h"
#include "ui/radio_group.h"
#include "ui/settle_timer.h"
#include "ui/user_slider.h"

#include <vector>

class QAction;
class QActionGroup;
class QCheckBox;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;

namespace zv::ui {

class ProgrammedSweepDialog;
class SignalsDialog;
class MeasurementWindow;

struct MainWindowWidgets {
    QFrame* controlsPanel = nullptr;
    QFrame* buttonBar = nullptr;
    FittingLabel* rangeToLabel = nullptr;
    FittingLabel* rangeUnitLabel = nullptr;
    FittingLabel* nowPlayingLabel = nullptr;
    RadioGroup* rangeGroup = nullptr;
    RadioGroup* sweepLawGroup = nullptr;
    RadioGroup* signalGroup = nullptr;
    QLineEdit* startFrequencyEdit = nullptr;
    QLineEdit* endFrequencyEdit = nullptr;
    QGroupBox* halfOctaveMarkerGroup = nullptr;
    QGroupBox* outputLevelGroup = nullptr;
    RadioGroup* channelModeGroup = nullptr;
    QGroupBox* manualFrequencyGroup = nullptr;
    FittingLabel* lastMarkerLabel = nullptr;
    QCheckBox* halfOctaveMarkerCheck = nullptr;
    FittingLabel* levelUnitLabel = nullptr;
    FittingLabel* leftLevelReadout = nullptr;
    FittingLabel* rightLevelReadout = nullptr;
    UserSlider* leftLevelBar = nullptr;
    UserSlider* rightLevelBar = nullptr;
    QCheckBox* leftOnCheck = nullptr;
    QCheckBox* rightOnCheck = nullptr;
    FittingLabel* rightBarEndLabel = nullptr;
    FittingLabel* rightBarStartLabel = nullptr;
    FittingLabel* leftBarEndLabel = nullptr;
    FittingLabel* leftBarStartLabel = nullptr;
    FittingLabel* leftBarFrequencyLabel = nullptr;
    FittingLabel* rightBarFrequencyLabel = nullptr;
    UserSlider* leftFrequencyBar = nullptr;
    UserSlider* rightFrequencyBar = nullptr;
    QCheckBox* lockFrequenciesCheck = nullptr;
    Lamp* lamp = nullptr;
    PushButton* exitButton = nullptr;
    PushButton* startButton = nullptr;
    QMenu* fileMenu = nullptr;
    QAction* saveAsWaveAction = nullptr;
    QAction* exitAction = nullptr;
    QMenu* outputMenu = nullptr;          // its items are made each time it opens
    QActionGroup* outputGroup = nullptr;  // the Output menu's outputs, one checked
    QActionGroup* formatGroup = nullptr;  // its formats, one checked
    QMenu* signalsMenu = nullptr;
    std::vector<QAction*> signalActions;  // one per family, in the table's order
    QMenu* measureMenu = nullptr;
    QAction* measureResponseAction = nullptr;
    QAction* liveSpectrumAction = nullptr;
    QLabel* formatNoticeLabel = nullptr;          // the status line: the server converts the playback
    std::vector<FittingLabel*> levelScaleLabels;  // 0, -5, ..., -25 dB

    // Made by the window, not by the layout.
    SettleTimer* levelSettleTimer = nullptr;                 // runs out 1 s after the first of a run of level changes
    QFileDialog* saveDialog = nullptr;                       // null until the first save
    ProgrammedSweepDialog* programmedSweepDialog = nullptr;  // null until its first showing
    SignalsDialog* signalsDialog = nullptr;                  // null until its first showing
    MeasurementWindow* measurementWindow = nullptr;          // null until its first showing
};

// Makes every control of the window with its position and size in pixels (at
// 96 dpi), its texts, initial settings, accessible names and tab order; sizes
// the window to its client area and centres it. Connects nothing.
void buildMainWindowLayout(QMainWindow* window, MainWindowWidgets& ui);

}  // namespace zv::ui
