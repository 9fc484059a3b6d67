// SPDX-License-Identifier: GPL-3.0-or-later
#include "programmed_sweep_dialog.h"

#include "comma_text.h"
#include "messages.h"
#include "numeric.h"
#include "window_style.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>

namespace zv::ui {

namespace {

// The box opens with `designText`, which is no number. The constructor connects textChanged only
// once all the boxes exist, so this text never reaches the checking handlers, and the first
// showing replaces it. The parent owns the box.
QLineEdit* makeEdit(const QString& designText, QWidget* parent, int x, int y, int w, int h)
{
    auto* edit = new QLineEdit(designText, parent);
    edit->setGeometry(x, y, w, h);
    return edit;
}

}  // namespace

ProgrammedSweepDialog::ProgrammedSweepDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Program sweep requirements"));
    setFont(windowFont());

    // In creation order; every label right-justified.
    const auto label = [this](const QString& caption, int x, int y, int w, int h) {
        auto* l = new FittingLabel(caption, this, true, Qt::AlignRight | Qt::AlignVCenter);
        placeFittingLabel(l, x, y, w, h);
        return l;
    };
    m_totalDurationLabel = label(QStringLiteral("Total duration:"), 31, 16, 68, 13);
    m_startFrequencyLabel = label(QStringLiteral("Start frequency:"), 24, 80, 75, 13);
    m_endFrequencyLabel = label(QStringLiteral("End frequency:"), 184, 80, 72, 13);
    m_levelsLabel = label(QStringLiteral("Levels:"), 64, 120, 34, 13);
    m_stepCountLabel = label(QStringLiteral("Frequency steps:"), 16, 48, 81, 13);
    m_startFrequencyEdit = makeEdit(QStringLiteral("EditFStart"), this, 104, 80, 65, 21);
    m_endFrequencyEdit = makeEdit(QStringLiteral("EditFEnd"), this, 264, 80, 57, 21);
    m_totalDurationEdit = makeEdit(QStringLiteral("EditTotalDuration"), this, 104, 16, 65, 21);
    m_levelsView = new QPlainTextEdit(QStringLiteral("MemoLevels"), this);
    m_levelsView->setGeometry(104, 120, 97, 113);
    m_levelsView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_levelsView->setTabChangesFocus(true);  // Enter makes a new line; Tab moves on
    m_levelsView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_levelsView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_stepCountEdit = makeEdit(QStringLiteral("EditNSteps"), this, 104, 48, 65, 21);
    m_okButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
    m_okButton->setGeometry(256, 168, 73, 25);
    m_okButton->setDefault(true);  // Enter in an edit box
    m_cancelButton =
        new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    m_cancelButton->setGeometry(256, 208, 73, 25);

    // Without this chain Tab would follow creation order, which begins with the start frequency.
    // Each pair links one control to the next, so a new control needs its place in the array as
    // well.
    QWidget* const order[] = {m_totalDurationEdit, m_stepCountEdit, m_startFrequencyEdit, m_endFrequencyEdit,
                              m_levelsView,        m_okButton,      m_cancelButton};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // textChanged, unlike textEdited, also fires when code calls setText. takePositiveInteger
    // counts on that when it puts a good value back, and fillFromValues sets the handlers off too.
    connect(m_totalDurationEdit, &QLineEdit::textChanged, this, &ProgrammedSweepDialog::totalDurationEdited);
    connect(m_stepCountEdit, &QLineEdit::textChanged, this, &ProgrammedSweepDialog::stepCountEdited);
    connect(m_startFrequencyEdit, &QLineEdit::textChanged, this, &ProgrammedSweepDialog::startFrequencyEdited);
    connect(m_endFrequencyEdit, &QLineEdit::textChanged, this, &ProgrammedSweepDialog::endFrequencyEdited);
    // acceptOnF5 sees the keys of the four boxes and the levels view.
    for (QObject* box : std::initializer_list<QObject*>{m_startFrequencyEdit, m_endFrequencyEdit, m_totalDurationEdit,
                                                        m_levelsView, m_stepCountEdit})
        box->installEventFilter(this);
    // Accepting needs no check or copying of its own, because the handlers have stored each good
    // number in m_values as it was typed.
    connect(m_okButton, &QPushButton::clicked, this, &QDialog::accept);
    // Escape and the close box reject as well.
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // Client area 336 x 251, fixed; at its designed place, not centred.
    setFixedSize(336, 251);
    move(306, 124);
}

