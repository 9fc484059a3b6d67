/*
 * Asks for the numbers of a programmed sweep in a modal dialog whose public fields are both its
 * input and its output. Showing the dialog copies the fields into the boxes; from then on every
 * text change is parsed at once and either stored in its field or replaced by the field's value.
 * OK and Cancel therefore copy nothing and only set the result. Edits are in the fields even after
 * a cancel, so the caller must let the result decide whether to use them.
 */
#include "program_form.h"

#include "main_form.h"
#include "messages.h"
#include "numeric.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>

namespace zv::ui {

namespace {

// Places an autosizing label so that its right edge stays where designed.
void Place(Label* label, int x, int y, int w, int h)
{
    label->setGeometry(x, y, w, h);
    label->SetCaption(label->Caption());
}

QLineEdit* NewEdit(const QString& designText, QWidget* parent, int x, int y, int w, int h)
{
    auto* edit = new QLineEdit(designText, parent);
    edit->setGeometry(x, y, w, h);
    return edit;
}

} // namespace

// For example, `a, "b ""c""",,d` gives four items: `a`, `b "c"`, an empty one and `d`. A quote
// that is never closed takes the rest of the text as its item.
QStringList CommaTextItems(const QString& text)
{
    // A NUL ends the text, as it ends a C string.
    const auto at = [&text](qsizetype i) { return i < text.size() ? text[i].unicode() : char16_t{0}; };
    // Zero is not a blank, because the skipping loops run while this holds and must stop at the
    // end of the text.
    const auto blank = [](char16_t c) { return c >= 1 && c <= u' '; };
    QStringList items;
    qsizetype i = 0;
    while (blank(at(i)))
        ++i;
    while (at(i) != 0) {
        QString item;
        if (at(i) == u'"') {
            for (++i; at(i) != 0; ++i) {
                if (at(i) == u'"') {
                    // A lone quote closes the item and is stepped over before leaving, so the
                    // separator check below starts behind it.
                    if (at(i + 1) != u'"') {
                        ++i;
                        break;
                    }
                    ++i;  // a doubled quote stands for one
                }
                item += QChar(at(i));
            }
        } else {
            const qsizetype start = i;
            // Stops at once on a comma, which is how the second of two commas yields an empty
            // item. A quote met after the first character is ordinary text.
            while (at(i) > u' ' && at(i) != u',')
                ++i;
            item = text.mid(start, i - start);
        }
        items << item;
        while (blank(at(i)))
            ++i;
        if (at(i) == u',') {
            // Only a comma that is the very last character adds an item here, since the outer loop
            // is about to end: "a," gives two items, but "a, " gives one.
            if (at(i + 1) == 0)
                items << QString();
            do
                ++i;
            while (blank(at(i)));
        }
    }
    return items;
}

// CustomizeWindowHint switches off the default title bar hints, so each wanted one is listed. The
// controls are children of the dialog and are deleted with it.
TFormProgram::TFormProgram(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Program sweep requirements"));
    setFont(WindowFont());

    // In creation order; every label right-justified.
    const auto label = [this](const QString& caption, int x, int y, int w, int h) {
        auto* l = new Label(caption, this, true, Qt::AlignRight | Qt::AlignVCenter);
        Place(l, x, y, w, h);
        return l;
    };
    Label1 = label(QStringLiteral("Total duration:"), 31, 16, 68, 13);
    Label2 = label(QStringLiteral("Start frequency:"), 24, 80, 75, 13);
    Label3 = label(QStringLiteral("End frequency:"), 184, 80, 72, 13);
    Label4 = label(QStringLiteral("Levels:"), 64, 120, 34, 13);
    Label5 = label(QStringLiteral("Frequency steps:"), 16, 48, 81, 13);
    EditFStart = NewEdit(QStringLiteral("EditFStart"), this, 104, 80, 65, 21);
    EditFEnd = NewEdit(QStringLiteral("EditFEnd"), this, 264, 80, 57, 21);
    EditTotalDuration = NewEdit(QStringLiteral("EditTotalDuration"), this, 104, 16, 65, 21);
    MemoLevels = new QPlainTextEdit(QStringLiteral("MemoLevels"), this);
    MemoLevels->setGeometry(104, 120, 97, 113);
    MemoLevels->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    MemoLevels->setTabChangesFocus(true);  // Enter makes a new line; Tab moves on
    MemoLevels->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    MemoLevels->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    EditNSteps = NewEdit(QStringLiteral("EditNSteps"), this, 104, 48, 65, 21);
    BitBtnOK = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
    BitBtnOK->setGeometry(256, 168, 73, 25);
    BitBtnOK->setDefault(true);  // Enter in an edit box
    BitBtnCancel =
        new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    BitBtnCancel->setGeometry(256, 208, 73, 25);

    // Tab order would otherwise follow creation order, which starts with the start frequency
    // instead of the duration.
    QWidget* const order[] = {EditTotalDuration, EditNSteps, EditFStart, EditFEnd, MemoLevels, BitBtnOK, BitBtnCancel};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // Connected only after the boxes have their initial texts, which are not numbers. textChanged
    // also fires for setText, unlike textEdited, and BoxChange relies on that when it puts a value
    // back.
    connect(EditTotalDuration, &QLineEdit::textChanged, this, &TFormProgram::EditTotalDurationChange);
    connect(EditNSteps, &QLineEdit::textChanged, this, &TFormProgram::EditNStepsChange);
    connect(EditFStart, &QLineEdit::textChanged, this, &TFormProgram::EditFStartChange);
    connect(EditFEnd, &QLineEdit::textChanged, this, &TFormProgram::EditFEndChange);
    // FormKeyDown sees the keys of the four boxes and the memo.
    for (QObject* box :
         std::initializer_list<QObject*>{EditFStart, EditFEnd, EditTotalDuration, MemoLevels, EditNSteps})
        box->installEventFilter(this);
    connect(BitBtnOK, &QPushButton::clicked, this, &TFormProgram::BitBtnOKClick);
    // Escape and the close box reject as well: mrCancel.
    connect(BitBtnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });

