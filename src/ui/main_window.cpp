// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/main_window.h"

#include "ui/measurement_window.h"
#include "ui/messages.h"
#include "ui/programmed_sweep_dialog.h"
#include "ui/settings_file.h"
#include "ui/signals_dialog.h"
#include "ui/wave_file_types.h"
#include "audio/output_module.h"
#include "engine/numeric.h"
#include "engine/programmed_steps.h"
#include "engine/signal_choices.h"
#include "engine/wave_writer.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace zv::ui {

namespace {

// The shortest and longest tone saved from the window, in seconds (the
// longest as for the render tool's --seconds: what a save can hold).
constexpr double kShortestToneSeconds = 0.001;
// kMaxSavedFrames counts frames of 4 bytes, so a wider frame lowers the limit: at 8 bytes a frame
// half as many fit. Both divisions round down, and the result is a whole number of seconds that a
// save can hold.
double longestToneSeconds(StreamFormat format)
{
    const uint64_t frames = kMaxSavedFrames * 4 / static_cast<uint64_t>(format.bytesPerFrame());
    return static_cast<double>(frames / static_cast<uint64_t>(format.rate));
}

// Where the chosen output is remembered; no name: the server's default.
const QString kOutputNameKey = QStringLiteral("output/name");
const QString kOutputDescriptionKey = QStringLiteral("output/description");
// And the format played at: "own", or a rate and a sample format's name
// ("48000 s24").
const QString kOutputFormatKey = QStringLiteral("output/format");
const QString kOwnFormatValue = QStringLiteral("own");

// Writes what formatFromSetting reads back. The sample format's name must hold no space, since the
// reader splits there and accepts exactly two parts.
QString formatSetting(std::optional<StreamFormat> format)
{
    if (!format)
        return kOwnFormatValue;
    return QStringLiteral("%1 %2").arg(format->rate).arg(QString::fromUtf8(sampleFormatTraits(format->sample).name));
}

// A remembered format; the output's own for anything else.
std::optional<StreamFormat> formatFromSetting(const QString& value)
{
    // "own" and an empty value give a single part, so both end at the size test as no fixed
    // format.
    const QStringList parts = value.split(QLatin1Char(' '));
    if (parts.size() != 2)
        return std::nullopt;
    bool isNumber = false;
    const int rate = parts[0].toInt(&isNumber);
    const std::optional<SampleFormat> sample = sampleFormatNamed(parts[1].toStdString());
    // The rate, its digits and the sample name must all be known before a format is built, so a
    // damaged setting falls back to the output's own format.
    if (!isNumber || !isFrameRate(rate) || !sample)
        return std::nullopt;
    return StreamFormat{rate, *sample};
}

// The length is passed along because a string_view need not end in a null character.
QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The group's value is cast straight to the enum, so the values its items carry must be those of
// Choice. With nothing selected the result is empty, and the handlers below then keep the setting
// they had.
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

// The device is built around the queue, the engine around the settings, and the playback around
// engine and device. Members are initialised in the order of their declaration, not of this list,
// so the declarations must keep that order.
MainWindow::MainWindow(const DeviceFactory& makeDevice, InputFactory makeInput, QWidget* parent)
    : QMainWindow(parent),
      m_device(makeDevice(m_queue)),
      m_makeInput(std::move(makeInput)),
      m_engine(m_settings, static_cast<EngineHost&>(*this)),
      m_playback(m_engine, *m_device, static_cast<PlaybackView&>(*this))
{
    // Device events arrive on the audio library's threads; they are handled
    // here, on the UI thread, in the order posted.
    m_queue.setWakeup(
        [this] { QMetaObject::invokeMethod(this, &MainWindow::drainDeviceEvents, Qt::QueuedConnection); });

    // The layout makes the widgets that the next steps connect and set, so it comes first. The
    // settle timer is added before connectHandlers, which connects to it.
    buildMainWindowLayout(this, m_ui);
    m_ui.levelSettleTimer = new SettleTimer(this);
    connectHandlers();
    // Comes after connectHandlers so that the choices made here run their handlers, which fill the
    // settings and the frequency boxes.
    applyStartupChoices();

    // The output chosen in an earlier run, played to from the first start.
    if (const std::unique_ptr<const QSettings> settings = openSettings()) {
        // An empty name stands for the server's default, so the device is then left with the
        // output it has.
        if (const QString name = settings->value(kOutputNameKey).toString(); !name.isEmpty()) {
            m_device->chooseOutput({name.toStdString(), settings->value(kOutputDescriptionKey).toString().toStdString(),
                                    false, std::nullopt});
            m_rememberedOutput = name.toStdString();
        }
        // Done even when no output was remembered, since the format is a choice of its own. A
        // missing key reads as empty text and gives the output's own format.
        m_playback.setFixedFormat(formatFromSetting(settings->value(kOutputFormatKey).toString()));
    }
}

MainWindow::~MainWindow()
{
    // The measurement window plays through the playback and records from an
    // input of its own: gone before them.
    delete m_ui.measurementWindow;
    // setLampState calls through this pointer whenever it is not null, so it must not keep the
    // address of the deleted window.
    m_ui.measurementWindow = nullptr;
    // The wakeup holds this window's address. It is taken away before the members go, so an event
    // posted during their destruction no longer calls into the window.
    m_queue.setWakeup({});
}

// Empties the queue at each wakeup. When several wakeups were queued, the first call may take all
// the events and the later ones find nothing, which is harmless.
void MainWindow::drainDeviceEvents()
{
    audio::DeviceEvent event;
    // Each event has its own guard, so a fault in one is shown and the loop goes on to the next.
    while (m_queue.tryTake(event))
        reportFaults([this, &event] { m_playback.handleDeviceEvent(event); });
}

// Qt does not support exceptions passing through its signal and event code, so they have to stop
// here. Only std::exception and types derived from it are caught; anything else goes on to the
// caller.
template <typename F>
void MainWindow::reportFaults(F&& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        showPlainMessage(this, QString::fromUtf8(e.what()));
    }
}

