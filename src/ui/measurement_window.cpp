// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/measurement_window.h"

#include "ui/messages.h"
#include "ui/response_plot.h"
#include "engine/wave_writer.h"
#include "measure/response_files.h"
#include "playback/playback_controller.h"
#include "signals/signal_renderer.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <algorithm>
#include <array>
#include <cmath>

namespace zv::ui {

namespace {

// The kept measurements' colours, told apart on a light or dark ground.
const std::array<QColor, kMostKept> kCurveColours{
    QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c), QColor(0xff, 0x7f, 0x0e),
    QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b), QColor(0xe3, 0x77, 0xc2), QColor(0x17, 0xbe, 0xcf)};

// Silence has a level of minus infinity, as log10(0) gives, and is shown as "-inf"; other values
// get one decimal, so -6.02 reads "-6.0".
QString dbText(double db) { return std::isfinite(db) ? QString::number(db, 'f', 1) : QStringLiteral("-inf"); }

// At 48000 Hz a delay of 480 frames is 0.01 s and reads "480 frames (10.00 ms)". The window's
// label and the saved text file share this wording.
QString delayText(const measure::Measurement& m)
{
    return QStringLiteral("Delay: %1 frames (%2 ms)").arg(m.delayFrames).arg(m.delaySeconds * 1000, 0, 'f', 2);
}

// A ratio at or above kNoNoiseDb stands for a recording without measurable noise, so words replace
// the number. A peak of 0.5 reads as -6.0 dBFS.
QString summaryText(const measure::Measurement& m)
{
    const QString snr =
        m.snrDb >= measure::kNoNoiseDb ? QStringLiteral("no noise") : QStringLiteral("%1 dB").arg(m.snrDb, 0, 'f', 0);
    return QStringLiteral("Signal to noise: %1; peak %2 dBFS; %3 Hz")
        .arg(snr, dbText(20 * std::log10(m.peak)))
        .arg(m.rate);
}

// The combo's items carry the enumerator's number as their data, so the items' order and texts can
// change freely. Without a current item the conversion gives the enumerator numbered 0.
template <typename Enum>
Enum comboValue(const QComboBox* combo)
{
    return static_cast<Enum>(combo->currentData().toInt());
}

}  // namespace

