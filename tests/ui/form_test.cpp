// The main window driven as a user would, over the scripted device: its
// start-up state, layout, every choice handler, the levels and their timer,
// the manual-frequency bars, and playback through the window's controls.
#include "form_support.h"

#include "signal_choices.h"
#include "audio/device_result.h"
#include "numeric.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStyle>

#include <cmath>
#include <map>

using namespace zv;
using zv::test::Choose;
using zv::test::FormFixture;
using zv::test::Toggle;

namespace {

// Item indexes of the frequency-range group, passed to Choose as button numbers. They must follow
// the order of the items on the form; Speech, index 2, is the choice at start-up.
enum { kWide, kHF, kSpeech, kLF };
// Item indexes of the sweep-speed group, from 0 for "Fast (smooth)" to 6 for "No sweep".
// windowShape checks the captions in this same order, so an item added or moved on the form has to
// be matched here.
enum { kFastSmooth, kFastStepped, kSlow, kManual, kWhite, kPink, kNoSweep };
// Item indexes of the channels group; in phase, index 0, is the start-up choice.
enum { kInPhase, kAntiPhase, kIndependent };

// What a user sees of a widget: shown unless it or a parent was hidden.
bool Shown(QWidget* w) { return w->isVisibleTo(w->window()); }
// The control's own enabled setting, whatever its parent's.
bool OwnEnabled(QWidget* w) { return !w->testAttribute(Qt::WA_ForceDisabled); }

// The next widget that Tab reaches after w.
QWidget* NextTabStop(QWidget* w)
{
    // The focus chain is a ring that also holds labels, panels and other widgets that take no Tab
    // focus, and these are passed over. Meeting w again ends the loop, so a window with a single
    // Tab stop returns w itself. Enabled state is not looked at, so the manual bars count even
    // while they are disabled.
    QWidget* next = w->nextInFocusChain();
    while (next != w && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

// Moves a track bar as a user's drag does.
void Drag(ui::TrackBar* bar, int position)
{
    // Unlike SetPosition, this raises the bar's Change as a user's move does. Qt bounds the value
    // to the bar's range and does nothing when it equals the present position, so a frequency bar
    // can be dragged to 90 only after Manual has widened its range to 180.
    bar->setSliderPosition(position);
    QCoreApplication::processEvents();
}

} // namespace

// Drives the real main window with clicks, keys and drags, and checks the outcome in the controls,
// in the generator's settings and in the scripted device's record of calls. Nearly every test
// builds its own FormFixture, so no choice or playback carries over from one test, or one data
// row, to the next. A slot ending in _data supplies the rows for the slot of the same name. Timing
// tests run against the window's real one-second timer, so they wait instead of stepping a clock.
class FormTest : public QObject {
    Q_OBJECT

private slots:
    // Reads everything before the window is shown, since the state must come from construction
    // alone; the window is shown last, just to check the focus.
    void startUpState()
    {
        FormFixture f;
        auto* w = f.form.get();
        Generator& g = f.gen();

        QCOMPARE(w->windowTitle(), QString("Zarvotone - V2.2"));
        QCOMPARE(w->grpFrequencyRange->ItemText(w->grpFrequencyRange->ItemIndex()), QString("Speech  (300Hz .. 3KHz)"));
        QCOMPARE(w->grpSweepMode->ItemText(w->grpSweepMode->ItemIndex()), QString("Log"));
        QCOMPARE(w->grpSweepSpeed->ItemText(w->grpSweepSpeed->ItemIndex()), QString("Fast (smooth)"));
        QCOMPARE(w->grpChannels->ItemIndex(), 0);
        QCOMPARE(g.settings.range, FrequencyRange::Speech);
        QCOMPARE(g.settings.startHz, 300);
        QCOMPARE(g.settings.endHz, 3000);
        QCOMPARE(g.settings.law, SweepLaw::Log);
        QCOMPARE(g.settings.kind, SignalKind::FastSmooth);
        QCOMPARE(f.playback().cursor().pendingManualStep, ManualStep::None);
        QCOMPARE(g.settings.channelMode, ChannelMode::InPhase);

        QCOMPARE(w->edtF1->text(), QString("300"));
        QCOMPARE(w->edtF2->text(), QString("3000"));
        QVERIFY(Shown(w->edtF1) && w->edtF1->isEnabled());
        QVERIFY(Shown(w->edtF2) && w->edtF2->isEnabled());
        for (ui::Label* l : {w->lblFMinL, w->lblFMinR})
            QCOMPARE(l->Caption(), QString("300"));
        for (ui::Label* l : {w->lblFMaxL, w->lblFMaxR})
            QCOMPARE(l->Caption(), QString("3000"));
        QCOMPARE(w->lblFLeft->Caption(), QString("300"));
        QCOMPARE(w->lblFRight->Caption(), QString("300"));

        QVERIFY(!w->chkOctaveMarker->isEnabled() && !w->chkOctaveMarker->isChecked());
        QVERIFY(!w->lblLastMarker->isEnabled());
        // Until Manual is chosen the bars keep a placeholder range of 0 to 10 and stand at its
        // lower end, the F1 end.
        for (ui::TrackBar* bar : {w->tkbLeftFrequency, w->tkbRightFrequency}) {
            QVERIFY(!bar->isEnabled());
            QCOMPARE(bar->Min(), 0);
            QCOMPARE(bar->Max(), 10);
            QCOMPARE(bar->Position(), 10);
        }
        QVERIFY(!w->chkLockFrequencies->isEnabled() && w->chkLockFrequencies->isChecked());
        QVERIFY(g.lock_freqs);
        for (QWidget* l : {w->lblFMinL, w->lblFMinR, w->lblFMaxL, w->lblFMaxR, w->lblFLeft, w->lblFRight})
            QVERIFY(!l->isEnabled());

        QCOMPARE(w->tkbLeftLevel->Position(), 12);
        QCOMPARE(w->tkbRightLevel->Position(), 12);
        QCOMPARE(w->lblLeftLevel->Caption(), QString("-12"));
        QCOMPARE(w->lblRightLevel->Caption(), QString("-12"));
        QVERIFY(w->chkLeft->isChecked() && w->chkRight->isChecked());
        // Position 12 means -12 dB, a gain of 10^(-12/20) = 10^-0.6, about 0.251. Neighbouring
        // doubles are about 5.6e-17 apart at that size, so a tolerance of 1e-18 asks for a gain
        // worked out in long double and not rounded to double on the way.
        QVERIFY(std::fabs(g.settings.gains().left - std::pow(10.0L, -0.6L)) < 1e-18L);
        QCOMPARE(g.settings.gains().right, g.settings.gains().left);
        QVERIFY(!g.leftTableValid && !g.rightTableValid);

        QCOMPARE(w->lblFnow->Caption(), QString("fast (smooth)"));
        // The level timer already runs at start-up, and it blanks the status text when it fires.
        // Tests that count restarts therefore wait for it to stop first.
        QVERIFY(w->Timer1->Enabled());
        QCOMPARE(w->LED1->Colour(), ui::clGreen);
        QCOMPARE(w->btnStart->text(), QString("&Start"));
        QVERIFY(!f.playback().isPlaying());
        // Building the window must not touch the device at all; it is opened when playback starts.
        QCOMPARE(f.dev->calls.size(), size_t{0});

        QVERIFY(f.Show());
        // focusWidget() is null while no window of the program is active, so this check relies on
        // Show() having waited for activation.
        QCOMPARE(QApplication::focusWidget(), w->btnStart);
        QVERIFY(f.messages.empty());
    }

    // Each rectangle is relative to the named parent, not to the window. "client" stands for the
    // central widget, which Control does not know by name and layout() handles itself.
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
            {"Panel1", {0, 0, 456, 350}, "client"},
            {"Panel2", {0, 350, 456, 41}, "client"},
            {"Label1", {240, 252, 25, 13}, "Panel1"},
            {"grpFrequencyRange", {16, 8, 153, 113}, "Panel1"},
            {"grpSweepMode", {192, 8, 129, 57}, "Panel1"},
            {"grpSweepSpeed", {192, 80, 129, 153}, "Panel1"},
            {"edtF1", {192, 248, 49, 21}, "Panel1"},
            {"edtF2", {264, 248, 49, 21}, "Panel1"},
            {"grpOctaveMarkers", {192, 288, 129, 49}, "Panel1"},
            {"GroupBox1", {344, 8, 97, 225}, "Panel1"},
            {"grpChannels", {344, 248, 97, 73}, "Panel1"},
            {"grpSetFrequency", {16, 136, 153, 201}, "Panel1"},
            {"chkOctaveMarker", {8, 16, 65, 25}, "grpOctaveMarkers"},
            {"Label3", {2, 168, 93, 25}, "GroupBox1"},
            {"tkbLeftLevel", {8, 16, 33, 161}, "GroupBox1"},
            {"tkbRightLevel", {56, 16, 33, 161}, "GroupBox1"},
            {"chkLeft", {8, 200, 25, 17}, "GroupBox1"},
            {"chkRight", {64, 200, 25, 17}, "GroupBox1"},
            {"tkbLeftFrequency", {48, 16, 25, 145}, "grpSetFrequency"},
            {"tkbRightFrequency", {88, 16, 25, 145}, "grpSetFrequency"},
            {"chkLockFrequencies", {8, 180, 137, 17}, "grpSetFrequency"},
            {"LED1", {300, 12, 17, 17}, "Panel2"},
            {"btnExit", {344, 8, 65, 25}, "Panel2"},
            {"btnStart", {208, 8, 65, 25}, "Panel2"},
        };
        for (const auto& r : rows)
            QTest::newRow(r.name) << QString(r.name) << r.rect << QString(r.parent);
    }

    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, parent);
        FormFixture f;
        // A name missing from Control's table gives null, and the check below then fails with that
        // name instead of crashing on the geometry.
        QWidget* w = Control(*f.form, name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->geometry(), geometry);
        QWidget* p = parent == "client" ? f.form->centralWidget() : Control(*f.form, parent);
        QCOMPARE(w->parentWidget(), p);
    }

    void windowShape()
    {
        FormFixture f;
        auto* w = f.form.get();
        // The two panels stacked: both are 456 wide, and 350 + 41 = 391 high.
        QCOMPARE(w->centralWidget()->size(), QSize(456, 391));
        QCOMPARE(w->minimumSize(), w->maximumSize());  // not resizable

        // The blanks at both ends belong to the expected text.
        QCOMPARE(w->grpSweepSpeed->toolTip(), QString(" Changes the time between start and end of sweep "));
        QStringList speeds;
        for (int i = 0; i < w->grpSweepSpeed->Count(); ++i)
            speeds << w->grpSweepSpeed->ItemText(i);
        QCOMPARE(speeds, (QStringList{"Fast (smooth)", "Fast (stepped)", "Slow", "Manual", "White noise",
                                      "Pink noise", "No sweep"}));
        QVERIFY(!speeds.contains("Programmed"));
        QCOMPARE(w->grpChannels->ItemText(1), QString::fromUtf8("180\u00b0 phase"));

        const QList<QAction*> menus = w->menuBar()->actions();
        QCOMPARE(menus.size(), 1);
        QCOMPARE(menus[0]->text(), QString("&File"));
        const QList<QAction*> entries = w->File1->actions();
        // Three entries with the separator counted as one: Save As, separator, Exit.
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[0]->text(), QString("Save &As Wave..."));
        QCOMPARE(entries[0]->statusTip(), QString("Save the present sweep to a .WAV file"));
        QVERIFY(entries[1]->isSeparator());
        QCOMPARE(entries[2]->text(), QString("E&xit"));
        QCOMPARE(w->btnExit->text(), QString("E&xit"));

        // Tab order: ranges, manual bars and lock, mode, speed, F1, F2,
        // marker box, level bars and boxes, channels, Start, Exit.
        QList<QWidget*> expected;
        // Every button of a group is expected as a stop of its own, in item order.
        const auto group = [&expected](ui::RadioGroup* g) {
            for (int i = 0; i < g->Count(); ++i)
                expected << g->Button(i);
        };
        group(w->grpFrequencyRange);
        expected << w->tkbLeftFrequency << w->tkbRightFrequency << w->chkLockFrequencies;
        group(w->grpSweepMode);
        group(w->grpSweepSpeed);
        expected << w->edtF1 << w->edtF2 << w->chkOctaveMarker << w->tkbLeftLevel << w->tkbRightLevel << w->chkLeft
                 << w->chkRight;
        group(w->grpChannels);
        expected << w->btnStart << w->btnExit;
        // Checks neighbouring pairs, so a failure points at the first stop that is out of place.
        // The step from Exit back round to the first range button is not compared.
        for (int i = 1; i < expected.size(); ++i)
            QCOMPARE(NextTabStop(expected[i - 1]), expected[i]);
    }

    // Every caption fits its control at the designed size.
    void textsFit()
    {
        FormFixture f;
        QVERIFY(f.Show());
        // Finds all buttons, radio buttons and check boxes by their common base class, so a
        // control added to the form is covered without a change here.
        for (QAbstractButton* b : f.form->findChildren<QAbstractButton*>()) {
            const QFontMetrics fm(b->font());
            // The '&' marks the shortcut letter and takes no room when drawn: "E&xit" is measured
            // as "Exit".
            const int text = fm.horizontalAdvance(QString(b->text()).remove('&'));
            int needed = text;
            if (qobject_cast<QCheckBox*>(b) || qobject_cast<QRadioButton*>(b)) {
                const bool radio = qobject_cast<QRadioButton*>(b);
                // A radio button or check box also needs room for its indicator and the gap beside
                // it. The style supplies both, so the sum holds for whichever style the test runs
                // under.
                needed += b->style()->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth,
                                                  nullptr, b) +
                          b->style()->pixelMetric(radio ? QStyle::PM_RadioButtonLabelSpacing
                                                        : QStyle::PM_CheckBoxLabelSpacing,
                                                  nullptr, b);
            } else {
                needed += 8;  // the button's frame and margins
            }
            QVERIFY2(needed <= b->width(), qPrintable(QString("%1: needs %2, has %3").arg(b->text()).arg(needed).arg(b->width())));
        }
        for (ui::Label* l : f.form->findChildren<ui::Label*>()) {
            // A label with an empty caption passes whatever its size hint; the others must fit
            // their width and, below, lie wholly within their parent.
            QVERIFY2(l->sizeHint().width() <= l->width() || l->Caption().isEmpty(), qPrintable(l->Caption()));
            QVERIFY2(l->parentWidget()->rect().contains(l->geometry()), qPrintable(l->Caption()));
        }
        // A group box draws its title in its frame, so 8 pixels are kept free beside the text.
        for (QGroupBox* g : f.form->findChildren<QGroupBox*>())
            QVERIFY2(QFontMetrics(g->font()).horizontalAdvance(g->title()) + 8 <= g->width(), qPrintable(g->title()));
    }

    void levelScale()
    {
        FormFixture f;
        const auto& labels = f.form->scale_labels;
        QCOMPARE(labels.size(), size_t{6});
        const char* texts[] = {"0", "-5", "-10", "-15", "-20", "-25"};
        // The tops are 25 or 26 pixels apart, one label for each 5 dB down the bars.
        const int tops[] = {24, 49, 75, 101, 127, 152};
        const QColor colours[] = {Qt::red, Qt::red, Qt::yellow, ui::clGreen, ui::clGreen, ui::clGreen};
        for (size_t i = 0; i < labels.size(); ++i) {
            QCOMPARE(labels[i]->Caption(), QString(texts[i]));
            QCOMPARE(labels[i]->y(), tops[i]);
            QCOMPARE(labels[i]->x(), 0);
            // Each label is as wide as the group box, 97 pixels, and centres its text, which puts
            // it at about 48.5. That is the middle of the gap between the two level bars, which
            // runs from 8 + 33 = 41 to 56.
            QCOMPARE(labels[i]->width(), f.form->GroupBox1->width());
            QCOMPARE(labels[i]->parentWidget(), f.form->GroupBox1);
            QCOMPARE(labels[i]->palette().color(QPalette::WindowText), colours[i]);
            QVERIFY(labels[i]->alignment() & Qt::AlignHCenter);
        }
    }

    // Each range sets F1, F2, the range labels and the status text, replacing
    // what the user typed.
    void ranges_data()
    {
        // Speech has no row because it is the start-up choice, and clicking an item that is
        // already selected runs no handler.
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
        FormFixture f;
        auto* w = f.form.get();
        // The text cursor stands after the initial 300, so the digits are appended and F1 reads
        // 300123. The choice of a range below must replace all of it.
        QTest::keyClicks(w->edtF1, "123");
        QCOMPARE(w->lblFMinL->Caption(), QString("300123"));  // copied as typed
        Choose(w->grpFrequencyRange, item);
        QCOMPARE(w->edtF1->text(), QString::number(f1));
        QCOMPARE(w->edtF2->text(), QString::number(f2));
        QCOMPARE(w->lblFMinL->Caption(), QString::number(f1));
        QCOMPARE(w->lblFMinR->Caption(), QString::number(f1));
        QCOMPARE(w->lblFMaxL->Caption(), QString::number(f2));
        QCOMPARE(w->lblFMaxR->Caption(), QString::number(f2));
        QCOMPARE(w->lblFnow->Caption(), now);
        // The generator's settings must change along with the text boxes, since playback works
        // from the settings.
        QCOMPARE(f.gen().settings.startHz, f1);
        QCOMPARE(f.gen().settings.endHz, f2);
        QCOMPARE(f.dev->count("open"), 0);  // nothing was playing: nothing starts
    }

    void speeds_data()
    {
        // item is the button to click and code the SignalKind expected from it, held as an int to
        // keep the column a plain type. The four flags say whether F1 and F2 are shown, whether
        // the octave marker can be used and whether the manual controls can. "Fast (smooth)" has
        // no row, being the start-up choice; speeds() returns to it at the end.
        QTest::addColumn<int>("item");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("f1Shown");
        QTest::addColumn<bool>("f2Shown");
        QTest::addColumn<bool>("marker");
        QTest::addColumn<bool>("manual");
        QTest::newRow("fast stepped") << int(kFastStepped) << int(SignalKind::FastStepped) << true << true << false << false;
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
        FormFixture f;
        auto* w = f.form.get();
        f.playback().requestManualStep(ManualStep::Up);  // asked for while nothing plays: kept
        Choose(w->grpSweepSpeed, item);
        QCOMPARE(int(f.gen().settings.kind), code);
        QCOMPARE(Shown(w->edtF1), f1Shown);
        QCOMPARE(Shown(w->edtF2), f2Shown);
        QCOMPARE(w->chkOctaveMarker->isEnabled(), marker);
        QCOMPARE(w->lblLastMarker->isEnabled(), marker);
        // isEnabled() also takes the parents into account, so this is what the user meets: all
        // nine manual controls switch together.
        for (QWidget* c : std::initializer_list<QWidget*>{w->tkbLeftFrequency, w->tkbRightFrequency,
                                                           w->chkLockFrequencies, w->lblFMinL, w->lblFMinR,
                                                           w->lblFMaxL, w->lblFMaxR, w->lblFLeft, w->lblFRight})
            QCOMPARE(c->isEnabled(), manual);
        // Manual gives the bars the range 1 to 180. The other choices leave the start-up range of
        // 0 to 10 as it was.
        const int max = manual ? 180 : 10;
        for (ui::TrackBar* bar : {w->tkbLeftFrequency, w->tkbRightFrequency}) {
            QCOMPARE(bar->Max(), max);
            QCOMPARE(bar->Min(), manual ? 1 : 0);
            // Either way the bar stands at its maximum, which is the F1 end; the label checked
            // below accordingly still reads 300.
            QCOMPARE(bar->Position(), max);
            if (manual)
                QCOMPARE(bar->pageStep(), 10);
        }
        QCOMPARE(w->lblFnow->Caption(), w->grpSweepSpeed->ItemText(item).toLower());
        QCOMPARE(w->lblFLeft->Caption(), QString("300"));
        // The Up step asked for before the choice must be gone, or it would move the tone of a
        // later manual playback.
        QCOMPARE(f.playback().cursor().pendingManualStep, ManualStep::None);

        // Back to a fast sweep: everything shown again; a range set once
        // for Manual stays, and the bars stand at its maximum.
        Choose(w->grpSweepSpeed, kFastSmooth);
        QVERIFY(Shown(w->edtF1) && Shown(w->edtF2));
        QVERIFY(!w->chkOctaveMarker->isEnabled() && !w->tkbLeftFrequency->isEnabled());
        QCOMPARE(w->tkbLeftFrequency->Max(), max);
        QCOMPARE(w->tkbLeftFrequency->Position(), max);
        QCOMPARE(f.dev->count("open"), 0);
    }

    void sweepMode()
    {
        FormFixture f;
        // Item 0 is Linear and item 1 is Log; Log is selected at start-up, so Linear comes first
        // to make both clicks real changes.
        Choose(f.form->grpSweepMode, 0);
        QCOMPARE(f.gen().settings.law, SweepLaw::Linear);
        QCOMPARE(f.form->lblFnow->Caption(), QString("linear"));
        Choose(f.form->grpSweepMode, 1);
        QCOMPARE(f.gen().settings.law, SweepLaw::Log);
        QCOMPARE(f.form->lblFnow->Caption(), QString("log"));
    }

    // Code selecting a radio item runs its handler only on a change.
    void radioGroupRunsOnChangesOnly()
    {
        FormFixture f;
        int clicks = 0;
        QObject::connect(f.form->grpSweepMode, &ui::RadioGroup::Click, [&clicks] { ++clicks; });
        f.form->grpSweepMode->SetItemIndex(1);  // already Log
        QCOMPARE(clicks, 0);
        f.form->grpSweepMode->SetItemIndex(0);
        QCOMPARE(clicks, 1);
        QCOMPARE(f.gen().settings.law, SweepLaw::Linear);
        Choose(f.form->grpSweepMode, 0);  // the user clicks the selected item
        QCOMPARE(clicks, 1);
        Choose(f.form->grpSweepMode, 1);
        QCOMPARE(clicks, 2);
    }

    void channels()
    {
        FormFixture f;
        // Marked valid by hand, since nothing has played yet, so that the channel choice can be
        // seen to clear both flags.
        f.gen().leftTableValid = f.gen().rightTableValid = true;
        Choose(f.form->grpChannels, kAntiPhase);
        QCOMPARE(f.gen().settings.channelMode, ChannelMode::AntiPhase);
        QVERIFY(!f.gen().leftTableValid && !f.gen().rightTableValid);
        QCOMPARE(f.form->tkbLeftLevel->Position(), 12);  // levels stay
        Choose(f.form->grpChannels, kIndependent);
        QCOMPARE(f.gen().settings.channelMode, ChannelMode::Independent);
    }

    // In phase and anti-phase the level bars move together; independent
    // alone. A switched-off channel reads "Off" and has no gain.
    void levels()
    {
        FormFixture f;
        auto* w = f.form.get();
        // Channels start in phase, so moving one bar must carry the other along. Position 20 is
        // -20 dB, a gain of 10^(-20/20) = 0.1.
        Drag(w->tkbLeftLevel, 20);
        QCOMPARE(w->tkbRightLevel->Position(), 20);
        QCOMPARE(w->lblLeftLevel->Caption(), QString("-20"));
        QCOMPARE(w->lblRightLevel->Caption(), QString("-20"));
        QCOMPARE(f.gen().settings.gains().left, 0.1L);
        QCOMPARE(f.gen().settings.gains().right, 0.1L);

        Choose(w->grpChannels, kAntiPhase);
        QTest::keyClick(w->tkbRightLevel, Qt::Key_Up);  // up: toward 0 dB at the top
        QCOMPARE(w->tkbRightLevel->Position(), 19);
        QCOMPARE(w->tkbLeftLevel->Position(), 19);

        Choose(w->grpChannels, kIndependent);
        // A page is 3 dB here: 19 becomes 22. The right bar stays at 19 because the channels are
        // now independent.
        QTest::keyClick(w->tkbLeftLevel, Qt::Key_PageDown);
        QCOMPARE(w->tkbLeftLevel->Position(), 22);
        QCOMPARE(w->tkbRightLevel->Position(), 19);
        QCOMPARE(w->lblLeftLevel->Caption(), QString("-22"));
        QCOMPARE(w->lblRightLevel->Caption(), QString("-19"));

        // Back to linked: the bars stay apart until one moves.
        Choose(w->grpChannels, kInPhase);
        QCOMPARE(w->tkbLeftLevel->Position(), 22);
        // At the top the bar gives 0 dB, a gain of exactly 1. The label puts a minus sign before
        // the position, so it reads "-0".
        Drag(w->tkbRightLevel, 0);
        QCOMPARE(w->tkbLeftLevel->Position(), 0);
        QCOMPARE(w->lblLeftLevel->Caption(), QString("-0"));
        QCOMPARE(f.gen().settings.gains().left, 1.0L);

        // Switching a channel off changes its label and gain but leaves the bar where it was,
        // which is why switching it on again brings back "-0".
        Toggle(w->chkLeft);
        QCOMPARE(w->lblLeftLevel->Caption(), QString("Off"));
        QCOMPARE(f.gen().settings.gains().left, 0.0L);
        QCOMPARE(w->lblRightLevel->Caption(), QString("-0"));
        Toggle(w->chkLeft);
        QCOMPARE(w->lblLeftLevel->Caption(), QString("-0"));
    }

    // A bar set from code runs nothing; a range change keeps the position in range.
    void trackBarRunsOnUserMovesOnly()
    {
        FormFixture f;
        int changes = 0;
        ui::TrackBar* bar = f.form->tkbLeftLevel;
        QObject::connect(bar, &ui::TrackBar::Change, [&changes] { ++changes; });
        bar->SetPosition(3);
        // The new maximum of 2 lies below the present position 3, so the bar is moved to 2 without
        // raising Change.
        bar->SetMax(2);
        QCOMPARE(bar->Position(), 2);
        // A minimum above the maximum is the extreme case: the bar has to move again, and still
        // without raising Change.
        bar->SetMin(5);
        QCOMPARE(changes, 0);
        // The linked right bar has not followed, so the window's own handler did not run either.
        QCOMPARE(f.form->tkbRightLevel->Position(), 12);
        // Gives the bar back its range of 0 to 26, so that the key press below has room to move it
        // and the images can use both ends.
        bar->SetMin(0);
        bar->SetMax(26);
        QTest::keyClick(bar, Qt::Key_Down);
        QCOMPARE(changes, 1);

        // The minimum is drawn at the top: compared with the handle in the
        // middle, position 0 changes rows nearer the top than position 26.
        const auto grabAt = [bar](int position) {
            bar->SetPosition(position);
            return bar->grab().toImage();
        };
        // Position 13 is the middle of 0 to 26, so a handle at either end leaves a different
        // picture from this one.
        const QImage middle = grabAt(13);
        // Scans row by row from the top and returns the first row that differs from the middle
        // picture, or -1 when the two are equal.
        const auto firstChangedRow = [&middle](const QImage& image) {
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) != middle.pixel(x, y))
                        return y;
            return -1;
        };
        // With the handle at 0, the first difference is the handle itself near the top. With it at
        // 26, the first difference is the place in the middle that the handle has left, which lies
        // lower.
        const int top = firstChangedRow(grabAt(0));
        const int bottom = firstChangedRow(grabAt(26));
        // A result of -1 would mean that the picture did not change. It has to be ruled out first,
        // since -1 for the top would pass the comparison below.
        QVERIFY(top >= 0 && bottom >= 0);
        QVERIFY2(top < bottom, qPrintable(QString("%1 %2").arg(top).arg(bottom)));
        QCOMPARE(changes, 1);
    }

    // The manual bars with the lock: the worked examples of the Speech range.
    void manualBars_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("label");
        // Position 1 is F2 and position 180 is F1, with 179 steps between. Linear at 90 is 89
        // steps down: 3000 - 2700 * 89/179 = 1657.5, shown as 1658 Hz.
        QTest::newRow("linear 90") << int(SweepLaw::Linear) << 90 << "1658 Hz";
        // Log takes the same share of the ratio instead: 3000 * (300/3000)^(89/179) = 954.8, shown
        // as 955 Hz.
        QTest::newRow("log 90") << int(SweepLaw::Log) << 90 << "955 Hz";
        // One step short of the F1 end: 3000 - 2700 * 178/179 = 315.1. The log row below gives
        // 3000 * 0.1^(178/179) = 303.9.
        QTest::newRow("linear 179") << int(SweepLaw::Linear) << 179 << "315 Hz";
        QTest::newRow("log 179") << int(SweepLaw::Log) << 179 << "304 Hz";
        // Position 1 is no step down at all, so both laws must give F2 itself.
        QTest::newRow("linear 1") << int(SweepLaw::Linear) << 1 << "3000 Hz";
        QTest::newRow("log 1") << int(SweepLaw::Log) << 1 << "3000 Hz";
    }

    void manualBars()
    {
        QFETCH(int, mode);
        QFETCH(int, position);
        QFETCH(QString, label);
        FormFixture f;
        auto* w = f.form.get();
        // The column holds a SweepLaw value, which is turned into the item index here, so the test
        // does not rely on the two numberings agreeing.
        Choose(w->grpSweepMode, static_cast<SweepLaw>(mode) == SweepLaw::Linear ? 0 : 1);
        // Manual has to be chosen before the drag: it enables the bars and sets the range in which
        // positions such as 90 and 179 exist.
        Choose(w->grpSweepSpeed, kManual);
        Drag(w->tkbLeftFrequency, position);
        QCOMPARE(w->lblFLeft->Caption(), label);
        QCOMPARE(w->lblFRight->Caption(), label);
        QCOMPARE(w->tkbRightFrequency->Position(), position);
        QCOMPARE(f.playback().cursor().rightHz, f.playback().cursor().leftHz);
        // The label must be the playback cursor's own frequency, rounded to whole hertz, and not a
        // separate calculation that could drift from what is played.
        QCOMPARE(QString::fromStdString(FormatFixed0(f.playback().cursor().leftHz)) + " Hz", label);
    }

    void manualBarsUnlocked()
    {
        FormFixture f;
        auto* w = f.form.get();
        Choose(w->grpSweepSpeed, kManual);
        Toggle(w->chkLockFrequencies);
        QVERIFY(!f.gen().lock_freqs);
        // One page is 10 positions, so the bar goes from 180 to 170. Under the log law that is
        // 3000 * 0.1^(169/179), about 341 Hz.
        QTest::keyClick(w->tkbRightFrequency, Qt::Key_PageUp);  // toward F2 at the top
        QCOMPARE(w->tkbRightFrequency->Position(), 170);
        QCOMPARE(w->tkbLeftFrequency->Position(), 180);
        // The left label has not been rewritten: it still shows the plain 300 of the range,
        // without the " Hz" that a bar move adds.
        QCOMPARE(w->lblFLeft->Caption(), QString("300"));
        QVERIFY(w->lblFRight->Caption() != "300");
        const long double right = f.playback().cursor().rightHz;
        QVERIFY(right > 300);
        // Lock again: bars apart stay apart until one moves.
        Toggle(w->chkLockFrequencies);
        QCOMPARE(w->tkbLeftFrequency->Position(), 180);
        // The left bar now stands where the right one does, so both must give exactly the same
        // frequency; the lock carries position 170 to a bar that already has it.
        Drag(w->tkbLeftFrequency, 170);
        QCOMPARE(f.playback().cursor().leftHz, right);
        QCOMPARE(w->tkbRightFrequency->Position(), 170);
    }

    // A fault in a handler is shown with its text, and the window goes on.
    void faultInAHandlerIsShown()
    {
        FormFixture f;
        auto* w = f.form.get();
        // The start frequency becomes 0, which is used twice: first to have Start refuse it, then
        // to make the log law divide by zero.
        w->edtF1->setText("0");
        f.Start();  // refused: F1 is not usable
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        QVERIFY(f.messages[0].text.startsWith("Bad value for F1: 0 Hz"));
        QCOMPARE(f.dev->count("open"), 0);
        // The start-up law is Log, so the drag below needs the ratio F2 / F1. Choosing the speed
        // alone raises no message, as the count of two afterwards shows.
        Choose(w->grpSweepSpeed, kManual);
        Drag(w->tkbLeftFrequency, 90);  // log of 3000 / 0
        QCOMPARE(f.messages.size(), size_t{2});
        // The refused value was a warning; a fault comes as a plain message captioned with the
        // program's name.
        QCOMPARE(f.messages[1].kind, ui::MessageKind::Plain);
        QCOMPARE(f.messages[1].caption, QString("Zarvotone"));
        QCOMPARE(f.messages[1].text, QString("Floating point division by zero"));
        // The handlers must still work after the fault: a new range replaces the 0 in F1 with a
        // usable value.
        Choose(w->grpFrequencyRange, kWide);
        QCOMPARE(w->edtF1->text(), QString("20"));
    }

    // --- The level timer. ---

    void timerBlanksStatusAndKeepsItsSecond()
    {
        FormFixture f;
        auto* w = f.form.get();
        QVERIFY(w->Timer1->Enabled());
        // Lets 400 ms of the second pass, so about 600 ms are left when the drag comes.
        QTest::qWait(400);
        Drag(w->tkbLeftLevel, 13);  // arms the running timer again
        // If the drag had started the second afresh, nearly 1000 ms would be left; 650 allows for
        // some slack in the timer.
        QVERIFY(w->Timer1->remainingTime() <= 650);
        QTRY_COMPARE_WITH_TIMEOUT(w->lblFnow->Caption(), QString(), 1500);
        QVERIFY(!w->Timer1->Enabled());
    }

    void levelChangeRestartsOnceAfterTheTimer()
    {
        FormFixture f;
        auto* w = f.form.get();
        // The start-up run of the timer must be over, so that the restarts counted below come from
        // this test's own level moves.
        QTRY_VERIFY_WITH_TIMEOUT(!w->Timer1->Enabled(), 2000);
        f.Start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->count("open"), 1);

        // Two moves within the second: one restart when the timer fires.
        Drag(w->tkbLeftLevel, 15);
        Drag(w->tkbLeftLevel, 18);
        QCOMPARE(f.dev->count("open"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.dev->count("open"), 2, 2000);
        QVERIFY(f.playback().isPlaying());
        // The table was built for the last of the two moves: position 18, a gain of 10^(-18/20),
        // about 0.126.
        QCOMPARE(f.gen().leftTableGain, levelToGain(18));
        // Gives a wrong second restart time to show itself before the count is read again.
        QTest::qWait(100);
        QCOMPARE(f.dev->count("open"), 2);

        // Changed and changed back within the second: no restart.
        Drag(w->tkbLeftLevel, 20);
        Drag(w->tkbLeftLevel, 18);
        // The timer decides about the restart when it fires, so the count means something only
        // once it has stopped. The level is back at 18, the one the playing table was built for.
        QTRY_VERIFY_WITH_TIMEOUT(!w->Timer1->Enabled(), 2000);
        QCOMPARE(f.dev->count("open"), 2);
    }

    // --- Playback through the window. ---

    void playingLocksControlsAndLightsTheLamp()
    {
        FormFixture f;
        auto* w = f.form.get();
        // Slow is the choice that enables the octave marker box, so its locking during playback
        // and its release afterwards can both be seen.
        Choose(w->grpSweepSpeed, kSlow);
        f.Start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(w->btnStart->text(), QString("&STOP"));
        QCOMPARE(w->LED1->Colour(), ui::clLime);
        for (QWidget* c : std::initializer_list<QWidget*>{w->grpChannels, w->grpOctaveMarkers, w->chkOctaveMarker,
                                                           w->edtF1, w->edtF2})
            QVERIFY(!c->isEnabled());
        // These two stay usable because changing them during playback is supported: a new speed
        // restarts the output at once, a new level when the timer fires.
        QVERIFY(w->grpSweepSpeed->isEnabled() && w->tkbLeftLevel->isEnabled());
        QVERIFY(Shown(w->lblFnow));
        // During playback the status label shows the present frequency, which begins at F1.
        QCOMPARE(w->lblFnow->Caption(), QString("300 Hz"));
        f.Complete();
        QVERIFY(w->lblFnow->Caption().endsWith(" Hz"));

        f.Start();  // the button now stops
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.dev->succeeded("close"), 1);
        QCOMPARE(w->btnStart->text(), QString("&Start"));
        QCOMPARE(w->LED1->Colour(), ui::clGreen);
        QVERIFY(!Shown(w->lblFnow));
        for (QWidget* c : std::initializer_list<QWidget*>{w->grpChannels, w->grpOctaveMarkers, w->chkOctaveMarker,
                                                           w->edtF1, w->edtF2})
            QVERIFY(c->isEnabled());
        // Looks at the label's own setting and not at the state it gets from its parents.
        QVERIFY(OwnEnabled(w->lblLastMarker));
    }

    // Range, mode and speed changes restart a running playback at once.
    void choicesRestartAPlayback()
    {
        FormFixture f;
        auto* w = f.form.get();
        // With the start-up timer finished, each further open of the device can be put down to one
        // choice below.
        QTRY_VERIFY_WITH_TIMEOUT(!w->Timer1->Enabled(), 2000);
        f.Start();
        QCOMPARE(f.dev->count("open"), 1);
        Choose(w->grpFrequencyRange, kWide);
        QCOMPARE(f.dev->count("open"), 2);
        QCOMPARE(f.gen().settings.startHz, 20);
        Choose(w->grpSweepMode, 0);
        QCOMPARE(f.dev->count("open"), 3);
        Choose(w->grpSweepSpeed, kWhite);
        QCOMPARE(f.dev->count("open"), 4);
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.gen().settings.kind, SignalKind::WhiteNoise);
        // Each restart closes the device before opening it again: four opens and three closes
        // leave the last playback running.
        QCOMPARE(f.dev->succeeded("close"), 3);
        QVERIFY(f.messages.empty());
    }

    void pageKeysStepAManualTone()
    {
        FormFixture f;
        auto* w = f.form.get();
        Choose(w->grpSweepSpeed, kManual);
        // Starts in the middle of the range, so that a step up and a step down both have room.
        Drag(w->tkbLeftFrequency, 90);  // 955 Hz
        QVERIFY(f.Show());
        f.Start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(QApplication::focusWidget(), w->btnStart);
        QTest::keyClick(w->btnStart, Qt::Key_PageUp);
        // The key only leaves a request; the frequency changes when the next block is prepared,
        // which Complete() brings about by handing one back.
        QCOMPARE(f.playback().cursor().pendingManualStep, ManualStep::Up);
        f.Complete();
        const long double up = f.playback().cursor().leftHz;
        // One step is small: from 955 Hz it must stay below 1000 Hz.
        QVERIFY(up > 955 && up < 1000);
        QTest::keyClick(w->btnStart, Qt::Key_PageDown);
        f.Complete();
        // A step down divides by the factor that a step up multiplies by. The comparison starts
        // from the frequency reached after the step up, and the tolerance leaves room for
        // rounding.
        QVERIFY(std::fabs(static_cast<double>(f.playback().cursor().leftHz - up / f.gen().logStep)) < 1e-6);
        QVERIFY(f.playback().cursor().leftHz < up);
        QVERIFY(f.playback().isPlaying());
    }

    void failedOpenShowsAWarning()
    {
        FormFixture f;
        // Makes the scripted device refuse the open that Start asks for.
        f.dev->openResult = audio::kBadDeviceId;
        f.Start();
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        // The text is one fixed line, a carriage return and the device's own explanation. The
        // recorded message still holds the '\r'; messageBoxes checks that the box shows it as a
        // line break.
        QCOMPARE(f.messages[0].text, QString("Error opening waveform audio.\rdevice ID out of range"));
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.form->btnStart->text(), QString("&Start"));
    }

    // Enter presses Start from any control that does not take it itself; a
    // focused button takes it.
    void enterPressesStart()
    {
        FormFixture f;
        auto* w = f.form.get();
        QVERIFY(f.Show());
        // A radio button, a text box, a track bar and a check box: one of each kind of control
        // that could swallow the Enter key.
        for (QWidget* focus : std::initializer_list<QWidget*>{w->grpSweepSpeed->Button(0), w->edtF1,
                                                               w->tkbLeftLevel, w->chkLeft}) {
            focus->setFocus();
            // Each press turns playback over, so the state before it is noted and the state after
            // it must be the opposite, whichever control comes first.
            const bool playing = f.playback().isPlaying();
            QTest::keyClick(focus, Qt::Key_Return);
            f.Pump();
            QVERIFY2(f.playback().isPlaying() != playing, qPrintable(focus->objectName()));
        }
        QVERIFY(!f.playback().isPlaying());  // four presses: start, stop, start, stop
        w->btnExit->setFocus();
        // The focused Exit button takes Enter itself and closes the window. Had Start been pressed
        // as well, the device would have been opened a third time.
        QTest::keyClick(w->btnExit, Qt::Key_Return);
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
        FormFixture f;
        auto* w = f.form.get();
        QVERIFY(f.Show());
        Choose(w->grpSweepSpeed, kSlow);
        f.Start();
        QVERIFY(f.playback().isPlaying());
        switch (way) {
        case 0: QTest::mouseClick(w->btnExit, Qt::LeftButton); break;
        case 1: w->Exit1->trigger(); break;
        default: w->close();
        }
        QVERIFY(!w->isVisible());
        QVERIFY(!f.playback().isPlaying());
        // The controller stays marked as stopping after the close, which a plain stop followed by
        // a new start would not show.
        QVERIFY(f.playback().isStopping());
        QVERIFY(!f.dev->isOpen);
        QCOMPARE(f.dev->succeeded("close"), 1);
        // Each block prepared for the device must also have been unprepared by the time the window
        // has closed.
        QCOMPARE(f.dev->count("unprepare"), f.dev->count("prepare"));
    }

    // The boxes themselves: plain ones captioned "Zarvotone" with no icon,
    // warnings with the warning icon; one OK button each.
    void messageBoxes()
    {
        // With no sink set, messages appear as real dialog boxes instead of being recorded. This
        // test builds no FormFixture, as that would set a sink.
        ui::SetMessageSink({});
        struct Seen {
            QString title, text;
            QMessageBox::Icon icon;
            int buttons;
        };
        std::vector<Seen> seen;
        // Called from the timer of DialogAnswers while a box is open. Returning false for any
        // other widget leaves the answer in the queue, to be tried again at a later tick.
        const auto look = [&seen](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box)
                return false;
            seen.push_back({box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())});
            // The click is queued, so the box closes after this function has returned and
            // DialogAnswers has marked the box as answered.
            QMetaObject::invokeMethod(box->button(QMessageBox::Ok), &QAbstractButton::click, Qt::QueuedConnection);
            return true;
        };
        zv::test::DialogAnswers answers({look, look});
        // The call has to run the box's own event loop: the timer that answers it needs one, and
        // nothing else here processes events. Each call returns once its OK has been clicked.
        ui::ShowPlainMessage(nullptr, "Failed to get memory\rfor output buffers");
        ui::ShowWarningMessage(nullptr, "Error opening waveform audio.\rdevice ID out of range");
        QVERIFY(answers.AllUsed());
        QCOMPARE(seen.size(), size_t{2});
        QCOMPARE(seen[0].title, QString("Zarvotone"));
        QCOMPARE(seen[0].icon, QMessageBox::NoIcon);
        QCOMPARE(seen[0].text, QString("Failed to get memory\nfor output buffers"));
        QCOMPARE(seen[0].buttons, 1);
        QCOMPARE(seen[1].icon, QMessageBox::Warning);
        QCOMPARE(seen[1].buttons, 1);
    }

    void closingIdleClosesAtOnce()
    {
        FormFixture f;
        QVERIFY(f.Show());
        QVERIFY(f.form->close());
        QVERIFY(!f.form->isVisible());
        // With nothing playing, closing has no output to stop and must not call the device.
        QCOMPARE(f.dev->calls.size(), size_t{0});
    }

