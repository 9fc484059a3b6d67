// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/programmed_sweep_dialog_layout.h"

#include "ui/window_style.h"

#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>

namespace zv::ui {

namespace {

// Creates the dialog's controls at fixed pixel positions, then chains their tab order and fixes
// the window's size and place. The edits, the levels view and the buttons are children of the
// dialog, which deletes them, so the pointers put in ui last no longer than the dialog. The edits
// and the levels view start with placeholder texts, to be replaced before the dialog is seen.
QLineEdit* makeEdit(const QString& designText, QWidget* parent, int x, int y, int w, int h)
{
    auto* edit = new QLineEdit(designText, parent);
    edit->setGeometry(x, y, w, h);
    return edit;
}

}  // namespace

void buildProgrammedSweepDialogLayout(QDialog* dialog, ProgrammedSweepDialogWidgets& ui)
{
    dialog->setWindowTitle(QStringLiteral("Program sweep requirements"));
    // The child controls inherit this font unless they set their own.
    dialog->setFont(windowFont());

    // In creation order; every label right-justified.
    const auto label = [dialog](const QString& caption, int x, int y, int w, int h) {
        auto* l = new FittingLabel(caption, dialog, true, Qt::AlignRight | Qt::AlignVCenter);
        placeFittingLabel(l, x, y, w, h);
        return l;
    };
    ui.totalDurationLabel = label(QStringLiteral("Total duration:"), 31, 16, 68, 13);
    ui.startFrequencyLabel = label(QStringLiteral("Start frequency:"), 24, 80, 75, 13);
    ui.endFrequencyLabel = label(QStringLiteral("End frequency:"), 184, 80, 72, 13);
    ui.levelsLabel = label(QStringLiteral("Levels:"), 64, 120, 34, 13);
    ui.stepCountLabel = label(QStringLiteral("Frequency steps:"), 16, 48, 81, 13);
    ui.startFrequencyEdit = makeEdit(QStringLiteral("EditFStart"), dialog, 104, 80, 65, 21);
    ui.endFrequencyEdit = makeEdit(QStringLiteral("EditFEnd"), dialog, 264, 80, 57, 21);
    ui.totalDurationEdit = makeEdit(QStringLiteral("EditTotalDuration"), dialog, 104, 16, 65, 21);
    ui.levelsView = new QPlainTextEdit(QStringLiteral("MemoLevels"), dialog);
    ui.levelsView->setGeometry(104, 120, 97, 113);
    // With wrapping on and both scroll bars off, a long item continues on the next row instead of
    // running out of sight at the right.
    ui.levelsView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    ui.levelsView->setTabChangesFocus(true);  // Enter makes a new line; Tab moves on
    ui.levelsView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui.levelsView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui.stepCountEdit = makeEdit(QStringLiteral("EditNSteps"), dialog, 104, 48, 65, 21);
    ui.okButton =
        new QPushButton(dialog->style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), dialog);
    ui.okButton->setGeometry(256, 168, 73, 25);
    ui.okButton->setDefault(true);  // Enter in an edit box
    ui.cancelButton =
        new QPushButton(dialog->style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), dialog);
    ui.cancelButton->setGeometry(256, 208, 73, 25);

    // Tab would otherwise follow the order of creation, which differs from this one.
    QWidget* const order[] = {ui.totalDurationEdit, ui.stepCountEdit, ui.startFrequencyEdit, ui.endFrequencyEdit,
                              ui.levelsView,        ui.okButton,      ui.cancelButton};
    // Links one pair at a time; each pair begins with the control that ended the one before, which
    // is what makes a single chain of the calls.
    for (size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    // Client area 336 x 251, fixed; at its designed place, not centred.
    dialog->setFixedSize(336, 251);
    // An explicit position also keeps QDialog from placing the window over its parent when shown.
    dialog->move(306, 124);
}

}  // namespace zv::ui