// The common way in for handlers without arguments. Actions that carry an argument, such as a
// manual step, call reportFaults directly and so skip the check for a missing output.
void MainWindow::runHandler(void (MainWindow::*handler)())
{
    reportFaults([this, handler] { (this->*handler)(); });
    // Reached after a fault as well, since reportFaults returns normally once it has shown the
    // message.
    forgetGoneOutput();
}

// Removes the remembered output from the settings once the device reports that very output
// missing, so the next run begins with the default. The remembered format stays.
void MainWindow::forgetGoneOutput()
{
    if (m_rememberedOutput.empty())
        return;
    const std::optional<audio::Output> missing = m_device->missingOutput();
    // A missing output of another name says nothing about the remembered one, which is then kept.
    if (!missing || missing->name != m_rememberedOutput)
        return;
    // Cleared even if the settings cannot be opened, so later calls return at the first test.
    m_rememberedOutput.clear();
    if (const std::unique_ptr<QSettings> settings = openSettings()) {
        settings->remove(kOutputNameKey);
        settings->remove(kOutputDescriptionKey);
    }
}

void MainWindow::listOutputs()
{
    // The menu is built anew at each opening. Clearing also deletes the actions the menu owns, and
    // a deleted action leaves its action group, so old entries do not pile up there.
    m_ui.outputMenu->clear();
    const audio::OutputList list = m_device->listOutputs();
    // Without a list the menu still gets one greyed entry, with the reason as its tip, and the
    // formats can still be chosen.
    if (!list.error.empty()) {
        QAction* none = m_ui.outputMenu->addAction(QStringLiteral("No outputs listed"));
        none->setEnabled(false);
        none->setStatusTip(QString::fromStdString(list.error));
        none->setToolTip(none->statusTip());
        listFormats();
        return;
    }
    const std::string chosen = m_device->chosenOutput().name;
    // If the chosen name is not in the list, the check mark goes to the default output instead, so
    // the menu does not open with no output marked while a default is listed.
    const bool chosenListed = std::any_of(list.outputs.begin(), list.outputs.end(),
                                          [&chosen](const audio::Output& o) { return o.name == chosen; });
    for (const audio::Output& output : list.outputs) {
        QString text = QString::fromStdString(output.description);
        // Outputs of one description (two cards of a kind) are told apart by name.
        const auto sameDescription =
            std::count_if(list.outputs.begin(), list.outputs.end(),
                          [&output](const audio::Output& o) { return o.description == output.description; });
        // The count includes the output itself, so 1 means the description is unique and needs no
        // name beside it.
        if (sameDescription > 1)
            text += QStringLiteral(" (%1)").arg(QString::fromStdString(output.name));
        if (output.isDefault)
            text += QStringLiteral(" (default)");
        // A single & in a menu text marks a shortcut letter and is not shown; "A & B" must be
        // passed as "A && B". Done after the name is appended, so an & in the name is covered too.
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* item = m_ui.outputMenu->addAction(text);
        item->setCheckable(true);
        item->setActionGroup(m_ui.outputGroup);
        item->setChecked(chosenListed ? output.name == chosen : output.isDefault);
        // The output is captured by value, because the list is gone by the time the user clicks.
        // Only triggered is connected, so the setChecked call above chooses nothing.
        connect(item, &QAction::triggered, this, [this, output] { chooseOutput(output); });
    }
    listFormats();
}

// Adds to the end of the menu and clears nothing itself, so it relies on listOutputs having
// emptied the menu first. Both ways through listOutputs end here.
void MainWindow::listFormats()
{
    m_ui.outputMenu->addSeparator();
    QString ownText = QStringLiteral("The output's own format");
    // When the device knows no format, the entry stands without the part in parentheses.
    if (const std::optional<StreamFormat> own = m_device->outputFormat())
        ownText += QStringLiteral(" (%1)").arg(QString::fromStdString(streamFormatText(*own)));
    const std::optional<StreamFormat> chosen = m_playback.fixedFormat();
    const auto add = [this, &chosen](const QString& text, std::optional<StreamFormat> format) {
        QAction* item = m_ui.outputMenu->addAction(text);
        item->setCheckable(true);
        item->setActionGroup(m_ui.formatGroup);
        // Two empty optionals compare equal, so the entry for the output's own format is checked
        // exactly when no fixed format is set.
        item->setChecked(format == chosen);
        connect(item, &QAction::triggered, this, [this, format] { choosePlaybackFormat(format); });
    };
    add(ownText, std::nullopt);
    for (const StreamFormat format : fixedFormats())
        add(QString::fromStdString(streamFormatText(format)), format);
}

