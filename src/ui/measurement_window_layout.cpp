// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/measurement_window_layout.h"

#include "ui/response_plot.h"
#include "measure/measurement.h"
#include "measure/spectrum_analyzer.h"
#include "signals/signal_request.h"
#include "signals/sweeps.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

namespace zv::ui {

namespace {

// Builds the controls of the measurement window, laying out and labelling them without connecting
// a signal. The entry point makes the input row and two empty tab pages, then has one builder fill
// each page; the small helpers give fields, buttons and readouts the same keyboard and screen
// reader behaviour. Everything is handed back through the shared widgets struct, so each page must
// exist before its builder runs. Each builder also leaves an ordered list of its controls, and
// these lists are joined at the end into a single tab order.
QDoubleSpinBox* doubleBox(QWidget* parent, double low, double high, int decimals, double value, const QString& suffix)
{
    auto* box = new QDoubleSpinBox(parent);
    // The range has to come before the value: a new box ends at 99.99, so a start value of 20000
    // would be cut to that, and -12 would be raised to 0.
    box->setRange(low, high);
    box->setDecimals(decimals);
    box->setValue(value);
    box->setSuffix(suffix);
    // Without keyboard tracking, valueChanged waits for Return or loss of focus, so typing 20000
    // does not first report 2, 20 and 200.
    box->setKeyboardTracking(false);
    return box;
}

QPushButton* button(QWidget* parent, const QString& text, const QString& description)
{
    auto* b = new QPushButton(text, parent);
    // In a dialog an auto-default button can be pressed by Return typed in another field;
    // switching it off keeps Return with the field whatever window hosts the button.
    b->setAutoDefault(false);
    b->setAccessibleDescription(description);
    return b;
}

// A label for text that is filled in later. Its fixed accessible name says what the text is about
// even while it is empty, and the text can be selected for copying.
QLabel* readout(QWidget* parent, const QString& name)
{
    auto* label = new QLabel(parent);
    label->setAccessibleName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    return label;
}

// A row of `form`: the label with its mnemonic, buddy of `field`, which
// takes the label's words (without the mnemonic) as its accessible name.
void row(QFormLayout* form, const QString& caption, QWidget* field, const QString& description)
{
    // The form must already sit in its page's layout, since parentWidget() is found through it;
    // the page builders therefore add the form to the column before their first row.
    auto* label = new QLabel(caption, form->parentWidget());
    label->setBuddy(field);
    QString name = caption;
    // Every ampersand goes, then one trailing colon: "Le&vel:" is announced as "Level", and "Noise
    // le&vel (RMS):" as "Noise level (RMS)". A caption with a literal, doubled ampersand would
    // lose it from the name too.
    name.remove(QLatin1Char('&'));
    if (name.endsWith(QLatin1Char(':')))
        name.chop(1);
    field->setAccessibleName(name);
    field->setAccessibleDescription(description);
    form->addRow(label, field);
}

// Links each control to the one before it, from the front, because setTabOrder places the second
// widget directly after the first and a later call can undo an earlier one. Lists of none or one
// give no links. The widgets must all belong to the same window.
void chainTabOrder(const std::vector<QWidget*>& inputs)
{
    for (size_t i = 1; i < inputs.size(); ++i)
        QWidget::setTabOrder(inputs[i - 1], inputs[i]);
}

// Fills the response page: controls in a left column, plots to the right. Needs ui.responsePage to
// be set, and leaves ui.responseInputs for the tab order.
void buildResponsePage(MeasurementWindowWidgets& ui)
{
    QWidget* page = ui.responsePage;
    auto* columns = new QHBoxLayout(page);
    auto* left = new QVBoxLayout;
    columns->addLayout(left);

    auto* form = new QFormLayout;
    left->addLayout(form);
    ui.secondsBox = doubleBox(page, signals::kShortestSweepSeconds, 60.0, 1, 10.0, QStringLiteral(" s"));
    row(form, QStringLiteral("Sweep &length:"), ui.secondsBox, QStringLiteral("How long the sweep lasts, in seconds"));
    ui.f1Box = doubleBox(page, 1.0, 96000.0, 1, 20.0, QStringLiteral(" Hz"));
    row(form, QStringLiteral("F&1:"), ui.f1Box, QStringLiteral("Where the sweep starts, in hertz"));
    ui.f2Box = doubleBox(page, 1.0, 96000.0, 1, 20000.0, QStringLiteral(" Hz"));
    row(form, QStringLiteral("F&2:"), ui.f2Box, QStringLiteral("Where the sweep ends, in hertz"));
    // This is a peak level, so 0 dBFS is the highest a sweep can go without exceeding full scale;
    // the starting -12 dBFS is about a quarter of full-scale amplitude.
    ui.levelBox = doubleBox(page, signals::kLowestLevelDbfs, 0.0, 1, -12.0, QStringLiteral(" dBFS"));
    row(form, QStringLiteral("Le&vel:"), ui.levelBox, QStringLiteral("The sweep's peak level, in dB of full scale"));
    ui.repeatsBox = new QSpinBox(page);
    // No value is set: the box starts at 0 and the range lifts it to 1, so a single sweep is the
    // default.
    ui.repeatsBox->setRange(1, 16);
    row(form, QStringLiteral("Re&peats:"), ui.repeatsBox,
        QStringLiteral("Sweeps measured one after another and averaged"));
    ui.measureButton = button(page, QStringLiteral("&Measure"),
                              QStringLiteral("Plays the sweep while recording the input, or stops measuring"));
    left->addWidget(ui.measureButton);
    ui.statusLabel = readout(page, QStringLiteral("Measurement status"));
    ui.statusLabel->setWordWrap(true);
    left->addWidget(ui.statusLabel);
    ui.delayLabel = readout(page, QStringLiteral("Delay"));
    left->addWidget(ui.delayLabel);
    ui.summaryLabel = readout(page, QStringLiteral("Measurement summary"));
    ui.summaryLabel->setWordWrap(true);
    left->addWidget(ui.summaryLabel);

    auto* viewForm = new QFormLayout;
    left->addLayout(viewForm);
    ui.smoothingCombo = new QComboBox(page);
    // The item data is the n of 1/n octave, with 0 for no smoothing, so a reader takes
    // currentData() and need not parse the text. Being added first, this item is also the initial
    // choice.
    ui.smoothingCombo->addItem(QStringLiteral("None"), 0);
    for (const int n : measure::kSmoothings)
        ui.smoothingCombo->addItem(QStringLiteral("1/%1 octave").arg(n), n);
    row(viewForm, QStringLiteral("Smoot&hing:"), ui.smoothingCombo,
        QStringLiteral("The magnitude averaged over this share of an octave around each frequency"));
    ui.keptList = new QListWidget(page);
    ui.keptList->setSelectionMode(QAbstractItemView::SingleSelection);
    row(viewForm, QStringLiteral("&Kept measurements:"), ui.keptList,
        QStringLiteral("The last measurements, each overlaid in its own colour; the one chosen is saved"));
    auto* keptButtons = new QHBoxLayout;
    ui.removeButton = button(page, QStringLiteral("Rem&ove"), QStringLiteral("Removes the chosen measurement"));
    ui.clearButton = button(page, QStringLiteral("Cle&ar"), QStringLiteral("Removes every kept measurement"));
    keptButtons->addWidget(ui.removeButton);
    keptButtons->addWidget(ui.clearButton);
    left->addLayout(keptButtons);

    ui.saveRecordingButton =
        button(page, QStringLiteral("Save re&cording..."),
               QStringLiteral("Saves the chosen measurement's last recording as a float wave file"));
    ui.saveImpulseButton =
        button(page, QStringLiteral("Save imp&ulse..."),
               QStringLiteral("Saves the chosen measurement's impulse response as a float wave file"));
    ui.saveTextButton =
        button(page, QStringLiteral("Save as te&xt..."),
               QStringLiteral("Saves the chosen response as columns of hertz, dB and degrees, as measurement "
                              "programs import"));
    ui.saveCsvButton =
        button(page, QStringLiteral("Sav&e as CSV..."), QStringLiteral("Saves the chosen response as CSV"));
    for (QPushButton* b : {ui.saveRecordingButton, ui.saveImpulseButton, ui.saveTextButton, ui.saveCsvButton})
        left->addWidget(b);
    // Spare height collects below the controls instead of spreading them apart.
    left->addStretch(1);

    ui.views = new QTabWidget(page);
    ui.views->setAccessibleName(QStringLiteral("Views of the response"));
    ui.magnitudePlot = new ResponsePlot(PlotKind::Magnitude, ui.views);
    ui.magnitudePlot->setAccessibleName(QStringLiteral("Magnitude response"));
    ui.phasePlot = new ResponsePlot(PlotKind::Phase, ui.views);
    ui.phasePlot->setAccessibleName(QStringLiteral("Phase response"));
    ui.impulsePlot = new ResponsePlot(PlotKind::Impulse, ui.views);
    ui.impulsePlot->setAccessibleName(QStringLiteral("Impulse response"));
    ui.distortionPlot = new ResponsePlot(PlotKind::Distortion, ui.views);
    ui.distortionPlot->setAccessibleName(QStringLiteral("Harmonic distortion"));
    ui.views->addTab(ui.magnitudePlot, QStringLiteral("Magnitude"));
    ui.views->addTab(ui.phasePlot, QStringLiteral("Phase"));
    ui.views->addTab(ui.impulsePlot, QStringLiteral("Impulse response"));
    ui.views->addTab(ui.distortionPlot, QStringLiteral("Distortion (H2-H5)"));
    // Only the plots have a stretch factor, so widening the window widens them and not the column
    // of controls.
    columns->addWidget(ui.views, 1);

    // The order here is the tab order: down the left column, then the plots. A control added to
    // the page needs its place in this list as well, or the chain will not cover it.
    ui.responseInputs = {ui.secondsBox,
                         ui.f1Box,
                         ui.f2Box,
                         ui.levelBox,
                         ui.repeatsBox,
                         ui.measureButton,
                         ui.smoothingCombo,
                         ui.keptList,
                         ui.removeButton,
                         ui.clearButton,
                         ui.saveRecordingButton,
                         ui.saveImpulseButton,
                         ui.saveTextButton,
                         ui.saveCsvButton,
                         ui.views};
}

// Fills the live spectrum page in the same two-column form. Needs ui.spectrumPage to be set, and
// leaves ui.spectrumInputs for the tab order.
void buildSpectrumPage(MeasurementWindowWidgets& ui)
{
    QWidget* page = ui.spectrumPage;
    auto* columns = new QHBoxLayout(page);
    auto* left = new QVBoxLayout;
    columns->addLayout(left);
    auto* form = new QFormLayout;
    left->addLayout(form);

    ui.bandsCombo = new QComboBox(page);
    // The enum value is stored as a plain int, so whoever reads the choice must cast currentData()
    // back to RtaBands; the averaging choices work the same way.
    ui.bandsCombo->addItem(QStringLiteral("1/3 octave"), static_cast<int>(measure::RtaBands::Octave3));
    ui.bandsCombo->addItem(QStringLiteral("1/6 octave"), static_cast<int>(measure::RtaBands::Octave6));
    ui.bandsCombo->addItem(QStringLiteral("FFT bins"), static_cast<int>(measure::RtaBands::Bins));
    row(form, QStringLiteral("&Bands:"), ui.bandsCombo, QStringLiteral("What each reading covers"));
    ui.fftLengthCombo = new QComboBox(page);
    // Each item shows the length in frames but carries its exponent: k = 16 reads "65536 frames"
    // and stores 16.
    for (int k = kShortestSpectrumK; k <= kLongestSpectrumK; ++k)
        ui.fftLengthCombo->addItem(QStringLiteral("%1 frames").arg(1 << k), k);
    // Selected by exponent and not by position, so moving the shortest length does not change the
    // default. 16 must stay within the range, as findData would otherwise return -1 and leave
    // nothing chosen.
    ui.fftLengthCombo->setCurrentIndex(ui.fftLengthCombo->findData(16));
    row(form, QStringLiteral("FFT le&ngth:"), ui.fftLengthCombo,
        QStringLiteral("The analysis length, and the period of the pink noise played"));
    ui.averagingCombo = new QComboBox(page);
    ui.averagingCombo->addItem(QStringLiteral("None"), static_cast<int>(measure::RtaAveraging::None));
    ui.averagingCombo->addItem(QStringLiteral("Exponential"), static_cast<int>(measure::RtaAveraging::Exponential));
    ui.averagingCombo->addItem(QStringLiteral("Linear (since the start)"),
                               static_cast<int>(measure::RtaAveraging::Linear));
    // This goes by position: index 1 is Exponential only while it is the second item added.
    ui.averagingCombo->setCurrentIndex(1);
    row(form, QStringLiteral("Avera&ging:"), ui.averagingCombo, QStringLiteral("How the readings are averaged"));
    ui.averagesBox = new QSpinBox(page);
    ui.averagesBox->setRange(1, 64);
    ui.averagesBox->setValue(8);
    row(form, QStringLiteral("Upd&ates averaged:"), ui.averagesBox,
        QStringLiteral("The exponential averaging's length, in updates"));
    // A check box carries its own text and mnemonic, so it takes a whole form row without row(),
    // and only the description has to be set.
    ui.pinkWeightingCheck = new QCheckBox(QStringLiteral("Pin&k weighting"), page);
    ui.pinkWeightingCheck->setAccessibleDescription(
        QStringLiteral("Each reading scaled so that pink noise reads flat in every view"));
    form->addRow(ui.pinkWeightingCheck);
    ui.playNoiseCheck = new QCheckBox(QStringLiteral("&Play periodic pink noise"), page);
    ui.playNoiseCheck->setAccessibleDescription(
        QStringLiteral("Plays pink noise repeating at the FFT length through the window's output"));
    form->addRow(ui.playNoiseCheck);
    // Unlike the sweep's level this one is RMS, so the noise's peaks lie above the figure shown.
    ui.noiseLevelBox = doubleBox(page, signals::kLowestLevelDbfs, 0.0, 1, -20.0, QStringLiteral(" dBFS"));
    row(form, QStringLiteral("Noise le&vel (RMS):"), ui.noiseLevelBox,
        QStringLiteral("The pink noise's RMS level, in dB of full scale"));
    ui.spectrumButton =
        button(page, QStringLiteral("Star&t"), QStringLiteral("Starts the live spectrum of the input, or stops it"));
    left->addWidget(ui.spectrumButton);
    ui.spectrumStatusLabel = readout(page, QStringLiteral("Live spectrum status"));
    ui.spectrumStatusLabel->setWordWrap(true);
    left->addWidget(ui.spectrumStatusLabel);
    left->addStretch(1);

    ui.spectrumPlot = new ResponsePlot(PlotKind::Bars, page);
    ui.spectrumPlot->setAccessibleName(QStringLiteral("Live spectrum"));
    columns->addWidget(ui.spectrumPlot, 1);

    ui.spectrumInputs = {ui.bandsCombo,         ui.fftLengthCombo, ui.averagingCombo, ui.averagesBox,
                         ui.pinkWeightingCheck, ui.playNoiseCheck, ui.noiseLevelBox,  ui.spectrumButton};
}

}  // namespace

// Expects a window without a layout and fills in the pointers of `ui`. The widgets are owned by
// their Qt parents, so the pointers hold only while the window lives, and nobody else should
// delete them.
void buildMeasurementWindowLayout(QWidget* window, MeasurementWindowWidgets& ui)
{
    window->setWindowTitle(QStringLiteral("Measure"));
    auto* top = new QVBoxLayout(window);

    auto* inputRow = new QHBoxLayout;
    auto* inputLabel = new QLabel(QStringLiteral("&Input:"), window);
    ui.inputCombo = new QComboBox(window);
    // The list is still empty here, so the combo must size itself again whenever its items change,
    // not just at the first show.
    ui.inputCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // This row is a plain horizontal layout and not a form, so the buddy and accessible name that
    // row() would give are set by hand.
    ui.inputCombo->setAccessibleName(QStringLiteral("Input"));
    ui.inputCombo->setAccessibleDescription(
        QStringLiteral("What is recorded: a microphone, a line input, or the loopback of an output"));
    inputLabel->setBuddy(ui.inputCombo);
    ui.refreshButton =
        button(window, QStringLiteral("Re&fresh"), QStringLiteral("Asks the sound server for its inputs again"));
    inputRow->addWidget(inputLabel);
    inputRow->addWidget(ui.inputCombo, 1);
    inputRow->addWidget(ui.refreshButton);
    ui.peakLabel = readout(window, QStringLiteral("Input peak level"));
    ui.rmsLabel = readout(window, QStringLiteral("Input RMS level"));
    ui.clipLabel = readout(window, QStringLiteral("Input clip warning"));
    ui.clipLabel->setText(QStringLiteral("CLIPPING"));
    ui.clipLabel->setStyleSheet(QStringLiteral("QLabel { color: white; background: #b00000; padding: 1px 4px; }"));
    // Hidden explicitly, since a child otherwise appears along with its window. The text is
    // already in place, so giving the warning only takes showing the label.
    ui.clipLabel->hide();
    inputRow->addSpacing(12);
    inputRow->addWidget(ui.peakLabel);
    inputRow->addWidget(ui.rmsLabel);
    inputRow->addWidget(ui.clipLabel);
    top->addLayout(inputRow);

    ui.pages = new QTabWidget(window);
    ui.responsePage = new QWidget(ui.pages);
    ui.spectrumPage = new QWidget(ui.pages);
    ui.pages->addTab(ui.responsePage, QStringLiteral("&Response"));
    ui.pages->addTab(ui.spectrumPage, QStringLiteral("Live &spectrum"));
    top->addWidget(ui.pages, 1);
    // Both builders must run after the pages are made and before the tab order is put together,
    // which reads the lists they fill.
    buildResponsePage(ui);
    buildSpectrumPage(ui);

    ui.commonInputs = {ui.inputCombo, ui.refreshButton};
    std::vector<QWidget*> order = ui.commonInputs;
    // The tab bar comes between the input row and the page contents. Both pages go into one chain,
    // 26 widgets in all; Tab passes over those on the page not showing.
    order.push_back(ui.pages);
    order.insert(order.end(), ui.responseInputs.begin(), ui.responseInputs.end());
    order.insert(order.end(), ui.spectrumInputs.begin(), ui.spectrumInputs.end());
    chainTabOrder(order);
    // Only the starting size; the user can still resize the window.
    window->resize(980, 560);
}

}  // namespace zv::ui
