// SPDX-License-Identifier: GPL-3.0-or-later
#include "main_window.h"

#include "messages.h"
#include "numeric.h"
#include "programmed_steps.h"
#include "programmed_sweep_dialog.h"
#include "scale_label.h"
#include "settings_file.h"
#include "version/version.h"
#include "signal_choices.h"
#include "wave_writer.h"
#include "window_style.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QMetaObject>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace zv::ui {

namespace {

// The dark green of the level scale and its unit.
const QColor kScaleGreen(0, 128, 0);

// The most characters a frequency box takes: room for any 32-bit number,
// and for a frequency up to 96 kHz with decimals.
constexpr int kFrequencyTextLength = 12;

// The shortest and longest tone saved from the window, in seconds (the
// longest as for the render tool's --seconds: what a save can hold).
constexpr double kShortestToneSeconds = 0.001;
constexpr double kLongestToneSeconds = static_cast<double>(kMaxSavedFrames / kFramesPerSecond);

// Where the chosen output is remembered; no name: the server's default.
const QString kOutputNameKey = QStringLiteral("output/name");
const QString kOutputDescriptionKey = QStringLiteral("output/description");

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QFrame* makeRaisedPanel(QWidget* parent)
{
    auto* panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    return panel;
}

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
    return {toQString(text(choice)), static_cast<int>(choice)};
}

RadioGroup::Item rangeItem(FrequencyRange range) { return {toQString(rangeInfo(range).text), static_cast<int>(range)}; }

template <typename Choice>
std::optional<Choice> chosen(const RadioGroup* group)
{
    if (const std::optional<int> value = group->currentValue())
        return static_cast<Choice>(*value);
    return std::nullopt;
}

template <typename Choice>
void choose(RadioGroup* group, Choice choice)
{
    group->setCurrentValue(static_cast<int>(choice));
}

}  // namespace

MainWindow::MainWindow(const DeviceFactory& makeDevice, QWidget* parent)
    : QMainWindow(parent),
      m_device(makeDevice(m_queue)),
      m_engine(m_settings, static_cast<EngineHost&>(*this)),
      m_playback(m_engine, *m_device, static_cast<PlaybackView&>(*this))
{
    // Device events arrive on the audio library's threads; they are handled
    // here, on the UI thread, in the order posted.
    m_queue.setWakeup(
        [this] { QMetaObject::invokeMethod(this, &MainWindow::drainDeviceEvents, Qt::QueuedConnection); });

    buildLayout();
    applyStartupChoices();

    // The output chosen in an earlier run, played to from the first start.
    if (const std::unique_ptr<const QSettings> settings = openSettings()) {
        if (const QString name = settings->value(kOutputNameKey).toString(); !name.isEmpty()) {
            m_device->chooseOutput(
                {name.toStdString(), settings->value(kOutputDescriptionKey).toString().toStdString(), false});
            m_rememberedOutput = name.toStdString();
        }
    }
}

MainWindow::~MainWindow() { m_queue.setWakeup({}); }

void MainWindow::drainDeviceEvents()
{
    audio::DeviceEvent event;
    while (m_queue.tryTake(event))
        reportFaults([this, &event] { m_playback.handleDeviceEvent(event); });
}

template <typename F>
void MainWindow::reportFaults(F&& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        showPlainMessage(this, QString::fromUtf8(e.what()));
    }
}

void MainWindow::runHandler(void (MainWindow::*handler)())
{
    reportFaults([this, handler] { (this->*handler)(); });
    forgetGoneOutput();
}

void MainWindow::forgetGoneOutput()
{
    if (m_rememberedOutput.empty())
        return;
    const std::optional<audio::Output> missing = m_device->missingOutput();
    if (!missing || missing->name != m_rememberedOutput)
        return;
    m_rememberedOutput.clear();
    if (const std::unique_ptr<QSettings> settings = openSettings()) {
        settings->remove(kOutputNameKey);
        settings->remove(kOutputDescriptionKey);
    }
}

// ---------------------------------------------------------------------------
// Layout: every control with its position and size in pixels (at 96 dpi),
// its texts and its initial settings. The builders run in the order the
// controls were designed in, which is also their stacking order.

void MainWindow::buildLayout()
{
    setWindowTitle(QStringLiteral("Zarvotone - V" ZARVOTONE_VERSION));
    setFont(windowFont());

    auto* client = new QWidget(this);
    client->setFixedSize(456, 391);
    setCentralWidget(client);

    m_controlsPanel = makeRaisedPanel(client);
    m_controlsPanel->setGeometry(0, 0, 456, 350);
    m_buttonBar = makeRaisedPanel(client);
    m_buttonBar->setGeometry(0, 350, 456, 41);

    buildFrequencyLabels();
    buildRangeGroup();
    buildSweepLawGroup();
    buildSignalGroup();
    buildFrequencyEdits();
    buildHalfOctaveMarkerGroup();
    buildLevelGroup();
    buildChannelModeGroup();
    buildManualFrequencyGroup();
    buildButtonBar();
    m_levelSettleTimer = new SettleTimer(this, 1000);
    buildMenu();
    describeControls();
    orderTabStops();
    connectHandlers();

    auto* indicators = new ClassicIndicatorStyle;
    indicators->setParent(this);
    for (QAbstractButton* box : findChildren<QAbstractButton*>())
        if (qobject_cast<QCheckBox*>(box) || qobject_cast<QRadioButton*>(box))
            box->setStyle(indicators);

    // Client area 456 x 391 below the menu bar; fixed size, centred (a
    // Wayland compositor places windows itself and ignores the move).
    adjustSize();
    setFixedSize(size());
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - rect().center());
    m_startButton->setFocus();
}

