// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_window_layout.h"

#include "ui/fitting_label.h"
#include "ui/lamp.h"
#include "ui/push_button.h"
#include "ui/radio_group.h"
#include "ui/scale_label.h"
#include "ui/user_slider.h"
#include "ui/window_style.h"
#include "engine/signal_choices.h"
#include "signals/signal_request.h"
#include "version/version.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QRadioButton>
#include <QScreen>

#include <vector>

namespace zv::ui {

namespace {

// The dark green of the level scale and its unit.
const QColor kScaleGreen(0, 128, 0);

// The most characters a frequency box takes: room for any 32-bit number,
// and for a frequency up to 96 kHz with decimals.
constexpr int kFrequencyTextLength = 12;

// The length is passed explicitly because a string_view need not end in a NUL; the cast is there
// because Qt counts sizes in a signed type.
QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The parent owns the panel through Qt's object tree, so callers keep the returned pointer without
// deleting it. Both areas of the window, the controls and the button bar, are made here and so
// share one frame style.
QFrame* makeRaisedPanel(QWidget* parent)
{
    auto* panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    return panel;
}

// Works on a copy of the widget's palette and sets it back, so the other colour roles keep their
// values. Setting a role without naming a colour group changes it for the active, inactive and
// disabled states alike, so a disabled widget does not get a greyed text colour from here.
void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// A radio item for an enum class choice, captioned with the choice's text.
template <typename Choice>
RadioGroup::Item choiceItem(std::string_view (*text)(Choice), Choice choice)
{
    // The item's value is the enumerator itself, not its row. That lets a group's value be cast
    // back to the enum, and lets items be reordered or left out without changing what the others
    // mean.
    return {toQString(text(choice)), static_cast<int>(choice)};
}

// Frequency ranges keep their caption in a RangeInfo record instead of behind a text function, so
// choiceItem does not fit them. The value follows the same rule: describeControls casts it back to
// FrequencyRange.
RadioGroup::Item rangeItem(FrequencyRange range) { return {toQString(rangeInfo(range).text), static_cast<int>(range)}; }

// "to" and " Hz" around F1 and F2, and the now-playing text below them.
void buildFrequencyLabels(MainWindowWidgets& ui)
{
    // Fills the gap between the two frequency boxes, which span x 192 to 241 and 264 to 313. The
    // label, 240 to 265, overlaps each by a pixel; the boxes are built later and so lie on top.
    ui.rangeToLabel = new FittingLabel(QStringLiteral("to"), ui.controlsPanel, false, Qt::AlignHCenter | Qt::AlignTop);
    ui.rangeToLabel->setGeometry(240, 252, 25, 13);
    ui.rangeUnitLabel = new FittingLabel(QStringLiteral(" Hz"), ui.controlsPanel);
    placeFittingLabel(ui.rangeUnitLabel, 312, 252, 16, 13);
    ui.nowPlayingLabel = new FittingLabel(QStringLiteral("fNow Hz"), ui.controlsPanel);
    placeFittingLabel(ui.nowPlayingLabel, 272, 272, 41, 13);
}

void buildRangeGroup(MainWindowWidgets& ui)
{
    ui.rangeGroup = new RadioGroup(QStringLiteral(" Frequency Range "), ui.controlsPanel);
    // This is the order on screen, and orderTabStops follows it too, since it walks the group by
    // index. It need not match the order of the enum.
    ui.rangeGroup->setItems({rangeItem(FrequencyRange::Wide), rangeItem(FrequencyRange::High),
                             rangeItem(FrequencyRange::Speech), rangeItem(FrequencyRange::Low)});
    ui.rangeGroup->setGeometry(16, 8, 153, 113);
}

void buildSweepLawGroup(MainWindowWidgets& ui)
{
    ui.sweepLawGroup = new RadioGroup(QStringLiteral(" Sweep Mode "), ui.controlsPanel);
    // No choice is set here. In this layout only the channel mode group is given a current value.
    ui.sweepLawGroup->setItems({choiceItem(sweepLawText, SweepLaw::Linear), choiceItem(sweepLawText, SweepLaw::Log)});
    ui.sweepLawGroup->setGeometry(192, 8, 129, 57);
}

void buildSignalGroup(MainWindowWidgets& ui)
{
    // The list as designed leaves out Programmed (SignalKind::Programmed).
    ui.signalGroup = new RadioGroup(QStringLiteral(" Sweep Speed "), ui.controlsPanel);
    // Leaving Programmed out shifts no other value, because each item carries its own enumerator.
    // For the same reason a row index in this group must not be cast to SignalKind; go through the
    // item's value.
    ui.signalGroup->setItems(
        {choiceItem(signalKindText, SignalKind::FastSmooth), choiceItem(signalKindText, SignalKind::FastStepped),
         choiceItem(signalKindText, SignalKind::Slow), choiceItem(signalKindText, SignalKind::Manual),
         choiceItem(signalKindText, SignalKind::WhiteNoise), choiceItem(signalKindText, SignalKind::PinkNoise),
         choiceItem(signalKindText, SignalKind::FixedTone)});
    ui.signalGroup->setGeometry(192, 80, 129, 153);
    ui.signalGroup->setToolTip(QStringLiteral(" Changes the time between start and end of sweep "));
}

void buildFrequencyEdits(MainWindowWidgets& ui)
{
    ui.startFrequencyEdit = new QLineEdit(QStringLiteral("F1"), ui.controlsPanel);
    ui.startFrequencyEdit->setGeometry(192, 248, 49, 21);
    ui.endFrequencyEdit = new QLineEdit(QStringLiteral("F2"), ui.controlsPanel);
    ui.endFrequencyEdit->setGeometry(264, 248, 49, 21);
    // A frequency needs a few characters; a longer text (a stray paste) is
    // cut here, so that no key copies more than this into the labels.
    for (QLineEdit* edit : {ui.startFrequencyEdit, ui.endFrequencyEdit})
        edit->setMaxLength(kFrequencyTextLength);
}

void buildHalfOctaveMarkerGroup(MainWindowWidgets& ui)
{
    // The label and the box are children of this group, so their positions count from its corner,
    // not the panel's, and disabling the group disables them as well.
    ui.halfOctaveMarkerGroup = new QGroupBox(QStringLiteral(" Half-octave Marker "), ui.controlsPanel);
    ui.halfOctaveMarkerGroup->setGeometry(192, 288, 129, 49);
    ui.lastMarkerLabel = new FittingLabel(QStringLiteral("Last at:"), ui.halfOctaveMarkerGroup);
    placeFittingLabel(ui.lastMarkerLabel, 80, 20, 35, 13);
    ui.halfOctaveMarkerCheck = new QCheckBox(QStringLiteral("Enabled"), ui.halfOctaveMarkerGroup);
    ui.halfOctaveMarkerCheck->setGeometry(8, 16, 65, 25);
}

// The output level group: the level bars with their readouts and on/off
// boxes. Its scale is added once the bars stand (addLevelScale).
void buildLevelGroup(MainWindowWidgets& ui)
{
    ui.outputLevelGroup = new QGroupBox(QStringLiteral(" Output Level "), ui.controlsPanel);
    ui.outputLevelGroup->setGeometry(344, 8, 97, 225);

    // Spans nearly the whole group so that its centred text falls between the two readouts: its
    // middle is 2 + 93 / 2 = 48.5, and the gap from 33 to 64 has the same middle. It is made
    // before the readouts and the bars because it overlaps both and must lie beneath them.
    ui.levelUnitLabel =
        new ScaleLabel(QStringLiteral(" dB "), ui.outputLevelGroup, false, Qt::AlignHCenter | Qt::AlignTop);
    ui.levelUnitLabel->setGeometry(2, 168, 93, 25);
    setTextColour(ui.levelUnitLabel, kScaleGreen);
    ui.leftLevelReadout =
        new FittingLabel(QStringLiteral("-20"), ui.outputLevelGroup, true, Qt::AlignRight | Qt::AlignVCenter);
    // The unit label runs behind this readout, so the readout paints its own background.
    ui.leftLevelReadout->setAutoFillBackground(true);
    {
        QPalette palette = ui.leftLevelReadout->palette();
        // An automatic fill uses the Window role, so that role is given the button colour. Only
        // this label's copy of the palette changes.
        palette.setColor(QPalette::Window, palette.color(QPalette::Button));
        ui.leftLevelReadout->setPalette(palette);
    }
    placeFittingLabel(ui.leftLevelReadout, 18, 176, 15, 13);
    ui.rightLevelReadout = new FittingLabel(QStringLiteral("-20"), ui.outputLevelGroup);
    placeFittingLabel(ui.rightLevelReadout, 64, 176, 15, 13);

    // The bars cover x 8 to 41 and 56 to 89. The gap between them is centred on 48.5, the middle
    // of the 97 wide group, which is where addLevelScale's centred numbers appear.
    ui.leftLevelBar = new UserSlider(ui.outputLevelGroup);
    ui.leftLevelBar->setGeometry(8, 16, 33, 161);
    ui.rightLevelBar = new UserSlider(ui.outputLevelGroup);
    ui.rightLevelBar->setGeometry(56, 16, 33, 161);
    for (UserSlider* bar : {ui.leftLevelBar, ui.rightLevelBar}) {
        // The 26 steps match the divisor in addLevelScale. Changing the range here alone would
        // move the scale's numbers out of line with the bars.
        bar->setRangeQuietly(0, 26);
        bar->setValueQuietly(12);
        bar->setSingleStep(1);
        bar->setPageStep(3);
        bar->setTickInterval(5);
    }
    // The ticks go on the outer sides, which keeps the gap between the bars free for the scale's
    // numbers.
    ui.leftLevelBar->setTickPosition(QSlider::TicksLeft);
    ui.rightLevelBar->setTickPosition(QSlider::TicksRight);

    ui.leftOnCheck = new QCheckBox(QStringLiteral("L"), ui.outputLevelGroup);
    ui.leftOnCheck->setGeometry(8, 200, 25, 17);
    ui.leftOnCheck->setLayoutDirection(Qt::RightToLeft);  // caption left of the box
    ui.leftOnCheck->setChecked(true);
    ui.rightOnCheck = new QCheckBox(QStringLiteral("R"), ui.outputLevelGroup);
    ui.rightOnCheck->setGeometry(64, 200, 25, 17);
    ui.rightOnCheck->setChecked(true);
}

void buildChannelModeGroup(MainWindowWidgets& ui)
{
    ui.channelModeGroup = new RadioGroup(QStringLiteral(" Channels "), ui.controlsPanel);
    // As in the other groups, the values are the enumerators, which is why the current value below
    // can be set by casting ChannelMode::InPhase.
    ui.channelModeGroup->setItems({choiceItem(channelModeText, ChannelMode::InPhase),
                                   choiceItem(channelModeText, ChannelMode::AntiPhase),
                                   choiceItem(channelModeText, ChannelMode::Independent)});
    ui.channelModeGroup->setGeometry(344, 248, 97, 73);
    // Chosen in the layout, before its handler is connected.
    ui.channelModeGroup->setCurrentValue(static_cast<int>(ChannelMode::InPhase));
}

// The manual frequency group: a bar per channel with its F1 and F2 ends and
// its frequency, and the box that locks the bars together.
void buildManualFrequencyGroup(MainWindowWidgets& ui)
{
    ui.manualFrequencyGroup = new QGroupBox(QStringLiteral(" Manual Frequency "), ui.controlsPanel);
    ui.manualFrequencyGroup->setGeometry(16, 136, 153, 201);

    const QString placeholder = QStringLiteral("00000");
    // For the labels on the left bar's side: their text ends next to the bar however few digits it
    // has. The upper one ends at 14 + 30 = 44, and the bar begins at 48.
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    ui.rightBarEndLabel = new FittingLabel(placeholder, ui.manualFrequencyGroup);
    placeFittingLabel(ui.rightBarEndLabel, 120, 24, 30, 13);
    ui.rightBarStartLabel = new FittingLabel(placeholder, ui.manualFrequencyGroup);
    placeFittingLabel(ui.rightBarStartLabel, 120, 140, 30, 13);
    ui.leftBarEndLabel = new FittingLabel(placeholder, ui.manualFrequencyGroup, true, right);
    placeFittingLabel(ui.leftBarEndLabel, 14, 24, 30, 13);
    ui.leftBarStartLabel = new FittingLabel(placeholder, ui.manualFrequencyGroup, true, right);
    placeFittingLabel(ui.leftBarStartLabel, 13, 140, 30, 13);
    ui.leftBarFrequencyLabel = new FittingLabel(QStringLiteral("Hz"), ui.manualFrequencyGroup, true, right);
    placeFittingLabel(ui.leftBarFrequencyLabel, 55, 160, 13, 13);
    ui.rightBarFrequencyLabel = new FittingLabel(QStringLiteral("Hz"), ui.manualFrequencyGroup);
    placeFittingLabel(ui.rightBarFrequencyLabel, 96, 160, 13, 13);

    // Both bars have the same top and height, 16 and 145, so equal values stand level with each
    // other when the bars are locked together.
    ui.leftFrequencyBar = new UserSlider(ui.manualFrequencyGroup);
    ui.leftFrequencyBar->setGeometry(48, 16, 25, 145);
    ui.rightFrequencyBar = new UserSlider(ui.manualFrequencyGroup);
    ui.rightFrequencyBar->setGeometry(88, 16, 25, 145);
    for (UserSlider* bar : {ui.leftFrequencyBar, ui.rightFrequencyBar}) {
        // Only a starting value is given. Unlike the level bars, these get no range in this
        // layout, since their ends depend on F1 and F2.
        bar->setValueQuietly(10);
        bar->setTickPosition(QSlider::NoTicks);
    }
    ui.lockFrequenciesCheck = new QCheckBox(QStringLiteral("Lock L + R frequencies"), ui.manualFrequencyGroup);
    ui.lockFrequenciesCheck->setGeometry(8, 180, 137, 17);
    // Must agree with MainWindow::m_lockFrequencies, which also starts as true. If one default
    // changes, change the other, or the box will show a state the window does not hold.
    ui.lockFrequenciesCheck->setChecked(true);
}

void buildButtonBar(MainWindowWidgets& ui)
{
    ui.lamp = new Lamp(ui.buttonBar);
    // Only the position is set; the lamp keeps its own size. It stands in the gap between Start,
    // which ends at 273, and Exit, which begins at 344.
    ui.lamp->move(300, 12);
    // The colour and the state text describe the same state and are set as a pair, so that the two
    // never disagree at startup.
    ui.lamp->setColour(kLampIdleColour);
    ui.lamp->setStateText(QStringLiteral("stopped"));
    // Exit is made before Start, but orderTabStops places Start first for the keyboard, so the
    // order here decides stacking only.
    ui.exitButton = new PushButton(QStringLiteral("E&xit"), ui.buttonBar);
    ui.exitButton->setGeometry(344, 8, 65, 25);
    ui.startButton = new PushButton(QStringLiteral("&Start"), ui.buttonBar);
    ui.startButton->setGeometry(208, 8, 65, 25);
    // The status line, in the bar's free space left of Start: empty unless
    // the sound server converts the playback.
    ui.formatNoticeLabel = new QLabel(ui.buttonBar);
    // Ends at x 201, just short of Start at 208. The size is fixed, so a long notice wraps within
    // 33 pixels of height and anything beyond that is cut off.
    ui.formatNoticeLabel->setGeometry(8, 4, 193, 33);
    ui.formatNoticeLabel->setWordWrap(true);
    ui.formatNoticeLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// Creates the menus and their actions but connects none of them. The actions are left in `ui` for
// the window to connect, and Qt's parent tree owns them.
void buildMenu(QMainWindow* window, MainWindowWidgets& ui)
{
    ui.fileMenu = window->menuBar()->addMenu(QStringLiteral("&File"));
    ui.saveAsWaveAction = ui.fileMenu->addAction(QStringLiteral("Save &As Wave..."));
    ui.saveAsWaveAction->setStatusTip(QStringLiteral("Save the present sweep to a .WAV file"));
    // Copies the status tip, so it has to come after setStatusTip. Without it Qt would offer the
    // action's own text as its tool tip. The other entries with a status tip follow the same
    // pattern.
    ui.saveAsWaveAction->setToolTip(ui.saveAsWaveAction->statusTip());
    ui.fileMenu->addSeparator();
    ui.exitAction = ui.fileMenu->addAction(QStringLiteral("E&xit"));

    // Listed as it opens, so that the sound library is loaded only then.
    ui.outputMenu = window->menuBar()->addMenu(QStringLiteral("&Output"));
    // Outputs and formats share one menu but need separate exclusive groups: in a single group,
    // checking a format would uncheck the chosen output. Both groups start empty and belong to the
    // window, so they outlast the entries listed at each opening.
    ui.outputGroup = new QActionGroup(window);
    ui.outputGroup->setExclusive(true);
    ui.formatGroup = new QActionGroup(window);
    ui.formatGroup->setExclusive(true);

    // The test signals beyond the window's own: one entry per family, each
    // opening the signals dialog at it.
    ui.signalsMenu = window->menuBar()->addMenu(QStringLiteral("S&ignals"));
    // The entries keep the order of signals::families(), and signalActions keeps that order too.
    for (const signals::FamilyInfo& info : signals::families()) {
        QAction* entry = ui.signalsMenu->addAction(toQString(info.caption) + QStringLiteral("..."));
        // The family travels with the action as an integer, so a handler can cast it back instead
        // of relying on the entry's position or caption.
        entry->setData(static_cast<int>(info.family));
        // The caption is put in lower case because it stands in mid-sentence here; the entry's own
        // text keeps its capitals.
        entry->setStatusTip(QStringLiteral("Play or save a %1").arg(toQString(info.caption).toLower()));
        entry->setToolTip(entry->statusTip());
        ui.signalActions.push_back(entry);
    }

    // The measurement window, at its response or its live spectrum.
    ui.measureMenu = window->menuBar()->addMenu(QStringLiteral("&Measure"));
    // Both entries lead to the same measurement window and differ in which of its views is shown.
    ui.measureResponseAction = ui.measureMenu->addAction(QStringLiteral("&Response..."));
    ui.measureResponseAction->setStatusTip(
        QStringLiteral("Play a sweep while recording an input, and show the response it measures"));
    ui.measureResponseAction->setToolTip(ui.measureResponseAction->statusTip());
    ui.liveSpectrumAction = ui.measureMenu->addAction(QStringLiteral("Live &spectrum..."));
    ui.liveSpectrumAction->setStatusTip(QStringLiteral("Show the spectrum of an input as it records"));
    ui.liveSpectrumAction->setToolTip(ui.liveSpectrumAction->statusTip());
}

// What assistive tools say of each control: what it is and what it is for.
// Buttons and radio items are named by their captions; Start's follows its
// caption (Start, STOP).
void describeControls(const MainWindowWidgets& ui)
{
    // An empty name leaves the accessible name unset, so that Qt falls back on the control's
    // caption. Callers pass {} for controls whose caption already says enough.
    const auto describe = [](QWidget* w, const QString& name, const QString& description) {
        if (!name.isEmpty())
            w->setAccessibleName(name);
        w->setAccessibleDescription(description);
    };
    const auto describeGroup = [&describe](RadioGroup* group, const QString& description) {
        // Group titles carry a space at each end for their look in the frame. Trimming makes "
        // Channels " be announced as "Channels".
        describe(group, group->title().trimmed(), description);
        for (int i = 0; i < group->count(); ++i)
            describe(group->button(i), {}, description);
    };
    // Gives each range button the group's general description first. The loop below then replaces
    // it with the button's own frequencies, so the two steps must stay in this order.
    describeGroup(ui.rangeGroup, QStringLiteral("Sets the start and end frequencies F1 and F2"));
    for (int i = 0; i < ui.rangeGroup->count(); ++i) {
        // Looks the range up by the item's value, not by `i`, because the row order is chosen
        // freely in buildRangeGroup.
        const RangeInfo info = rangeInfo(static_cast<FrequencyRange>(ui.rangeGroup->itemValue(i)));
        ui.rangeGroup->button(i)->setAccessibleDescription(
            QStringLiteral("Sets F1 to %1 Hz and F2 to %2 Hz").arg(info.startHz).arg(info.endHz));
    }
    describeGroup(ui.sweepLawGroup, QStringLiteral("How a sweep moves from F1 to F2: by equal steps in hertz (Linear) "
                                                   "or by equal ratios (Log)"));
    describeGroup(ui.signalGroup, QStringLiteral("The signal played: a sweep and its speed, a manual or fixed tone, "
                                                 "or a noise"));
    describeGroup(ui.channelModeGroup, QStringLiteral("How the right channel plays beside the left"));
    // The frequency boxes have no caption of their own, and the labels near them are not tied to
    // them, so a name must be given here.
    describe(ui.startFrequencyEdit, QStringLiteral("Start frequency F1"),
             QStringLiteral("Where a sweep starts, and the frequency of a fixed tone, in hertz"));
    describe(ui.endFrequencyEdit, QStringLiteral("End frequency F2"), QStringLiteral("Where a sweep ends, in hertz"));
    describe(ui.halfOctaveMarkerGroup, ui.halfOctaveMarkerGroup->title().trimmed(),
             QStringLiteral("Marks each half octave of a slow sweep"));
    // This box is captioned only "Enabled", which means little when read apart from its group. The
    // L and R boxes below get full names for the same reason.
    describe(ui.halfOctaveMarkerCheck, QStringLiteral("Half-octave markers"),
             QStringLiteral("Marks each half octave of a slow sweep"));
    describe(ui.outputLevelGroup, ui.outputLevelGroup->title().trimmed(),
             QStringLiteral("The level of each channel, in dB below full scale"));
    describe(ui.leftLevelBar, QStringLiteral("Left level"),
             QStringLiteral("The left channel's level, 0 to -26 dB; moves both channels unless they are independent"));
    describe(ui.rightLevelBar, QStringLiteral("Right level"),
             QStringLiteral("The right channel's level, 0 to -26 dB; moves both channels unless they are independent"));
    describe(ui.leftOnCheck, QStringLiteral("Left channel on"),
             QStringLiteral("Plays the left channel, or silences it"));
    describe(ui.rightOnCheck, QStringLiteral("Right channel on"),
             QStringLiteral("Plays the right channel, or silences it"));
    describe(ui.manualFrequencyGroup, ui.manualFrequencyGroup->title().trimmed(),
             QStringLiteral("The frequencies of a manual tone, between F1 and F2"));
    describe(ui.leftFrequencyBar, QStringLiteral("Left manual frequency"),
             QStringLiteral("The left channel's frequency of a manual tone, between F1 and F2"));
    describe(ui.rightFrequencyBar, QStringLiteral("Right manual frequency"),
             QStringLiteral("The right channel's frequency of a manual tone, between F1 and F2"));
    describe(ui.lockFrequenciesCheck, {}, QStringLiteral("Moves both manual frequency bars together"));
    describe(ui.startButton, {}, QStringLiteral("Starts the output, or stops it while it plays"));
    describe(ui.exitButton, {}, QStringLiteral("Stops the output and closes the window"));
    describe(ui.lamp, QStringLiteral("Output lamp"), QStringLiteral("Lit while the output plays"));
    describe(ui.formatNoticeLabel, QStringLiteral("Conversion"),
             QStringLiteral("Says when the sound server converts the playback's rate or samples"));
}

// Tab order: ranges, manual bars and lock, sweep law, signal, F1, F2, marker
// box, level bars and boxes, channel modes, Start, Exit.
void orderTabStops(const MainWindowWidgets& ui)
{
    // The order is gathered in one list first, then linked. To move a control in the tab order,
    // move it in this list; where it was created does not matter.
    std::vector<QWidget*> order;
    const auto addGroup = [&order](const RadioGroup* group) {
        for (int i = 0; i < group->count(); ++i)
            order.push_back(group->button(i));
    };
    addGroup(ui.rangeGroup);
    order.insert(order.end(), {ui.leftFrequencyBar, ui.rightFrequencyBar, ui.lockFrequenciesCheck});
    addGroup(ui.sweepLawGroup);
    addGroup(ui.signalGroup);
    order.insert(order.end(), {ui.startFrequencyEdit, ui.endFrequencyEdit, ui.halfOctaveMarkerCheck, ui.leftLevelBar,
                               ui.rightLevelBar, ui.leftOnCheck, ui.rightOnCheck});
    addGroup(ui.channelModeGroup);
    order.insert(order.end(), {ui.startButton, ui.exitButton});
    // Links each widget to the one before it. setTabOrder puts its second widget right after its
    // first, so the pairs must be made from front to back: a to b, then b to c. Starting at 1
    // keeps `i - 1` valid and makes an empty list do nothing.
    for (size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

// The level scale: 0 at the top to -25 at the bottom, each text level with
// the bars' position for its attenuation.
void addLevelScale(MainWindowWidgets& ui)
{
    // Read from the bar itself, so the scale follows a change to the bar's geometry in
    // buildLevelGroup.
    const int barHeight = ui.leftLevelBar->height();
    const int barTop = ui.leftLevelBar->y();
    for (int i = 0; i <= 25; i += 5) {
        // Negating an integer gives a plain "0" for the top label, then "-5" and so on to "-25".
        auto* label =
            new ScaleLabel(QString::number(-i), ui.outputLevelGroup, true, Qt::AlignHCenter | Qt::AlignVCenter);
        // With the bar at y 16 and 161 high, the travel used is 161 - 27 = 134 pixels over 26
        // steps. Level 0 lands at 24, -10 at 1340 / 26 + 24 = 75, and -25 at 3350 / 26 + 24 = 152.
        // Multiplying before dividing matters in integers: 134 / 26 first would give 5 a step and
        // put -25 at 149.
        const int top = i * (barHeight - 27) / 26 + barTop + 8;
        // Each label is as wide as the group, so its centred number falls in the gap between the
        // bars. It therefore passes across both bars and has to be lowered behind them.
        label->setGeometry(0, top, ui.outputLevelGroup->width(), label->sizeHint().height());
        label->setFitsText(false);
        // 0 and -5 are red, -10 is yellow, and -15 to -25 are green.
        setTextColour(label, i <= 5 ? QColor(255, 0, 0) : i == 10 ? QColor(255, 255, 0) : kScaleGreen);
        label->lower();  // behind the bars
        // Qt keeps a child hidden when it is added to a parent that is already visible, so the
        // label is shown explicitly. If the window is not up yet, it simply appears along with it.
        label->show();
        // Appends without clearing, so the scale is meant to be added once per window. The labels
        // are stored from 0 down to -25.
        ui.levelScaleLabels.push_back(label);
    }
}

// ---------------------------------------------------------------------------
}  // namespace

// The builders run in the order the controls were designed in, which is also
// their stacking order.
void buildMainWindowLayout(QMainWindow* window, MainWindowWidgets& ui)
{
    // The version macro must be a string literal, because it is joined to the title at compile
    // time.
    window->setWindowTitle(QStringLiteral("Zarvotone - V" ZARVOTONE_VERSION));
    // Set before the builders run, so that the controls they create inherit this font from the
    // start.
    window->setFont(windowFont());

    auto* client = new QWidget(window);
    client->setFixedSize(456, 391);
    window->setCentralWidget(client);

    // The two panels must exist before the builders, which use them as parents. Their heights, 350
    // and 41, fill the client's 391 exactly.
    ui.controlsPanel = makeRaisedPanel(client);
    ui.controlsPanel->setGeometry(0, 0, 456, 350);
    ui.buttonBar = makeRaisedPanel(client);
    ui.buttonBar->setGeometry(0, 350, 456, 41);

    buildFrequencyLabels(ui);
    buildRangeGroup(ui);
    buildSweepLawGroup(ui);
    buildSignalGroup(ui);
    buildFrequencyEdits(ui);
    buildHalfOctaveMarkerGroup(ui);
    buildLevelGroup(ui);
    buildChannelModeGroup(ui);
    buildManualFrequencyGroup(ui);
    buildButtonBar(ui);
    buildMenu(window, ui);
    // This and orderTabStops use pointers that the builders above fill in, so both must run after
    // them. A control added to either needs its builder called earlier.
    describeControls(ui);
    orderTabStops(ui);

    // One style object serves all the check boxes and radio buttons. setStyle does not take
    // ownership, so the window is made its parent and deletes it. The search covers only what
    // exists by now: a box created after this point would keep the default style.
    auto* indicators = new ClassicIndicatorStyle;
    indicators->setParent(window);
    for (QAbstractButton* box : window->findChildren<QAbstractButton*>())
        if (qobject_cast<QCheckBox*>(box) || qobject_cast<QRadioButton*>(box))
            box->setStyle(indicators);

    // Client area 456 x 391 below the menu bar; fixed size, centred (a
    // Wayland compositor places windows itself and ignores the move).
    window->adjustSize();
    // Fixes the size just reached by adjustSize. This has to follow buildMenu, so that the menu
    // bar's height is counted.
    window->setFixedSize(window->size());
    // Without a screen the window stays where it is. Otherwise the centres are matched within the
    // area free of panels and docks: on one 1920 wide starting at 0, a 456 wide window goes to x =
    // 959 - 227 = 732.
    if (const QScreen* s = window->screen())
        window->move(s->availableGeometry().center() - window->rect().center());
    // Puts the keyboard on Start when the window opens, although the tab order begins with the
    // frequency ranges.
    ui.startButton->setFocus();
    // Needs the level bars in their final place. The labels take no part in the tab order, so
    // adding them after orderTabStops changes nothing there.
    addLevelScale(ui);
}

}  // namespace zv::ui