    // Client area 336 x 251, fixed; at its designed place, not centred.
    setFixedSize(336, 251);
    move(306, 124);
}

void TFormProgram::showEvent(QShowEvent* event)
{
    // Refilling at each showing picks up what the caller set since the last one and drops anything
    // typed into the memo.
    FormShow();
    // Each showing starts in the first box.
    EditTotalDuration->setFocus();
    QDialog::showEvent(event);
}

void TFormProgram::FormShow()
{
    // A changed text runs the box's change handler, so the caller must set all four numbers above
    // zero first; a field left at 0 would bring up a message during the showing itself.
    EditTotalDuration->setText(QString::number(total_ms));
    EditNSteps->setText(QString::number(n_steps));
    EditFStart->setText(QString::number(f_start));
    EditFEnd->setText(QString::number(f_end));
    MemoLevels->setPlainText(CommaTextItems(levels_text).join(QLatin1Char('\n')));
}

// Runs on every keystroke, not when the box is left. With the field at 500, a text of "0" parses
// but is not above zero: the message says so, the field stays 500 and the box returns to "500".
void TFormProgram::BoxChange(QLineEdit* box, int32_t& field, const QString& what)
{
    const IntParse parsed = ParseInt(box->text().toStdString());
    if (parsed.ok() && parsed.value > 0) {
        field = parsed.value;
        return;
    }
    // Both arguments go in with one arg call, so a percent sign in the first could not be taken
    // for a placeholder.
    ShowPlainMessage(this, QStringLiteral("Bad value for %1 - must be %2")
                               .arg(what, parsed.ok() ? QStringLiteral("greater than zero")
                                                      : QStringLiteral("an integer")));
    // Runs this handler again, which takes the good value; a field that was
    // never good (set so by the caller) leaves the text as it stands.
    box->setText(QString::number(field));
}

void TFormProgram::EditTotalDurationChange() { BoxChange(EditTotalDuration, total_ms, QStringLiteral("duration")); }
void TFormProgram::EditNStepsChange() { BoxChange(EditNSteps, n_steps, QStringLiteral("number of steps")); }
void TFormProgram::EditFStartChange() { BoxChange(EditFStart, f_start, QStringLiteral("start frequency")); }
void TFormProgram::EditFEndChange() { BoxChange(EditFEnd, f_end, QStringLiteral("end frequency")); }

bool TFormProgram::FormKeyDown(QObject* /*sender*/, int key, Qt::KeyboardModifiers /*shift*/)
{
    if (key != Qt::Key_F5)
        return false;
    // Going through the button gives F5 the same path as a mouse click, and no effect while the
    // button is disabled.
    BitBtnOK->click();
    return true;
}

// Nothing is read or checked here, because each change has already been through BoxChange.
void TFormProgram::BitBtnOKClick() { done(mrOk); }

bool TFormProgram::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Returning true keeps the used key from the box. Other keys go on as usual, so typing,
        // Tab and Enter still work.
        if (FormKeyDown(watched, key->key(), key->modifiers()))
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace zv::ui
