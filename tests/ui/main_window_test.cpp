// SPDX-License-Identifier: GPL-3.0-or-later
// The main window driven as a user would, over the scripted device: its
// start-up state, layout, every choice handler, the levels and their settle timer,
// the manual-frequency bars, and playback through the window's controls.
#include "stepped_timer.h"
#include "window_fixture.h"

#include "engine/signal_choices.h"
#include "audio/device_result.h"
#include "engine/numeric.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStyle>

#include <cmath>
#include <map>

using namespace zv;
using namespace std::chrono_literals;
using zv::test::choose;
using zv::test::SteppedTimerSource;
using zv::test::stepTimer;
using zv::test::toggle;
using zv::test::WindowFixture;

namespace {

// Builds the main window over a scripted device, works its controls with simulated clicks, keys
// and slider moves, and reads the outcome in three places: the widgets, the engine's settings and
// the playback cursor, and the calls the device recorded. A test that needs a window makes its own
// fixture, so no choice carries over to the next test or data row. Sound advances when a test
// completes a block, and the level timer tests swap real time for a stepped clock, so both move at
// the test's command. These enumerators are item positions in the radio groups and must follow the
// order of the items on screen.
enum { kWide, kHF, kSpeech, kLF };
// Positions in the speed group, not SignalKind values: the engine also knows a Programmed kind
// that the group does not list. windowShape pins the order of the texts, so kNoSweep, 6, is the
// seventh item, and speeds_data pairs positions with engine kinds.
enum { kFastSmooth, kFastStepped, kSlow, kManual, kWhite, kPink, kNoSweep };
// Positions in the channel group; windowShape finds the 180 degree item at index 1, which is
// kAntiPhase.
enum { kInPhase, kAntiPhase, kIndependent };

// What a user sees of a widget: shown unless it or a parent was hidden.
bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }
// The control's own enabled setting, whatever its parent's.
bool ownEnabled(QWidget* w) { return !w->testAttribute(Qt::WA_ForceDisabled); }