// The session and the spectrum both keep a reference to *m_input, so the class must declare
// m_input ahead of them, and m_queue must exist before the factory is handed it.
MeasurementWindow::MeasurementWindow(PlaybackController& playback, audio::OutputDevice& output,
                                     const InputFactory& makeInput, QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_playback(playback),
      m_output(output),
      m_input(makeInput(m_queue)),
      m_session(playback, output, *m_input),
      m_spectrum(*m_input)
{
    // The input's events arrive on the sound library's thread; they are
    // handled here, on the UI thread, in the order posted.
    m_queue.setWakeup(
        [this] { QMetaObject::invokeMethod(this, &MeasurementWindow::drainInputEvents, Qt::QueuedConnection); });
    // Fills m_ui, whose pointers connectHandlers and updateButtons use, so it has to run before
    // them.
    buildMeasurementWindowLayout(this, m_ui);
    m_session.onFinished = [this] { measurementFinished(); };
    m_levelTimer.setInterval(100);
    // 20 redraws a second: the analyser's updates come at most every
    // tenth of a second, so each is shown within 50 ms.
    m_spectrumTimer.setInterval(50);
    connectHandlers();
    updateButtons();
}

// The callbacks are taken away first, so neither the input's thread nor the session can call into
// a window that is being destroyed. The spectrum is stopped here; the session closes its own
// recording in its destructor.
MeasurementWindow::~MeasurementWindow()
{
    m_queue.setWakeup({});
    m_session.onFinished = {};
    m_spectrum.stop();
}

void MeasurementWindow::connectHandlers()
{
    // Wraps a member function in a slot that shows a thrown error as a message, because an
    // exception must not pass out of a slot into Qt's event loop.
    const auto report = [this](auto action) {
        return [this, action] {
            try {
                (this->*action)();
            } catch (const std::exception& e) {
                showPlainMessage(this, QString::fromUtf8(e.what()));
            }
        };
    };
    connect(m_ui.refreshButton, &QPushButton::clicked, this, report(&MeasurementWindow::listInputs));
    connect(m_ui.measureButton, &QPushButton::clicked, this, report(&MeasurementWindow::measureOrStop));
    connect(m_ui.removeButton, &QPushButton::clicked, this, report(&MeasurementWindow::removeChosen));
    connect(m_ui.clearButton, &QPushButton::clicked, this, report(&MeasurementWindow::clearKept));
    connect(m_ui.saveRecordingButton, &QPushButton::clicked, this, report(&MeasurementWindow::saveRecording));
    connect(m_ui.saveImpulseButton, &QPushButton::clicked, this, report(&MeasurementWindow::saveImpulse));
    connect(m_ui.saveTextButton, &QPushButton::clicked, this, [this] { saveResponse(false); });
    connect(m_ui.saveCsvButton, &QPushButton::clicked, this, [this] { saveResponse(true); });
    // Kept measurements hold their response unsmoothed, so another smoothing only needs a redraw,
    // not a new measurement.
    connect(m_ui.smoothingCombo, &QComboBox::currentIndexChanged, this, [this] { showKept(); });
    // The distortion plot shows the chosen measurement alone, and the Remove button depends on
    // there being a current row.
    connect(m_ui.keptList, &QListWidget::currentRowChanged, this, [this] {
        showKept();
        updateButtons();
    });
    connect(m_ui.spectrumButton, &QPushButton::clicked, this, report(&MeasurementWindow::spectrumStartOrStop));
    // A setting of the live spectrum changed while it runs: it starts anew
    // with it.
    const auto restartSpectrum = [this] {
        // While nothing runs, a changed setting is simply read at the next start. The restart also
        // renews the pink noise, which depends on the FFT length and the check box.
        if (m_spectrum.isRunning()) {
            stopSpectrum();
            startSpectrum();
        }
    };
    for (QComboBox* combo : {m_ui.bandsCombo, m_ui.fftLengthCombo, m_ui.averagingCombo})
        connect(combo, &QComboBox::currentIndexChanged, this, restartSpectrum);
    for (QCheckBox* check : {m_ui.pinkWeightingCheck, m_ui.playNoiseCheck})
        connect(check, &QCheckBox::toggled, this, restartSpectrum);
    connect(m_ui.averagesBox, &QSpinBox::valueChanged, this, restartSpectrum);
    connect(&m_levelTimer, &QTimer::timeout, this, &MeasurementWindow::showLevels);
    connect(&m_spectrumTimer, &QTimer::timeout, this, &MeasurementWindow::refreshSpectrum);
}

// The inputs are listed at the first showing of either page; after that only the Refresh button
// lists them again, so the user's choice is left alone.
void MeasurementWindow::showResponse()
{
    if (!m_listed)
        listInputs();
    m_ui.pages->setCurrentWidget(m_ui.responsePage);
    show();
    raise();
    activateWindow();
}

void MeasurementWindow::showSpectrum()
{
    if (!m_listed)
        listInputs();
    m_ui.pages->setCurrentWidget(m_ui.spectrumPage);
    show();
    raise();
    activateWindow();
}

// The session is stopped first: stopSpectrum leaves the shared level timer running while a
// measurement does. Both stops do nothing harmful when their part is idle.
void MeasurementWindow::closeEvent(QCloseEvent* event)
{
    m_session.stop();
    stopSpectrum();
    event->accept();
}

// Empties the queue at each wakeup, so several events may be handled for one call and a later
// wakeup may find none. Ending a sweep can turn the event loop and enter this function again; the
// event is a local, so the outer call's copy stays intact.
void MeasurementWindow::drainInputEvents()
{
    audio::InputEvent event;
    while (m_queue.tryTake(event)) {
        // Caught per event, so one that fails does not keep those behind it in the queue.
        try {
            // At most one of the two records at a time, so an event needs only one receiver.
            // Events that arrive while neither runs are taken and dropped.
            if (m_session.isRunning())
                m_session.handleInputEvent(event);
            else if (m_spectrum.isRunning())
                m_spectrum.handleInputEvent(event);
        } catch (const std::exception& e) {
            showPlainMessage(this, QString::fromUtf8(e.what()));
        }
    }
}

// ---------------------------------------------------------------------------
// The input.

void MeasurementWindow::listInputs()
{
    // Set before the listing, so a server that fails to answer is not asked again at every
    // showing.
    m_listed = true;
    // Read before the combo is emptied, so that the same input can be chosen again below.
    const std::string previous = chosenInput();
    m_ui.inputCombo->clear();
    audio::InputList list = m_input->listInputs();
    if (!list.error.empty() || list.inputs.empty()) {
        // The empty name in the item's data is what tells updateButtons that there is no input to
        // record from.
        m_ui.inputCombo->addItem(QStringLiteral("No inputs listed"), QString());
        const QString why =
            list.error.empty() ? QStringLiteral("The sound server has no input.") : QString::fromStdString(list.error);
        m_ui.inputCombo->setToolTip(why);
        m_ui.inputCombo->setEnabled(false);
        updateButtons();
        return;
    }
    m_ui.inputCombo->setEnabled(true);
    m_ui.inputCombo->setToolTip({});
    // Puts the default input first and leaves the others in the server's order: A, B (default), C
    // becomes B, A, C.
    std::stable_partition(list.inputs.begin(), list.inputs.end(), [](const audio::Input& i) { return i.isDefault; });
    // Row 0, the default input if there is one, is chosen when the previous input has gone or none
    // was chosen.
    int chosen = 0;
    for (const audio::Input& input : list.inputs) {
        QString text = QString::fromStdString(input.description.empty() ? input.name : input.description);
        if (input.isMonitor())
            text = QStringLiteral("Loopback: %1").arg(text);
        if (input.isDefault)
            text += QStringLiteral(" (default)");
        // The count before the item is added is the row it is about to get.
        if (input.name == previous)
            chosen = m_ui.inputCombo->count();
        m_ui.inputCombo->addItem(text, QString::fromStdString(input.name));
    }
    m_ui.inputCombo->setCurrentIndex(chosen);
    updateButtons();
}

std::string MeasurementWindow::chosenInput() const { return m_ui.inputCombo->currentData().toString().toStdString(); }

// Shows the spectrum's levels only while it alone runs. Otherwise the session's are shown, which
// lets measurementFinished display the final levels of a measurement that has just ended.
void MeasurementWindow::showLevels()
{
    const audio::InputLevels levels =
        m_session.isRunning() || !m_spectrum.isRunning() ? m_session.levels() : m_spectrum.levels();
    m_ui.peakLabel->setText(QStringLiteral("Peak %1 dBFS").arg(dbText(levels.peakDbfs())));
    m_ui.rmsLabel->setText(QStringLiteral("RMS %1 dBFS").arg(dbText(levels.rmsDbfs())));
    m_ui.clipLabel->setVisible(levels.clipped());
}

// ---------------------------------------------------------------------------
// The response.

void MeasurementWindow::measureOrStop()
{
    // The button serves as Stop while a measurement runs. The session's stop does not call
    // onFinished, so the timer, status and buttons are put right here.
    if (m_session.isRunning()) {
        m_session.stop();
        m_levelTimer.stop();
        m_ui.statusLabel->setText(QStringLiteral("Stopped."));
        updateButtons();
        return;
    }
    // Must precede the start, which refuses an input that is already open; it also silences the
    // pink noise before the sweep plays.
    stopSpectrum();
    MeasureSettings settings;
    settings.sweep.family = signals::Family::ExpSweep;
    settings.sweep.f1 = m_ui.f1Box->value();
    settings.sweep.f2 = m_ui.f2Box->value();
    settings.sweep.seconds = m_ui.secondsBox->value();
    settings.sweep.level = {m_ui.levelBox->value(), signals::LevelMeasure::Peak};
    settings.inputName = chosenInput();
    settings.repeats = m_ui.repeatsBox->value();
    const std::string problem = m_session.start(settings);
    if (!problem.empty()) {
        m_ui.statusLabel->setText(QString::fromStdString(problem));
        showPlainMessage(this, QStringLiteral("Cannot measure: %1").arg(QString::fromStdString(problem)));
        updateButtons();
        return;
    }
    m_ui.statusLabel->setText(settings.repeats > 1 ? QStringLiteral("Measuring (%1 sweeps)...").arg(settings.repeats)
                                                   : QStringLiteral("Measuring..."));
    m_levelTimer.start();
    updateButtons();
}

// Runs from the session's onFinished, whether the measurement went well or not. A measurement
// stopped by the user does not come here.
void MeasurementWindow::measurementFinished()
{
    m_levelTimer.stop();
    // The timer's last tick may lie up to 100 ms back, so the levels are read once more.
    showLevels();
    const std::string problem = m_session.problem();
    if (!problem.empty() || !m_session.result()) {
        const QString text = QString::fromStdString(problem.empty() ? "The measurement gave no result." : problem);
        m_ui.statusLabel->setText(text);
        showPlainMessage(this, text);
        updateButtons();
        return;
    }
    const measure::Measurement& result = *m_session.result();
    // Counts the successful measurements of this window and is not reset by clearing the list:
    // after #3 and a clear, the next is #4.
    ++m_measurements;
    // The colour is left invalid here, as keep picks one that is free.
    keep({QStringLiteral("#%1 %2").arg(m_measurements).arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))),
          QColor(), result, m_session.recording()});
    m_ui.statusLabel->setText(QStringLiteral("Measured."));
    m_ui.delayLabel->setText(delayText(result));
    m_ui.summaryLabel->setText(summaryText(result));
    updateButtons();
}