void MainWindow::choosePlaybackFormat(std::optional<StreamFormat> format)
{
    // The playback takes the format first, so the choice holds for this run even when the settings
    // cannot be opened.
    m_playback.setFixedFormat(format);
    if (const std::unique_ptr<QSettings> settings = openSettings())
        settings->setValue(kOutputFormatKey, formatSetting(format));
}

void MainWindow::chooseOutput(const audio::Output& output)
{
    // The default is remembered as "the default", whichever output the
    // server takes for its default later.
    const audio::Output choice = output.isDefault ? audio::Output{} : output;
    m_device->chooseOutput(choice);
    // Follows each choice, so forgetGoneOutput compares against the latest one. For the default it
    // is empty, which turns that check off.
    m_rememberedOutput = choice.name;
    if (const std::unique_ptr<QSettings> settings = openSettings()) {
        // Both keys are written for the default too, as empty text. Leaving them would bring the
        // earlier output back at the next start.
        settings->setValue(kOutputNameKey, QString::fromStdString(choice.name));
        settings->setValue(kOutputDescriptionKey, QString::fromStdString(choice.description));
    }
}

void MainWindow::connectHandlers()
{
    // Connects a signal to a member through runHandler. The lambda takes no arguments, so whatever
    // the signal carries is dropped and the handlers read the controls themselves. Passing this as
    // context ends the connection with the window.
    const auto on = [this](auto* sender, auto signal, void (MainWindow::*handler)()) {
        connect(sender, signal, this, [this, handler] { runHandler(handler); });
    };
    on(m_ui.rangeGroup, &RadioGroup::selectionChanged, &MainWindow::rangeChosen);
    on(m_ui.sweepLawGroup, &RadioGroup::selectionChanged, &MainWindow::sweepLawChosen);
    on(m_ui.signalGroup, &RadioGroup::selectionChanged, &MainWindow::signalChosen);
    on(m_ui.channelModeGroup, &RadioGroup::selectionChanged, &MainWindow::channelModeChosen);
    on(m_ui.startFrequencyEdit, &QLineEdit::textChanged, &MainWindow::startFrequencyEdited);
    on(m_ui.endFrequencyEdit, &QLineEdit::textChanged, &MainWindow::endFrequencyEdited);
    on(m_ui.leftLevelBar, &UserSlider::movedByUser, &MainWindow::leftLevelMoved);
    on(m_ui.rightLevelBar, &UserSlider::movedByUser, &MainWindow::rightLevelMoved);
    // Both check boxes share a handler, as updateLevels reads the two channels afresh each time.
    on(m_ui.leftOnCheck, &QCheckBox::toggled, &MainWindow::channelOnToggled);
    on(m_ui.rightOnCheck, &QCheckBox::toggled, &MainWindow::channelOnToggled);
    on(m_ui.leftFrequencyBar, &UserSlider::movedByUser, &MainWindow::leftFrequencyBarMoved);
    on(m_ui.rightFrequencyBar, &UserSlider::movedByUser, &MainWindow::rightFrequencyBarMoved);
    on(m_ui.lockFrequenciesCheck, &QCheckBox::toggled, &MainWindow::frequencyLockToggled);
    on(m_ui.levelSettleTimer, &SettleTimer::settled, &MainWindow::levelsSettled);
    on(m_ui.saveAsWaveAction, &QAction::triggered, &MainWindow::saveAsWave);
    on(m_ui.startButton, &QPushButton::clicked, &MainWindow::startOrStop);
    // Listed as it opens, so that the sound library is loaded only then.
    connect(m_ui.outputMenu, &QMenu::aboutToShow, this, &MainWindow::listOutputs);
    // Closing by menu or button goes through closeEvent, which stops the output first.
    connect(m_ui.exitAction, &QAction::triggered, this, &QWidget::close);
    connect(m_ui.exitButton, &QPushButton::clicked, this, &QWidget::close);
    for (QAction* entry : m_ui.signalActions) {
        const auto family = static_cast<signals::Family>(entry->data().toInt());
        // The family is captured by value because runHandler takes only members without arguments;
        // the guard is therefore written out here.
        connect(entry, &QAction::triggered, this,
                [this, family] { reportFaults([this, family] { showSignalsDialog(family); }); });
    }
    connect(m_ui.measureResponseAction, &QAction::triggered, this,
            [this] { reportFaults([this] { measurementWindow()->showResponse(); }); });
    connect(m_ui.liveSpectrumAction, &QAction::triggered, this,
            [this] { reportFaults([this] { measurementWindow()->showSpectrum(); }); });
    connect(m_ui.startButton, &PushButton::manualStepRequested, this,
            [this](ManualStep step) { reportFaults([this, step] { m_playback.requestManualStep(step); }); });
}