private:
    // Finds a control by the name used in the layout rows; null for an unknown name, which
    // layout() reports. The table is built anew on each call because every row has a window of its
    // own.
    static QWidget* Control(ui::TForm1& form, const QString& name)
    {
        const std::map<QString, QWidget*> all = {
            {"Panel1", form.Panel1},
            {"Panel2", form.Panel2},
            {"Label1", form.Label1},
            {"grpFrequencyRange", form.grpFrequencyRange},
            {"grpSweepMode", form.grpSweepMode},
            {"grpSweepSpeed", form.grpSweepSpeed},
            {"edtF1", form.edtF1},
            {"edtF2", form.edtF2},
            {"grpOctaveMarkers", form.grpOctaveMarkers},
            {"GroupBox1", form.GroupBox1},
            {"grpChannels", form.grpChannels},
            {"grpSetFrequency", form.grpSetFrequency},
            {"chkOctaveMarker", form.chkOctaveMarker},
            {"Label3", form.Label3},
            {"tkbLeftLevel", form.tkbLeftLevel},
            {"tkbRightLevel", form.tkbRightLevel},
            {"chkLeft", form.chkLeft},
            {"chkRight", form.chkRight},
            {"tkbLeftFrequency", form.tkbLeftFrequency},
            {"tkbRightFrequency", form.tkbRightFrequency},
            {"chkLockFrequencies", form.chkLockFrequencies},
            {"LED1", form.LED1},
            {"btnExit", form.btnExit},
            {"btnStart", form.btnStart},
        };
        const auto it = all.find(name);
        return it == all.end() ? nullptr : it->second;
    }
};

// This makes an ordinary QApplication, not the program's own application object. A fault in a
// handler must therefore be caught and shown by the window's code, which is what
// faultInAHandlerIsShown relies on.
QTEST_MAIN(FormTest)
#include "form_test.moc"