// m_kept and the list's rows run in parallel: row i shows m_kept[i]. Whatever adds or removes must
// change both, as chosenKept and removeChosen go by the row number.
void MeasurementWindow::keep(Kept kept)
{
    // When the list is full the oldest measurement makes room, which also frees its colour for the
    // new one.
    if (m_kept.size() >= static_cast<size_t>(kMostKept)) {
        m_kept.erase(m_kept.begin());
        // takeItem hands the item over to the caller, which has to delete it.
        delete m_ui.keptList->takeItem(0);
    }
    // The first colour no kept measurement has.
    for (const QColor& colour : kCurveColours) {
        // There are as many colours as places, and one place is free by now, so a colour is found.
        // If the first of three is removed, the next measurement takes that first colour again.
        if (std::none_of(m_kept.begin(), m_kept.end(), [&colour](const Kept& k) { return k.colour == colour; })) {
            kept.colour = colour;
            break;
        }
    }
    QPixmap swatch(12, 12);
    swatch.fill(kept.colour);
    m_ui.keptList->addItem(new QListWidgetItem(QIcon(swatch), kept.name));
    m_kept.push_back(std::move(kept));
    // Follows the push_back because the row change runs showKept at once, and that reads m_kept by
    // the new row.
    m_ui.keptList->setCurrentRow(static_cast<int>(m_kept.size()) - 1);
    showKept();
}