// "to" and " Hz" around F1 and F2, and the now-playing text below them.
void MainWindow::buildFrequencyLabels()
{
    m_rangeToLabel = new FittingLabel(QStringLiteral("to"), m_controlsPanel, false, Qt::AlignHCenter | Qt::AlignTop);
    m_rangeToLabel->setGeometry(240, 252, 25, 13);
    m_rangeUnitLabel = new FittingLabel(QStringLiteral(" Hz"), m_controlsPanel);
    placeFittingLabel(m_rangeUnitLabel, 312, 252, 16, 13);
    m_nowPlayingLabel = new FittingLabel(QStringLiteral("fNow Hz"), m_controlsPanel);
    placeFittingLabel(m_nowPlayingLabel, 272, 272, 41, 13);
}

void MainWindow::buildRangeGroup()
{
    m_rangeGroup = new RadioGroup(QStringLiteral(" Frequency Range "), m_controlsPanel);
    m_rangeGroup->setItems({rangeItem(FrequencyRange::Wide), rangeItem(FrequencyRange::High),
                            rangeItem(FrequencyRange::Speech), rangeItem(FrequencyRange::Low)});
    m_rangeGroup->setGeometry(16, 8, 153, 113);
}

void MainWindow::buildSweepLawGroup()
{
    m_sweepLawGroup = new RadioGroup(QStringLiteral(" Sweep Mode "), m_controlsPanel);
    m_sweepLawGroup->setItems({choiceItem(sweepLawText, SweepLaw::Linear), choiceItem(sweepLawText, SweepLaw::Log)});
    m_sweepLawGroup->setGeometry(192, 8, 129, 57);
}

void MainWindow::buildSignalGroup()
{
    // The list as designed leaves out Programmed (SignalKind::Programmed).
    m_signalGroup = new RadioGroup(QStringLiteral(" Sweep Speed "), m_controlsPanel);
    m_signalGroup->setItems(
        {choiceItem(signalKindText, SignalKind::FastSmooth), choiceItem(signalKindText, SignalKind::FastStepped),
         choiceItem(signalKindText, SignalKind::Slow), choiceItem(signalKindText, SignalKind::Manual),
         choiceItem(signalKindText, SignalKind::WhiteNoise), choiceItem(signalKindText, SignalKind::PinkNoise),
         choiceItem(signalKindText, SignalKind::FixedTone)});
    m_signalGroup->setGeometry(192, 80, 129, 153);
    m_signalGroup->setToolTip(QStringLiteral(" Changes the time between start and end of sweep "));
}

void MainWindow::buildFrequencyEdits()
{
    m_startFrequencyEdit = new QLineEdit(QStringLiteral("F1"), m_controlsPanel);
    m_startFrequencyEdit->setGeometry(192, 248, 49, 21);
    m_endFrequencyEdit = new QLineEdit(QStringLiteral("F2"), m_controlsPanel);
    m_endFrequencyEdit->setGeometry(264, 248, 49, 21);
    // A frequency needs a few characters; a longer text (a stray paste) is
    // cut here, so that no key copies more than this into the labels.
    for (QLineEdit* edit : {m_startFrequencyEdit, m_endFrequencyEdit})
        edit->setMaxLength(kFrequencyTextLength);
}

void MainWindow::buildHalfOctaveMarkerGroup()
{
    m_halfOctaveMarkerGroup = new QGroupBox(QStringLiteral(" Half-octave Marker "), m_controlsPanel);
    m_halfOctaveMarkerGroup->setGeometry(192, 288, 129, 49);
    m_lastMarkerLabel = new FittingLabel(QStringLiteral("Last at:"), m_halfOctaveMarkerGroup);
    placeFittingLabel(m_lastMarkerLabel, 80, 20, 35, 13);
    m_halfOctaveMarkerCheck = new QCheckBox(QStringLiteral("Enabled"), m_halfOctaveMarkerGroup);
    m_halfOctaveMarkerCheck->setGeometry(8, 16, 65, 25);
}

// The output level group: the level bars with their readouts and on/off
// boxes. Its scale is added once the bars stand (addLevelScale).
void MainWindow::buildLevelGroup()
{
    m_outputLevelGroup = new QGroupBox(QStringLiteral(" Output Level "), m_controlsPanel);
    m_outputLevelGroup->setGeometry(344, 8, 97, 225);

    m_levelUnitLabel =
        new ScaleLabel(QStringLiteral(" dB "), m_outputLevelGroup, false, Qt::AlignHCenter | Qt::AlignTop);
    m_levelUnitLabel->setGeometry(2, 168, 93, 25);
    setTextColour(m_levelUnitLabel, kScaleGreen);
    m_leftLevelReadout =
        new FittingLabel(QStringLiteral("-20"), m_outputLevelGroup, true, Qt::AlignRight | Qt::AlignVCenter);
    m_leftLevelReadout->setAutoFillBackground(true);
    {
        QPalette palette = m_leftLevelReadout->palette();
        palette.setColor(QPalette::Window, palette.color(QPalette::Button));
        m_leftLevelReadout->setPalette(palette);
    }
    placeFittingLabel(m_leftLevelReadout, 18, 176, 15, 13);
    m_rightLevelReadout = new FittingLabel(QStringLiteral("-20"), m_outputLevelGroup);
    placeFittingLabel(m_rightLevelReadout, 64, 176, 15, 13);

    m_leftLevelBar = new UserSlider(m_outputLevelGroup);
    m_leftLevelBar->setGeometry(8, 16, 33, 161);
    m_rightLevelBar = new UserSlider(m_outputLevelGroup);
    m_rightLevelBar->setGeometry(56, 16, 33, 161);
    for (UserSlider* bar : {m_leftLevelBar, m_rightLevelBar}) {
        bar->setRangeQuietly(0, 26);
        bar->setValueQuietly(12);
        bar->setSingleStep(1);
        bar->setPageStep(3);
        bar->setTickInterval(5);
    }
    m_leftLevelBar->setTickPosition(QSlider::TicksLeft);
    m_rightLevelBar->setTickPosition(QSlider::TicksRight);

    m_leftOnCheck = new QCheckBox(QStringLiteral("L"), m_outputLevelGroup);
    m_leftOnCheck->setGeometry(8, 200, 25, 17);
    m_leftOnCheck->setLayoutDirection(Qt::RightToLeft);  // caption left of the box
    m_leftOnCheck->setChecked(true);
    m_rightOnCheck = new QCheckBox(QStringLiteral("R"), m_outputLevelGroup);
    m_rightOnCheck->setGeometry(64, 200, 25, 17);
    m_rightOnCheck->setChecked(true);
}