void MainWindow::startOrStop() { m_playback.startOrStop(); }

// The range comes before the signal because signalChosen copies the F1 box into the bar labels,
// and the box is filled by rangeChosen.
void MainWindow::applyStartupChoices()
{
    m_ui.leftLevelBar->setValueQuietly(12);
    m_ui.rightLevelBar->setValueQuietly(12);
    choose(m_ui.sweepLawGroup, SweepLaw::Log);
    choose(m_ui.rangeGroup, FrequencyRange::Speech);
    choose(m_ui.signalGroup, SignalKind::FastSmooth);
    choose(m_ui.channelModeGroup, ChannelMode::InPhase);  // chosen already: nothing runs
    // The level bars were set without their handlers running, so this call carries their positions
    // into the settings and readouts.
    updateLevels();
}

// ---------------------------------------------------------------------------
// Handlers of the user's choices.

void MainWindow::rangeChosen()
{
    if (const auto range = chosen<FrequencyRange>(m_ui.rangeGroup))
        m_settings.range = *range;
    const RangeInfo info = rangeInfo(m_settings.range);
    // The range's own F1 and F2 replace whatever was typed before, in the settings and in the
    // boxes. Changing the texts also runs the edit handlers, which renew the labels at the bars'
    // ends.
    m_settings.startHz = info.startHz;
    m_settings.endHz = info.endHz;
    m_ui.startFrequencyEdit->setText(QString::number(m_settings.startHz));
    m_ui.endFrequencyEdit->setText(QString::number(m_settings.endHz));
    m_ui.nowPlayingLabel->setCaption(toQString(info.shortName));
    // Comes last, since the playback reads F1 and F2 from the boxes and these now hold the new
    // range.
    m_playback.restartIfPlaying();
}

void MainWindow::sweepLawChosen()
{
    if (const auto law = chosen<SweepLaw>(m_ui.sweepLawGroup))
        m_settings.law = *law;
    m_ui.nowPlayingLabel->setCaption(m_ui.sweepLawGroup->itemText(m_ui.sweepLawGroup->currentIndex()).toLower());
    m_playback.restartIfPlaying();
}

// Fits the controls to the signal, then restarts a running output. Noise hides both frequency
// boxes, a fixed tone hides only F2, the half-octave markers are for the slow sweep, and the
// frequency bars are for manual mode.
void MainWindow::signalChosen()
{
    const QString text = m_ui.signalGroup->itemText(m_ui.signalGroup->currentIndex());
    if (const auto kind = chosen<SignalKind>(m_ui.signalGroup))
        m_settings.kind = *kind;
    // Read back from the settings rather than from the group, so the earlier kind holds if nothing
    // is selected.
    const SignalKind kind = m_settings.kind;
    const bool noise = kind == SignalKind::WhiteNoise || kind == SignalKind::PinkNoise;
    m_ui.startFrequencyEdit->setVisible(!noise);
    // The dialog is shown with nothing playing: the old mode's output must not
    // run on (nor be restarted by the level settle timer) while the settings change.
    bool restart = false;
    if (kind == SignalKind::Programmed) {
        // Has to be read before stop, after which the answer is lost.
        restart = m_playback.isPlaying();
        m_playback.stop();
        askForProgrammedSweep();
    }
    m_ui.endFrequencyEdit->setVisible(!noise && kind != SignalKind::FixedTone);
    m_ui.halfOctaveMarkerCheck->setEnabled(kind == SignalKind::Slow);
    m_ui.lastMarkerLabel->setEnabled(kind == SignalKind::Slow);
    // Taken after the dialog, which may have put a new F1 in the box. Both labels read F1 because
    // both bars are moved there below.
    m_ui.leftBarFrequencyLabel->setCaption(m_ui.startFrequencyEdit->text());
    m_ui.rightBarFrequencyLabel->setCaption(m_ui.startFrequencyEdit->text());

    const bool manual = kind == SignalKind::Manual;
    if (manual) {
        // Gives the bar one position for each step of the sweep: with 100 steps it runs from 1 to
        // 100, and a page is 10 steps.
        m_ui.leftFrequencyBar->setRangeQuietly(1, m_settings.steps.count);
        m_ui.leftFrequencyBar->setSingleStep(1);
        m_ui.leftFrequencyBar->setPageStep(10);
        m_ui.rightFrequencyBar->setRangeQuietly(1, m_ui.leftFrequencyBar->maximum());
        m_ui.rightFrequencyBar->setSingleStep(1);
        m_ui.rightFrequencyBar->setPageStep(10);
    }
    for (QWidget* w : std::initializer_list<QWidget*>{
             m_ui.leftFrequencyBar, m_ui.rightFrequencyBar, m_ui.lockFrequenciesCheck, m_ui.leftBarStartLabel,
             m_ui.rightBarStartLabel, m_ui.leftBarEndLabel, m_ui.rightBarEndLabel, m_ui.leftBarFrequencyLabel,
             m_ui.rightBarFrequencyLabel})
        w->setEnabled(manual);

    // Both bars stand at F1.
    m_ui.leftFrequencyBar->setValueQuietly(m_ui.leftFrequencyBar->maximum());
    m_ui.rightFrequencyBar->setValueQuietly(m_ui.rightFrequencyBar->maximum());
    m_ui.nowPlayingLabel->setCaption(text.toLower());
    // Done before the output starts again, so a step asked for under the old signal is not carried
    // into the new one.
    m_playback.cancelManualStep();
    // The output was stopped for the dialog, so restartIfPlaying could no longer tell that it had
    // been running. This also starts it again after a cancelled dialog, with the steps it had
    // before.
    if (restart)
        m_playback.start();
    else
        m_playback.restartIfPlaying();
}

