// SPDX-License-Identifier: GPL-3.0-or-later
// The programmed-sweep dialog and the programmed branch of the speed choice,
// over the scripted device. The window's speed list has no "Programmed"
// entry; the tests add one, select it as a user would, and work the modal
// dialog with keys and clicks while it is shown.
#include "window_fixture.h"

#include "engine/signal_choices.h"
#include "engine/numeric.h"
#include "ui/comma_text.h"
#include "ui/programmed_sweep_dialog.h"
#include "ui/window_style.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>

#include <cmath>
#include <functional>
#include <map>

using namespace zv;
using zv::test::choose;
using zv::test::DialogAnswers;
using zv::test::toggle;
using zv::test::WindowFixture;

namespace {

// Positions in the window's speed list, passed to choose(). They run from 0 to 6, so an entry
// appended to the seven built-in ones lands at index 7.
enum { kFastSmooth, kFastStepped, kSlow, kManual, kWhite, kPink, kNoSweep };
// Positions in the channel mode group, in the order choose() needs them for levelsShown.
enum { kInPhase, kAntiPhase, kIndependent };
// The four edit boxes. The order is shared with boxTexts() and with the names and values arrays in
// badValues_data, which are indexed by these numbers, so a change here must be made there too.
enum Box { kTotal, kSteps, kStart, kEnd };

// The caption and text of the warning for short steps, compared character for character, including
// the bare \r that breaks the line.
const QString kShortCaption = "Sweep too short or too many steps";
const QString kShortText = "Using your requested values results in steps that last less than 100ms.\r"
                           "This may cause gaps in the audible output";
// The text of the warning for long steps stops before the number. Each row that expects it appends
// the new step count, for example "46" for a sweep of 60000 ms.
const QString kLongCaption = "Sweep too long or too few steps";
const QString kLongText = "Using you requested values results in steps that exceed 1.3 seconds - outside the "
                          "program's range.\rNumber of steps will be increased to ";

// Turns a Box number into the live widget. The default branch serves kEnd, so a number outside the
// enum would also give the end frequency box.
QLineEdit* editBox(ui::ProgrammedSweepDialog* d, int box)
{
    switch (box) {
    case kTotal: return d->widgets().totalDurationEdit;
    case kSteps: return d->widgets().stepCountEdit;
    case kStart: return d->widgets().startFrequencyEdit;
    default: return d->widgets().endFrequencyEdit;
    }
}

// Reads the value the dialog holds for a box, as opposed to the text the box shows. badValues
// compares the two after a refusal to see that they still agree.
int32_t fieldOf(ui::ProgrammedSweepDialog* d, int box)
{
    switch (box) {
    case kTotal: return d->values().totalMs;
    case kSteps: return d->values().stepCount;
    case kStart: return d->values().startHz;
    default: return d->values().endHz;
    }
}

// The texts stand in Box order, so removeAt(box) on the result leaves just the other three boxes.
QStringList boxTexts(ui::ProgrammedSweepDialog* d)
{
    return {d->widgets().totalDurationEdit->text(), d->widgets().stepCountEdit->text(),
            d->widgets().startFrequencyEdit->text(), d->widgets().endFrequencyEdit->text()};
}

// Reads the levels view one text block at a time, where a block is one line as the user entered
// it. Lines that are merely wrapped for display stay one item, and an empty view gives one empty
// string rather than an empty list.
QStringList levelLines(ui::ProgrammedSweepDialog* d)
{
    QStringList lines;
    for (QTextBlock b = d->widgets().levelsView->document()->begin(); b.isValid(); b = b.next())
        lines << b.text();
    return lines;
}

// Replaces a box's text by typing over it, key by key, as a user does.
void typeOver(QLineEdit* box, const QString& text)
{
    // Select-all makes the first key replace the old text. Every further key is a change of its
    // own: "90" over "180" passes through "9". A text whose first key is not a good value by
    // itself would therefore raise a message on the way.
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, text);
}

// Adds "Programmed" to the window's speed list; returns its index.
int addProgrammed(ui::MainWindow& window)
{
    // The number given as the item's data ties the entry to the programmed signal kind. The
    // caption is just what the list shows.
    return window.widgets().signalGroup->addItem(QStringLiteral("Programmed"), int(SignalKind::Programmed));
}

// Set when an answer that should have closed the dialog left it open.
bool g_leftOpen = false;

// The programmed-sweep dialog, worked by `act` while it is shown. When
// `closes`, `act` must close it; if it does not, the dialog is cancelled
// (so the test goes on) and g_leftOpen is set.
DialogAnswers::Answer work(std::function<void(ui::ProgrammedSweepDialog*)> act, bool closes = true)
{
    // The function is returned and run later, so it holds copies of act and closes. Its result
    // says whether it took the widget: false for another kind of widget or a dialog not yet
    // visible, true once act has run.
    return [act, closes](QWidget* w) {
        auto* dialog = qobject_cast<ui::ProgrammedSweepDialog*>(w);
        if (!dialog || !dialog->isVisible())
            return false;
        act(dialog);
        // The failure travels through a flag because the return value is already used to say that
        // the widget was taken. Without the reject, the modal dialog would stay up and hold the
        // test.
        if (closes && dialog->isVisible()) {
            g_leftOpen = true;
            dialog->reject();
        }
        return true;
    };
}

// Chooses the Programmed entry and works the dialog; false when the dialog
// was not answered or `act` did not close it.
bool chooseProgrammed(WindowFixture& f, std::function<void(ui::ProgrammedSweepDialog*)> act)
{
    // Allows several calls on one window: a count above seven means that an earlier call has
    // already added the entry, so it is used again. A fresh window has exactly seven and gets the
    // entry at index 7.
    const int index = f.window->widgets().signalGroup->count() > 7 ? 7 : addProgrammed(*f.window);
    // Cleared for each call, so that a dialog left open in an earlier one does not fail this one.
    g_leftOpen = false;
    // The answer has to stand ready before the choice is made, because making the choice is what
    // brings up the modal dialog.
    DialogAnswers answers({work(std::move(act))});
    choose(f.window->widgets().signalGroup, index);
    // Both halves are needed: an answer that was never used means that no dialog appeared, and the
    // flag means that one appeared but act failed to close it.
    return answers.allUsed() && !g_leftOpen;
}

void pressOk(ui::ProgrammedSweepDialog* d) { QTest::mouseClick(d->widgets().okButton, Qt::LeftButton); }

}  // namespace