// Falls back to the newest measurement when no row is current, so saving and the distortion plot
// work without a selection. The pointer is into m_kept and is void once something is added or
// removed.
const MeasurementWindow::Kept* MeasurementWindow::chosenKept() const
{
    if (m_kept.empty())
        return nullptr;
    const int row = m_ui.keptList->currentRow();
    return row >= 0 && row < static_cast<int>(m_kept.size()) ? &m_kept[static_cast<size_t>(row)] : &m_kept.back();
}

void MeasurementWindow::removeChosen()
{
    const int row = m_ui.keptList->currentRow();
    if (row < 0 || row >= static_cast<int>(m_kept.size()))
        return;
    // Erased before the list's row, because taking the row can change the current one, and that
    // handler draws from m_kept.
    m_kept.erase(m_kept.begin() + row);
    delete m_ui.keptList->takeItem(row);
    // Called directly as well, since the redraw must happen even if the list reports no change of
    // row.
    showKept();
    updateButtons();
}

void MeasurementWindow::clearKept()
{
    // Emptied before the list, so a handler set off by the list's clearing finds no measurements
    // left to draw.
    m_kept.clear();
    m_ui.keptList->clear();
    m_ui.delayLabel->clear();
    m_ui.summaryLabel->clear();
    showKept();
    updateButtons();
}