// Made at its first showing: the list as laid out never shows it, and the
// window comes up faster without it.
ProgrammedSweepDialog* MainWindow::programmedSweepDialog()
{
    // Kept after its first use; askForProgrammedSweep puts in the current values before each
    // showing.
    if (!m_ui.programmedSweepDialog)
        m_ui.programmedSweepDialog = new ProgrammedSweepDialog(this);
    return m_ui.programmedSweepDialog;
}

void MainWindow::showSignalsDialog(signals::Family family)
{
    if (!m_ui.signalsDialog) {
        // A save takes the format the output plays at until the user
        // chooses another.
        const auto outputFormat = [this] {
            // Worked out each time the dialog asks, not when it is made. A fixed format comes
            // first, then the one the output reports, then a default StreamFormat.
            return m_playback.fixedFormat().value_or(m_device->outputFormat().value_or(StreamFormat{}));
        };
        m_ui.signalsDialog = new SignalsDialog(
            m_playback, outputFormat, [this] { return m_settings.dither; }, this);
    }
    m_ui.signalsDialog->showFamily(family);
}

MeasurementWindow* MainWindow::measurementWindow()
{
    if (!m_ui.measurementWindow) {
        // An input factory given to the constructor takes the place of the sound server's, so the
        // window can be run with another input.
        const InputFactory makeInput =
            m_makeInput ? m_makeInput : [](audio::InputQueue& queue) { return audio::makeSoundServerInput(queue); };
        // Has this window as its parent, yet the destructor deletes it by hand, because Qt would
        // delete children only after the playback and device members were gone.
        m_ui.measurementWindow = new MeasurementWindow(m_playback, *m_device, makeInput, this);
    }
    return m_ui.measurementWindow;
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
    dialog->setValues(current, m_ui.leftLevelReadout->caption());
    // Cancelling leaves the boxes and the step settings as they were.
    if (dialog->exec() != QDialog::Accepted)
        return;

    // The dialog took only values above zero, so the step count divides.
    ProgrammedSweepValues chosen = dialog->values();
    const ProgrammedSteps plan = planProgrammedSteps(chosen.totalMs, chosen.stepCount);
    for (const StepWarning& warning : plan.warnings)
        showWarningMessage(this, QString::fromStdString(warning.text), QString::fromStdString(warning.caption));
    // The plan may settle on another step count than the one typed. The dialog is given the count
    // in use, so it and the settings agree.
    chosen.stepCount = plan.stepCount;
    dialog->setValues(chosen, m_ui.leftLevelReadout->caption());
    // Frequencies the output cannot render, and steps shorter than 1 ms, are
    // refused with a warning when output starts, as for typed F1 and F2.
    m_ui.startFrequencyEdit->setText(QString::number(chosen.startHz));
    // F1 and F2 go to the boxes alone here; m_settings.startHz and endHz are not touched. The step
    // values below go straight into the settings.
    m_ui.endFrequencyEdit->setText(QString::number(chosen.endHz));
    m_settings.steps.totalMs = plan.totalMs;
    m_settings.steps.count = plan.stepCount;
    m_settings.steps.stepMs = plan.stepMs;
}

void MainWindow::channelModeChosen()
{
    if (const auto mode = chosen<ChannelMode>(m_ui.channelModeGroup))
        m_settings.channelMode = *mode;
    // Unlike the range, law and signal handlers, this one does not restart the output itself; it
    // only marks the tables.
    m_engine.markTablesStale();
}

// Outside Independent mode the two levels move together. Left going from 12 to 8 sets right to 8
// and runs rightLevelMoved, which finds the bars equal and does not call back.
void MainWindow::leftLevelMoved()
{
    if (m_settings.channelMode != ChannelMode::Independent &&
        m_ui.rightLevelBar->value() != m_ui.leftLevelBar->value()) {
        // Must come before the call below: with the bars still unequal, the two handlers would
        // call each other without end.
        m_ui.rightLevelBar->setValueQuietly(m_ui.leftLevelBar->value());
        rightLevelMoved();
    }
    updateLevels();
}