// The next widget that Tab reaches after w.
QWidget* nextTabStop(QWidget* w)
{
    // Qt links a window's widgets in a ring, so the walk ends back at w when nothing else takes
    // Tab. It looks at the focus policy alone and not at whether a widget is enabled, which lets
    // windowShape check the place of the manual bars while they are still disabled.
    QWidget* next = w->nextInFocusChain();
    while (next != w && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

// Moves a slider as a user's drag does.
void drag(ui::UserSlider* bar, int position)
{
    // With tracking on, setSliderPosition raises the slider action a mouse drag raises, which
    // setValue does not, so the code that answers user moves runs. A position equal to the present
    // one does nothing in Qt, so a test has to drag to a different place to see an effect.
    bar->setSliderPosition(position);
    QCoreApplication::processEvents();
}

}  // namespace

// QTest finds the private slots through the meta-object and runs them in the order they are
// declared. A slot named X_data runs before X and fills its table; X then runs once for each row,
// building a fresh window each time.
class MainWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Checks what construction alone leaves behind: the window is shown near the end, and up to
    // there no control has been touched. The other tests take these values as their starting
    // point: Speech from 300 to 3000 Hz, log sweep, fast and smooth, in phase, both levels at 12.
    void startUpState()
    {
        WindowFixture f;
        auto* w = f.window.get();
        SignalEngine& engine = f.engine();

        QCOMPARE(w->windowTitle(), QString("Zarvotone - V" ZV_VERSION));
        // Compares the text of the chosen item, so both a wrong default and a reordered list would
        // show here.
        QCOMPARE(w->widgets().rangeGroup->itemText(w->widgets().rangeGroup->currentIndex()),
                 QString("Speech  (300Hz .. 3KHz)"));
        QCOMPARE(w->widgets().sweepLawGroup->itemText(w->widgets().sweepLawGroup->currentIndex()), QString("Log"));
        QCOMPARE(w->widgets().signalGroup->itemText(w->widgets().signalGroup->currentIndex()),
                 QString("Fast (smooth)"));
        QCOMPARE(w->widgets().channelModeGroup->currentIndex(), 0);
        QCOMPARE(engine.settings().range, FrequencyRange::Speech);
        QCOMPARE(engine.settings().startHz, 300);
        QCOMPARE(engine.settings().endHz, 3000);
        QCOMPARE(engine.settings().law, SweepLaw::Log);
        QCOMPARE(engine.settings().kind, SignalKind::FastSmooth);
        QCOMPARE(f.playback().cursor().pendingManualStep, ManualStep::None);
        QCOMPARE(engine.settings().channelMode, ChannelMode::InPhase);

        QCOMPARE(w->widgets().startFrequencyEdit->text(), QString("300"));
        QCOMPARE(w->widgets().endFrequencyEdit->text(), QString("3000"));
        // The window is not on screen yet, so isVisible would be false for any control. shown()
        // asks instead whether the control would appear once its window does.
        QVERIFY(shown(w->widgets().startFrequencyEdit) && w->widgets().startFrequencyEdit->isEnabled());
        QVERIFY(shown(w->widgets().endFrequencyEdit) && w->widgets().endFrequencyEdit->isEnabled());
        for (ui::FittingLabel* l : {w->widgets().leftBarStartLabel, w->widgets().rightBarStartLabel})
            QCOMPARE(l->caption(), QString("300"));
        for (ui::FittingLabel* l : {w->widgets().leftBarEndLabel, w->widgets().rightBarEndLabel})
            QCOMPARE(l->caption(), QString("3000"));
        // The captions above the bars start as a copy of the F1 text, without a unit. Once a bar
        // moves, its caption turns into a computed frequency with " Hz", as manualBars shows.
        QCOMPARE(w->widgets().leftBarFrequencyLabel->caption(), QString("300"));
        QCOMPARE(w->widgets().rightBarFrequencyLabel->caption(), QString("300"));

        QVERIFY(!w->widgets().halfOctaveMarkerCheck->isEnabled() && !w->widgets().halfOctaveMarkerCheck->isChecked());
        QVERIFY(!w->widgets().lastMarkerLabel->isEnabled());
        // Until Manual is chosen the bars run from 0 to 10 and stand at 10. The maximum is the F1
        // end, at the bottom of the bar, so this position agrees with the caption of 300.
        for (ui::UserSlider* bar : {w->widgets().leftFrequencyBar, w->widgets().rightFrequencyBar}) {
            QVERIFY(!bar->isEnabled());
            QCOMPARE(bar->minimum(), 0);
            QCOMPARE(bar->maximum(), 10);
            QCOMPARE(bar->value(), 10);
        }
        QVERIFY(!w->widgets().lockFrequenciesCheck->isEnabled() && w->widgets().lockFrequenciesCheck->isChecked());
        for (QWidget* l :
             {w->widgets().leftBarStartLabel, w->widgets().rightBarStartLabel, w->widgets().leftBarEndLabel,
              w->widgets().rightBarEndLabel, w->widgets().leftBarFrequencyLabel, w->widgets().rightBarFrequencyLabel})
            QVERIFY(!l->isEnabled());

        QCOMPARE(w->widgets().leftLevelBar->value(), 12);
        QCOMPARE(w->widgets().rightLevelBar->value(), 12);
        QCOMPARE(w->widgets().leftLevelReadout->caption(), QString("-12"));
        QCOMPARE(w->widgets().rightLevelReadout->caption(), QString("-12"));
        QVERIFY(w->widgets().leftOnCheck->isChecked() && w->widgets().rightOnCheck->isChecked());
        // Level 12 stands for -12 dB, and 10 to the power -12/20 is 10^-0.6, about 0.2512. The
        // tolerance of 1e-18 is finer than the spacing of doubles near that value, about 5.6e-17,
        // so the gain has to be worked out in long double throughout.
        QVERIFY(std::fabs(engine.settings().gains().left - std::pow(10.0L, -0.6L)) < 1e-18L);
        QCOMPARE(engine.settings().gains().right, engine.settings().gains().left);
        // Building a window fills no signal tables. The channels test has to call ensureTables
        // before it can see them become invalid.
        QVERIFY(!engine.tableState(Channel::Left).valid && !engine.tableState(Channel::Right).valid);

        QCOMPARE(w->widgets().nowPlayingLabel->caption(), QString("fast (smooth)"));
        // Setting the start-up levels already starts the settle timer. Tests that count device
        // openings run it out first, so that it does not go off among the steps they measure.
        QVERIFY(w->widgets().levelSettleTimer->isActive());
        QCOMPARE(w->widgets().lamp->colour(), ui::kLampIdleColour);
        QCOMPARE(w->widgets().startButton->text(), QString("&Start"));
        QVERIFY(!f.playback().isPlaying());
        // A new window leaves the device alone: no call of any kind is recorded before Start.
        QCOMPARE(f.dev->calls.size(), size_t{0});

        QVERIFY(f.show());
        // Focus can be read once the window is active, so this follows show(). Start holding the
        // focus is what lets the page key tests send their keys to that button.
        QCOMPARE(QApplication::focusWidget(), w->widgets().startButton);
        QVERIFY(f.messages.empty());
    }

    // Each row holds a control's name, its rectangle relative to its parent, and the parent's
    // name, with "client" for the central widget. The lamp at y 12 in the button bar, which itself
    // begins at y 350, therefore lies at y 362 of the client area. A new row needs an entry of the
    // same name in control(), or the lookup gives null and the row fails.
    void layout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("parent");
        const struct {
            const char* name;
            QRect rect;
            const char* parent;
        } rows[] = {
            {"controlsPanel", {0, 0, 456, 350}, "client"},
            {"buttonBar", {0, 350, 456, 41}, "client"},
            {"rangeToLabel", {240, 252, 25, 13}, "controlsPanel"},
            {"rangeGroup", {16, 8, 153, 113}, "controlsPanel"},
            {"sweepLawGroup", {192, 8, 129, 57}, "controlsPanel"},
            {"signalGroup", {192, 80, 129, 153}, "controlsPanel"},
            {"startFrequencyEdit", {192, 248, 49, 21}, "controlsPanel"},
            {"endFrequencyEdit", {264, 248, 49, 21}, "controlsPanel"},
            {"halfOctaveMarkerGroup", {192, 288, 129, 49}, "controlsPanel"},
            {"outputLevelGroup", {344, 8, 97, 225}, "controlsPanel"},
            {"channelModeGroup", {344, 248, 97, 73}, "controlsPanel"},
            {"manualFrequencyGroup", {16, 136, 153, 201}, "controlsPanel"},
            {"halfOctaveMarkerCheck", {8, 16, 65, 25}, "halfOctaveMarkerGroup"},
            {"levelUnitLabel", {2, 168, 93, 25}, "outputLevelGroup"},
            {"leftLevelBar", {8, 16, 33, 161}, "outputLevelGroup"},
            {"rightLevelBar", {56, 16, 33, 161}, "outputLevelGroup"},
            {"leftOnCheck", {8, 200, 25, 17}, "outputLevelGroup"},
            {"rightOnCheck", {64, 200, 25, 17}, "outputLevelGroup"},
            {"leftFrequencyBar", {48, 16, 25, 145}, "manualFrequencyGroup"},
            {"rightFrequencyBar", {88, 16, 25, 145}, "manualFrequencyGroup"},
            {"lockFrequenciesCheck", {8, 180, 137, 17}, "manualFrequencyGroup"},
            {"lamp", {300, 12, 17, 17}, "buttonBar"},
            {"exitButton", {344, 8, 65, 25}, "buttonBar"},
            {"startButton", {208, 8, 65, 25}, "buttonBar"},
            {"formatNoticeLabel", {8, 4, 193, 33}, "buttonBar"},
        };
        for (const auto& r : rows)
            QTest::newRow(r.name) << QString(r.name) << r.rect << QString(r.parent);
    }

    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, parent);
        WindowFixture f;
        // An unknown name gives a null pointer; QVERIFY2 then leaves the test before the geometry
        // is read through it.
        QWidget* w = control(*f.window, name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->geometry(), geometry);
        // The parent is compared as well as the rectangle, because the same coordinates inside
        // another group would put the control elsewhere in the window.
        QWidget* p = parent == "client" ? f.window->centralWidget() : control(*f.window, parent);
        QCOMPARE(w->parentWidget(), p);
    }

    void windowShape()
    {
        WindowFixture f;
        auto* w = f.window.get();
        // The height is the sum of the two panels in layout_data, 350 for the controls and 41 for
        // the button bar. A change to either panel has to be carried over to this size.
        QCOMPARE(w->centralWidget()->size(), QSize(456, 391));
        QCOMPARE(w->minimumSize(), w->maximumSize());  // not resizable

        QCOMPARE(w->widgets().signalGroup->toolTip(), QString(" Changes the time between start and end of sweep "));
        QStringList speeds;
        // The texts are gathered in item order and compared as one list, so an item that is added,
        // dropped or moved fails here. The position enumerators at the top rely on this order.
        for (int i = 0; i < w->widgets().signalGroup->count(); ++i)
            speeds << w->widgets().signalGroup->itemText(i);
        QCOMPARE(speeds, (QStringList{"Fast (smooth)", "Fast (stepped)", "Slow", "Manual", "White noise", "Pink noise",
                                      "No sweep"}));
        QVERIFY(!speeds.contains("Programmed"));
        QCOMPARE(w->widgets().channelModeGroup->itemText(1), QString::fromUtf8("180\u00b0 phase"));

        const QList<QAction*> menus = w->menuBar()->actions();
        QCOMPARE(menus.size(), 4);
        QCOMPARE(menus[0]->text(), QString("&File"));
        QCOMPARE(menus[1]->text(), QString("&Output"));
        QCOMPARE(menus[2]->text(), QString("S&ignals"));
        // A separator counts as an action, which is why the menu has three entries and Exit is at
        // index 2.
        const QList<QAction*> entries = w->widgets().fileMenu->actions();
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[0]->text(), QString("Save &As Wave..."));
        QCOMPARE(entries[0]->statusTip(), QString("Save the present sweep to a .WAV file"));
        QVERIFY(entries[1]->isSeparator());
        QCOMPARE(entries[2]->text(), QString("E&xit"));
        QCOMPARE(w->widgets().exitButton->text(), QString("E&xit"));

        // Tab order: ranges, manual bars and lock, mode, speed, F1, F2,
        // marker box, level bars and boxes, channels, Start, Exit; a radio
        // group is one stop, at its chosen item.
        QList<QWidget*> expected;
        // Adds the item chosen at the time of the call. The test chooses nothing before this, so
        // these are the start-up items, such as Speech for the ranges.
        const auto group = [&expected](ui::RadioGroup* g) { expected << g->button(g->currentIndex()); };
        group(w->widgets().rangeGroup);
        expected << w->widgets().leftFrequencyBar << w->widgets().rightFrequencyBar
                 << w->widgets().lockFrequenciesCheck;
        group(w->widgets().sweepLawGroup);
        group(w->widgets().signalGroup);
        expected << w->widgets().startFrequencyEdit << w->widgets().endFrequencyEdit
                 << w->widgets().halfOctaveMarkerCheck << w->widgets().leftLevelBar << w->widgets().rightLevelBar
                 << w->widgets().leftOnCheck << w->widgets().rightOnCheck;
        group(w->widgets().channelModeGroup);
        expected << w->widgets().startButton << w->widgets().exitButton;
        // Starts at 1 because it compares neighbours: 16 stops make 15 steps. The other items of a
        // radio group must lack Tab focus, or nextTabStop would halt at one of them instead of
        // going on to the next control.
        for (int i = 1; i < expected.size(); ++i)
            QCOMPARE(nextTabStop(expected[i - 1]), expected[i]);
    }

    // Every caption fits its control at the designed size.
    void textsFit()
    {
        WindowFixture f;
        QVERIFY(f.show());
        for (QAbstractButton* b : f.window->findChildren<QAbstractButton*>()) {
            const QFontMetrics fm(b->font());
            // The ampersand marks the shortcut letter and is not drawn, so it is taken out before
            // the text is measured.
            const int text = fm.horizontalAdvance(QString(b->text()).remove('&'));
            int needed = text;
            if (qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b)) {
                const bool radio = qobject_cast<QRadioButton*>(b);
                // A check box or radio item also needs room for its indicator and the gap before
                // the text. Both widths are asked of the style in use, since they differ between
                // styles and between the two kinds of button.
                needed += b->style()->pixelMetric(
                              radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth, nullptr, b) +
                          b->style()->pixelMetric(
                              radio ? QStyle::PM_RadioButtonLabelSpacing : QStyle::PM_CheckBoxLabelSpacing, nullptr, b);
            } else {
                needed += 8;  // the button's frame and margins
            }
            QVERIFY2(needed <= b->width(),
                     qPrintable(QString("%1: needs %2, has %3").arg(b->text()).arg(needed).arg(b->width())));
        }
        for (ui::FittingLabel* l : f.window->findChildren<ui::FittingLabel*>()) {
            // A label without a caption passes whatever its size hint says, because there is no
            // text to cut off. The next check still requires the label to lie within its parent.
            QVERIFY2(l->sizeHint().width() <= l->width() || l->caption().isEmpty(), qPrintable(l->caption()));
            QVERIFY2(l->parentWidget()->rect().contains(l->geometry()), qPrintable(l->caption()));
        }
        for (QGroupBox* g : f.window->findChildren<QGroupBox*>())
            QVERIFY2(QFontMetrics(g->font()).horizontalAdvance(g->title()) + 8 <= g->width(), qPrintable(g->title()));
    }

    // The status line holds the longest conversion notice, wrapped, within
    // the button bar's free space; it is empty until a playback converts.
    void formatNoticeFits()
    {
        WindowFixture f;
        QVERIFY(f.show());
        QLabel* line = f.window->widgets().formatNoticeLabel;
        QCOMPARE(line->text(), QString());
        QVERIFY(line->wordWrap());
        // Joins the highest frame rate and a float format to the engine's own rate and 16 bit
        // samples, to get the longest text the notice has to hold. A longer format name or a
        // higher rate would have to be tried here.
        const QString longest = QString::fromStdString(
            formatConversionText({kHighestFrameRate, SampleFormat::F32}, {kFramesPerSecond, SampleFormat::S16}));
        // Measures the wrapped text in a box as wide as the label but 1000 high, so the height
        // found is what the text needs and not what the label allows. The width is compared too,
        // since a single word longer than the line cannot be wrapped and would stick out.
        const QRect needed =
            QFontMetrics(line->font())
                .boundingRect(QRect(0, 0, line->width(), 1000), Qt::TextWordWrap | Qt::AlignLeft, longest);
        QVERIFY2(needed.height() <= line->height() && needed.width() <= line->width(),
                 qPrintable(QString("%1 x %2").arg(needed.width()).arg(needed.height())));
        // By the layout table the notice covers x from 8 to 200 and Start begins at 208. This
        // keeps the two apart if either one is moved.
        QVERIFY(line->geometry().right() < f.window->widgets().startButton->geometry().left());
    }

    void levelScale()
    {
        WindowFixture f;
        const std::vector<ui::FittingLabel*> labels = f.window->widgets().levelScaleLabels;
        // The count is checked before the loop, because the loop indexes three arrays of six
        // entries by the number of labels.
        QCOMPARE(labels.size(), size_t{6});
        const char* texts[] = {"0", "-5", "-10", "-15", "-20", "-25"};
        const int tops[] = {24, 49, 75, 101, 127, 152};
        const QColor colours[] = {
            Qt::red, Qt::red, Qt::yellow, ui::kLampIdleColour, ui::kLampIdleColour, ui::kLampIdleColour};
        // Each number is as wide as the whole group and centred in it, which places its text in
        // the gap between the two level bars. The tops are written out one by one because the
        // spacing is not even: it is 25, then 26 three times, then 25.
        for (size_t i = 0; i < labels.size(); ++i) {
            QCOMPARE(labels[i]->caption(), QString(texts[i]));
            QCOMPARE(labels[i]->y(), tops[i]);
            QCOMPARE(labels[i]->x(), 0);
            QCOMPARE(labels[i]->width(), f.window->widgets().outputLevelGroup->width());
            QCOMPARE(labels[i]->parentWidget(), f.window->widgets().outputLevelGroup);
            QCOMPARE(labels[i]->palette().color(QPalette::WindowText), colours[i]);
            QVERIFY(labels[i]->alignment() & Qt::AlignHCenter);
        }
    }

    // Each range sets F1, F2, the range labels and the status text, replacing
    // what the user typed.
    void ranges_data()
    {
        // Speech has no row here: it is the start-up choice, and clicking the item already chosen
        // runs no handler. startUpState covers its values.
        QTest::addColumn<int>("item");
        QTest::addColumn<int>("f1");
        QTest::addColumn<int>("f2");
        QTest::addColumn<QString>("now");
        QTest::newRow("wide") << int(kWide) << 20 << 20000 << "wide";
        QTest::newRow("hf") << int(kHF) << 1000 << 15000 << "hf";
        QTest::newRow("lf") << int(kLF) << 50 << 1000 << "lf";
    }

    void ranges()
    {
        QFETCH(int, item);
        QFETCH(int, f1);
        QFETCH(int, f2);
        QFETCH(QString, now);
        WindowFixture f;
        auto* w = f.window.get();
        // The keys land after the 300 already in the box, giving 300123. The label copies the text
        // at each key without judging it; the value is checked when Start is pressed.
        QTest::keyClicks(w->widgets().startFrequencyEdit, "123");
        QCOMPARE(w->widgets().leftBarStartLabel->caption(), QString("300123"));  // copied as typed
        choose(w->widgets().rangeGroup, item);
        QCOMPARE(w->widgets().startFrequencyEdit->text(), QString::number(f1));
        QCOMPARE(w->widgets().endFrequencyEdit->text(), QString::number(f2));
        QCOMPARE(w->widgets().leftBarStartLabel->caption(), QString::number(f1));
        QCOMPARE(w->widgets().rightBarStartLabel->caption(), QString::number(f1));
        QCOMPARE(w->widgets().leftBarEndLabel->caption(), QString::number(f2));
        QCOMPARE(w->widgets().rightBarEndLabel->caption(), QString::number(f2));
        QCOMPARE(w->widgets().nowPlayingLabel->caption(), now);
        // The engine takes the new limits at once, without waiting for Start.
        QCOMPARE(f.engine().settings().startHz, f1);
        QCOMPARE(f.engine().settings().endHz, f2);
        // With nothing playing, a choice changes settings and captions and leaves the device
        // closed. choicesRestartAPlayback covers the same choices while a tone is running.
        QCOMPARE(f.dev->count("open"), 0);  // nothing was playing: nothing starts
    }

    void speeds_data()
    {
        // The flags follow from what a signal needs: noise uses neither frequency, a fixed tone
        // uses F1 alone, the half-octave marker belongs to the slow sweep, and the bars belong to
        // Manual. Fast (smooth) has no row because it is the start-up choice; the test returns to
        // it at its end.
        QTest::addColumn<int>("item");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("f1Shown");
        QTest::addColumn<bool>("f2Shown");
        QTest::addColumn<bool>("marker");
        QTest::addColumn<bool>("manual");
        QTest::newRow("fast stepped") << int(kFastStepped) << int(SignalKind::FastStepped) << true << true << false
                                      << false;
        QTest::newRow("slow") << int(kSlow) << int(SignalKind::Slow) << true << true << true << false;
        QTest::newRow("manual") << int(kManual) << int(SignalKind::Manual) << true << true << false << true;
        QTest::newRow("white") << int(kWhite) << int(SignalKind::WhiteNoise) << false << false << false << false;
        QTest::newRow("pink") << int(kPink) << int(SignalKind::PinkNoise) << false << false << false << false;
        QTest::newRow("no sweep") << int(kNoSweep) << int(SignalKind::FixedTone) << true << false << false << false;
    }

    void speeds()
    {
        QFETCH(int, item);
        QFETCH(int, code);
        QFETCH(bool, f1Shown);
        QFETCH(bool, f2Shown);
        QFETCH(bool, marker);
        QFETCH(bool, manual);
        WindowFixture f;
        auto* w = f.window.get();
        // Leaves a step waiting while playback is stopped. The check further down finds it cleared
        // by the choice of signal; kept any longer, it would shift the first tone of the next
        // playback.
        f.playback().requestManualStep(ManualStep::Up);  // asked for while nothing plays: kept
        choose(w->widgets().signalGroup, item);
        QCOMPARE(int(f.engine().settings().kind), code);
        QCOMPARE(shown(w->widgets().startFrequencyEdit), f1Shown);
        QCOMPARE(shown(w->widgets().endFrequencyEdit), f2Shown);
        QCOMPARE(w->widgets().halfOctaveMarkerCheck->isEnabled(), marker);
        QCOMPARE(w->widgets().lastMarkerLabel->isEnabled(), marker);
        for (QWidget* c : std::initializer_list<QWidget*>{
                 w->widgets().leftFrequencyBar, w->widgets().rightFrequencyBar, w->widgets().lockFrequenciesCheck,
                 w->widgets().leftBarStartLabel, w->widgets().rightBarStartLabel, w->widgets().leftBarEndLabel,
                 w->widgets().rightBarEndLabel, w->widgets().leftBarFrequencyLabel,
                 w->widgets().rightBarFrequencyLabel})
            QCOMPARE(c->isEnabled(), manual);
        // Manual gives the bars 180 positions, 1 to 180, which is 179 intervals between F2 at the
        // top and F1 at the bottom. For the other signals a fresh window keeps 0 to 10.
        const int max = manual ? 180 : 10;
        for (ui::UserSlider* bar : {w->widgets().leftFrequencyBar, w->widgets().rightFrequencyBar}) {
            QCOMPARE(bar->maximum(), max);
            QCOMPARE(bar->minimum(), manual ? 1 : 0);
            // A choice of signal puts the bars at their maximum, the F1 end, to agree with the
            // caption of 300 checked below.
            QCOMPARE(bar->value(), max);
            if (manual)
                QCOMPARE(bar->pageStep(), 10);
        }
        QCOMPARE(w->widgets().nowPlayingLabel->caption(), w->widgets().signalGroup->itemText(item).toLower());
        QCOMPARE(w->widgets().leftBarFrequencyLabel->caption(), QString("300"));
        QCOMPARE(f.playback().cursor().pendingManualStep, ManualStep::None);

        // Back to a fast sweep: everything shown again; a range set once
        // for Manual stays, and the bars stand at its maximum.
        choose(w->widgets().signalGroup, kFastSmooth);
        QVERIFY(shown(w->widgets().startFrequencyEdit) && shown(w->widgets().endFrequencyEdit));
        QVERIFY(!w->widgets().halfOctaveMarkerCheck->isEnabled() && !w->widgets().leftFrequencyBar->isEnabled());
        // Leaving Manual disables the bars but does not shrink them. After the manual row the
        // maximum is still 180, and after the other rows it is 10, as max holds.
        QCOMPARE(w->widgets().leftFrequencyBar->maximum(), max);
        QCOMPARE(w->widgets().leftFrequencyBar->value(), max);
        QCOMPARE(f.dev->count("open"), 0);
    }

    void sweepLawChoice()
    {
        WindowFixture f;
        // Log is the start-up choice, so Linear has to come first: clicking Log straight away
        // would change nothing and prove nothing.
        choose(f.window->widgets().sweepLawGroup, 0);
        QCOMPARE(f.engine().settings().law, SweepLaw::Linear);
        QCOMPARE(f.window->widgets().nowPlayingLabel->caption(), QString("linear"));
        choose(f.window->widgets().sweepLawGroup, 1);
        QCOMPARE(f.engine().settings().law, SweepLaw::Log);
        QCOMPARE(f.window->widgets().nowPlayingLabel->caption(), QString("log"));
    }

    // Code selecting a radio item runs its handler only on a change.
    void radioGroupRunsOnChangesOnly()
    {
        WindowFixture f;
        int clicks = 0;
        QObject::connect(f.window->widgets().sweepLawGroup, &ui::RadioGroup::selectionChanged, [&clicks] { ++clicks; });
        // A change made by code and a click share one rule: selectionChanged is sent when the
        // chosen item differs from the one before. Were it sent for the same item too, a click on
        // the chosen item during playback would restart the sound for no reason.
        f.window->widgets().sweepLawGroup->setCurrentIndex(1);  // already Log
        QCOMPARE(clicks, 0);
        f.window->widgets().sweepLawGroup->setCurrentIndex(0);
        QCOMPARE(clicks, 1);
        QCOMPARE(f.engine().settings().law, SweepLaw::Linear);
        choose(f.window->widgets().sweepLawGroup, 0);  // the user clicks the selected item
        QCOMPARE(clicks, 1);
        choose(f.window->widgets().sweepLawGroup, 1);
        QCOMPARE(clicks, 2);
    }

    // Items are chosen by the value they carry; a value no item carries
    // leaves none chosen, and the window keeps the choice it had.
    void radioGroupChoosesByValue()
    {
        WindowFixture f;
        ui::RadioGroup* group = f.window->widgets().signalGroup;
        group->setCurrentValue(int(SignalKind::PinkNoise));
        QCOMPARE(group->itemText(group->currentIndex()), QString("Pink noise"));
        QCOMPARE(group->currentValue(), std::optional<int>(int(SignalKind::PinkNoise)));
        QCOMPARE(f.engine().settings().kind, SignalKind::PinkNoise);
        // No item carries this kind, so the group shows none chosen and currentValue is empty. The
        // handler must not pass that emptiness on to the engine, which is why the kind is still
        // PinkNoise and no fault message appears.
        group->setCurrentValue(int(SignalKind::Programmed));  // not in the window's list
        QCOMPARE(group->currentIndex(), -1);
        QCOMPARE(group->currentValue(), std::nullopt);
        QCOMPARE(f.engine().settings().kind, SignalKind::PinkNoise);
        QVERIFY(f.messages.empty());
    }

    void channels()
    {
        WindowFixture f;
        // Builds the tables first, since they start out invalid and the loss of them could not be
        // seen otherwise. A change of channel mode has to discard both, or the next playback would
        // use samples made for the former mode.
        f.engine().ensureTables();
        QVERIFY(f.engine().tableState(Channel::Left).valid && f.engine().tableState(Channel::Right).valid);
        choose(f.window->widgets().channelModeGroup, kAntiPhase);
        QCOMPARE(f.engine().settings().channelMode, ChannelMode::AntiPhase);
        QVERIFY(!f.engine().tableState(Channel::Left).valid && !f.engine().tableState(Channel::Right).valid);
        QCOMPARE(f.window->widgets().leftLevelBar->value(), 12);  // levels stay
        choose(f.window->widgets().channelModeGroup, kIndependent);
        QCOMPARE(f.engine().settings().channelMode, ChannelMode::Independent);
    }

    // In phase and anti-phase the level bars move together; independent
    // alone. A switched-off channel reads "Off" and has no gain.
    void levels()
    {
        WindowFixture f;
        auto* w = f.window.get();
        // In phase, moving one bar takes the other along. Position 20 means -20 dB, and 10 to the
        // power -20/20 gives the gain of 0.1 for both channels.
        drag(w->widgets().leftLevelBar, 20);
        QCOMPARE(w->widgets().rightLevelBar->value(), 20);
        QCOMPARE(w->widgets().leftLevelReadout->caption(), QString("-20"));
        QCOMPARE(w->widgets().rightLevelReadout->caption(), QString("-20"));
        QCOMPARE(f.engine().settings().gains().left, 0.1L);
        QCOMPARE(f.engine().settings().gains().right, 0.1L);

        choose(w->widgets().channelModeGroup, kAntiPhase);
        // The smallest position is at the top, so Up lowers the number, from 20 to 19. The left
        // bar follows because anti-phase links the bars just as in phase does.
        QTest::keyClick(w->widgets().rightLevelBar, Qt::Key_Up);  // up: toward 0 dB at the top
        QCOMPARE(w->widgets().rightLevelBar->value(), 19);
        QCOMPARE(w->widgets().leftLevelBar->value(), 19);

        choose(w->widgets().channelModeGroup, kIndependent);
        // A page step on a level bar is 3, so the left goes from 19 to 22, while the right stays
        // at 19 now that the channels are independent.
        QTest::keyClick(w->widgets().leftLevelBar, Qt::Key_PageDown);
        QCOMPARE(w->widgets().leftLevelBar->value(), 22);
        QCOMPARE(w->widgets().rightLevelBar->value(), 19);
        QCOMPARE(w->widgets().leftLevelReadout->caption(), QString("-22"));
        QCOMPARE(w->widgets().rightLevelReadout->caption(), QString("-19"));

        // Back to linked: the bars stay apart until one moves.
        choose(w->widgets().channelModeGroup, kInPhase);
        // Linking again does not bring the bars together: the left keeps 22 beside the right's 19.
        // The next move of either bar carries its own position over to the other, here 0.
        QCOMPARE(w->widgets().leftLevelBar->value(), 22);
        drag(w->widgets().rightLevelBar, 0);
        QCOMPARE(w->widgets().leftLevelBar->value(), 0);
        QCOMPARE(w->widgets().leftLevelReadout->caption(), QString("-0"));
        QCOMPARE(f.engine().settings().gains().left, 1.0L);

        // Switching a channel off sets its gain to 0 but keeps the bar where it is, so switching
        // it on again brings back the same level without the user setting it anew.
        toggle(w->widgets().leftOnCheck);
        QCOMPARE(w->widgets().leftLevelReadout->caption(), QString("Off"));
        QCOMPARE(f.engine().settings().gains().left, 0.0L);
        QCOMPARE(w->widgets().rightLevelReadout->caption(), QString("-0"));
        toggle(w->widgets().leftOnCheck);
        QCOMPARE(w->widgets().leftLevelReadout->caption(), QString("-0"));
    }

    // A bar set from code runs nothing; a range change keeps the position in range.
    void userSliderSignalsUserMovesOnly()
    {
        WindowFixture f;
        int changes = 0;
        ui::UserSlider* bar = f.window->widgets().leftLevelBar;
        QObject::connect(bar, &ui::UserSlider::movedByUser, [&changes] { ++changes; });
        bar->setValueQuietly(3);
        // Cuts the range below the present value of 3, so the value has to come down to 2. That
        // change is the code's doing and must not count as a move by the user.
        bar->setRangeQuietly(bar->minimum(), 2);
        QCOMPARE(bar->value(), 2);
        // The minimum asked for, 5, lies above the maximum of 2 that the bar now has. Even a
        // reversed range like this must not send movedByUser.
        bar->setRangeQuietly(5, bar->maximum());
        QCOMPARE(changes, 0);
        // The channels are in phase, so a handler run by mistake would have moved the right bar
        // too. Its untouched 12 shows that none ran.
        QCOMPARE(f.window->widgets().rightLevelBar->value(), 12);
        // Restores the full scale of 0 to 26 before the key is sent, because the narrowed range
        // would leave the key no room to move the bar.
        bar->setRangeQuietly(0, 26);
        QTest::keyClick(bar, Qt::Key_Down);
        QCOMPARE(changes, 1);

        // The minimum is drawn at the top: compared with the handle in the
        // middle, position 0 changes rows nearer the top than position 26.
        const auto grabAt = [bar](int position) {
            // Uses the quiet setter so that taking pictures adds nothing to the count, which the
            // last line of the test checks.
            bar->setValueQuietly(position);
            return bar->grab().toImage();
        };
        const QImage middle = grabAt(13);
        // Gives the highest row where a picture differs from the one at 13, or -1 if none does.
        // Moving the handle to the top changes rows near the top. Moving it to the bottom first
        // changes the rows where the middle handle used to be, which is lower down. With the bar
        // drawn the other way up, the two results would swap.
        const auto firstChangedRow = [&middle](const QImage& image) {
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) != middle.pixel(x, y))
                        return y;
            return -1;
        };
        const int top = firstChangedRow(grabAt(0));
        const int bottom = firstChangedRow(grabAt(26));
        QVERIFY(top >= 0 && bottom >= 0);
        QVERIFY2(top < bottom, qPrintable(QString("%1 %2").arg(top).arg(bottom)));
        QCOMPARE(changes, 1);
    }

    // The manual bars with the lock: the worked examples of the Speech range.
    void manualBars_data()
    {
        // The share of the way from F1 to F2 is (180 - position) / 179. At 90 it is 90/179, about
        // 0.503: linear gives 300 + 2700 x 0.503, about 1658 Hz, and log gives 300 x 10^0.503,
        // about 955 Hz. Position 1 is F2 itself and 179 lies one interval above F1.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("label");
        QTest::newRow("linear 90") << int(SweepLaw::Linear) << 90 << "1658 Hz";
        QTest::newRow("log 90") << int(SweepLaw::Log) << 90 << "955 Hz";
        QTest::newRow("linear 179") << int(SweepLaw::Linear) << 179 << "315 Hz";
        QTest::newRow("log 179") << int(SweepLaw::Log) << 179 << "304 Hz";
        QTest::newRow("linear 1") << int(SweepLaw::Linear) << 1 << "3000 Hz";
        QTest::newRow("log 1") << int(SweepLaw::Log) << 1 << "3000 Hz";
    }

    void manualBars()
    {
        QFETCH(int, mode);
        QFETCH(int, position);
        QFETCH(QString, label);
        WindowFixture f;
        auto* w = f.window.get();
        // The law is set before Manual because choosing a signal resets the bars. In the log rows
        // this click finds Log already chosen and changes nothing.
        choose(w->widgets().sweepLawGroup, static_cast<SweepLaw>(mode) == SweepLaw::Linear ? 0 : 1);
        choose(w->widgets().signalGroup, kManual);
        drag(w->widgets().leftFrequencyBar, position);
        QCOMPARE(w->widgets().leftBarFrequencyLabel->caption(), label);
        QCOMPARE(w->widgets().rightBarFrequencyLabel->caption(), label);
        // The lock is on from the start, so dragging the left bar must move the right one and give
        // both channels the same frequency.
        QCOMPARE(w->widgets().rightFrequencyBar->value(), position);
        QCOMPARE(f.playback().cursor().rightHz, f.playback().cursor().leftHz);
        QCOMPARE(QString::fromStdString(formatFixed0(f.playback().cursor().leftHz)) + " Hz", label);
    }

    void manualBarsUnlocked()
    {
        WindowFixture f;
        auto* w = f.window.get();
        choose(w->widgets().signalGroup, kManual);
        toggle(w->widgets().lockFrequenciesCheck);
        QVERIFY(!w->widgets().lockFrequenciesCheck->isChecked());
        // A page step is 10, from 180 to 170, which raises the right channel by 10 of 179 log
        // intervals, to about 341 Hz. The left bar has not moved, so its caption is still the
        // plain F1 text without a unit.
        QTest::keyClick(w->widgets().rightFrequencyBar, Qt::Key_PageUp);  // toward F2 at the top
        QCOMPARE(w->widgets().rightFrequencyBar->value(), 170);
        QCOMPARE(w->widgets().leftFrequencyBar->value(), 180);
        QCOMPARE(w->widgets().leftBarFrequencyLabel->caption(), QString("300"));
        QVERIFY(w->widgets().rightBarFrequencyLabel->caption() != "300");
        const long double right = f.playback().cursor().rightHz;
        QVERIFY(right > 300);
        // Lock again: bars apart stay apart until one moves.
        toggle(w->widgets().lockFrequenciesCheck);
        QCOMPARE(w->widgets().leftFrequencyBar->value(), 180);
        // Both bars now stand at 170, and with the same limits and law they must give the same
        // number, not merely one that rounds alike.
        drag(w->widgets().leftFrequencyBar, 170);
        QCOMPARE(f.playback().cursor().leftHz, right);
        QCOMPARE(w->widgets().rightFrequencyBar->value(), 170);
    }

    // Start refuses a box that does not hold a whole number of hertz, with
    // the warning that names the box, and nothing plays; the lamp stays dim.
    void startRefusesTextsThatAreNotWholeHertz_data()
    {
        // The rows pair different texts with different signals, so the check cannot hang on one
        // kind. The two F2 rows use signals that show the F2 box, and leave F1 at a valid 300 so
        // that the warning must name F2.
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("endBox");
        QTest::addColumn<QString>("text");
        QTest::newRow("decimal point") << int(kFastSmooth) << false << "1000.5";
        QTest::newRow("decimal comma") << int(kSlow) << false << "1,5";
        QTest::newRow("exponent after a blank") << int(kManual) << false << " 1e3";
        QTest::newRow("hexadecimal") << int(kNoSweep) << false << "0x10";
        QTest::newRow("letters") << int(kNoSweep) << false << "abc";
        QTest::newRow("empty") << int(kFastStepped) << false << "";
        QTest::newRow("F2 decimal") << int(kSlow) << true << "3000.5";
        QTest::newRow("F2 letters") << int(kManual) << true << "x";
    }

    void startRefusesTextsThatAreNotWholeHertz()
    {
        QFETCH(int, signal);
        QFETCH(bool, endBox);
        QFETCH(QString, text);
        WindowFixture f;
        auto* w = f.window.get();
        choose(w->widgets().signalGroup, signal);
        QLineEdit* box = endBox ? w->widgets().endFrequencyEdit : w->widgets().startFrequencyEdit;
        // Clears the box as a user does, by selecting and deleting, and then types. The box has to
        // accept the text as it is, even when empty or not a number, because the refusal comes at
        // Start and quotes the text back.
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        QTest::keyClicks(box, text);
        QCOMPARE(box->text(), text);
        f.start();
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        QCOMPARE(f.messages[0].text,
                 QString("Bad value for %1: \"%2\" (it must be a whole number between 1 and 22049 Hz)")
                     .arg(endBox ? "F2" : "F1", text));
        // The refusal has to come before the device is opened: a playback that failed after
        // opening would leave an open to be counted here.
        QCOMPARE(f.dev->count("open"), 0);
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(w->widgets().lamp->colour(), ui::kLampIdleColour);
        QCOMPARE(w->widgets().startButton->text(), QString("&Start"));
    }

    // A long paste into a frequency box is cut to a frequency's length, so
    // that no key copies more than that into the bars' labels, however much
    // was pasted.
    void frequencyBoxesTakeAFrequencysLength()
    {
        WindowFixture f;
        auto* w = f.window.get();
        choose(w->widgets().signalGroup, kManual);
        const QString digits(8000, QLatin1Char('7'));
        for (QLineEdit* box : {w->widgets().startFrequencyEdit, w->widgets().endFrequencyEdit}) {
            box->selectAll();
            QApplication::clipboard()->setText(digits);
            QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
            // One more key after the paste, to show that the limit also holds for typing into a
            // box that is already full.
            QTest::keyClick(box, Qt::Key_5);
            // Twelve characters leave room for the longest 32 bit number, -2147483648, which has
            // 11 with its sign. A limit below 11 would cut numbers written by code, as the end of
            // the test checks.
            QVERIFY2(box->text().size() <= 12, qPrintable(QString::number(box->text().size())));
            QVERIFY(box->text().startsWith("7777777"));
        }
        for (ui::FittingLabel* label : {w->widgets().leftBarStartLabel, w->widgets().rightBarStartLabel,
                                        w->widgets().leftBarEndLabel, w->widgets().rightBarEndLabel})
            QVERIFY(label->caption().size() <= 12);
        choose(w->widgets().signalGroup, kSlow);  // copies F1 into the bars' frequency labels
        QVERIFY(w->widgets().leftBarFrequencyLabel->caption().size() <= 12);
        // A 32-bit number still fits: a range choice and the programmed sweep write those.
        w->widgets().startFrequencyEdit->setText("-2147483648");
        QCOMPARE(w->widgets().startFrequencyEdit->text(), QString("-2147483648"));
    }

    // Page Up with the bars apart: the right channel follows the left's step,
    // and each bar and its caption show what its channel plays, a restart
    // included.
    void pageKeysMoveUnlockedBarsWithTheirTones()
    {
        WindowFixture f;
        auto* w = f.window.get();
        choose(w->widgets().rangeGroup, kLF);  // 50 to 1000 Hz
        choose(w->widgets().signalGroup, kManual);
        toggle(w->widgets().lockFrequenciesCheck);
        // From 50 to 1000 Hz the ratio is 20. Position 136 is 44/179 of the way up, and 50 x
        // 20^(44/179) is about 104 Hz. The left bar stays at 180, so the channels start well
        // apart.
        drag(w->widgets().rightFrequencyBar, 136);
        QCOMPARE(w->widgets().rightBarFrequencyLabel->caption(), QString("104 Hz"));  // the left stands at 50
        QVERIFY(f.show());
        f.start();
        // Completes a block after each key, so that one step is taken up before the next is asked
        // for. Keys sent without a block between them would not test three separate steps.
        for (int key = 0; key < 3; ++key) {
            QTest::keyClick(w->widgets().startButton, Qt::Key_PageUp);
            f.complete();
        }
        // Turns the bar's position back into a frequency and compares it with the channel's own.
        // One step equals one bar interval, so three steps up from 50 Hz, about 52.6 Hz, fall
        // exactly on position 177; a bar left one position out would miss by far more than 1e-6.
        const auto agrees = [&](ui::UserSlider* bar, ui::FittingLabel* label, long double hz) {
            const long double atBar = manualBarFrequency(50, 1000, SweepLaw::Log, bar->maximum(), 1, bar->value());
            return std::fabs(static_cast<double>(atBar - hz)) < 1e-6 &&
                   label->caption() == QString::fromStdString(formatFixed0(hz)) + " Hz";
        };
        // A step takes the right channel to the left's frequency: both bars
        // and captions show it.
        const long double leftHz = f.playback().cursor().leftHz;
        const long double rightHz = f.playback().cursor().rightHz;
        QCOMPARE(rightHz, leftHz);
        // The step is a factor and not an amount in hertz, because the law is log: three steps
        // multiply 50 by logUp three times.
        QVERIFY(std::fabs(
                    static_cast<double>(leftHz - 50 * f.engine().stepFactors().logUp * f.engine().stepFactors().logUp *
                                                     f.engine().stepFactors().logUp)) < 1e-6);
        QVERIFY(agrees(w->widgets().leftFrequencyBar, w->widgets().leftBarFrequencyLabel, leftHz));
        QVERIFY(agrees(w->widgets().rightFrequencyBar, w->widgets().rightBarFrequencyLabel, rightHz));
        QCOMPARE(w->widgets().rightFrequencyBar->value(), w->widgets().leftFrequencyBar->value());
        // A restart plays where the bars now stand: the same tones.
        f.start();
        // The first press stops and the second starts again. Playback then takes its tones from
        // the bars, so a bar that did not match its channel would show up as a changed frequency
        // here.
        f.start();
        QVERIFY(f.playback().isPlaying());
        QVERIFY(std::fabs(static_cast<double>(f.playback().cursor().rightHz - rightHz)) < 1e-6);
        QVERIFY(std::fabs(static_cast<double>(f.playback().cursor().leftHz - leftHz)) < 1e-6);
        QVERIFY(f.messages.empty());
    }

    // Page Up, a refill, then Page Down before the step is heard: one step
    // down from 300 Hz, as the caption and the bars read once it is heard.
    void pageUpThenDownBetweenRefillsStepsDown()
    {
        WindowFixture f;
        auto* w = f.window.get();
        choose(w->widgets().signalGroup, kManual);
        QVERIFY(f.show());
        f.start();
        // No block is completed between the two keys, so the step up is prepared but not heard.
        // The step down has to count from the 300 Hz still sounding: 300 divided by 10^(1/179) is
        // about 296.17 Hz. Counting from the unheard step would end at 300 again.
        QTest::keyClick(w->widgets().startButton, Qt::Key_PageUp);
        f.pump();  // the block taken back is refilled with the step up
        QTest::keyClick(w->widgets().startButton, Qt::Key_PageDown);
        f.pump();
        f.complete();
        QVERIFY(std::fabs(static_cast<double>(f.playback().cursor().leftHz) - 296.17) < 0.005);
        QCOMPARE(w->widgets().nowPlayingLabel->caption(), QString("296 Hz"));
        QCOMPARE(w->widgets().leftBarFrequencyLabel->caption(), QString("296 Hz"));
        QCOMPARE(w->widgets().rightBarFrequencyLabel->caption(), QString("296 Hz"));
    }

    // A fault in a handler is shown with its text, and the window goes on.
    void faultInAHandlerIsShown()
    {
        WindowFixture f;
        auto* w = f.window.get();
        // Zero is a whole number but outside the range allowed, so this warning quotes the value
        // in hertz, unlike the one for a text that is not a number.
        w->widgets().startFrequencyEdit->setText("0");
        f.start();  // refused: F1 is not usable
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        QVERIFY(f.messages[0].text.startsWith("Bad value for F1: 0 Hz"));
        QCOMPARE(f.dev->count("open"), 0);
        choose(w->widgets().signalGroup, kManual);
        // The bar's handler divides by F1 while it works out the log scale. The fault has to end
        // up as a plain message, and the range choice that follows shows that the controls still
        // work after it.
        drag(w->widgets().leftFrequencyBar, 90);  // log of 3000 / 0
        QCOMPARE(f.messages.size(), size_t{2});
        QCOMPARE(f.messages[1].kind, ui::MessageKind::Plain);
        QCOMPARE(f.messages[1].caption, QString("Zarvotone"));
        QCOMPARE(f.messages[1].text, QString("Floating point division by zero"));
        // Choosing a range writes valid numbers over the zero, so the window recovers without
        // being reopened.
        choose(w->widgets().rangeGroup, kWide);
        QCOMPARE(w->widgets().startFrequencyEdit->text(), QString("20"));
    }

    // --- The level settle timer. ---

    // The timer runs out one second after the first of a run of level
    // changes, not after the last: a change while it runs keeps the second begun.
    void timerBlanksStatusAndKeepsItsSecond()
    {
        WindowFixture f;
        auto* w = f.window.get();
        ui::SettleTimer* timer = w->widgets().levelSettleTimer;
        QVERIFY(timer->isActive());  // the start-up levels
        // From here on the timer moves when the test advances it, so a slow machine cannot change
        // the result.
        SteppedTimerSource* clock = stepTimer(timer);
        // The timer was started while the window was being built, on real time, so somewhat less
        // than a second may be left. The later steps are worked out from this value instead of
        // from 1000 ms.
        const std::chrono::milliseconds left = timer->remainingTime();
        QVERIFY(left > 400ms);  // the event loop's timer may run up to 5 % off its second

        clock->advance(400ms);
        // The change restarts nothing: with 990 ms left, for example, the 400 already gone leave
        // 590, and the next advance of 589 leaves 1. Had the change begun a new second, the timer
        // would still be running when the caption is checked for being blank.
        drag(w->widgets().leftLevelBar, 13);  // switches the running timer on again
        QCOMPARE(timer->remainingTime().count(), (left - 400ms).count());
        QCOMPARE(clock->starts(), 1);
        clock->advance(left - 400ms - 1ms);
        QVERIFY(timer->isActive());
        QCOMPARE(w->widgets().nowPlayingLabel->caption(), QString("fast (smooth)"));
        clock->advance(1ms);
        QCOMPARE(w->widgets().nowPlayingLabel->caption(), QString());
        QVERIFY(!timer->isActive());

        // The next change begins a whole second of its own.
        drag(w->widgets().leftLevelBar, 14);
        QVERIFY(timer->isActive());
        // A whole 1000 ms, since the timer had run out before this change and there was no second
        // in progress to keep.
        QCOMPARE(timer->remainingTime().count(), 1000);
    }

    void levelChangeRestartsOnceAfterTheTimer()
    {
        WindowFixture f;
        auto* w = f.window.get();
        SteppedTimerSource* clock = stepTimer(w->widgets().levelSettleTimer);
        // Ends the second that began with the start-up levels, so the first move below begins one
        // of its own and the sums of 1000 ms come out exactly.
        clock->runOut();  // the start-up levels
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->count("open"), 1);

        // Two moves within the second: one restart when the timer runs out.
        drag(w->widgets().leftLevelBar, 15);
        // 500 and 499 make 999 ms since the first move, so nothing may have restarted yet; the
        // last millisecond brings the single restart. The second move at 500 does not put it off.
        clock->advance(500ms);
        drag(w->widgets().leftLevelBar, 18);
        clock->advance(499ms);
        f.pump();
        QCOMPARE(f.dev->count("open"), 1);
        clock->advance(1ms);
        f.pump();
        QCOMPARE(f.dev->count("open"), 2);
        QVERIFY(f.playback().isPlaying());
        // The new tables carry the last position, 18, and not the 15 passed on the way, so the
        // level is read when the timer runs out and not when it starts.
        QCOMPARE(f.engine().tableState(Channel::Left).gain, levelToGain(18));
        QVERIFY(!w->widgets().levelSettleTimer->isActive());
        clock->advance(2000ms);
        f.pump();
        QCOMPARE(f.dev->count("open"), 2);

        // Changed and changed back within the second: no restart.
        drag(w->widgets().leftLevelBar, 20);
        drag(w->widgets().leftLevelBar, 18);
        clock->advance(1000ms);
        f.pump();
        QVERIFY(!w->widgets().levelSettleTimer->isActive());
        QCOMPARE(f.dev->count("open"), 2);
    }

    // --- Playback through the window. ---

    void playingLocksControlsAndLightsTheLamp()
    {
        WindowFixture f;
        auto* w = f.window.get();
        // Slow is the one signal that enables the half-octave marker. With another signal the box
        // would be disabled anyway, and its lock during playback could not be told apart.
        choose(w->widgets().signalGroup, kSlow);
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(w->widgets().startButton->text(), QString("&STOP"));
        QCOMPARE(w->widgets().lamp->colour(), ui::kLampLitColour);
        for (QWidget* c : std::initializer_list<QWidget*>{
                 w->widgets().channelModeGroup, w->widgets().halfOctaveMarkerGroup, w->widgets().halfOctaveMarkerCheck,
                 w->widgets().startFrequencyEdit, w->widgets().endFrequencyEdit})
            QVERIFY(!c->isEnabled());
        // Signal and level stay usable while playing, because changing them is meant to act on the
        // running playback, at once or after the settle timer.
        QVERIFY(w->widgets().signalGroup->isEnabled() && w->widgets().leftLevelBar->isEnabled());
        QVERIFY(shown(w->widgets().nowPlayingLabel));
        QCOMPARE(w->widgets().nowPlayingLabel->caption(), QString("300 Hz"));
        f.complete();
        QVERIFY(w->widgets().nowPlayingLabel->caption().endsWith(" Hz"));

        f.start();  // the button now stops
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.dev->succeeded("close"), 1);
        QCOMPARE(w->widgets().startButton->text(), QString("&Start"));
        QCOMPARE(w->widgets().lamp->colour(), ui::kLampIdleColour);
        QVERIFY(!shown(w->widgets().nowPlayingLabel));
        for (QWidget* c : std::initializer_list<QWidget*>{
                 w->widgets().channelModeGroup, w->widgets().halfOctaveMarkerGroup, w->widgets().halfOctaveMarkerCheck,
                 w->widgets().startFrequencyEdit, w->widgets().endFrequencyEdit})
            QVERIFY(c->isEnabled());
        // Asks for the label's own setting, since isEnabled would also depend on the group around
        // it.
        QVERIFY(ownEnabled(w->widgets().lastMarkerLabel));
    }

    // Range, mode and speed changes restart a running playback at once.
    void choicesRestartAPlayback()
    {
        WindowFixture f;
        auto* w = f.window.get();
        // Gets the start-up timer out of the way, so that the openings counted below come from the
        // choices alone.
        stepTimer(w->widgets().levelSettleTimer)->runOut();  // the start-up levels
        f.start();
        QCOMPARE(f.dev->count("open"), 1);
        // Each choice closes the device and opens it again, so four openings go with three
        // closings while the last playback is still running.
        choose(w->widgets().rangeGroup, kWide);
        QCOMPARE(f.dev->count("open"), 2);
        QCOMPARE(f.engine().settings().startHz, 20);
        choose(w->widgets().sweepLawGroup, 0);
        QCOMPARE(f.dev->count("open"), 3);
        choose(w->widgets().signalGroup, kWhite);
        QCOMPARE(f.dev->count("open"), 4);
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.engine().settings().kind, SignalKind::WhiteNoise);
        QCOMPARE(f.dev->succeeded("close"), 3);
        QVERIFY(f.messages.empty());
    }

    void pageKeysStepAManualTone()
    {
        WindowFixture f;
        auto* w = f.window.get();
        choose(w->widgets().signalGroup, kManual);
        drag(w->widgets().leftFrequencyBar, 90);  // 955 Hz
        QVERIFY(f.show());
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(QApplication::focusWidget(), w->widgets().startButton);
        // The key leaves a request behind, and the tone changes when the next block is filled. One
        // step multiplies 955 Hz by about 1.013, giving about 967 Hz, within the limits checked
        // below.
        QTest::keyClick(w->widgets().startButton, Qt::Key_PageUp);
        QCOMPARE(f.playback().cursor().pendingManualStep, ManualStep::Up);
        f.complete();
        const long double up = f.playback().cursor().leftHz;
        QVERIFY(up > 955 && up < 1000);
        QTest::keyClick(w->widgets().startButton, Qt::Key_PageDown);
        f.complete();
        // A step down divides by the same factor, so one up and one down lead back to where the
        // bar was set.
        QVERIFY(std::fabs(static_cast<double>(f.playback().cursor().leftHz - up / f.engine().stepFactors().logUp)) <
                1e-6);
        QVERIFY(f.playback().cursor().leftHz < up);
        QVERIFY(f.playback().isPlaying());
    }

    // Page Up past half the frame rate stops at 22049 Hz, and the caption
    // reads what sounds.
    void pageUpStopsBelowHalfTheFrameRate()
    {
        WindowFixture f;
        auto* w = f.window.get();
        // With a count of 2 there is one interval between F1 and F2, so a single step has the full
        // ratio of 20000 to 15000, or 4/3. The limit is then reached within a few keys instead of
        // a long run of them.
        f.engine().settings().steps.count = 2;  // a step from F1 to F2
        choose(w->widgets().signalGroup, kManual);
        w->widgets().startFrequencyEdit->setText("15000");
        w->widgets().endFrequencyEdit->setText("20000");
        QVERIFY(f.show());
        f.start();
        QVERIFY(f.playback().isPlaying());
        // The first key gives 20000 Hz. The second would give about 26667 and is held at 22049,
        // and the third must leave it there.
        for (int key = 0; key < 3; ++key) {
            QTest::keyClick(w->widgets().startButton, Qt::Key_PageUp);
            f.complete();
        }
        QCOMPARE(static_cast<double>(f.playback().cursor().leftHz), 22049.0);
        QCOMPARE(static_cast<double>(f.playback().cursor().rightHz), 22049.0);
        // The cursor runs ahead of the sound, because blocks already queued still hold earlier
        // tones. Completing three more lets the caption catch up with the limit.
        for (int block = 0; block < 3; ++block)
            f.complete();
        QCOMPARE(w->widgets().nowPlayingLabel->caption(), QString("22049 Hz"));
        QTest::keyClick(w->widgets().startButton, Qt::Key_PageDown);
        f.complete();
        // The step down counts from the limited 22049 Hz, giving about 16537, and not from the
        // 26667 that was held back.
        QVERIFY(std::fabs(static_cast<double>(f.playback().cursor().leftHz -
                                              22049.0L / f.engine().stepFactors().logUp)) < 1e-6);
        QVERIFY(f.messages.empty());
    }

    void failedOpenShowsAWarning()
    {
        WindowFixture f;
        // Makes the scripted device refuse to open. The window must then show the device's reason
        // and go back to its idle state, with the button reading Start.
        f.dev->openResult = audio::kBadDeviceId;
        f.start();
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        QCOMPARE(f.messages[0].text, QString("Error opening waveform audio.\rdevice ID out of range"));
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.window->widgets().startButton->text(), QString("&Start"));
    }

    // Enter presses Start from any control that does not take it itself; a
    // focused button takes it.
    void enterPressesStart()
    {
        WindowFixture f;
        auto* w = f.window.get();
        QVERIFY(f.show());
        for (QWidget* focus :
             std::initializer_list<QWidget*>{w->widgets().signalGroup->button(0), w->widgets().startFrequencyEdit,
                                             w->widgets().leftLevelBar, w->widgets().leftOnCheck}) {
            // The controls differ in what they do with keys: a radio item, a text box, a slider
            // and a check box. Each press must turn playback from off to on or back, so the state
            // is noted just before the key.
            focus->setFocus();
            const bool playing = f.playback().isPlaying();
            QTest::keyClick(focus, Qt::Key_Return);
            f.pump();
            QVERIFY2(f.playback().isPlaying() != playing, qPrintable(focus->objectName()));
        }
        QVERIFY(!f.playback().isPlaying());  // four presses: start, stop, start, stop
        w->widgets().exitButton->setFocus();
        // Exit has the focus and takes Enter for itself, so the window closes and Start is not
        // pressed: the count of openings stays at the two made by the loop.
        QTest::keyClick(w->widgets().exitButton, Qt::Key_Return);
        QVERIFY(!w->isVisible());
        QCOMPARE(f.dev->count("open"), 2);
    }

    // Every way of closing stops the output first.
    void closingStopsTheOutput_data()
    {
        QTest::addColumn<int>("way");
        QTest::newRow("Exit button") << 0;
        QTest::newRow("File menu Exit") << 1;
        QTest::newRow("close box") << 2;
    }

    void closingStopsTheOutput()
    {
        QFETCH(int, way);
        WindowFixture f;
        auto* w = f.window.get();
        QVERIFY(f.show());
        choose(w->widgets().signalGroup, kSlow);
        f.start();
        QVERIFY(f.playback().isPlaying());
        switch (way) {
        case 0: QTest::mouseClick(w->widgets().exitButton, Qt::LeftButton); break;
        case 1: w->widgets().exitAction->trigger(); break;
        default: w->close();
        }
        QVERIFY(!w->isVisible());
        QVERIFY(!f.playback().isPlaying());
        // After closing, playback counts as stopped but the stopping mark stays set, so code that
        // waits on isStopping becoming false would wait in vain here.
        QVERIFY(f.playback().isStopping());
        QVERIFY(!f.dev->isOpen);
        QCOMPARE(f.dev->succeeded("close"), 1);
        // Each buffer prepared for the device must be handed back before it closes; equal counts
        // show that none was left behind, whichever way the window was closed.
        QCOMPARE(f.dev->count("unprepare"), f.dev->count("prepare"));
    }

    // The boxes themselves: plain ones captioned "Zarvotone" with no icon,
    // warnings with the warning icon; one OK button each.
    void messageBoxes()
    {
        // With no sink set, messages go to real message boxes instead of being recorded, which is
        // what this test needs to look at.
        ui::setMessageSink({});
        struct Seen {
            QString title, text;
            QMessageBox::Icon icon;
            int buttons;
        };
        std::vector<Seen> seen;
        // Notes what the box shows and then presses OK. It returns false for a widget that is not
        // a message box, to say that it did not deal with it. The click is queued so that it
        // happens after this function has returned, not while the box is still being examined.
        const auto look = [&seen](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box)
                return false;
            seen.push_back({box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())});
            QMetaObject::invokeMethod(box->button(QMessageBox::Ok), &QAbstractButton::click, Qt::QueuedConnection);
            return true;
        };
        // Must exist before the first message, because showing a box blocks until it is closed and
        // the answers have to arrive from within that wait.
        zv::test::DialogAnswers answers({look, look});
        ui::showPlainMessage(nullptr, "Failed to get memory\rfor output buffers");
        ui::showWarningMessage(nullptr, "Error opening waveform audio.\rdevice ID out of range");
        QVERIFY(answers.allUsed());
        QCOMPARE(seen.size(), size_t{2});
        QCOMPARE(seen[0].title, QString("Zarvotone"));
        QCOMPARE(seen[0].icon, QMessageBox::NoIcon);
        // The texts separate their lines with a carriage return, which the box turns into a line
        // feed for display. Recorded messages, as in failedOpenShowsAWarning, keep the carriage
        // return.
        QCOMPARE(seen[0].text, QString("Failed to get memory\nfor output buffers"));
        QCOMPARE(seen[0].buttons, 1);
        QCOMPARE(seen[1].icon, QMessageBox::Warning);
        QCOMPARE(seen[1].buttons, 1);
    }

    void closingIdleClosesAtOnce()
    {
        WindowFixture f;
        QVERIFY(f.show());
        QVERIFY(f.window->close());
        QVERIFY(!f.window->isVisible());
        // With nothing playing there is nothing to stop, so closing must not touch the device, not
        // even to close it.
        QCOMPARE(f.dev->calls.size(), size_t{0});
    }

