// The programmed-sweep dialog: total duration, number of steps, start and
// end frequency of a programmed sweep, and the output levels shown for
// reference.
//
// The caller sets the five fields, shows the dialog modally with exec() and,
// when it returns mrOk, reads the fields back. Each showing fills the boxes
// from the fields; the four boxes keep their fields equal to their values,
// so a box never holds anything but a whole number above zero: any other
// text brings up a message and the last good value back. The memo is shown
// only, never read.
//
// OK: the OK button, Enter in an edit box, or F5 in any box or the memo.
// Cancel: the Cancel button, Escape or the title bar's close box.
//
// UI thread only.
#pragma once

#include "fitting_label.h"

#include <QDialog>

#include <cstdint>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zv::ui {

// The results of a modal showing.
enum ModalResult : int { mrCancel = QDialog::Rejected, mrOk = QDialog::Accepted };

class ProgrammedSweepDialog : public QDialog {
    Q_OBJECT
public:
    explicit ProgrammedSweepDialog(QWidget* parent = nullptr);

    // --- The fields, set before showing and read after mrOk. ---
    int32_t total_ms = 0;  // total duration of the sweep, ms
    int32_t n_steps = 0;   // number of frequency steps
    int32_t f_start = 0;   // start frequency, Hz
    int32_t f_end = 0;     // end frequency, Hz
    QString levels_text;   // the levels as comma text; shown only

    // --- The controls, as laid out. ---
    FittingLabel* m_totalDurationLabel;
    FittingLabel* m_startFrequencyLabel;
    FittingLabel* m_endFrequencyLabel;
    FittingLabel* m_levelsLabel;
    FittingLabel* m_stepCountLabel;
    QLineEdit* m_startFrequencyEdit;
    QLineEdit* m_endFrequencyEdit;
    QLineEdit* m_totalDurationEdit;
    QPlainTextEdit* m_levelsView;
    QLineEdit* m_stepCountEdit;
    QPushButton* m_okButton;
    QPushButton* m_cancelButton;

    // --- Handlers. ---
    // Fills the boxes from the fields, in the order duration, steps, start,
    // end, then the memo's lines from levels_text.
    void fillFromValues();
    void totalDurationEdited();
    void stepCountEdited();
    void startFrequencyEdited();
    void endFrequencyEdited();
    // A key in an edit box or the memo: F5 acts as a click on OK. Returns
    // whether the key was used.
    bool acceptOnF5(QObject* sender, int key, Qt::KeyboardModifiers shift);
    // The OK button: closes the dialog with mrOk.
    void okClicked();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One change handler for all four boxes: the box's text to its field, or
    // `what`'s message and the field's last good value back in the box.
    void takePositiveInteger(QLineEdit* box, int32_t& field, const QString& what);
};

} // namespace zv::ui