// The mirror of leftLevelMoved, ended by the same test for equal bars. A linked move runs
// updateLevels twice with the same values.
void MainWindow::rightLevelMoved()
{
    if (m_settings.channelMode != ChannelMode::Independent &&
        m_ui.leftLevelBar->value() != m_ui.rightLevelBar->value()) {
        m_ui.leftLevelBar->setValueQuietly(m_ui.rightLevelBar->value());
        leftLevelMoved();
    }
    updateLevels();
}

void MainWindow::channelOnToggled() { updateLevels(); }

// Locking moves neither bar. They come together at the next move of one of them.
void MainWindow::frequencyLockToggled() { m_lockFrequencies = m_ui.lockFrequenciesCheck->isChecked(); }

// Turns the bar's position into a frequency between F1 and F2 by the sweep law, then hands it to
// the channel and its label. When locked, the other bar is brought along and its own handler run.
void MainWindow::manualBarMoved(UserSlider* bar, UserSlider* other, Channel channel, FittingLabel* label,
                                void (MainWindow::*otherMoved)())
{
    const int32_t position = bar->value();
    // Uses F1 and F2 from the settings, not the boxes, so text typed since they were last taken
    // over has no effect yet.
    const long double f = manualBarFrequency(m_settings.startHz, m_settings.endHz, m_settings.law, bar->maximum(),
                                             bar->minimum(), position);
    m_playback.setManualFrequency(channel, f);
    label->setCaption(QString::fromStdString(formatFixed0(f) + " Hz"));
    if (m_lockFrequencies && other->value() != position) {
        // Set before the other bar's handler runs. With left at 40 and right at 25, right goes to
        // 40; its handler then finds left at 40 as well and stops there.
        other->setValueQuietly(position);
        (this->*otherMoved)();
        // The bar just followed: its frequency is this one.
        m_playback.setManualFrequency(channel == Channel::Left ? Channel::Right : Channel::Left, f);
    }
}

void MainWindow::leftFrequencyBarMoved()
{
    manualBarMoved(m_ui.leftFrequencyBar, m_ui.rightFrequencyBar, Channel::Left, m_ui.leftBarFrequencyLabel,
                   &MainWindow::rightFrequencyBarMoved);
}

void MainWindow::rightFrequencyBarMoved()
{
    manualBarMoved(m_ui.rightFrequencyBar, m_ui.leftFrequencyBar, Channel::Right, m_ui.rightBarFrequencyLabel,
                   &MainWindow::leftFrequencyBarMoved);
}

// Typing only renews the labels at the bars' ends. It neither changes m_settings.startHz nor
// restarts the output, so a half-typed number does no harm here.
void MainWindow::startFrequencyEdited()
{
    m_ui.rightBarStartLabel->setCaption(m_ui.startFrequencyEdit->text());
    m_ui.leftBarStartLabel->setCaption(m_ui.startFrequencyEdit->text());
}

void MainWindow::endFrequencyEdited()
{
    m_ui.rightBarEndLabel->setCaption(m_ui.endFrequencyEdit->text());
    m_ui.leftBarEndLabel->setCaption(m_ui.endFrequencyEdit->text());
}

// Settings and readouts take the new levels at once, but a restart is left to levelsSettled.
// Dragging a bar would otherwise restart the output at every move.
void MainWindow::updateLevels()
{
    const ChannelLevel left{m_ui.leftOnCheck->isChecked(), m_ui.leftLevelBar->value()};
    const ChannelLevel right{m_ui.rightOnCheck->isChecked(), m_ui.rightLevelBar->value()};
    m_settings.setLevels(left, right);
    m_ui.leftLevelReadout->setCaption(QString::fromStdString(levelReadoutText(left)));
    m_ui.rightLevelReadout->setCaption(QString::fromStdString(levelReadoutText(right)));
    m_ui.levelSettleTimer->setRunning(true);
}

void MainWindow::levelsSettled()
{
    // Stopped at its first signal, so this runs once after a change of level and not again until
    // updateLevels starts the timer anew.
    m_ui.levelSettleTimer->setRunning(false);
    m_ui.nowPlayingLabel->setCaption(QString());
    // The output is restarted only when the engine reports tables that no longer fit.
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
    if (!m_ui.saveDialog) {
        m_ui.saveDialog = new QFileDialog(this, QStringLiteral("Save sweep as Wave file"));
        m_ui.saveDialog->setAcceptMode(QFileDialog::AcceptSave);
        m_ui.saveDialog->setFileMode(QFileDialog::AnyFile);
        // The file type chosen is the save's rate and sample format.
        m_ui.saveDialog->setNameFilters(waveFileTypes());
        // Added when the user types a name without an ending: "sweep" is saved as "sweep.wav".
        m_ui.saveDialog->setDefaultSuffix(QStringLiteral("wav"));
    }
    return m_ui.saveDialog;
}