void MainWindow::buildChannelModeGroup()
{
    m_channelModeGroup = new RadioGroup(QStringLiteral(" Channels "), m_controlsPanel);
    m_channelModeGroup->setItems({choiceItem(channelModeText, ChannelMode::InPhase),
                                  choiceItem(channelModeText, ChannelMode::AntiPhase),
                                  choiceItem(channelModeText, ChannelMode::Independent)});
    m_channelModeGroup->setGeometry(344, 248, 97, 73);
    // Chosen in the layout, before its handler is connected.
    choose(m_channelModeGroup, ChannelMode::InPhase);
}

// The manual frequency group: a bar per channel with its F1 and F2 ends and
// its frequency, and the box that locks the bars together.
void MainWindow::buildManualFrequencyGroup()
{
    m_manualFrequencyGroup = new QGroupBox(QStringLiteral(" Manual Frequency "), m_controlsPanel);
    m_manualFrequencyGroup->setGeometry(16, 136, 153, 201);

    const QString placeholder = QStringLiteral("00000");
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    m_rightBarEndLabel = new FittingLabel(placeholder, m_manualFrequencyGroup);
    placeFittingLabel(m_rightBarEndLabel, 120, 24, 30, 13);
    m_rightBarStartLabel = new FittingLabel(placeholder, m_manualFrequencyGroup);
    placeFittingLabel(m_rightBarStartLabel, 120, 140, 30, 13);
    m_leftBarEndLabel = new FittingLabel(placeholder, m_manualFrequencyGroup, true, right);
    placeFittingLabel(m_leftBarEndLabel, 14, 24, 30, 13);
    m_leftBarStartLabel = new FittingLabel(placeholder, m_manualFrequencyGroup, true, right);
    placeFittingLabel(m_leftBarStartLabel, 13, 140, 30, 13);
    m_leftBarFrequencyLabel = new FittingLabel(QStringLiteral("Hz"), m_manualFrequencyGroup, true, right);
    placeFittingLabel(m_leftBarFrequencyLabel, 55, 160, 13, 13);
    m_rightBarFrequencyLabel = new FittingLabel(QStringLiteral("Hz"), m_manualFrequencyGroup);
    placeFittingLabel(m_rightBarFrequencyLabel, 96, 160, 13, 13);

    m_leftFrequencyBar = new UserSlider(m_manualFrequencyGroup);
    m_leftFrequencyBar->setGeometry(48, 16, 25, 145);
    m_rightFrequencyBar = new UserSlider(m_manualFrequencyGroup);
    m_rightFrequencyBar->setGeometry(88, 16, 25, 145);
    for (UserSlider* bar : {m_leftFrequencyBar, m_rightFrequencyBar}) {
        bar->setValueQuietly(10);
        bar->setTickPosition(QSlider::NoTicks);
    }
    m_lockFrequenciesCheck = new QCheckBox(QStringLiteral("Lock L + R frequencies"), m_manualFrequencyGroup);
    m_lockFrequenciesCheck->setGeometry(8, 180, 137, 17);
    m_lockFrequenciesCheck->setChecked(true);
}

void MainWindow::buildButtonBar()
{
    m_lamp = new Lamp(m_buttonBar);
    m_lamp->move(300, 12);
    m_lamp->setColour(kLampIdleColour);
    m_lamp->setStateText(QStringLiteral("stopped"));
    m_exitButton = new PushButton(QStringLiteral("E&xit"), m_buttonBar);
    m_exitButton->setGeometry(344, 8, 65, 25);
    m_startButton = new PushButton(QStringLiteral("&Start"), m_buttonBar);
    m_startButton->setGeometry(208, 8, 65, 25);
}

void MainWindow::buildMenu()
{
    m_fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    m_saveAsWaveAction = m_fileMenu->addAction(QStringLiteral("Save &As Wave..."));
    m_saveAsWaveAction->setStatusTip(QStringLiteral("Save the present sweep to a .WAV file"));
    m_saveAsWaveAction->setToolTip(m_saveAsWaveAction->statusTip());
    m_fileMenu->addSeparator();
    m_exitAction = m_fileMenu->addAction(QStringLiteral("E&xit"));

    // Listed as it opens, so that the sound library is loaded only then.
    m_outputMenu = menuBar()->addMenu(QStringLiteral("&Output"));
    m_outputGroup = new QActionGroup(this);
    m_outputGroup->setExclusive(true);
    connect(m_outputMenu, &QMenu::aboutToShow, this, &MainWindow::listOutputs);
}