// Rebuilds the curves of all four response plots from m_kept. It must run after each change of the
// kept measurements, the chosen row or the smoothing.
void MeasurementWindow::showKept()
{
    // The smoothing as a fraction of an octave: 3 means 1/3 octave, 0 means none.
    const int n = m_ui.smoothingCombo->currentData().toInt();
    std::vector<PlotCurve> magnitude;
    std::vector<PlotCurve> phase;
    std::vector<PlotCurve> impulse;
    for (const Kept& k : m_kept) {
        const measure::Measurement& m = k.measurement;
        const measure::Curve smoothed = measure::smooth(m.response, n);
        magnitude.push_back({k.name, k.colour, smoothed.hz, smoothed.db, {}, {}});
        // The phase is drawn from the measured response, so the smoothing choice does not alter
        // it.
        phase.push_back({k.name, k.colour, m.response.hz, m.response.degrees, {}, {}});
        PlotCurve ir{k.name, k.colour, {}, {}, {}, {}};
        ir.x.resize(m.impulse.size());
        ir.y.resize(m.impulse.size());
        for (size_t i = 0; i < m.impulse.size(); ++i) {
            // Time in milliseconds from the impulse's zero: at 48000 Hz with the zero at sample
            // 480, sample 0 lies at -10 ms. Converting to double before subtracting lets the
            // samples ahead of the zero come out negative.
            ir.x[i] = (static_cast<double>(i) - static_cast<double>(m.impulseZero)) * 1000.0 / m.rate;
            ir.y[i] = m.impulse[i];
        }
        impulse.push_back(std::move(ir));
    }
    std::vector<PlotCurve> distortion;
    // With nothing kept, the distortion plot gets no curves and the frequency ranges stay as they
    // were.
    if (const Kept* chosen = chosenKept()) {
        for (int h = 0; h < measure::kHarmonics; ++h) {
            // The array starts at the first harmonic, so entry h is labelled h + kFirstHarmonic.
            // The colours are borrowed by the same index, so there may be no more harmonics than
            // colours.
            const measure::Curve& c = chosen->measurement.harmonics[static_cast<size_t>(h)];
            distortion.push_back({QStringLiteral("H%1").arg(h + measure::kFirstHarmonic),
                                  kCurveColours[static_cast<size_t>(h)],
                                  c.hz,
                                  c.db,
                                  {},
                                  {}});
        }
        // The axis ends at 20 kHz or at half the rate, whichever is lower: 20000 Hz for a rate of
        // 48000, 16000 Hz for 32000.
        const double highest = std::min(20000.0, chosen->measurement.rate / 2.0);
        for (ResponsePlot* plot : {m_ui.magnitudePlot, m_ui.phasePlot, m_ui.distortionPlot})
            plot->setFrequencyRange(20, highest);
    }
    m_ui.magnitudePlot->setCurves(std::move(magnitude));
    m_ui.phasePlot->setCurves(std::move(phase));
    m_ui.impulsePlot->setCurves(std::move(impulse));
    m_ui.distortionPlot->setCurves(std::move(distortion));
}