void MainWindow::saveAsWave()
{
    // This call makes the dialog if there is none yet; the lines below, and chosenSaveFormat, use
    // m_ui.saveDialog directly and depend on it.
    saveDialog()->selectFile(m_lastSaveName);
    if (m_ui.saveDialog->exec() != QDialog::Accepted || m_ui.saveDialog->selectedFiles().isEmpty())
        return;
    const QString path = m_ui.saveDialog->selectedFiles().constFirst();
    // The full path is kept, so the next save opens on the same folder and name. It is stored
    // before the checks, so a refused save offers it again.
    m_lastSaveName = path;

    // The save runs the oscillators on from where the playback left them.
    m_playback.stop();
    // The save's format is the engine's for the save only: a playback
    // chooses its own at its start.
    const StreamFormat saveFormat = chosenSaveFormat();
    // Puts the earlier format back on every way out: after the save, at each early return below,
    // and when something throws.
    struct RestoreFormat {
        SignalSettings& settings;
        StreamFormat format;
        ~RestoreFormat() { settings.format = format; }
    } restore{m_settings, m_settings.format};
    // Set before the checks, since the engine works from these settings and must judge the format
    // of the save.
    m_settings.format = saveFormat;
    std::string problem =
        frequencyTextProblem(m_settings.kind, startFrequencyText(), endFrequencyText(), saveFormat.rate);
    // The typed frequencies are checked first, and the engine is asked only if they pass, so the
    // user sees one problem at a time.
    if (problem.empty())
        problem = m_engine.renderProblem();
    if (!problem.empty()) {
        showPlainMessage(this, QStringLiteral("Cannot save %1: %2").arg(path, QString::fromStdString(problem)));
        return;
    }
    // A tone has no length of its own: the user gives it one.
    std::optional<uint64_t> frames;
    if (m_settings.kind == SignalKind::Manual || m_settings.kind == SignalKind::FixedTone) {
        // A cancelled question ends the save with no file written. For sweeps and noise, frames
        // stays empty.
        frames = askForToneFrames(saveFormat);
        if (!frames)
            return;
    }
    // A manual tone's bars are read again for the F1 and F2 of the save, as at a start.
    if (m_settings.kind == SignalKind::Manual)
        applyManualFrequencies();
    // encodeName turns the path into the bytes the file system uses, so names with letters beyond
    // ASCII reach the right file.
    const SaveResult result = saveWaveFile(m_engine, QFile::encodeName(path).toStdString(), localDateText(), frames);
    if (!result.saved)
        showPlainMessage(this, QString::fromStdString(result.message));
}

// Must be called only after saveDialog has made the dialog. A filter that names no known format
// gives the default one.
StreamFormat MainWindow::chosenSaveFormat() const
{
    return formatOfWaveFileType(m_ui.saveDialog->selectedNameFilter()).value_or(StreamFormat{});
}

std::optional<uint64_t> MainWindow::askForToneFrames(StreamFormat format)
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Length of the tone"));
    dialog.setLabelText(QStringLiteral("A tone has no length of its own.\nSave how many seconds?"));
    dialog.setInputMode(QInputDialog::DoubleInput);
    // The upper end depends on the format chosen for this save: wider frames or a higher rate
    // leave fewer seconds.
    dialog.setDoubleRange(kShortestToneSeconds, longestToneSeconds(format));
    dialog.setDoubleDecimals(3);
    // Offers the last length again. If this format allows less, the box brings it down to its
    // limit.
    dialog.setDoubleValue(m_toneSeconds);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // Stored only after OK, so cancelling keeps the earlier length. At 48000 frames a second, 1.5
    // seconds become 72000 frames.
    m_toneSeconds = dialog.doubleValue();
    // Whole frames, the nearest; the range keeps it within what a save holds.
    return static_cast<uint64_t>(std::llround(m_toneSeconds * format.rate));
}

void MainWindow::stopBeforeClosing() { m_playback.stopBeforeClosing(); }

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Run as a handler so that a fault while stopping is shown rather than thrown into Qt; the
    // window then closes all the same.
    runHandler(&MainWindow::stopBeforeClosing);
    event->accept();
}

// Enter presses Start from any control that leaves Enter to the window.
void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // Key_Return is the main key and Key_Enter the keypad's. While Start is disabled the key goes
    // on to the base class and starts nothing.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_ui.startButton->isEnabled()) {
        // Goes through the button's clicked signal, so the key runs the same guarded handler as
        // the mouse.
        m_ui.startButton->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// ---------------------------------------------------------------------------
// What the playback code reads and shows.

QWidget* MainWindow::widgetFor(Control control) const
{
    // Has no default branch, so a compiler that checks enum switches can point out a Control added
    // without a widget here.
    switch (control) {
    case Control::ChannelModeGroup: return m_ui.channelModeGroup;
    case Control::HalfOctaveMarkerGroup: return m_ui.halfOctaveMarkerGroup;
    case Control::HalfOctaveMarkerCheck: return m_ui.halfOctaveMarkerCheck;
    case Control::StartFrequency: return m_ui.startFrequencyEdit;
    case Control::EndFrequency: return m_ui.endFrequencyEdit;
    case Control::LeftLevel: return m_ui.leftLevelBar;
    case Control::RightLevel: return m_ui.rightLevelBar;
    case Control::LeftLevelReadout: return m_ui.leftLevelReadout;
    case Control::RightLevelReadout: return m_ui.rightLevelReadout;
    case Control::LeftOn: return m_ui.leftOnCheck;
    case Control::RightOn: return m_ui.rightOnCheck;
    case Control::RangeGroup: return m_ui.rangeGroup;
    case Control::SweepLawGroup: return m_ui.sweepLawGroup;
    case Control::SignalGroup: return m_ui.signalGroup;
    }
    // setControlEnabled tests for this null and then does nothing.
    return nullptr;
}