void MainWindow::listOutputs()
{
    m_outputMenu->clear();
    const audio::OutputList list = m_device->listOutputs();
    if (!list.error.empty()) {
        QAction* none = m_outputMenu->addAction(QStringLiteral("No outputs listed"));
        none->setEnabled(false);
        none->setStatusTip(QString::fromStdString(list.error));
        none->setToolTip(none->statusTip());
        return;
    }
    const std::string chosen = m_device->chosenOutput().name;
    const bool chosenListed = std::any_of(list.outputs.begin(), list.outputs.end(),
                                          [&chosen](const audio::Output& o) { return o.name == chosen; });
    for (const audio::Output& output : list.outputs) {
        QString text = QString::fromStdString(output.description);
        // Outputs of one description (two cards of a kind) are told apart by name.
        const auto sameDescription =
            std::count_if(list.outputs.begin(), list.outputs.end(),
                          [&output](const audio::Output& o) { return o.description == output.description; });
        if (sameDescription > 1)
            text += QStringLiteral(" (%1)").arg(QString::fromStdString(output.name));
        if (output.isDefault)
            text += QStringLiteral(" (default)");
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* item = m_outputMenu->addAction(text);
        item->setCheckable(true);
        item->setActionGroup(m_outputGroup);
        item->setChecked(chosenListed ? output.name == chosen : output.isDefault);
        connect(item, &QAction::triggered, this, [this, output] { chooseOutput(output); });
    }
}

void MainWindow::chooseOutput(const audio::Output& output)
{
    // The default is remembered as "the default", whichever output the
    // server takes for its default later.
    const audio::Output choice = output.isDefault ? audio::Output{} : output;
    m_device->chooseOutput(choice);
    m_rememberedOutput = choice.name;
    if (const std::unique_ptr<QSettings> settings = openSettings()) {
        settings->setValue(kOutputNameKey, QString::fromStdString(choice.name));
        settings->setValue(kOutputDescriptionKey, QString::fromStdString(choice.description));
    }
}

// What assistive tools say of each control: what it is and what it is for.
// Buttons and radio items are named by their captions; Start's follows its
// caption (Start, STOP).
void MainWindow::describeControls()
{
    const auto describe = [](QWidget* w, const QString& name, const QString& description) {
        if (!name.isEmpty())
            w->setAccessibleName(name);
        w->setAccessibleDescription(description);
    };
    const auto describeGroup = [&describe](RadioGroup* group, const QString& description) {
        describe(group, group->title().trimmed(), description);
        for (int i = 0; i < group->count(); ++i)
            describe(group->button(i), {}, description);
    };
    describeGroup(m_rangeGroup, QStringLiteral("Sets the start and end frequencies F1 and F2"));
    for (int i = 0; i < m_rangeGroup->count(); ++i) {
        const RangeInfo info = rangeInfo(static_cast<FrequencyRange>(m_rangeGroup->itemValue(i)));
        m_rangeGroup->button(i)->setAccessibleDescription(
            QStringLiteral("Sets F1 to %1 Hz and F2 to %2 Hz").arg(info.startHz).arg(info.endHz));
    }
    describeGroup(m_sweepLawGroup, QStringLiteral("How a sweep moves from F1 to F2: by equal steps in hertz (Linear) "
                                                  "or by equal ratios (Log)"));
    describeGroup(m_signalGroup, QStringLiteral("The signal played: a sweep and its speed, a manual or fixed tone, "
                                                "or a noise"));
    describeGroup(m_channelModeGroup, QStringLiteral("How the right channel plays beside the left"));
    describe(m_startFrequencyEdit, QStringLiteral("Start frequency F1"),
             QStringLiteral("Where a sweep starts, and the frequency of a fixed tone, in hertz"));
    describe(m_endFrequencyEdit, QStringLiteral("End frequency F2"), QStringLiteral("Where a sweep ends, in hertz"));
    describe(m_halfOctaveMarkerGroup, m_halfOctaveMarkerGroup->title().trimmed(),
             QStringLiteral("Marks each half octave of a slow sweep"));
    describe(m_halfOctaveMarkerCheck, QStringLiteral("Half-octave markers"),
             QStringLiteral("Marks each half octave of a slow sweep"));
    describe(m_outputLevelGroup, m_outputLevelGroup->title().trimmed(),
             QStringLiteral("The level of each channel, in dB below full scale"));
    describe(m_leftLevelBar, QStringLiteral("Left level"),
             QStringLiteral("The left channel's level, 0 to -26 dB; moves both channels unless they are independent"));
    describe(m_rightLevelBar, QStringLiteral("Right level"),
             QStringLiteral("The right channel's level, 0 to -26 dB; moves both channels unless they are independent"));
    describe(m_leftOnCheck, QStringLiteral("Left channel on"),
             QStringLiteral("Plays the left channel, or silences it"));
    describe(m_rightOnCheck, QStringLiteral("Right channel on"),
             QStringLiteral("Plays the right channel, or silences it"));
    describe(m_manualFrequencyGroup, m_manualFrequencyGroup->title().trimmed(),
             QStringLiteral("The frequencies of a manual tone, between F1 and F2"));
    describe(m_leftFrequencyBar, QStringLiteral("Left manual frequency"),
             QStringLiteral("The left channel's frequency of a manual tone, between F1 and F2"));
    describe(m_rightFrequencyBar, QStringLiteral("Right manual frequency"),
             QStringLiteral("The right channel's frequency of a manual tone, between F1 and F2"));
    describe(m_lockFrequenciesCheck, {}, QStringLiteral("Moves both manual frequency bars together"));
    describe(m_startButton, {}, QStringLiteral("Starts the output, or stops it while it plays"));
    describe(m_exitButton, {}, QStringLiteral("Stops the output and closes the window"));
    describe(m_lamp, QStringLiteral("Output lamp"), QStringLiteral("Lit while the output plays"));
}