// Returns an empty string when the user cancels, which every save function takes as nothing to do.
// The default suffix is added to a name typed without one.
QString MeasurementWindow::askForPath(const QString& title, const QString& filter, const QString& suffix)
{
    QFileDialog dialog(this, title, m_lastFolder);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    const QString path = dialog.selectedFiles().constFirst();
    // Shared by all the save functions, so the next dialog opens in the folder used last, whatever
    // is being saved.
    m_lastFolder = QFileInfo(path).absolutePath();
    return path;
}

void MeasurementWindow::saveRecording()
{
    const Kept* kept = chosenKept();
    if (!kept)
        return;
    const QString path =
        askForPath(QStringLiteral("Save the recording"), QStringLiteral("Wave files (*.wav)"), QStringLiteral("wav"));
    if (path.isEmpty())
        return;
    // encodeName turns the path into the bytes the file system expects, so names beyond ASCII
    // reach the writer intact.
    const SaveResult result = measure::saveFloatWave(QFile::encodeName(path).toStdString(), kept->recording,
                                                     kept->measurement.rate, localDateText());
    if (!result.saved)
        showPlainMessage(this, QString::fromStdString(result.message));
}

void MeasurementWindow::saveImpulse()
{
    const Kept* kept = chosenKept();
    if (!kept)
        return;
    const QString path = askForPath(QStringLiteral("Save the impulse response"), QStringLiteral("Wave files (*.wav)"),
                                    QStringLiteral("wav"));
    if (path.isEmpty())
        return;
    // Takes the whole measurement rather than bare samples, unlike the recording above.
    const SaveResult result =
        measure::saveImpulse(QFile::encodeName(path).toStdString(), kept->measurement, localDateText());
    if (!result.saved)
        showPlainMessage(this, QString::fromStdString(result.message));
}

void MeasurementWindow::saveResponse(bool csv)
{
    const Kept* kept = chosenKept();
    if (!kept)
        return;
    const QString path = csv ? askForPath(QStringLiteral("Save the response as CSV"),
                                          QStringLiteral("CSV files (*.csv)"), QStringLiteral("csv"))
                             : askForPath(QStringLiteral("Save the response as text"),
                                          QStringLiteral("Text files (*.txt)"), QStringLiteral("txt"));
    if (path.isEmpty())
        return;
    // As shown: smoothed as the window shows it.
    const int n = m_ui.smoothingCombo->currentData().toInt();
    // Smoothed again from the kept response, as the plots' curves are not stored in the window.
    const measure::Curve curve = measure::smooth(kept->measurement.response, n);
    std::string text;
    if (csv) {
        text = measure::responseCsv(curve);
    } else {
        const measure::Measurement& m = kept->measurement;
        // Only the text file gets heading lines, naming the measurement, its delay and its
        // smoothing; an n of 3 gives "Smoothed to 1/3 octave".
        text = measure::responseText(
            curve, {"Zarvotone response measurement " + kept->name.toStdString(), delayText(m).toStdString(),
                    n == 0 ? std::string("Unsmoothed") : "Smoothed to 1/" + std::to_string(n) + " octave",
                    "Frequency (Hz), magnitude (dB), phase (degrees)"});
    }
    const SaveResult result = measure::saveText(QFile::encodeName(path).toStdString(), text);
    if (!result.saved)
        showPlainMessage(this, QString::fromStdString(result.message));
}

// ---------------------------------------------------------------------------
// The live spectrum.