std::string MainWindow::startFrequencyText() { return m_ui.startFrequencyEdit->text().toStdString(); }
std::string MainWindow::endFrequencyText() { return m_ui.endFrequencyEdit->text().toStdString(); }
bool MainWindow::halfOctaveMarkersWanted() { return m_ui.halfOctaveMarkerCheck->isChecked(); }

// The label's own setting, whatever its group's state.
bool MainWindow::lastMarkerLabelEnabled() { return !m_ui.lastMarkerLabel->testAttribute(Qt::WA_ForceDisabled); }

char MainWindow::decimalSeparator()
{
    const QString point = QLocale().decimalPoint();
    // The result is one char, so a decimal point that is longer or lies outside ASCII is replaced
    // by '.'. A comma passes through as it is.
    return point.size() == 1 && point[0].unicode() < 0x80 ? static_cast<char>(point[0].unicode()) : '.';
}

void MainWindow::setControlEnabled(Control control, bool enabled)
{
    if (QWidget* w = widgetFor(control))
        w->setEnabled(enabled);
}

void MainWindow::setStartButtonText(const std::string& caption)
{
    m_ui.startButton->setText(QString::fromStdString(caption));
}
void MainWindow::setNowPlayingText(const std::string& caption)
{
    m_ui.nowPlayingLabel->setCaption(QString::fromStdString(caption));
}
void MainWindow::setNowPlayingVisible(bool visible) { m_ui.nowPlayingLabel->setVisible(visible); }

void MainWindow::setLastMarkerText(const std::string& caption)
{
    m_ui.lastMarkerLabel->setCaption(QString::fromStdString(caption));
}

// Each bar stands where its channel's frequency lies (at its end for a
// tone stepped past F1 or F2); the caption reads the frequency itself.
void MainWindow::showManualFrequencies(long double leftHz, long double rightHz)
{
    // The way back from manualBarMoved: a frequency is turned into a position. The bar is set
    // quietly, as a move would set the frequency again from the bar's whole position and lose the
    // exact value.
    const auto show = [this](UserSlider* bar, FittingLabel* label, long double f) {
        bar->setValueQuietly(
            manualBarPosition(m_settings.startHz, m_settings.endHz, m_settings.law, bar->maximum(), bar->minimum(), f));
        label->setCaption(QString::fromStdString(formatFixed0(f) + " Hz"));
    };
    show(m_ui.leftFrequencyBar, m_ui.leftBarFrequencyLabel, leftHz);
    show(m_ui.rightFrequencyBar, m_ui.rightBarFrequencyLabel, rightHz);
}

void MainWindow::setLampState(LampState colour)
{
    m_ui.lamp->setColour(colour == LampState::Playing ? kLampLitColour : kLampIdleColour);
    m_ui.lamp->setStateText(colour == LampState::Playing ? QStringLiteral("playing") : QStringLiteral("stopped"));
    // The signals dialog's Start follows whatever started or ended the playback.
    if (m_ui.signalsDialog)
        m_ui.signalsDialog->playbackChanged();
    // Both windows are made on demand, so their pointers are null until first use, while the lamp
    // may change long before that.
    if (m_ui.measurementWindow)
        m_ui.measurementWindow->playbackChanged();
}
void MainWindow::showWarning(const std::string& text) { showWarningMessage(this, QString::fromStdString(text)); }
void MainWindow::showMessage(const std::string& text) { showPlainMessage(this, QString::fromStdString(text)); }

void MainWindow::setFormatNotice(const std::string& text)
{
    const QString notice = QString::fromStdString(text);
    // The tip repeats the notice in full. An empty text clears both.
    m_ui.formatNoticeLabel->setText(notice);
    m_ui.formatNoticeLabel->setToolTip(notice);
}

// Waits until something arrives, then handles it. Device events come as queued calls, so
// drainDeviceEvents runs inside this call. User input is handled too, so other handlers may run
// before the caller goes on and its state must allow for that.
void MainWindow::waitForNextEvent() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

// Qt stacks override cursors, so each call with true needs one with false; a missing one would
// leave the wait cursor showing.
void MainWindow::setBusy(bool busy)
{
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

// Treats both bars as just moved, so their frequencies are worked out again for the present F1 and
// F2. If they are locked but stand apart, the first call brings the right bar to the left one.
void MainWindow::applyManualFrequencies()
{
    leftFrequencyBarMoved();
    rightFrequencyBarMoved();
}

}  // namespace zv::ui