// Tab order: ranges, manual bars and lock, sweep law, signal, F1, F2, marker
// box, level bars and boxes, channel modes, Start, Exit.
void MainWindow::orderTabStops()
{
    std::vector<QWidget*> order;
    const auto addGroup = [&order](const RadioGroup* group) {
        for (int i = 0; i < group->count(); ++i)
            order.push_back(group->button(i));
    };
    addGroup(m_rangeGroup);
    order.insert(order.end(), {m_leftFrequencyBar, m_rightFrequencyBar, m_lockFrequenciesCheck});
    addGroup(m_sweepLawGroup);
    addGroup(m_signalGroup);
    order.insert(order.end(), {m_startFrequencyEdit, m_endFrequencyEdit, m_halfOctaveMarkerCheck, m_leftLevelBar,
                               m_rightLevelBar, m_leftOnCheck, m_rightOnCheck});
    addGroup(m_channelModeGroup);
    order.insert(order.end(), {m_startButton, m_exitButton});
    for (size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void MainWindow::connectHandlers()
{
    const auto on = [this](auto* sender, auto signal, void (MainWindow::*handler)()) {
        connect(sender, signal, this, [this, handler] { runHandler(handler); });
    };
    on(m_rangeGroup, &RadioGroup::selectionChanged, &MainWindow::rangeChosen);
    on(m_sweepLawGroup, &RadioGroup::selectionChanged, &MainWindow::sweepLawChosen);
    on(m_signalGroup, &RadioGroup::selectionChanged, &MainWindow::signalChosen);
    on(m_channelModeGroup, &RadioGroup::selectionChanged, &MainWindow::channelModeChosen);
    on(m_startFrequencyEdit, &QLineEdit::textChanged, &MainWindow::startFrequencyEdited);
    on(m_endFrequencyEdit, &QLineEdit::textChanged, &MainWindow::endFrequencyEdited);
    on(m_leftLevelBar, &UserSlider::movedByUser, &MainWindow::leftLevelMoved);
    on(m_rightLevelBar, &UserSlider::movedByUser, &MainWindow::rightLevelMoved);
    on(m_leftOnCheck, &QCheckBox::toggled, &MainWindow::channelOnToggled);
    on(m_rightOnCheck, &QCheckBox::toggled, &MainWindow::channelOnToggled);
    on(m_leftFrequencyBar, &UserSlider::movedByUser, &MainWindow::leftFrequencyBarMoved);
    on(m_rightFrequencyBar, &UserSlider::movedByUser, &MainWindow::rightFrequencyBarMoved);
    on(m_lockFrequenciesCheck, &QCheckBox::toggled, &MainWindow::frequencyLockToggled);
    on(m_levelSettleTimer, &QTimer::timeout, &MainWindow::levelsSettled);
    on(m_saveAsWaveAction, &QAction::triggered, &MainWindow::saveAsWave);
    on(m_startButton, &QPushButton::clicked, &MainWindow::startOrStop);
    connect(m_exitAction, &QAction::triggered, this, &QWidget::close);
    connect(m_exitButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_startButton, &PushButton::manualStepRequested, this,
            [this](ManualStep step) { reportFaults([this, step] { m_playback.requestManualStep(step); }); });
}

void MainWindow::startOrStop() { m_playback.startOrStop(); }

// The level scale: 0 at the top to -25 at the bottom, each text level with
// the bars' position for its attenuation.
void MainWindow::addLevelScale()
{
    const int barHeight = m_leftLevelBar->height();
    const int barTop = m_leftLevelBar->y();
    for (int i = 0; i <= 25; i += 5) {
        auto* label =
            new ScaleLabel(QString::number(-i), m_outputLevelGroup, true, Qt::AlignHCenter | Qt::AlignVCenter);
        const int top = i * (barHeight - 27) / 26 + barTop + 8;
        label->setGeometry(0, top, m_outputLevelGroup->width(), label->sizeHint().height());
        label->setFitsText(false);
        setTextColour(label, i <= 5 ? QColor(255, 0, 0) : i == 10 ? QColor(255, 255, 0) : kScaleGreen);
        label->lower();  // behind the bars
        label->show();
        m_levelScaleLabels.push_back(label);
    }
}

void MainWindow::applyStartupChoices()
{
    m_leftLevelBar->setValueQuietly(12);
    m_rightLevelBar->setValueQuietly(12);
    addLevelScale();
    choose(m_sweepLawGroup, SweepLaw::Log);
    choose(m_rangeGroup, FrequencyRange::Speech);
    choose(m_signalGroup, SignalKind::FastSmooth);
    choose(m_channelModeGroup, ChannelMode::InPhase);  // chosen already: nothing runs
    updateLevels();
}

// ---------------------------------------------------------------------------
// Handlers of the user's choices.

void MainWindow::rangeChosen()
{
    if (const auto range = chosen<FrequencyRange>(m_rangeGroup))
        m_settings.range = *range;
    const RangeInfo info = rangeInfo(m_settings.range);
    m_settings.startHz = info.startHz;
    m_settings.endHz = info.endHz;
    m_startFrequencyEdit->setText(QString::number(m_settings.startHz));
    m_endFrequencyEdit->setText(QString::number(m_settings.endHz));
    m_nowPlayingLabel->setCaption(toQString(info.shortName));
    m_playback.restartIfPlaying();
}

void MainWindow::sweepLawChosen()
{
    if (const auto law = chosen<SweepLaw>(m_sweepLawGroup))
        m_settings.law = *law;
    m_nowPlayingLabel->setCaption(m_sweepLawGroup->itemText(m_sweepLawGroup->currentIndex()).toLower());
    m_playback.restartIfPlaying();
}

void MainWindow::signalChosen()
{
    const QString text = m_signalGroup->itemText(m_signalGroup->currentIndex());
    if (const auto kind = chosen<SignalKind>(m_signalGroup))
        m_settings.kind = *kind;
    const SignalKind speed = m_settings.kind;
    const bool noise = speed == SignalKind::WhiteNoise || speed == SignalKind::PinkNoise;
    m_startFrequencyEdit->setVisible(!noise);
    // The dialog is shown with nothing playing: the old mode's output must not
    // run on (nor be restarted by the level settle timer) while the settings change.
    bool restart = false;
    if (speed == SignalKind::Programmed) {
        restart = m_playback.isPlaying();
        m_playback.stop();
        askForProgrammedSweep();
    }
    m_endFrequencyEdit->setVisible(!noise && speed != SignalKind::FixedTone);
    m_halfOctaveMarkerCheck->setEnabled(speed == SignalKind::Slow);
    m_lastMarkerLabel->setEnabled(speed == SignalKind::Slow);
    m_leftBarFrequencyLabel->setCaption(m_startFrequencyEdit->text());
    m_rightBarFrequencyLabel->setCaption(m_startFrequencyEdit->text());

    const bool manual = speed == SignalKind::Manual;
    if (manual) {
        m_leftFrequencyBar->setRangeQuietly(1, m_settings.steps.count);
        m_leftFrequencyBar->setSingleStep(1);
        m_leftFrequencyBar->setPageStep(10);
        m_rightFrequencyBar->setRangeQuietly(1, m_leftFrequencyBar->maximum());
        m_rightFrequencyBar->setSingleStep(1);
        m_rightFrequencyBar->setPageStep(10);
    }
    for (QWidget* w : std::initializer_list<QWidget*>{
             m_leftFrequencyBar, m_rightFrequencyBar, m_lockFrequenciesCheck, m_leftBarStartLabel, m_rightBarStartLabel,
             m_leftBarEndLabel, m_rightBarEndLabel, m_leftBarFrequencyLabel, m_rightBarFrequencyLabel})
        w->setEnabled(manual);

    // Both bars stand at F1.
    m_leftFrequencyBar->setValueQuietly(m_leftFrequencyBar->maximum());
    m_rightFrequencyBar->setValueQuietly(m_rightFrequencyBar->maximum());
    m_nowPlayingLabel->setCaption(text.toLower());
    m_playback.cancelManualStep();
    if (restart)
        m_playback.start();
    else
        m_playback.restartIfPlaying();
}

// Made at its first showing: the list as laid out never shows it, and the
// window comes up faster without it.
ProgrammedSweepDialog* MainWindow::programmedSweepDialog()
{
    if (!m_programmedSweepDialog)
        m_programmedSweepDialog = new ProgrammedSweepDialog(this);
    return m_programmedSweepDialog;
}

void MainWindow::askForProgrammedSweep()
{
    ProgrammedSweepDialog* dialog = programmedSweepDialog();
    // F1 and F2 of the last range choice or output start, not what the boxes
    // may hold since.
    const ProgrammedSweepValues current{.totalMs = m_settings.steps.totalMs,
                                        .stepCount = m_settings.steps.count,
                                        .startHz = m_settings.startHz,
                                        .endHz = m_settings.endHz};
    dialog->setValues(current, m_leftLevelReadout->caption());
    if (dialog->exec() != QDialog::Accepted)
        return;

    // The dialog took only values above zero, so the step count divides.
    ProgrammedSweepValues chosen = dialog->values();
    const ProgrammedSteps plan = planProgrammedSteps(chosen.totalMs, chosen.stepCount);
    for (const StepWarning& warning : plan.warnings)
        showWarningMessage(this, QString::fromStdString(warning.text), QString::fromStdString(warning.caption));
    chosen.stepCount = plan.stepCount;
    dialog->setValues(chosen, m_leftLevelReadout->caption());
    // Frequencies the output cannot render, and steps shorter than 1 ms, are
    // refused with a warning when output starts, as for typed F1 and F2.
    m_startFrequencyEdit->setText(QString::number(chosen.startHz));
    m_endFrequencyEdit->setText(QString::number(chosen.endHz));
    m_settings.steps.totalMs = plan.totalMs;
    m_settings.steps.count = plan.stepCount;
    m_settings.steps.stepMs = plan.stepMs;
}

void MainWindow::channelModeChosen()
{
    if (const auto mode = chosen<ChannelMode>(m_channelModeGroup))
        m_settings.channelMode = *mode;
    m_engine.markTablesStale();
}

void MainWindow::leftLevelMoved()
{
    if (m_settings.channelMode != ChannelMode::Independent && m_rightLevelBar->value() != m_leftLevelBar->value()) {
        m_rightLevelBar->setValueQuietly(m_leftLevelBar->value());
        rightLevelMoved();
    }
    updateLevels();
}

void MainWindow::rightLevelMoved()
{
    if (m_settings.channelMode != ChannelMode::Independent && m_leftLevelBar->value() != m_rightLevelBar->value()) {
        m_leftLevelBar->setValueQuietly(m_rightLevelBar->value());
        leftLevelMoved();
    }
    updateLevels();
}

void MainWindow::channelOnToggled() { updateLevels(); }

void MainWindow::frequencyLockToggled() { m_lockFrequencies = m_lockFrequenciesCheck->isChecked(); }

void MainWindow::manualBarMoved(UserSlider* bar, UserSlider* other, Channel channel, FittingLabel* label,
                                void (MainWindow::*otherMoved)())
{
    const int32_t position = bar->value();
    const long double f = manualBarFrequency(m_settings.startHz, m_settings.endHz, m_settings.law, bar->maximum(),
                                             bar->minimum(), position);
    m_playback.setManualFrequency(channel, f);
    label->setCaption(QString::fromStdString(formatFixed0(f) + " Hz"));
    if (m_lockFrequencies && other->value() != position) {
        other->setValueQuietly(position);
        (this->*otherMoved)();
        // The bar just followed: its frequency is this one.
        m_playback.setManualFrequency(channel == Channel::Left ? Channel::Right : Channel::Left, f);
    }
}

void MainWindow::leftFrequencyBarMoved()
{
    manualBarMoved(m_leftFrequencyBar, m_rightFrequencyBar, Channel::Left, m_leftBarFrequencyLabel,
                   &MainWindow::rightFrequencyBarMoved);
}

void MainWindow::rightFrequencyBarMoved()
{
    manualBarMoved(m_rightFrequencyBar, m_leftFrequencyBar, Channel::Right, m_rightBarFrequencyLabel,
                   &MainWindow::leftFrequencyBarMoved);
}

void MainWindow::startFrequencyEdited()
{
    m_rightBarStartLabel->setCaption(m_startFrequencyEdit->text());
    m_leftBarStartLabel->setCaption(m_startFrequencyEdit->text());
}

void MainWindow::endFrequencyEdited()
{
    m_rightBarEndLabel->setCaption(m_endFrequencyEdit->text());
    m_leftBarEndLabel->setCaption(m_endFrequencyEdit->text());
}

void MainWindow::updateLevels()
{
    const ChannelLevel left{m_leftOnCheck->isChecked(), m_leftLevelBar->value()};
    const ChannelLevel right{m_rightOnCheck->isChecked(), m_rightLevelBar->value()};
    m_settings.setLevels(left, right);
    m_leftLevelReadout->setCaption(QString::fromStdString(levelReadoutText(left)));
    m_rightLevelReadout->setCaption(QString::fromStdString(levelReadoutText(right)));
    m_levelSettleTimer->setRunning(true);
}

void MainWindow::levelsSettled()
{
    m_levelSettleTimer->setRunning(false);
    m_nowPlayingLabel->setCaption(QString());
    if (m_engine.markStaleTables())
        m_playback.restartIfPlaying();
}

// ---------------------------------------------------------------------------
// Saving and closing.

// Made at the first save: building a file dialog costs more than the rest of
// the window.
// See docs/investigations/2026-12-window-start-up.md.
QFileDialog* MainWindow::saveDialog()
{
    if (!m_saveDialog) {
        m_saveDialog = new QFileDialog(this, QStringLiteral("Save sweep as Wave file"));
        m_saveDialog->setAcceptMode(QFileDialog::AcceptSave);
        m_saveDialog->setFileMode(QFileDialog::AnyFile);
        m_saveDialog->setNameFilter(QStringLiteral("Wave files (*.wav)"));
        m_saveDialog->setDefaultSuffix(QStringLiteral("wav"));
    }
    return m_saveDialog;
}

void MainWindow::saveAsWave()
{
    saveDialog()->selectFile(m_lastSaveName);
    if (m_saveDialog->exec() != QDialog::Accepted || m_saveDialog->selectedFiles().isEmpty())
        return;
    const QString path = m_saveDialog->selectedFiles().constFirst();
    m_lastSaveName = path;

    // The save runs the oscillators on from where the playback left them.
    m_playback.stop();
    std::string problem = frequencyTextProblem(m_settings.kind, startFrequencyText(), endFrequencyText());
    if (problem.empty())
        problem = m_engine.renderProblem();
    if (!problem.empty()) {
        showPlainMessage(this, QStringLiteral("Cannot save %1: %2").arg(path, QString::fromStdString(problem)));
        return;
    }
    // A tone has no length of its own: the user gives it one.
    std::optional<uint64_t> frames;
    if (m_settings.kind == SignalKind::Manual || m_settings.kind == SignalKind::FixedTone) {
        frames = askForToneFrames();
        if (!frames)
            return;
    }
    // A manual tone's bars are read again for the F1 and F2 of the save, as at a start.
    if (m_settings.kind == SignalKind::Manual)
        applyManualFrequencies();
    const SaveResult result = saveWaveFile(m_engine, QFile::encodeName(path).toStdString(), localDateText(), frames);
    if (!result.saved)
        showPlainMessage(this, QString::fromStdString(result.message));
}

std::optional<uint64_t> MainWindow::askForToneFrames()
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Length of the tone"));
    dialog.setLabelText(QStringLiteral("A tone has no length of its own.\nSave how many seconds?"));
    dialog.setInputMode(QInputDialog::DoubleInput);
    dialog.setDoubleRange(kShortestToneSeconds, kLongestToneSeconds);
    dialog.setDoubleDecimals(3);
    dialog.setDoubleValue(m_toneSeconds);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    m_toneSeconds = dialog.doubleValue();
    // Whole frames, the nearest; the range keeps it within what a save holds.
    return static_cast<uint64_t>(std::llround(m_toneSeconds * kFramesPerSecond));
}

void MainWindow::stopBeforeClosing() { m_playback.stopBeforeClosing(); }

void MainWindow::closeEvent(QCloseEvent* event)
{
    runHandler(&MainWindow::stopBeforeClosing);
    event->accept();
}

// Enter presses Start from any control that leaves Enter to the window.
void MainWindow::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_startButton->isEnabled()) {
        m_startButton->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// ---------------------------------------------------------------------------
// The controls, for tests.

MainWindow::Widgets MainWindow::widgets() const
{
    return {
        .controlsPanel = m_controlsPanel,
        .buttonBar = m_buttonBar,
        .rangeToLabel = m_rangeToLabel,
        .rangeUnitLabel = m_rangeUnitLabel,
        .nowPlayingLabel = m_nowPlayingLabel,
        .rangeGroup = m_rangeGroup,
        .sweepLawGroup = m_sweepLawGroup,
        .signalGroup = m_signalGroup,
        .startFrequencyEdit = m_startFrequencyEdit,
        .endFrequencyEdit = m_endFrequencyEdit,
        .halfOctaveMarkerGroup = m_halfOctaveMarkerGroup,
        .outputLevelGroup = m_outputLevelGroup,
        .channelModeGroup = m_channelModeGroup,
        .manualFrequencyGroup = m_manualFrequencyGroup,
        .lastMarkerLabel = m_lastMarkerLabel,
        .halfOctaveMarkerCheck = m_halfOctaveMarkerCheck,
        .levelUnitLabel = m_levelUnitLabel,
        .leftLevelReadout = m_leftLevelReadout,
        .rightLevelReadout = m_rightLevelReadout,
        .leftLevelBar = m_leftLevelBar,
        .rightLevelBar = m_rightLevelBar,
        .leftOnCheck = m_leftOnCheck,
        .rightOnCheck = m_rightOnCheck,
        .rightBarEndLabel = m_rightBarEndLabel,
        .rightBarStartLabel = m_rightBarStartLabel,
        .leftBarEndLabel = m_leftBarEndLabel,
        .leftBarStartLabel = m_leftBarStartLabel,
        .leftBarFrequencyLabel = m_leftBarFrequencyLabel,
        .rightBarFrequencyLabel = m_rightBarFrequencyLabel,
        .leftFrequencyBar = m_leftFrequencyBar,
        .rightFrequencyBar = m_rightFrequencyBar,
        .lockFrequenciesCheck = m_lockFrequenciesCheck,
        .lamp = m_lamp,
        .exitButton = m_exitButton,
        .startButton = m_startButton,
        .levelSettleTimer = m_levelSettleTimer,
        .fileMenu = m_fileMenu,
        .saveAsWaveAction = m_saveAsWaveAction,
        .exitAction = m_exitAction,
        .outputMenu = m_outputMenu,
        .saveDialog = m_saveDialog,
        .programmedSweepDialog = m_programmedSweepDialog,
        .levelScaleLabels = m_levelScaleLabels,
    };
}

// ---------------------------------------------------------------------------
// What the playback code reads and shows.

QWidget* MainWindow::widgetFor(Control control) const
{
    switch (control) {
    case Control::ChannelModeGroup: return m_channelModeGroup;
    case Control::HalfOctaveMarkerGroup: return m_halfOctaveMarkerGroup;
    case Control::HalfOctaveMarkerCheck: return m_halfOctaveMarkerCheck;
    case Control::StartFrequency: return m_startFrequencyEdit;
    case Control::EndFrequency: return m_endFrequencyEdit;
    case Control::LeftLevel: return m_leftLevelBar;
    case Control::RightLevel: return m_rightLevelBar;
    case Control::LeftLevelReadout: return m_leftLevelReadout;
    case Control::RightLevelReadout: return m_rightLevelReadout;
    case Control::LeftOn: return m_leftOnCheck;
    case Control::RightOn: return m_rightOnCheck;
    case Control::RangeGroup: return m_rangeGroup;
    case Control::SweepLawGroup: return m_sweepLawGroup;
    case Control::SignalGroup: return m_signalGroup;
    }
    return nullptr;
}

std::string MainWindow::startFrequencyText() { return m_startFrequencyEdit->text().toStdString(); }
std::string MainWindow::endFrequencyText() { return m_endFrequencyEdit->text().toStdString(); }
bool MainWindow::halfOctaveMarkersWanted() { return m_halfOctaveMarkerCheck->isChecked(); }

// The label's own setting, whatever its group's state.
bool MainWindow::lastMarkerLabelEnabled() { return !m_lastMarkerLabel->testAttribute(Qt::WA_ForceDisabled); }

char MainWindow::decimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    return point.size() == 1 && point[0].unicode() < 0x80 ? static_cast<char>(point[0].unicode()) : '.';
}