private:
    // Finds a control by the name used in layout_data. The map is built anew for each call because
    // the pointers belong to the window passed in, and each row has a window of its own. A name
    // that is not listed gives null, which layout reports by name.
    static QWidget* control(const ui::MainWindow& window, const QString& name)
    {
        const ui::MainWindowWidgets& c = window.widgets();
        const std::map<QString, QWidget*> all = {
            {"controlsPanel", c.controlsPanel},
            {"buttonBar", c.buttonBar},
            {"rangeToLabel", c.rangeToLabel},
            {"rangeGroup", c.rangeGroup},
            {"sweepLawGroup", c.sweepLawGroup},
            {"signalGroup", c.signalGroup},
            {"startFrequencyEdit", c.startFrequencyEdit},
            {"endFrequencyEdit", c.endFrequencyEdit},
            {"halfOctaveMarkerGroup", c.halfOctaveMarkerGroup},
            {"outputLevelGroup", c.outputLevelGroup},
            {"channelModeGroup", c.channelModeGroup},
            {"manualFrequencyGroup", c.manualFrequencyGroup},
            {"halfOctaveMarkerCheck", c.halfOctaveMarkerCheck},
            {"levelUnitLabel", c.levelUnitLabel},
            {"leftLevelBar", c.leftLevelBar},
            {"rightLevelBar", c.rightLevelBar},
            {"leftOnCheck", c.leftOnCheck},
            {"rightOnCheck", c.rightOnCheck},
            {"leftFrequencyBar", c.leftFrequencyBar},
            {"rightFrequencyBar", c.rightFrequencyBar},
            {"lockFrequenciesCheck", c.lockFrequenciesCheck},
            {"lamp", c.lamp},
            {"exitButton", c.exitButton},
            {"startButton", c.startButton},
            {"formatNoticeLabel", c.formatNoticeLabel},
        };
        const auto it = all.find(name);
        return it == all.end() ? nullptr : it->second;
    }
};

// Creates the QApplication the widgets need and runs the test slots. The class with Q_OBJECT is
// declared in this source and not in a header, so the generated moc code has to be included after
// it.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
