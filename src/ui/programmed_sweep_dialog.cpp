// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/programmed_sweep_dialog.h"

#include "ui/comma_text.h"
#include "ui/messages.h"
#include "engine/numeric.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace zv::ui {

// Edits a set of sweep values: setValues stores them with the levels text, each showing copies
// them into the controls, and each edit is parsed straight back into m_values. The four edit
// handlers share takePositiveInteger, so an edit changes a stored value only when the box holds a
// whole number above zero. setValues does not touch the boxes, so it belongs before the showing.
// Edits made before a Cancel stay in m_values, so the dialog's result decides whether values() is
// to be used.
ProgrammedSweepDialog::ProgrammedSweepDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    buildProgrammedSweepDialogLayout(this, m_ui);

    // Connected after the layout is built, so the placeholder texts the boxes are made with do not
    // reach the handlers.
    connect(m_ui.totalDurationEdit, &QLineEdit::textChanged, this, &ProgrammedSweepDialog::totalDurationEdited);
    connect(m_ui.stepCountEdit, &QLineEdit::textChanged, this, &ProgrammedSweepDialog::stepCountEdited);
    connect(m_ui.startFrequencyEdit, &QLineEdit::textChanged, this, &ProgrammedSweepDialog::startFrequencyEdited);
    connect(m_ui.endFrequencyEdit, &QLineEdit::textChanged, this, &ProgrammedSweepDialog::endFrequencyEdited);
    // acceptOnF5 sees the keys of the four boxes and the levels view.
    for (QObject* box : std::initializer_list<QObject*>{m_ui.startFrequencyEdit, m_ui.endFrequencyEdit,
                                                        m_ui.totalDurationEdit, m_ui.levelsView, m_ui.stepCountEdit})
        box->installEventFilter(this);
    connect(m_ui.okButton, &QPushButton::clicked, this, &QDialog::accept);
    // Escape and the close box reject as well.
    connect(m_ui.cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void ProgrammedSweepDialog::setValues(const ProgrammedSweepValues& values, const QString& levelsText)
{
    m_values = values;
    m_levelsText = levelsText;
}

void ProgrammedSweepDialog::showEvent(QShowEvent* event)
{
    fillFromValues();
    // Each showing starts in the first box.
    m_ui.totalDurationEdit->setFocus();
    QDialog::showEvent(event);
}

void ProgrammedSweepDialog::fillFromValues()
{
    // setText emits textChanged when the text differs, so filling runs the edit handlers too; a
    // value above zero is simply stored back unchanged.
    m_ui.totalDurationEdit->setText(QString::number(m_values.totalMs));
    m_ui.stepCountEdit->setText(QString::number(m_values.stepCount));
    m_ui.startFrequencyEdit->setText(QString::number(m_values.startHz));
    m_ui.endFrequencyEdit->setText(QString::number(m_values.endHz));
    m_ui.levelsView->setPlainText(commaTextItems(m_levelsText).join(QLatin1Char('\n')));
}

void ProgrammedSweepDialog::takePositiveInteger(QLineEdit* box, int32_t& value, const QString& what)
{
    // Runs at each change of the text, not when editing ends. With 500 stored, a text that parses
    // to 0 brings up "greater than zero", leaves 500 stored and puts 500 back in the box; a text
    // that does not parse gets "an integer" instead.
    const IntParse parsed = parseInt(box->text().toStdString());
    if (parsed.ok() && parsed.value > 0) {
        value = parsed.value;
        return;
    }
    showPlainMessage(this,
                     QStringLiteral("Bad value for %1 - must be %2")
                         .arg(what, parsed.ok() ? QStringLiteral("greater than zero") : QStringLiteral("an integer")));
    // Runs this handler again, which takes the good value; a value that was
    // never good (set so by the caller) leaves the text as it stands.
    box->setText(QString::number(value));
}

void ProgrammedSweepDialog::totalDurationEdited()
{
    takePositiveInteger(m_ui.totalDurationEdit, m_values.totalMs, QStringLiteral("duration"));
}

void ProgrammedSweepDialog::stepCountEdited()
{
    takePositiveInteger(m_ui.stepCountEdit, m_values.stepCount, QStringLiteral("number of steps"));
}

void ProgrammedSweepDialog::startFrequencyEdited()
{
    takePositiveInteger(m_ui.startFrequencyEdit, m_values.startHz, QStringLiteral("start frequency"));
}

void ProgrammedSweepDialog::endFrequencyEdited()
{
    takePositiveInteger(m_ui.endFrequencyEdit, m_values.endHz, QStringLiteral("end frequency"));
}

bool ProgrammedSweepDialog::acceptOnF5(int key)
{
    if (key != Qt::Key_F5)
        return false;
    // Goes through the button's clicked signal, so F5 takes the same path as the mouse.
    m_ui.okButton->click();
    return true;
}

bool ProgrammedSweepDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (acceptOnF5(key->key()))
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace zv::ui
