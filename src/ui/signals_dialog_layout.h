// SPDX-License-Identifier: GPL-3.0-or-later
// The signals dialog's controls, and the layout that makes them.
//
// SignalsDialogWidgets is the one place a control of the dialog is declared:
// the dialog owns one, buildSignalsDialogLayout fills it, the dialog's
// handlers work through it and tests read it through SignalsDialog::widgets().
//
// Which settings a family shows is fieldsOf (signals_dialog_layout.cpp): a
// new family adds its line there, and a new setting its field here.
#pragma once

#include "signals/signal_request.h"

#include <cstdint>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialog;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

namespace zv::ui {

// A setting of the dialog that only some families show.
enum class SignalField : uint8_t {
    F1,
    F2,
    Duty,
    Digital,
    Colour,
    Periodic,
    BandLimited,
    Seed,
    CyclesOn,
    CyclesOff,
    OffMs,
    Hann,
    TwoTone,
    Ratio,
    Tones,
    ToneList,
    FftLength,
    Seconds,
    FileSeconds,
};

// The settings `family` shows, in the dialog's order.
std::vector<SignalField> fieldsOf(signals::Family family);

// The two-tone standards the dialog offers, and a pair of the user's own.
enum class TwoToneStandard : uint8_t { Smpte, Din, Ccif, Custom };
struct TwoToneInfo {
    const char* caption;
    double f1;
    double f2;
    double ratio;  // of the F1 tone's amplitude to the F2 one's
};
TwoToneInfo twoToneInfo(TwoToneStandard standard);

// The periods of a periodic noise and the FFT lengths of a multitone: 2^K
// frames with K from kShortestPowerK to kLongestPowerK.
inline constexpr int kShortestPowerK = 12;
inline constexpr int kLongestPowerK = 20;

struct SignalsDialogWidgets {
    QFormLayout* form = nullptr;
    QComboBox* familyCombo = nullptr;  // the families, in the table's order; item data: the Family
    QDoubleSpinBox* f1Box = nullptr;
    QDoubleSpinBox* f2Box = nullptr;
    QDoubleSpinBox* dutyBox = nullptr;
    QCheckBox* digitalCheck = nullptr;
    QComboBox* colourCombo = nullptr;    // item data: the NoiseColour
    QComboBox* periodicCombo = nullptr;  // item data: K, 0 for random
    QCheckBox* bandLimitedCheck = nullptr;
    QSpinBox* seedBox = nullptr;
    QSpinBox* cyclesOnBox = nullptr;
    QSpinBox* cyclesOffBox = nullptr;
    QDoubleSpinBox* offMsBox = nullptr;
    QCheckBox* hannCheck = nullptr;
    QComboBox* twoToneCombo = nullptr;  // item data: the TwoToneStandard
    QDoubleSpinBox* ratioBox = nullptr;
    QSpinBox* tonesBox = nullptr;
    QLineEdit* toneListEdit = nullptr;
    QComboBox* fftLengthCombo = nullptr;  // item data: K
    QDoubleSpinBox* secondsBox = nullptr;
    QDoubleSpinBox* levelBox = nullptr;
    QComboBox* measureCombo = nullptr;  // item data: the LevelMeasure
    QLabel* levelTextLabel = nullptr;   // the level and its other figure
    QLabel* levelNoteLabel = nullptr;   // why the level cannot be had, or what the format cannot resolve
    QCheckBox* invertCheck = nullptr;
    QComboBox* fileRateCombo = nullptr;    // item data: the rate
    QComboBox* fileSampleCombo = nullptr;  // item data: the SampleFormat
    QDoubleSpinBox* fileSecondsBox = nullptr;
    QPushButton* startButton = nullptr;  // Start, or Stop while the dialog's signal plays
    QPushButton* saveButton = nullptr;
    QPushButton* closeButton = nullptr;

    // Each field's input widget, by SignalField; what fieldsOf names is shown.
    std::vector<QWidget*> fieldWidgets;
    // Every input a user sets, in tab order.
    std::vector<QWidget*> inputs;
};

// Makes every control of the dialog with its texts, ranges, accessible names,
// buddies and tab order. Connects nothing.
void buildSignalsDialogLayout(QDialog* dialog, SignalsDialogWidgets& ui);

}  // namespace zv::ui
