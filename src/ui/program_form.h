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

#include "controls.h"

#include <QDialog>

#include <cstdint>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zv::ui {

// The results of a modal showing.
enum ModalResult : int { mrCancel = QDialog::Rejected, mrOk = QDialog::Accepted };

// The items of a comma text, read into a list of lines:
// items are separated by a comma or by blanks (any character up to the
// space), blanks around them are dropped; an item that starts with a double
// quote runs to the next lone double quote, holds commas and blanks, and a
// doubled quote inside it stands for one. Two commas in a row, or a comma at
// the end, give an empty item. An empty or blank text gives no item.
QStringList CommaTextItems(const QString& text);

class TFormProgram : public QDialog {
    Q_OBJECT
public:
    explicit TFormProgram(QWidget* parent = nullptr);

    // --- The fields, set before showing and read after mrOk. ---
    int32_t total_ms = 0;  // total duration of the sweep, ms
    int32_t n_steps = 0;   // number of frequency steps
    int32_t f_start = 0;   // start frequency, Hz
    int32_t f_end = 0;     // end frequency, Hz
    QString levels_text;   // the levels as comma text; shown only

    // --- The controls, as laid out. ---
    Label* Label1;
    Label* Label2;
    Label* Label3;
    Label* Label4;
    Label* Label5;
    QLineEdit* EditFStart;
    QLineEdit* EditFEnd;
    QLineEdit* EditTotalDuration;
    QPlainTextEdit* MemoLevels;
    QLineEdit* EditNSteps;
    QPushButton* BitBtnOK;
    QPushButton* BitBtnCancel;

    // --- Handlers. ---
    // Fills the boxes from the fields, in the order duration, steps, start,
    // end, then the memo's lines from levels_text.
    void FormShow();
    void EditTotalDurationChange();
    void EditNStepsChange();
    void EditFStartChange();
    void EditFEndChange();
    // A key in an edit box or the memo: F5 acts as a click on OK. Returns
    // whether the key was used.
    bool FormKeyDown(QObject* sender, int key, Qt::KeyboardModifiers shift);
    // The OK button: closes the dialog with mrOk.
    void BitBtnOKClick();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One change handler for all four boxes: the box's text to its field, or
    // `what`'s message and the field's last good value back in the box.
    void BoxChange(QLineEdit* box, int32_t& field, const QString& what);
};

} // namespace zv::ui