void MainWindow::setControlEnabled(Control control, bool enabled)
{
    if (QWidget* w = widgetFor(control))
        w->setEnabled(enabled);
}

void MainWindow::setStartButtonText(const std::string& caption)
{
    m_startButton->setText(QString::fromStdString(caption));
}
void MainWindow::setNowPlayingText(const std::string& caption)
{
    m_nowPlayingLabel->setCaption(QString::fromStdString(caption));
}
void MainWindow::setNowPlayingVisible(bool visible) { m_nowPlayingLabel->setVisible(visible); }

void MainWindow::setLastMarkerText(const std::string& caption)
{
    m_lastMarkerLabel->setCaption(QString::fromStdString(caption));
}

// Each bar stands where its channel's frequency lies (at its end for a
// tone stepped past F1 or F2); the caption reads the frequency itself.
void MainWindow::showManualFrequencies(long double leftHz, long double rightHz)
{
    const auto show = [this](UserSlider* bar, FittingLabel* label, long double f) {
        bar->setValueQuietly(
            manualBarPosition(m_settings.startHz, m_settings.endHz, m_settings.law, bar->maximum(), bar->minimum(), f));
        label->setCaption(QString::fromStdString(formatFixed0(f) + " Hz"));
    };
    show(m_leftFrequencyBar, m_leftBarFrequencyLabel, leftHz);
    show(m_rightFrequencyBar, m_rightBarFrequencyLabel, rightHz);
}

void MainWindow::setLampState(LampState colour)
{
    m_lamp->setColour(colour == LampState::Playing ? kLampLitColour : kLampIdleColour);
    m_lamp->setStateText(colour == LampState::Playing ? QStringLiteral("playing") : QStringLiteral("stopped"));
}
void MainWindow::showWarning(const std::string& text) { showWarningMessage(this, QString::fromStdString(text)); }
void MainWindow::showMessage(const std::string& text) { showPlainMessage(this, QString::fromStdString(text)); }

void MainWindow::waitForNextEvent() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

void MainWindow::setBusy(bool busy)
{
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void MainWindow::applyManualFrequencies()
{
    leftFrequencyBarMoved();
    rightFrequencyBarMoved();
}

}  // namespace zv::ui