// Drives the programmed-sweep dialog first by itself, then through a window on the scripted
// device. The window tests build their own WindowFixture, so settings, messages and device calls
// start fresh in each. They mostly follow one pattern: act copies out what it sees while the
// dialog is up, closes it, and the comparisons come after chooseProgrammed() has returned. Qt Test
// runs the slots and pairs each one with the function of the same name ending in _data, which
// supplies its rows.
class ProgrammedSweepDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- The dialog alone. ---

    void layout_data()
    {
        // The name column is not just a label: control() looks the widget up by it, so a row needs
        // a matching entry there.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        // Rectangles are x, y, width, height within the dialog. For the labels, the right edge is
        // what counts: the duration label ends at 31 + 68 - 1 = 98, just left of its box at 104.
        const struct {
            const char* name;
            QRect rect;
            const char* text;
        } rows[] = {
            {"totalDurationLabel", {31, 16, 68, 13}, "Total duration:"},
            {"startFrequencyLabel", {24, 80, 75, 13}, "Start frequency:"},
            {"endFrequencyLabel", {184, 80, 72, 13}, "End frequency:"},
            {"levelsLabel", {64, 120, 34, 13}, "Levels:"},
            {"stepCountLabel", {16, 48, 81, 13}, "Frequency steps:"},
            {"startFrequencyEdit", {104, 80, 65, 21}, "EditFStart"},
            {"endFrequencyEdit", {264, 80, 57, 21}, "EditFEnd"},
            {"totalDurationEdit", {104, 16, 65, 21}, "EditTotalDuration"},
            {"levelsView", {104, 120, 97, 113}, "MemoLevels"},
            {"stepCountEdit", {104, 48, 65, 21}, "EditNSteps"},
            {"okButton", {256, 168, 73, 25}, "OK"},
            {"cancelButton", {256, 208, 73, 25}, "Cancel"},
        };
        for (const auto& r : rows)
            QTest::newRow(r.name) << QString(r.name) << r.rect << QString(r.text);
    }

    // Controls at their designed places with their design texts. Labels are
    // right-justified and fit their text, so only their right edge and top
    // are fixed.
    void layout()
    {
        // Labels and other controls are held to different standards below: a label may change its
        // width with the font, while boxes and buttons must match the whole rectangle.
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        // Built directly and given no values, so the boxes still hold their design texts. The
        // generator's numbers appear when the window shows the dialog, as defaults() checks.
        ui::ProgrammedSweepDialog d;
        QWidget* w = control(d, name);
        QVERIFY2(w, qPrintable(name));
        // A widget's geometry is relative to its parent, so the positions compared below mean
        // something only if the parent is the dialog itself.
        QCOMPARE(w->parentWidget(), &d);
        if (auto* label = qobject_cast<ui::FittingLabel*>(w)) {
            QCOMPARE(label->caption(), text);
            QCOMPARE(label->geometry().right(), geometry.right());
            QCOMPARE(label->y(), geometry.y());
            QVERIFY(label->alignment() & Qt::AlignRight);
            QVERIFY2(label->sizeHint().width() <= label->width(), qPrintable(text));
            // A label that grows with its text does so to the left, its right edge being fixed.
            // This bounds the growth: the start frequency label, with its right edge at 98, may be
            // at most 99 pixels wide before it runs out of the dialog.
            QVERIFY(label->x() >= 0);
        } else {
            QCOMPARE(w->geometry(), geometry);
            if (auto* edit = qobject_cast<QLineEdit*>(w))
                QCOMPARE(edit->text(), text);
            else if (auto* memo = qobject_cast<QPlainTextEdit*>(w))
                QCOMPARE(memo->toPlainText(), text);
            else if (auto* button = qobject_cast<QPushButton*>(w))
                QCOMPARE(button->text(), text);
        }
    }

    void dialogShape()
    {
        ui::ProgrammedSweepDialog d;
        QCOMPARE(d.windowTitle(), QString("Program sweep requirements"));
        // Equal minimum and maximum sizes are what keep the user from resizing the dialog, which
        // the fixed control positions depend on.
        QCOMPARE(d.size(), QSize(336, 251));
        QCOMPARE(d.minimumSize(), QSize(336, 251));
        QCOMPARE(d.maximumSize(), QSize(336, 251));
        // The position is set before the dialog is ever shown. defaults() finds the same point
        // when the window shows it.
        QCOMPARE(d.pos(), QPoint(306, 124));
        const Qt::WindowFlags flags = d.windowFlags();
        // The window type and the hints share one set of bits. The mask leaves the type alone, so
        // that the hints tested below do not disturb the comparison.
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));
        QCOMPARE(d.font(), ui::windowFont());
        QCOMPARE(d.widgets().stepCountEdit->font(), ui::windowFont());

        // The default button is the one Enter presses from an edit box, so the Enter rows of
        // closing() rest on this.
        QVERIFY(d.widgets().okButton->isDefault());
        QVERIFY(!d.widgets().cancelButton->isDefault());
        QVERIFY(!d.widgets().okButton->icon().isNull());
        QVERIFY(!d.widgets().cancelButton->icon().isNull());
        // Lets Tab leave the levels view instead of typing a tab character. Both the tab order
        // below and enterInTheMemo() depend on it.
        QVERIFY(d.widgets().levelsView->tabChangesFocus());
        QCOMPARE(d.widgets().levelsView->lineWrapMode(), QPlainTextEdit::WidgetWidth);

        // Tab order: duration, steps, start, end, levels, OK, Cancel, around.
        const QList<QWidget*> order{d.widgets().totalDurationEdit,  d.widgets().stepCountEdit,
                                    d.widgets().startFrequencyEdit, d.widgets().endFrequencyEdit,
                                    d.widgets().levelsView,         d.widgets().okButton,
                                    d.widgets().cancelButton,       d.widgets().totalDurationEdit};
        // The list ends with the box it began with, so its eight entries give seven hops, the last
        // of them from Cancel back to the duration.
        for (int i = 1; i < order.size(); ++i)
            QCOMPARE(nextTabStop(order[i - 1]), order[i]);
        // Every caption fits its button beside the glyph.
        for (QPushButton* b : {d.widgets().okButton, d.widgets().cancelButton})
            QVERIFY(QFontMetrics(b->font()).horizontalAdvance(b->text()) + b->iconSize().width() + 12 <= b->width());
    }

    void commaText_data()
    {
        // The rows fix how a text is split: commas, blanks and line breaks separate, and double
        // quotes hold an item together. A text with nothing but blanks has no items at all, not
        // one empty item.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("one level") << "-12" << QStringList{"-12"};
        QTest::newRow("off") << "Off" << QStringList{"Off"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("blanks only") << "  \t " << QStringList{};
        QTest::newRow("commas") << "-12,-20" << QStringList{"-12", "-20"};
        QTest::newRow("blanks") << "-12  -20" << QStringList{"-12", "-20"};
        // Blanks around a comma belong to that comma, so " , " separates once and no empty item
        // appears between a and b.
        QTest::newRow("comma and blanks") << " a , b ,c " << QStringList{"a", "b", "c"};
        // Unlike blanks, commas do not merge: the first ends "a" and the second ends an empty
        // item. By the same rule, a comma at the start or the end leaves an empty item on its
        // outer side.
        QTest::newRow("two commas") << "a,,b" << QStringList{"a", "", "b"};
        QTest::newRow("leading comma") << ",a" << QStringList{"", "a"};
        QTest::newRow("trailing comma") << "a," << QStringList{"a", ""};
        QTest::newRow("quoted blank") << "\"left -12\",Off" << QStringList{"left -12", "Off"};
        QTest::newRow("quoted comma") << "\"a,b\" c" << QStringList{"a,b", "c"};
        // Without the C++ escapes the text is "say ""hi""": within a quoted item, two quotes in a
        // row stand for one, and a single quote ends the item.
        QTest::newRow("doubled quote") << "\"say \"\"hi\"\"\"" << QStringList{"say \"hi\""};
        QTest::newRow("empty quotes") << "\"\",x" << QStringList{"", "x"};
        // The closing quote ends the item by itself, so the b that follows directly starts a new
        // one without any separator.
        QTest::newRow("text after quotes") << "\"a\"b" << QStringList{"a", "b"};
        // With no closing quote, the item runs to the end of the text, and the comma and blank in
        // it are kept as ordinary characters.
        QTest::newRow("unclosed quote") << "\"a, b" << QStringList{"a, b"};
        QTest::newRow("line breaks") << "a\r\nb" << QStringList{"a", "b"};
    }

    void commaText()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, items);
        QCOMPARE(ui::commaTextItems(text), items);
    }

    // --- Through the window. ---

    // The defaults: the dialog shows the generator's values and the left
    // level; OK takes them over with a step of 250 ms and no message.
    void defaults()
    {
        WindowFixture f;
        auto* w = f.window.get();
        QCOMPARE(w->widgets().programmedSweepDialog, nullptr);  // made at its first showing
        // Filled in while the dialog is up and compared afterwards, because focus, visibility and
        // contents can change once it closes.
        QStringList boxes, memo;
        QPoint pos;
        bool modal = false;
        QWidget* focus = nullptr;
        ui::ProgrammedSweepDialog* shown = nullptr;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            shown = d;
            boxes = boxTexts(d);
            memo = levelLines(d);
            pos = d->pos();
            modal = d->isModal() && d->windowModality() == Qt::ApplicationModal;
            focus = d->focusWidget();
            pressOk(d);
        }));
        // The pointer can still be used here because the window keeps the dialog after it closes:
        // it is hidden, not deleted.
        QCOMPARE(shown, w->widgets().programmedSweepDialog);
        QCOMPARE(shown->parentWidget(), w);
        QVERIFY(!shown->isVisible());
        // Duration, steps, F1 and F2 as the generator holds them. 45000 ms over 180 steps gives
        // the 250 ms step checked below, which lies within 100 to 1300 ms and so raises no
        // warning.
        QCOMPARE(boxes, (QStringList{"45000", "180", "300", "3000"}));
        QCOMPARE(memo, QStringList{"-12"});
        QCOMPARE(pos, QPoint(306, 124));
        QVERIFY(modal);
        QCOMPARE(focus, shown->widgets().totalDurationEdit);

        QVERIFY(f.messages.empty());
        QCOMPARE(f.engine().settings().kind, SignalKind::Programmed);
        QCOMPARE(f.engine().settings().steps.totalMs, 45000);
        QCOMPARE(f.engine().settings().steps.count, 180);
        QCOMPARE(f.engine().settings().steps.stepMs, 250);
        // Step 4 of the speed choice.
        QCOMPARE(w->widgets().startFrequencyEdit->text(), QString("300"));
        QCOMPARE(w->widgets().endFrequencyEdit->text(), QString("3000"));
        // isVisibleTo(w) asks whether the box would be seen if the window were, so the answer does
        // not depend on the window being on screen.
        QVERIFY(w->widgets().startFrequencyEdit->isVisibleTo(w) && w->widgets().endFrequencyEdit->isVisibleTo(w));
        QVERIFY(!w->widgets().halfOctaveMarkerCheck->isEnabled() && !w->widgets().lastMarkerLabel->isEnabled());
        QVERIFY(!w->widgets().leftFrequencyBar->isEnabled() && !w->widgets().lockFrequenciesCheck->isEnabled());
        QCOMPARE(w->widgets().leftBarFrequencyLabel->caption(), QString("300"));
        // Both bars start at F1, so the right label shows 300 as well, not the end frequency.
        QCOMPARE(w->widgets().rightBarFrequencyLabel->caption(), QString("300"));
        QCOMPARE(w->widgets().nowPlayingLabel->caption(), QString("programmed"));
        QCOMPARE(f.playback().cursor().pendingManualStep, ManualStep::None);
        QCOMPARE(f.dev->count("open"), 0);  // nothing was playing: nothing starts
        // The window's own list never offers the entry.
        WindowFixture plain;
        // Seven built-in entries is also the figure chooseProgrammed() counts on when it decides
        // whether the entry has been added.
        QCOMPARE(plain.window->widgets().signalGroup->count(), 7);
    }

    // The memo shows the left level's text, one item per line.
    void levelsShown_data()
    {
        QTest::addColumn<int>("channels");
        // The bars hold a positive number and the levels view shows it with a minus sign: a bar at
        // 12 reads "-12".
        QTest::addColumn<int>("leftLevel");
        QTest::addColumn<int>("rightLevel");
        QTest::addColumn<bool>("leftOff");
        QTest::addColumn<QString>("memo");
        QTest::newRow("in phase") << int(kInPhase) << 12 << 12 << false << "-12";
        // Switching the left channel off replaces the number by "Off", although the bar still
        // stands at 12.
        QTest::newRow("left off") << int(kInPhase) << 12 << 12 << true << "Off";
        QTest::newRow("anti-phase") << int(kAntiPhase) << 20 << 20 << false << "-20";
        // The two sides differ here, so that a dialog reading the right level would show -20 and
        // fail.
        QTest::newRow("independent") << int(kIndependent) << 5 << 20 << false << "-5";
        QTest::newRow("independent right moved") << int(kIndependent) << 12 << 26 << false << "-12";
    }

    void levelsShown()
    {
        QFETCH(int, channels);
        QFETCH(int, leftLevel);
        QFETCH(int, rightLevel);
        QFETCH(bool, leftOff);
        QFETCH(QString, memo);
        WindowFixture f;
        auto* w = f.window.get();
        // The mode is chosen before the bars are moved, so that the moves take place under the
        // mode being tested.
        choose(w->widgets().channelModeGroup, channels);
        if (leftLevel != 12) {
            w->widgets().leftLevelBar->setSliderPosition(leftLevel);
            // Lets whatever the move has queued run before the other bar is read and perhaps
            // moved.
            QCoreApplication::processEvents();
        }
        // The right bar's current value is compared, not a fixed 12, because the move on the left
        // may already have brought it to the wanted place.
        if (rightLevel != w->widgets().rightLevelBar->value()) {
            w->widgets().rightLevelBar->setSliderPosition(rightLevel);
            QCoreApplication::processEvents();
        }
        // Makes sure the bars really stand where the row asks before the dialog is opened.
        // Otherwise a wrong text in the levels view could come from the setup.
        QCOMPARE(w->widgets().leftLevelBar->value(), leftLevel);
        QCOMPARE(w->widgets().rightLevelBar->value(), rightLevel);
        if (leftOff)
            toggle(w->widgets().leftOnCheck);
        QStringList lines;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            lines = levelLines(d);
            // Nothing is to be taken over here, but chooseProgrammed() fails unless act closes the
            // dialog, so Escape ends it.
            QTest::keyClick(d->widgets().stepCountEdit, Qt::Key_Escape);
        }));
        QCOMPARE(lines, QStringList{memo});
    }

    // The step checks after OK: warnings in order with their captions, then
    // the values taken over.
    void stepChecks_data()
    {
        // The step length is total divided by steps, with the remainder dropped. Below 100 ms
        // there is a warning and the values stay. Above 1300 ms there is a warning, the step
        // becomes 1300 ms and the count becomes total / 1300. Both limits are themselves allowed.
        QTest::addColumn<QString>("total");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QStringList>("warnings");  // caption, text, ...
        QTest::addColumn<int>("nSteps");
        QTest::addColumn<int>("stepMs");
        QTest::newRow("defaults") << "45000"
                                  << "180" << QStringList{} << 180 << 250;
        QTest::newRow("90 ms") << "9000"
                               << "100" << QStringList{kShortCaption, kShortText} << 100 << 90;
        QTest::newRow("exactly 100 ms") << "10000"
                                        << "100" << QStringList{} << 100 << 100;
        // 9999 / 100 is 99.99, cut to 99, so a sweep just 1 ms shorter than the row above gets the
        // warning.
        QTest::newRow("99 ms") << "9999"
                               << "100" << QStringList{kShortCaption, kShortText} << 100 << 99;
        QTest::newRow("exactly 1300 ms") << "13000"
                                         << "10" << QStringList{} << 10 << 1300;
        // 13010 / 10 = 1301 is one over the limit. The new count is 13010 / 1300 = 10, the same as
        // before, so just the step length changes and the steps cover 13000 of the 13010 ms.
        QTest::newRow("1301 ms") << "13010"
                                 << "10" << QStringList{kLongCaption, kLongText + "10"} << 10 << 1300;
        // 60000 / 10 = 6000 ms is too long. 60000 / 1300 gives 46, and 46 steps of 1300 ms come to
        // 59800 ms, 200 ms short of the duration asked for.
        QTest::newRow("6000 ms") << "60000"
                                 << "10" << QStringList{kLongCaption, kLongText + "46"} << 46 << 1300;
        // The largest duration a box takes: 2147483647 / 1300 gives 1651910 with 647 ms left over.
        QTest::newRow("one long step") << "2147483647"
                                       << "1" << QStringList{kLongCaption, kLongText + "1651910"} << 1651910 << 1300;
        // 1000 / 999 is cut to 1 ms. The short-step warning does not alter the values, so 999
        // steps are kept.
        QTest::newRow("1 ms") << "1000"
                              << "999" << QStringList{kShortCaption, kShortText} << 999 << 1;
        // The largest number in both boxes divides to exactly 1 ms, so the count is taken over at
        // the top of the 32-bit range.
        QTest::newRow("many steps") << "2147483647"
                                    << "2147483647" << QStringList{kShortCaption, kShortText} << 2147483647 << 1;
    }

    void stepChecks()
    {
        QFETCH(QString, total);
        QFETCH(QString, steps);
        QFETCH(QStringList, warnings);
        QFETCH(int, nSteps);
        QFETCH(int, stepMs);
        WindowFixture f;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            typeOver(d->widgets().totalDurationEdit, total);
            typeOver(d->widgets().stepCountEdit, steps);
            // Typing alone must raise no message, since the step length is checked after OK. If
            // this fails, it returns from the lambda before F5 is pressed, so the dialog is still
            // open and chooseProgrammed() reports that as a failure too.
            QVERIFY(f.messages.empty());
            QTest::keyClick(d->widgets().stepCountEdit, Qt::Key_F5);
        }));
        QStringList seen;
        // Captions and texts are gathered into one flat list in the order they came, so the
        // comparison below also catches a missing, extra or misplaced warning.
        for (const ui::Message& m : f.messages) {
            QCOMPARE(m.kind, ui::MessageKind::Warning);
            seen << m.caption << m.text;
        }
        QCOMPARE(seen, warnings);
        // The duration stays as typed even when the count was raised and the steps no longer add
        // up to it: 60000 remains beside 46 steps of 1300 ms.
        QCOMPARE(f.engine().settings().steps.totalMs, total.toInt());
        QCOMPARE(f.engine().settings().steps.count, nSteps);
        QCOMPARE(f.engine().settings().steps.stepMs, stepMs);
        // A raised count is written back to the dialog's own values as well, not just to the
        // generator's settings.
        QCOMPARE(f.window->widgets().programmedSweepDialog->values().stepCount, nSteps);
    }

    // A box refuses anything but a whole number above zero: its message,
    // and the last good value back. Pasted text counts as one change, typed
    // text as one change a key.
    void badValues_data()
    {
        // Each of the four boxes goes through the same set of rows and differs in its name and
        // starting value. \b in the keys column stands for Backspace.
        QTest::addColumn<int>("box");
        // "type": keys at the end; "home": keys at the start; "all": keys over
        // the whole text; "paste": the text over the whole text, one change.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("after");
        // Indexed by Box. The values are the generator's defaults, which the boxes show when the
        // dialog opens.
        const QString names[] = {"duration", "number of steps", "start frequency", "end frequency"};
        const QString values[] = {"45000", "180", "300", "3000"};
        for (int box = kTotal; box <= kEnd; ++box) {
            // Two refusals are kept apart: text that is not a 32-bit whole number, and a number
            // that is zero or less. A lone "-" is the first kind, while "-" typed in front of
            // 45000 makes -45000, which is the second.
            const QString notInt = "Bad value for " + names[box] + " - must be an integer";
            const QString notPositive = "Bad value for " + names[box] + " - must be greater than zero";
            // The starting text is also the last good value, so a row whose first change is
            // refused expects it back unchanged.
            const QString v = values[box];
            // Returns a pointer because a test row object cannot be copied. The row already holds
            // its box number, so the uses below stream just the remaining four columns.
            const auto row = [&](const char* name) {
                return &(QTest::newRow(qPrintable(names[box] + ": " + name)) << box);
            };
            *row("letter") << "type"
                           << "x" << QStringList{notInt} << v;
            *row("letter inside") << "home"
                                  << "a" << QStringList{notInt} << v;
            *row("last digit deleted") << "type"
                                       << "\b" << QStringList{} << v.left(v.size() - 1);
            *row("all deleted") << "all"
                                << "\b" << QStringList{notInt} << v;
            *row("lone minus") << "all"
                               << "-" << QStringList{notInt} << v;
            *row("lone plus") << "all"
                              << "+" << QStringList{notInt} << v;
            *row("lone dollar") << "all"
                                << "$" << QStringList{notInt} << v;
            *row("blank") << "all"
                          << " " << QStringList{notInt} << v;
            *row("trailing blank") << "type"
                                   << " " << QStringList{notInt} << v;
            *row("zero") << "all"
                         << "0" << QStringList{notPositive} << v;
            *row("zero pasted") << "paste"
                                << "0" << QStringList{notPositive} << v;
            *row("negative") << "home"
                             << "-" << QStringList{notPositive} << v;
            *row("negative pasted") << "paste"
                                    << "-5" << QStringList{notPositive} << v;
            *row("decimal point") << "type"
                                  << "." << QStringList{notInt} << v;
            *row("too large") << "paste"
                              << "2147483648" << QStringList{notInt} << v;
            *row("largest") << "paste"
                            << "2147483647" << QStringList{} << "2147483647";
            *row("leading blanks and plus") << "paste"
                                            << "  +77" << QStringList{} << "  +77";
            *row("hexadecimal") << "paste"
                                << "$1F" << QStringList{} << "$1F";
            *row("digits") << "all"
                           << "42" << QStringList{} << "42";
        }
        // Each key is a change: the last good value is the one before the
        // key that overflowed.
        QTest::newRow("duration: typed past the range")
            << int(kTotal) << "type"
            << "00000" << QStringList{"Bad value for duration - must be an integer"} << "450000000";
    }

    void badValues()
    {
        QFETCH(int, box);
        QFETCH(QString, how);
        QFETCH(QString, keys);
        QFETCH(QStringList, messages);
        QFETCH(QString, after);
        WindowFixture f;
        QStringList others, othersAfter;
        QString text;
        int32_t field = 0;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            QLineEdit* edit = editBox(d, box);
            // Taken before and after the edit with the box under test removed, to show that a
            // refusal does not touch the other three.
            others = boxTexts(d);
            others.removeAt(box);
            edit->setFocus();
            if (how == "paste") {
                // Inserting over a selection replaces it in one change, so the box never passes
                // through an empty text or a partial number as it would when typed.
                edit->selectAll();
                edit->insert(keys);
            } else {
                if (how == "all")
                    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
                else
                    QTest::keyClick(edit, how == "home" ? Qt::Key_Home : Qt::Key_End);
                // Each key is judged on its own. After 45000, four more zeros give 450000000,
                // which is good. The fifth would make 4500000000, past 2147483647, so just that
                // key is undone.
                for (QChar c : keys) {
                    // Backspace is sent by its key code, while the other characters can be passed
                    // as they are.
                    if (c == '\b')
                        QTest::keyClick(edit, Qt::Key_Backspace);
                    else
                        QTest::keyClick(edit, c.toLatin1());
                }
            }
            // Read before Escape, while the dialog still holds the state the edit has left.
            text = edit->text();
            field = fieldOf(d, box);
            othersAfter = boxTexts(d);
            othersAfter.removeAt(box);
            QTest::keyClick(edit, Qt::Key_Escape);
        }));
        QStringList seen;
        for (const ui::Message& m : f.messages) {
            // A bad value brings a plain message under the application's title, unlike the step
            // checks after OK, which bring warnings with captions of their own.
            QCOMPARE(m.kind, ui::MessageKind::Plain);
            QCOMPARE(m.caption, QString("Zarvotone"));
            seen << m.text;
        }
        QCOMPARE(seen, messages);
        QCOMPARE(text, after);
        // The box keeps accepted text as entered, blanks, plus and dollar signs included, so the
        // stored value is compared with what parseInt makes of that text.
        QCOMPARE(field, parseInt(after.toStdString()).value);
        QCOMPARE(othersAfter, others);
        // Cancelled: the window keeps its values.
        QCOMPARE(f.engine().settings().steps.count, 180);
        QCOMPARE(f.engine().settings().steps.totalMs, 45000);
    }

    // Every way of closing: OK with the button, F5 in any box or the levels view,
    // Enter in an edit box; Cancel with the button, Escape, the close box.
    void closing_data()
    {
        // target is the widget that gets the focus and the keys, and way is how the dialog is
        // closed. An empty target is for the ways that do not go through a particular widget. ok
        // says whether the values are to be taken over.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("ok");
        const char* boxes[] = {"duration", "steps", "start", "end"};
        for (const char* box : boxes) {
            QTest::newRow(qPrintable(QString("F5 in ") + box)) << box << "F5" << true;
            QTest::newRow(qPrintable(QString("Shift+F5 in ") + box)) << box << "Shift+F5" << true;
            QTest::newRow(qPrintable(QString("Enter in ") + box)) << box << "Enter" << true;
            QTest::newRow(qPrintable(QString("keypad Enter in ") + box)) << box << "keypad Enter" << true;
            QTest::newRow(qPrintable(QString("Escape in ") + box)) << box << "Escape" << false;
        }
        QTest::newRow("F5 in memo") << "memo"
                                    << "F5" << true;
        QTest::newRow("Escape in memo") << "memo"
                                        << "Escape" << false;
        QTest::newRow("OK button") << ""
                                   << "OK" << true;
        QTest::newRow("Space on OK") << "ok"
                                     << "Space" << true;
        QTest::newRow("Cancel button") << ""
                                       << "Cancel" << false;
        // OK is the default button, but a focused button takes Enter for itself, so this must
        // cancel.
        QTest::newRow("Enter on focused Cancel") << "cancel"
                                                 << "Enter" << false;
        QTest::newRow("close box") << ""
                                   << "close" << false;
    }

    void closing()
    {
        QFETCH(QString, target);
        QFETCH(QString, way);
        QFETCH(bool, ok);
        WindowFixture f;
        auto* w = f.window.get();
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            // Three boxes are changed first, so that OK and Cancel leave different results behind.
            // The duration is left at 45000, which makes the step 45000 / 90 = 500 ms after OK.
            typeOver(d->widgets().stepCountEdit, "90");
            typeOver(d->widgets().startFrequencyEdit, "400");
            typeOver(d->widgets().endFrequencyEdit, "4000");
            // Built in here because the dialog's widgets can be reached only once it is shown. The
            // empty name maps to the duration box, which gives the focus a defined place, and at()
            // throws on a name that is not listed.
            const std::map<QString, QWidget*> targets = {{"duration", d->widgets().totalDurationEdit},
                                                         {"steps", d->widgets().stepCountEdit},
                                                         {"start", d->widgets().startFrequencyEdit},
                                                         {"end", d->widgets().endFrequencyEdit},
                                                         {"memo", d->widgets().levelsView},
                                                         {"ok", d->widgets().okButton},
                                                         {"cancel", d->widgets().cancelButton},
                                                         {"", d->widgets().totalDurationEdit}};
            QWidget* t = targets.at(target);
            t->setFocus();
            if (way == "F5")
                QTest::keyClick(t, Qt::Key_F5);
            else if (way == "Shift+F5")
                QTest::keyClick(t, Qt::Key_F5, Qt::ShiftModifier);
            else if (way == "Enter")
                QTest::keyClick(t, Qt::Key_Return);
            else if (way == "keypad Enter")
                QTest::keyClick(t, Qt::Key_Enter, Qt::KeypadModifier);
            else if (way == "Escape")
                QTest::keyClick(t, Qt::Key_Escape);
            else if (way == "Space")
                QTest::keyClick(t, Qt::Key_Space);
            else if (way == "OK")
                pressOk(d);
            else if (way == "Cancel")
                QTest::mouseClick(d->widgets().cancelButton, Qt::LeftButton);
            else
                d->close();
        }));
        QVERIFY(f.messages.empty());
        QCOMPARE(f.engine().settings().kind, SignalKind::Programmed);  // either way
        QCOMPARE(f.engine().settings().steps.totalMs, 45000);
        QCOMPARE(f.engine().settings().steps.count, ok ? 90 : 180);
        QCOMPARE(f.engine().settings().steps.stepMs, ok ? 500 : 250);
        QCOMPARE(w->widgets().startFrequencyEdit->text(), QString(ok ? "400" : "300"));
        QCOMPARE(w->widgets().endFrequencyEdit->text(), QString(ok ? "4000" : "3000"));
        // The bar's label must follow F1 whichever way the dialog was closed.
        QCOMPARE(w->widgets().leftBarFrequencyLabel->caption(), w->widgets().startFrequencyEdit->text());
        QCOMPARE(f.engine().settings().startHz, 300);  // written only when output starts
        QCOMPARE(f.engine().settings().endHz, 3000);
    }

    // Enter in the levels view makes a new line and leaves the dialog open; Tab
    // moves on to OK.
    void enterInTheMemo()
    {
        WindowFixture f;
        QStringList lines;
        bool open = false;
        QWidget* afterTab = nullptr;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            d->widgets().levelsView->setFocus();
            // Puts the cursor after "-12", so that Enter adds a line below instead of splitting
            // the one that is there.
            d->widgets().levelsView->moveCursor(QTextCursor::End);
            // The levels view uses this key itself, so it does not reach the default button. In
            // the edit boxes the same key means OK.
            QTest::keyClick(d->widgets().levelsView, Qt::Key_Return);
            QTest::keyClicks(d->widgets().levelsView, "-3");
            lines = levelLines(d);
            // Noted before Tab and F5 are sent, so it shows the effect of Enter alone.
            open = d->isVisible();
            QTest::keyClick(d->widgets().levelsView, Qt::Key_Tab);
            // The dialog's own focus, which does not wait for the window
            // system to make the dialog the active window (on a busy
            // machine that can come later than this).
            afterTab = d->focusWidget();
            // Sent to the levels view although the focus has moved on. It closes the dialog as OK,
            // which chooseProgrammed() needs.
            QTest::keyClick(d->widgets().levelsView, Qt::Key_F5);
        }));
        QCOMPARE(lines, (QStringList{"-12", "-3"}));
        QVERIFY(open);
        QCOMPARE(afterTab, f.window->widgets().programmedSweepDialog->widgets().okButton);
        QVERIFY(f.messages.empty());
    }

    // Start and end frequencies typed in the dialog land in F1 and F2 and
    // their range labels; the range choice is not touched.
    void frequenciesTakenOver()
    {
        WindowFixture f;
        auto* w = f.window.get();
        QVERIFY(chooseProgrammed(f, [](ui::ProgrammedSweepDialog* d) {
            typeOver(d->widgets().startFrequencyEdit, "100");
            typeOver(d->widgets().endFrequencyEdit, "8000");
            QTest::keyClick(d->widgets().endFrequencyEdit, Qt::Key_Return);
        }));
        QCOMPARE(w->widgets().startFrequencyEdit->text(), QString("100"));
        QCOMPARE(w->widgets().endFrequencyEdit->text(), QString("8000"));
        // The start labels and the current frequency labels of both bars all show F1, the place
        // where the sweep begins.
        for (ui::FittingLabel* l : {w->widgets().leftBarStartLabel, w->widgets().rightBarStartLabel,
                                    w->widgets().leftBarFrequencyLabel, w->widgets().rightBarFrequencyLabel})
            QCOMPARE(l->caption(), QString("100"));
        for (ui::FittingLabel* l : {w->widgets().leftBarEndLabel, w->widgets().rightBarEndLabel})
            QCOMPARE(l->caption(), QString("8000"));
        // 100 to 8000 Hz differs from the 300 to 3000 Hz the window began with, yet the range
        // setting stays at the one it had.
        QCOMPARE(f.engine().settings().range, FrequencyRange::Speech);
        QVERIFY(f.messages.empty());
    }

    // Cancel changes nothing, not even F1 and F2 typed in the window; the
    // dialog shows the generator's F1 and F2, not what the boxes hold.
    void cancelChangesNothing()
    {
        WindowFixture f;
        auto* w = f.window.get();
        choose(w->widgets().signalGroup, kSlow);
        // Text put into the window's boxes does not reach the generator until output starts, so
        // the dialog is expected to open with 300 and 3000 all the same.
        w->widgets().startFrequencyEdit->setText("555");
        w->widgets().endFrequencyEdit->setText("6666");
        QStringList boxes;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            // Copied before anything is typed, so these are the values the dialog opened with.
            boxes = boxTexts(d);
            typeOver(d->widgets().totalDurationEdit, "1000");
            typeOver(d->widgets().stepCountEdit, "7");
            typeOver(d->widgets().startFrequencyEdit, "20");
            typeOver(d->widgets().endFrequencyEdit, "20000");
            QTest::mouseClick(d->widgets().cancelButton, Qt::LeftButton);
        }));
        QCOMPARE(boxes, (QStringList{"45000", "180", "300", "3000"}));
        QCOMPARE(f.engine().settings().steps.totalMs, 45000);
        QCOMPARE(f.engine().settings().steps.count, 180);
        QCOMPARE(f.engine().settings().steps.stepMs, 250);
        // The window's boxes keep what was typed there. Cancel neither brings in the dialog's 20
        // and 20000 nor puts the generator's 300 and 3000 back.
        QCOMPARE(w->widgets().startFrequencyEdit->text(), QString("555"));
        QCOMPARE(w->widgets().endFrequencyEdit->text(), QString("6666"));
        // Cancel discards the values, not the choice of speed: the kind is Programmed all the
        // same.
        QCOMPARE(f.engine().settings().kind, SignalKind::Programmed);
        QVERIFY(f.messages.empty());
    }

    // One dialog, shown again and again: each showing starts from the
    // generator's values, so edits before a Cancel are forgotten.
    void dialogReused()
    {
        WindowFixture f;
        auto* w = f.window.get();
        QVERIFY(chooseProgrammed(f, [](ui::ProgrammedSweepDialog* d) {
            typeOver(d->widgets().stepCountEdit, "90");
            QTest::keyClick(d->widgets().stepCountEdit, Qt::Key_Escape);
        }));
        ui::ProgrammedSweepDialog* first = w->widgets().programmedSweepDialog;
        // Moves to another speed, so that choosing Programmed again is a real change of the list's
        // selection.
        choose(w->widgets().signalGroup, kFastSmooth);
        QStringList boxes;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            boxes = boxTexts(d);
            // 9000 / 90 is exactly 100 ms, the shortest step without a warning. The step count is
            // 90 again, the number discarded the first time, but here it is confirmed with F5.
            typeOver(d->widgets().stepCountEdit, "90");
            typeOver(d->widgets().totalDurationEdit, "9000");
            QTest::keyClick(d->widgets().stepCountEdit, Qt::Key_F5);
        }));
        QCOMPARE(w->widgets().programmedSweepDialog, first);
        // 180, not the 90 typed before Escape, shows that the boxes were filled afresh for this
        // showing.
        QCOMPARE(boxes, (QStringList{"45000", "180", "300", "3000"}));
        QCOMPARE(f.engine().settings().steps.stepMs, 100);
        choose(w->widgets().signalGroup, kManual);  // the count taken over holds for the other stepped modes
        // The manual bar has one position for each step, so its maximum follows the count that the
        // dialog set.
        QCOMPARE(w->widgets().leftFrequencyBar->maximum(), 90);
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            boxes = boxTexts(d);
            QTest::keyClick(d->widgets().stepCountEdit, Qt::Key_Escape);
        }));
        // After an OK, the next showing starts from the values taken over: 9000 and 90 instead of
        // the defaults.
        QCOMPARE(boxes, (QStringList{"9000", "90", "300", "3000"}));
        // Looks through the window's children as well, since a second dialog made and left behind
        // would not show in the pointer compared above.
        QCOMPARE(w->findChildren<ui::ProgrammedSweepDialog*>().size(), qsizetype(1));
    }

    // A playing output stops before the dialog shows; after OK the output
    // starts again with the programmed sweep, which ends by itself after its
    // last step.
    void playbackStopsThenPlaysTheProgram()
    {
        WindowFixture f;
        auto* w = f.window.get();
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->count("open"), 1);
        const size_t before = f.dev->blocks.size();  // the fast sweep's loop
        // Both start as true, the wrong answer, so the checks below fail unless act really ran and
        // saw the output stopped.
        bool playingWhileShown = true, openWhileShown = true;
        QString startCaption;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            playingWhileShown = f.playback().isPlaying();
            openWhileShown = f.dev->isOpen;
            startCaption = w->widgets().startButton->text();
            typeOver(d->widgets().totalDurationEdit, "1000");
            typeOver(d->widgets().stepCountEdit, "5");
            typeOver(d->widgets().startFrequencyEdit, "100");
            typeOver(d->widgets().endFrequencyEdit, "8000");
            pressOk(d);
        }));
        QVERIFY(!playingWhileShown);
        QVERIFY(!openWhileShown);
        QCOMPARE(startCaption, QString("&Start"));
        // One close, for the first playback. The restarted one is still running at this point.
        QCOMPARE(f.dev->succeeded("close"), 1);

        // Restarted in the programmed mode: 5 steps of 200 ms.
        QCOMPARE(f.dev->count("open"), 2);
        QVERIFY(f.playback().isPlaying());
        f.pump();  // the device has reported open: two blocks queued
        QCOMPARE(f.dev->blocks.size(), before + 2);
        // F1 and F2 reach the generator's settings when output starts, so the restart has already
        // written the dialog's values here.
        QCOMPARE(f.engine().settings().startHz, 100);
        QCOMPARE(f.engine().settings().endHz, 8000);
        QCOMPARE(f.engine().settings().steps.count, 5);
        QCOMPARE(f.engine().settings().steps.stepMs, 200);
        // The level controls and the range, mode and speed groups are locked.
        for (QWidget* c : std::initializer_list<QWidget*>{w->widgets().signalGroup, w->widgets().sweepLawGroup,
                                                          w->widgets().rangeGroup, w->widgets().leftLevelBar,
                                                          w->widgets().rightLevelBar, w->widgets().leftOnCheck,
                                                          w->widgets().rightOnCheck})
            QVERIFY(!c->isEnabled());

        // The limit is there so that a sweep that never ends fails the check below instead of
        // hanging the test. Five steps need far fewer than 20 rounds.
        for (int i = 0; i < 20 && f.dev->isOpen; ++i)
            f.complete();
        QVERIFY(!f.dev->isOpen);
        // One block for each step and none after the fifth: the programmed sweep does not start
        // over.
        QCOMPARE(f.dev->blocks.size() - before, size_t{5});
        // 200 ms at 44100 frames a second is 8820 frames, each with a left and a right sample.
        // Blocks before this range belong to the earlier fast sweep and are skipped.
        for (size_t i = before; i < f.dev->blocks.size(); ++i)
            QCOMPARE(f.dev->blocks[i].samples.size(), size_t{2 * 8820});
        // The last step is F2.
        QVERIFY(std::fabs(static_cast<double>(f.playback().cursor().leftHz) - 8000.0) < 1e-6);
        QVERIFY(!f.playback().isPlaying());
        // Still the two opens from before, so reaching the end did not start the output again.
        QCOMPARE(f.dev->count("open"), 2);
        QCOMPARE(w->widgets().startButton->text(), QString("&Start"));
        QCOMPARE(w->widgets().lamp->colour(), ui::kLampIdleColour);
        // Controls locked during the playback must be released when it ends by itself, without a
        // press of the button.
        for (QWidget* c : std::initializer_list<QWidget*>{w->widgets().signalGroup, w->widgets().rangeGroup,
                                                          w->widgets().leftLevelBar, w->widgets().startFrequencyEdit,
                                                          w->widgets().endFrequencyEdit})
            QVERIFY(c->isEnabled());
        QVERIFY(f.messages.empty());
    }

    // Cancel with output playing: the speed is Programmed all the same, and
    // the restart plays it with the values the generator had.
    void cancelWhilePlayingPlaysTheOldProgram()
    {
        WindowFixture f;
        f.start();
        QVERIFY(chooseProgrammed(f, [](ui::ProgrammedSweepDialog* d) {
            typeOver(d->widgets().stepCountEdit, "5");
            QTest::keyClick(d->widgets().stepCountEdit, Qt::Key_Escape);
        }));
        // One open for the first playback and one for the restart after the dialog closed.
        QCOMPARE(f.dev->count("open"), 2);
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.engine().settings().kind, SignalKind::Programmed);
        f.pump();
        // The restart plays 180 steps, so the 5 typed before Escape did not get through.
        QCOMPARE(f.engine().settings().steps.count, 180);
        QVERIFY(f.messages.empty());
    }

    // What the dialog takes but the output cannot play is refused when
    // output starts, with a warning, and nothing opens.
    void startRefusesWhatCannotPlay_data()
    {
        QTest::addColumn<QString>("total");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("f1");
        QTest::addColumn<QString>("f2");
        QTest::addColumn<QString>("warning");
        // 50 / 100 is cut to 0 ms. The dialog lets this through with its warning about short
        // steps, and the refusal comes at the start.
        QTest::newRow("steps under 1 ms") << "50"
                                          << "100"
                                          << "300"
                                          << "3000"
                                          << "Bad step length: 0 ms (it must lie between 1 and 1300 ms)";
        QTest::newRow("F1 too high") << "45000"
                                     << "180"
                                     << "88200"
                                     << "3000"
                                     << "Bad value for F1: 88200 Hz (it must lie between 1 and 22049 Hz)";
        // F1 is fine in this row, so the message must name F2.
        QTest::newRow("F2 too high") << "45000"
                                     << "180"
                                     << "300"
                                     << "100000"
                                     << "Bad value for F2: 100000 Hz (it must lie between 1 and 22049 Hz)";
        // The limit itself: half of 44100 is 22050, and a tone must lie below that, so 22049 is
        // the highest whole number allowed.
        QTest::newRow("F1 at half the frame rate") << "45000"
                                                   << "180"
                                                   << "22050"
                                                   << "3000"
                                                   << "Bad value for F1: 22050 Hz (it must lie between 1 and 22049 Hz)";
        QTest::newRow("F2 above half the frame rate")
            << "45000"
            << "180"
            << "300"
            << "30000"
            << "Bad value for F2: 30000 Hz (it must lie between 1 and 22049 Hz)";
    }

    void startRefusesWhatCannotPlay()
    {
        QFETCH(QString, total);
        QFETCH(QString, steps);
        QFETCH(QString, f1);
        QFETCH(QString, f2);
        QFETCH(QString, warning);
        WindowFixture f;
        QVERIFY(chooseProgrammed(f, [&](ui::ProgrammedSweepDialog* d) {
            typeOver(d->widgets().totalDurationEdit, total);
            typeOver(d->widgets().stepCountEdit, steps);
            typeOver(d->widgets().startFrequencyEdit, f1);
            typeOver(d->widgets().endFrequencyEdit, f2);
            // The boxes ask just for whole numbers above zero, so OK succeeds in all of these rows
            // and the dialog closes.
            pressOk(d);
        }));
        f.messages.clear();  // a short step's warning
        f.start();
        // Exactly one message: the start stops at the value that is wrong and says nothing more.
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        QCOMPARE(f.messages[0].text, warning);
        QCOMPARE(f.dev->count("open"), 0);
        QVERIFY(!f.playback().isPlaying());
    }

    // The real message box: shown over the dialog, captioned with the
    // application title; once it is closed the last good value is back.
    void messageBoxOverTheDialog()
    {
        WindowFixture f;
        // With an empty sink, messages are no longer collected in f.messages, and the real message
        // box comes up instead.
        ui::setMessageSink({});
        // The entry is added by hand because chooseProgrammed() sets up a single answer, and this
        // test needs three in a row.
        const int index = addProgrammed(*f.window);
        QString title, text, restored;
        // Starts as an icon other than the one wanted, so the NoIcon check below cannot pass
        // without the box having been read.
        QMessageBox::Icon icon = QMessageBox::Warning;
        QWidget* boxParent = nullptr;
        ui::ProgrammedSweepDialog* dialog = nullptr;
        // Three answers used in turn: the dialog, where a bad key is typed; the message box over
        // it; and the dialog again. The first passes false because it has to leave the dialog open
        // for the other two.
        DialogAnswers answers({
            work(
                [&](ui::ProgrammedSweepDialog* d) {
                    dialog = d;
                    // Typed once this answer has returned: the box opens a loop of its own.
                    QTimer::singleShot(0, d, [d] { QTest::keyClicks(d->widgets().stepCountEdit, "x"); });
                },
                false),
            [&](QWidget* w) {
                // Declines any other widget, such as the dialog underneath, which is still visible
                // while the box is being opened.
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box)
                    return false;
                title = box->windowTitle();
                text = box->text();
                icon = box->icon();
                boxParent = box->parentWidget();
                // Queued, so that the click arrives after this answer has returned and the box
                // does not close while the answer is still working on it.
                QMetaObject::invokeMethod(box->button(QMessageBox::Ok), &QAbstractButton::click, Qt::QueuedConnection);
                return true;
            },
            // Back in the dialog once the box is gone, not merely hidden: its
            // handler has then put the last good value back.
            [back = work([&](auto* d) {
                 restored = d->widgets().stepCountEdit->text();
                 // Closes the dialog as OK. The 180 checked at the end has thus been taken over
                 // from the restored box.
                 QTest::keyClick(d->widgets().stepCountEdit, Qt::Key_F5);
             })](QWidget* w) { return w->findChildren<QMessageBox*>().isEmpty() && back(w); },
        });
        choose(f.window->widgets().signalGroup, index);
        QVERIFY(answers.allUsed());
        QCOMPARE(title, QString("Zarvotone"));
        QCOMPARE(text, QString("Bad value for number of steps - must be an integer"));
        // Matches the plain kind that badValues() sees for the same message: a box without a
        // warning sign.
        QCOMPARE(icon, QMessageBox::NoIcon);
        QCOMPARE(boxParent, dialog);
        QCOMPARE(restored, QString("180"));
        QCOMPARE(f.engine().settings().steps.count, 180);
    }

