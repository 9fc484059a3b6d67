// SPDX-License-Identifier: GPL-3.0-or-later
// The programmed-sweep dialog: total duration, number of steps, start and
// end frequency of a programmed sweep, and the output levels shown for
// reference.
//
// The caller sets the values, shows the dialog modally with exec() and,
// when it returns QDialog::Accepted, reads the values back. Each showing
// fills the boxes from the values; the four boxes keep their values equal
// to their texts, so a box never holds anything but a whole number above
// zero: any other text brings up a message and the last good value back.
// The levels are shown only, never read.
//
// OK: the OK button, Enter in an edit box, or F5 in any box or the levels.
// Cancel: the Cancel button, Escape or the title bar's close box.
//
// UI thread only.
#pragma once

#include "ui/programmed_sweep_dialog_layout.h"

#include <QDialog>

#include <cstdint>

class QLineEdit;

namespace zv::ui {

struct ProgrammedSweepValues {
    int32_t totalMs = 0;    // total duration of the sweep
    int32_t stepCount = 0;  // number of frequency steps
    int32_t startHz = 0;
    int32_t endHz = 0;
};

class ProgrammedSweepDialog : public QDialog {
    Q_OBJECT
public:
    explicit ProgrammedSweepDialog(QWidget* parent = nullptr);

    // What the next showing starts from; the levels as comma text, shown one
    // item a line.
    void setValues(const ProgrammedSweepValues& values, const QString& levelsText);
    // The values as the boxes last held good ones.
    ProgrammedSweepValues values() const { return m_values; }

    // The dialog's controls, for tests.
    const ProgrammedSweepDialogWidgets& widgets() const { return m_ui; }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void totalDurationEdited();
    void stepCountEdited();
    void startFrequencyEdited();
    void endFrequencyEdited();

private:
    // Fills the boxes from the values, in the order duration, steps, start,
    // end, then the levels' lines.
    void fillFromValues();
    // One edit handler for all four boxes: the box's text to its value, or
    // `what`'s message and the last good value back in the box.
    void takePositiveInteger(QLineEdit* box, int32_t& value, const QString& what);
    // F5 in an edit box or the levels acts as a click on OK. Returns whether
    // the key was used.
    bool acceptOnF5(int key);

    ProgrammedSweepValues m_values;
    QString m_levelsText;
    ProgrammedSweepDialogWidgets m_ui;  // every control, as laid out
};

}  // namespace zv::ui