void MeasurementWindow::spectrumStartOrStop()
{
    // A spectrum that ended by itself keeps its reason in the status line; one ended by the button
    // clears it.
    if (m_spectrum.isRunning()) {
        stopSpectrum();
        m_ui.spectrumStatusLabel->clear();
    } else {
        startSpectrum();
    }
    updateButtons();
}

// Starts the noise, if wanted, and then the recording. Settings are read from the controls each
// time, which is why a changed setting is applied by a stop and a new start.
void MeasurementWindow::startSpectrum()
{
    if (m_session.isRunning())
        return;
    // The noise and the recording both use this format's rate, so the analyser sees the noise at
    // the rate it was made for.
    const StreamFormat format = m_playback.chooseSignalFormat();
    const int k = m_ui.fftLengthCombo->currentData().toInt();
    measure::RtaOptions options;
    options.bands = comboValue<measure::RtaBands>(m_ui.bandsCombo);
    options.averaging = comboValue<measure::RtaAveraging>(m_ui.averagingCombo);
    options.averages = m_ui.averagesBox->value();
    options.pinkWeighting = m_ui.pinkWeightingCheck->isChecked();
    const auto refuse = [this](const QString& text) {
        m_ui.spectrumStatusLabel->setText(text);
        showPlainMessage(this, text);
    };
    if (m_ui.playNoiseCheck->isChecked()) {
        signals::SignalRequest noise;
        noise.family = signals::Family::Noise;
        noise.colour = signals::NoiseColour::Pink;
        // The noise gets the same k as the analyser, tying its period to the length of the FFT.
        // Changing the FFT length therefore has to restart both.
        noise.periodicK = k;
        noise.level = {m_ui.noiseLevelBox->value(), signals::LevelMeasure::Rms};
        // Checked before anything is started, so a refusal leaves nothing to undo.
        if (const std::string problem = signals::requestProblem(noise, format.rate); !problem.empty()) {
            refuse(QStringLiteral("Cannot play the pink noise: %1").arg(QString::fromStdString(problem)));
            return;
        }
        m_playback.startSignal(
            std::make_unique<signals::SignalRenderer>(signals::makeSource(noise, format.rate), format, noise.level));
        // Remembers that the signal is this window's own, which is what allows stopSpectrum to
        // stop the playback.
        m_playingNoise = m_playback.isPlayingSignal();
        if (!m_playingNoise)
            return;  // the playback said why
    }
    if (const std::string problem = m_spectrum.start(chosenInput(), format.rate, k, options); !problem.empty()) {
        // Stops the noise that may have begun above, before the message appears, so that it does
        // not play on without a spectrum.
        stopSpectrum();
        refuse(QString::fromStdString(problem));
        return;
    }
    // The analyser is new, so the count kept from the former one must not hold back its first
    // levels.
    m_shownUpdate = -1;
    m_ui.spectrumStatusLabel->setText(QStringLiteral("Listening at %1 Hz...").arg(format.rate));
    m_spectrumTimer.start();
    m_levelTimer.start();
}

// Can be called whether or not a spectrum runs: measureOrStop, closeEvent and a failed start all
// rely on it.
void MeasurementWindow::stopSpectrum()
{
    m_spectrum.stop();
    m_spectrumTimer.stop();
    // The level timer is shared with the measurement, which still needs it while it runs.
    if (!m_session.isRunning())
        m_levelTimer.stop();
    // A signal that this window did not start is left playing.
    if (m_playingNoise && m_playback.isPlayingSignal())
        m_playback.stop();
    m_playingNoise = false;
}

