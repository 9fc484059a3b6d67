// SPDX-License-Identifier: GPL-3.0-or-later
// The programmed-sweep dialog's controls, and the layout that makes them.
//
// ProgrammedSweepDialogWidgets is the one place a control of the dialog is
// declared: the dialog owns one, buildProgrammedSweepDialogLayout fills it,
// the dialog's handlers work through it and tests read it through
// ProgrammedSweepDialog::widgets().
#pragma once

#include "ui/fitting_label.h"

class QDialog;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zv::ui {

struct ProgrammedSweepDialogWidgets {
    FittingLabel* totalDurationLabel = nullptr;
    FittingLabel* startFrequencyLabel = nullptr;
    FittingLabel* endFrequencyLabel = nullptr;
    FittingLabel* levelsLabel = nullptr;
    FittingLabel* stepCountLabel = nullptr;
    QLineEdit* startFrequencyEdit = nullptr;
    QLineEdit* endFrequencyEdit = nullptr;
    QLineEdit* totalDurationEdit = nullptr;
    QPlainTextEdit* levelsView = nullptr;
    QLineEdit* stepCountEdit = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
};

// Makes every control of the dialog at its designed place, with its texts
// and tab order, and fixes the dialog's size and place. Connects nothing.
void buildProgrammedSweepDialogLayout(QDialog* dialog, ProgrammedSweepDialogWidgets& ui);

}  // namespace zv::ui