private:
    // Finds where Tab goes from w by following Qt's focus chain, which runs in a ring through all
    // widgets of the window. Widgets that do not take focus by Tab, such as labels, are passed
    // over. If there is no other stop, the walk comes round and returns w itself.
    static QWidget* nextTabStop(QWidget* w)
    {
        QWidget* next = w->nextInFocusChain();
        while (next != w && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        return next;
    }

    // Finds a control by the name used in layout_data. An unknown name gives null, which layout()
    // reports with the name before it touches the widget.
    static QWidget* control(const ui::ProgrammedSweepDialog& d, const QString& name)
    {
        const ui::ProgrammedSweepDialogWidgets& c = d.widgets();
        const std::map<QString, QWidget*> all = {
            {"totalDurationLabel", c.totalDurationLabel},
            {"startFrequencyLabel", c.startFrequencyLabel},
            {"endFrequencyLabel", c.endFrequencyLabel},
            {"levelsLabel", c.levelsLabel},
            {"stepCountLabel", c.stepCountLabel},
            {"startFrequencyEdit", c.startFrequencyEdit},
            {"endFrequencyEdit", c.endFrequencyEdit},
            {"totalDurationEdit", c.totalDurationEdit},
            {"levelsView", c.levelsView},
            {"stepCountEdit", c.stepCountEdit},
            {"okButton", c.okButton},
            {"cancelButton", c.cancelButton},
        };
        const auto it = all.find(name);
        return it == all.end() ? nullptr : it->second;
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(ProgrammedSweepDialogTest)
#include "programmed_sweep_dialog_test.moc"