// Only stores the values; the boxes take them up at the next show event. The handlers write to the
// same m_values, so edits made before a Cancel stay there, and the next showing starts from them
// unless this is called first.
void ProgrammedSweepDialog::setValues(const ProgrammedSweepValues& values, const QString& levelsText)
{
    m_values = values;
    m_levelsText = levelsText;
}

ProgrammedSweepDialog::Widgets ProgrammedSweepDialog::widgets() const
{
    return {
        .totalDurationLabel = m_totalDurationLabel,
        .startFrequencyLabel = m_startFrequencyLabel,
        .endFrequencyLabel = m_endFrequencyLabel,
        .levelsLabel = m_levelsLabel,
        .stepCountLabel = m_stepCountLabel,
        .startFrequencyEdit = m_startFrequencyEdit,
        .endFrequencyEdit = m_endFrequencyEdit,
        .totalDurationEdit = m_totalDurationEdit,
        .levelsView = m_levelsView,
        .stepCountEdit = m_stepCountEdit,
        .okButton = m_okButton,
        .cancelButton = m_cancelButton,
    };
}

void ProgrammedSweepDialog::showEvent(QShowEvent* event)
{
    fillFromValues();
    // Each showing starts in the first box.
    m_totalDurationEdit->setFocus();
    QDialog::showEvent(event);
}

// Each setText that changes a box runs its handler, which parses the number and stores it again
// unchanged. The values must therefore be above zero before the dialog is shown: a stepCount of 0
// puts "0" in the box, and the handler answers with the "greater than zero" message.
void ProgrammedSweepDialog::fillFromValues()
{
    m_totalDurationEdit->setText(QString::number(m_values.totalMs));
    m_stepCountEdit->setText(QString::number(m_values.stepCount));
    m_startFrequencyEdit->setText(QString::number(m_values.startHz));
    m_endFrequencyEdit->setText(QString::number(m_values.endHz));
    m_levelsView->setPlainText(commaTextItems(m_levelsText).join(QLatin1Char('\n')));
}

// `value` refers to a field of m_values and doubles as the last good value, so it is written only
// after the text has passed. The check runs on every change of text, not on leaving the box. Going
// from "250" to "250x" keeps 250, shows the message and sets "250" again.
void ProgrammedSweepDialog::takePositiveInteger(QLineEdit* box, int32_t& value, const QString& what)
{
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

// The signal's text is not used; the helper reads the box itself. This slot and the three after it
// each tie one box to its field and to the noun in the message, and those three must agree.
void ProgrammedSweepDialog::totalDurationEdited()
{
    takePositiveInteger(m_totalDurationEdit, m_values.totalMs, QStringLiteral("duration"));
}

void ProgrammedSweepDialog::stepCountEdited()
{
    takePositiveInteger(m_stepCountEdit, m_values.stepCount, QStringLiteral("number of steps"));
}

void ProgrammedSweepDialog::startFrequencyEdited()
{
    takePositiveInteger(m_startFrequencyEdit, m_values.startHz, QStringLiteral("start frequency"));
}

void ProgrammedSweepDialog::endFrequencyEdited()
{
    takePositiveInteger(m_endFrequencyEdit, m_values.endHz, QStringLiteral("end frequency"));
}

// Going through click() keeps F5 on the same path as the button, by way of its clicked signal to
// accept(). Modifier keys are not looked at, so Shift+F5 counts too.
bool ProgrammedSweepDialog::acceptOnF5(int key)
{
    if (key != Qt::Key_F5)
        return false;
    m_okButton->click();
    return true;
}

// Runs before the watched box gets the event. Returning true keeps F5 from the box; other events
// go on to it as usual. The buttons are not watched, so F5 on them does nothing here.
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