void MeasurementWindow::refreshSpectrum()
{
    // The spectrum has no callback for its end, so this timer is what notices a failed or lost
    // input.
    if (!m_spectrum.isRunning()) {
        // The recording ended by itself.
        const QString why = QString::fromStdString(m_spectrum.problem());
        // Also stops this timer and the noise, which would otherwise outlast the recording.
        stopSpectrum();
        m_ui.spectrumStatusLabel->setText(why);
        updateButtons();
        return;
    }
    const measure::SpectrumAnalyzer& analyzer = m_spectrum.analyzer();
    // The timer ticks faster than the analyser updates, so a tick without new levels redraws
    // nothing.
    if (analyzer.updates() == m_shownUpdate || analyzer.levels().empty())
        return;
    m_shownUpdate = analyzer.updates();
    PlotCurve curve{QString(), kCurveColours[0], {}, {}, {}, {}};
    // For fractional-octave and other banded displays each point also carries its band's edges;
    // for single bins the edges stay empty.
    const bool bars = comboValue<measure::RtaBands>(m_ui.bandsCombo) != measure::RtaBands::Bins;
    const std::vector<measure::RtaBand>& bands = analyzer.bands();
    const std::vector<double>& levels = analyzer.levels();
    // Bounded by both lists, so a difference in their lengths cannot read past either.
    for (size_t i = 0; i < bands.size() && i < levels.size(); ++i) {
        curve.x.push_back(bands[i].centreHz);
        curve.y.push_back(levels[i]);
        if (bars) {
            curve.lowX.push_back(bands[i].lowHz);
            curve.highX.push_back(bands[i].highHz);
        }
    }
    // The axis ends at the last band's upper edge but not above 20 kHz: an edge at 16000 Hz gives
    // 16000, one at 24000 gives 20000.
    if (!bands.empty())
        m_ui.spectrumPlot->setFrequencyRange(20, std::min(20000.0, bands.back().highHz));
    m_ui.spectrumPlot->setCurves({std::move(curve)});
}

// With the flag cleared, a later stopSpectrum leaves the playback alone. The recording itself goes
// on; only the noise has ended.
void MeasurementWindow::playbackChanged()
{
    // The noise was stopped, or another signal started, elsewhere.
    if (m_playingNoise && !m_playback.isPlayingSignal())
        m_playingNoise = false;
    updateButtons();
}

// Derives every button's state afresh from the session, the spectrum, the input list and the kept
// measurements, so it has to be called after a change to one of them.
void MeasurementWindow::updateButtons()
{
    const bool measuring = m_session.isRunning();
    const bool listening = m_spectrum.isRunning();
    const bool haveInput = !m_ui.inputCombo->currentData().toString().isEmpty();
    m_ui.measureButton->setText(measuring ? QStringLiteral("S&top") : QStringLiteral("&Measure"));
    // Stays enabled during a measurement, as it is then the Stop button. It may also be pressed
    // while the spectrum runs, because measureOrStop stops that first.
    m_ui.measureButton->setEnabled(measuring || haveInput);
    m_ui.spectrumButton->setText(listening ? QStringLiteral("S&top") : QStringLiteral("Star&t"));
    // Disabled during a measurement, when startSpectrum would return without doing anything.
    m_ui.spectrumButton->setEnabled(listening || (haveInput && !measuring));
    // The choice is locked while something records, since the open recording would not follow it;
    // the "No inputs listed" entry is not selectable either.
    m_ui.inputCombo->setEnabled(!measuring && !listening && m_ui.inputCombo->count() > 0 &&
                                !m_ui.inputCombo->currentData().toString().isEmpty());
    m_ui.refreshButton->setEnabled(!measuring && !listening);
    const bool anyKept = !m_kept.empty();
    for (QPushButton* b :
         {m_ui.removeButton, m_ui.saveRecordingButton, m_ui.saveImpulseButton, m_ui.saveTextButton, m_ui.saveCsvButton})
        b->setEnabled(anyKept);
    m_ui.clearButton->setEnabled(anyKept);
    // Removing needs a current row, whereas the save buttons only need something kept, as
    // chosenKept falls back to the newest.
    m_ui.removeButton->setEnabled(anyKept && m_ui.keptList->currentRow() >= 0);
}

}  // namespace zv::ui
