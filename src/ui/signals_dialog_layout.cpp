// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/signals_dialog_layout.h"

#include "ui/window_style.h"
#include "format/pcm_format.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

namespace zv::ui {

using signals::Family;

// Decides which settings each signal family shows, and builds one set of controls that serves all
// the families. buildSignalsDialogLayout makes the controls from top to bottom and records them in
// SignalsDialogWidgets: each by its own member, a family's setting also by its SignalField in
// fieldWidgets, and what a user can set or press in inputs, whose order becomes the tab order. The
// lists of fieldsOf use the same SignalField values, so they pick entries of fieldWidgets. Combo
// items carry their value as an integer in the item data, apart from the text shown. No row is
// hidden and no handler connected here.
std::vector<SignalField> fieldsOf(Family family)
{
    using F = SignalField;
    // ExpSweep and Chirp take their length from Seconds, so they leave out FileSeconds; the other
    // families have no length of their own and need it for a save.
    switch (family) {
    case Family::Square: return {F::F1, F::Duty, F::Digital, F::FileSeconds};
    case Family::Triangle:
    case Family::Sawtooth: return {F::F1, F::FileSeconds};
    case Family::Burst: return {F::F1, F::CyclesOn, F::CyclesOff, F::OffMs, F::Hann, F::FileSeconds};
    case Family::TwoTone: return {F::TwoTone, F::F1, F::F2, F::Ratio, F::FileSeconds};
    case Family::Multitone: return {F::F1, F::F2, F::Tones, F::ToneList, F::FftLength, F::FileSeconds};
    case Family::ExpSweep:
    case Family::Chirp: return {F::F1, F::F2, F::Seconds};
    case Family::Noise: return {F::Colour, F::Periodic, F::BandLimited, F::F1, F::F2, F::Seed, F::FileSeconds};
    }
    // A value without a case above gets an empty list, so no family setting is named for it.
    return {};
}

// Gives a standard's caption and values by lookup. The ratio is the F1 amplitude over the F2 one:
// with SMPTE's 4.0 the 60 Hz tone has four times the amplitude of the 7 kHz tone. The captions are
// string literals, so the pointer stays valid after the return.
TwoToneInfo twoToneInfo(TwoToneStandard standard)
{
    switch (standard) {
    case TwoToneStandard::Smpte: return {"SMPTE (60 Hz + 7 kHz, 4:1)", 60.0, 7000.0, 4.0};
    case TwoToneStandard::Din: return {"DIN (250 Hz + 8 kHz, 4:1)", 250.0, 8000.0, 4.0};
    case TwoToneStandard::Ccif: return {"CCIF (19 kHz + 20 kHz, 1:1)", 19000.0, 20000.0, 1.0};
    // Custom has no values of its own. Its zeros are not settings to copy into the boxes: a ratio
    // of 0 lies below the 0.001 that ratioBox accepts.
    case TwoToneStandard::Custom: return {"Custom", 0.0, 0.0, 0.0};
    }
    return {"", 0.0, 0.0, 0.0};
}

namespace {

// The length is passed along because a string_view need not end in a null character.
QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Makes a box whose decimals are also its resolution: a value is rounded to them, so 3 decimals on
// a frequency keep steps of 0.001 Hz. The parent owns the box.
QDoubleSpinBox* makeDoubleBox(QWidget* parent, double lowest, double highest, int decimals, double step,
                              const QString& suffix = {})
{
    auto* box = new QDoubleSpinBox(parent);
    box->setRange(lowest, highest);
    box->setDecimals(decimals);
    box->setSingleStep(step);
    box->setSuffix(suffix);
    // A value is taken once typed in full (Enter or leaving the box), or at
    // each step of the arrows.
    box->setKeyboardTracking(false);
    // Holding an arrow speeds up the stepping, which the wide ranges need at a step as small as 1
    // Hz.
    box->setAccelerated(true);
    return box;
}

// The whole-number counterpart of makeDoubleBox, with the same rule for when a typed value is
// taken.
QSpinBox* makeIntBox(QWidget* parent, int lowest, int highest)
{
    auto* box = new QSpinBox(parent);
    box->setRange(lowest, highest);
    box->setKeyboardTracking(false);
    box->setAccelerated(true);
    return box;
}

// "2^16 (65536 frames)"
QString powerText(int k) { return QStringLiteral("2^%1 (%2 frames)").arg(k).arg(1 << k); }

}  // namespace

// Expects a dialog without a layout and a fresh `ui`: fieldWidgets is assigned anew, but inputs is
// only appended to, so a second call would leave the earlier widgets in the tab order. Mnemonics
// are shared only between families never shown together: D by Standard and Seed, C by Colour and
// the tone list. A new row needs a letter that is free among the rows it appears with.
void buildSignalsDialogLayout(QDialog* dialog, SignalsDialogWidgets& ui)
{
    dialog->setWindowTitle(QStringLiteral("Signals"));
    dialog->setFont(windowFont());

    auto* top = new QVBoxLayout(dialog);
    ui.form = new QFormLayout;
    ui.form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    top->addLayout(ui.form);

    // One slot for each SignalField, null until field() fills it. The size relies on FileSeconds
    // being the last enumerator: its value 18 gives 19 slots. An enumerator added after it would
    // index past the end.
    ui.fieldWidgets.assign(static_cast<size_t>(SignalField::FileSeconds) + 1, nullptr);
    // A row of a label (its mnemonic moves to the field) and a field; the
    // field's accessible name is the label's text.
    const auto row = [&ui, dialog](const QString& caption, QWidget* field, const QString& description) {
        auto* label = new QLabel(caption, dialog);
        label->setBuddy(field);
        QString name = caption;
        name.remove(QLatin1Char('&'));
        // Only the closing colon goes: "Rat&io F1 : F2:" becomes "Ratio F1 : F2", keeping the
        // colon inside.
        if (name.endsWith(QLatin1Char(':')))
            name.chop(1);
        field->setAccessibleName(name);
        field->setAccessibleDescription(description);
        ui.form->addRow(label, field);
        // The order of the row and checkRow calls is thus the tab order as well as the order on
        // screen.
        ui.inputs.push_back(field);
    };
    // A check box, captioned by itself.
    const auto checkRow = [&ui, dialog](const QString& caption, const QString& description) {
        // The check box takes a whole form row without a label, so its mnemonic is in its own
        // caption and needs no buddy. It is returned for the caller to keep.
        auto* check = new QCheckBox(caption, dialog);
        QString name = caption;
        name.remove(QLatin1Char('&'));
        check->setAccessibleName(name);
        check->setAccessibleDescription(description);
        ui.form->addRow(check);
        ui.inputs.push_back(check);
        return check;
    };
    // Files a widget under its setting. Each setting that fieldsOf can name needs this call, or
    // its slot stays null.
    const auto field = [&ui](SignalField f, QWidget* w) { ui.fieldWidgets[static_cast<size_t>(f)] = w; };
    // Half the highest frame rate, the highest frequency any of the rates can carry. At a lower
    // rate the limit is lower, and the boxes do not enforce that.
    const double highestHz = kHighestFrameRate / 2.0;

    ui.familyCombo = new QComboBox(dialog);
    for (const signals::FamilyInfo& info : signals::families())
        ui.familyCombo->addItem(toQString(info.caption), static_cast<int>(info.family));
    row(QStringLiteral("Si&gnal:"), ui.familyCombo, QStringLiteral("The kind of test signal"));

    ui.twoToneCombo = new QComboBox(dialog);
    for (const TwoToneStandard s :
         {TwoToneStandard::Smpte, TwoToneStandard::Din, TwoToneStandard::Ccif, TwoToneStandard::Custom})
        ui.twoToneCombo->addItem(QString::fromUtf8(twoToneInfo(s).caption), static_cast<int>(s));
    row(QStringLiteral("Standar&d:"), ui.twoToneCombo,
        QStringLiteral("A standard intermodulation pair, or F1, F2 and their ratio of your own"));
    field(SignalField::TwoTone, ui.twoToneCombo);

    ui.colourCombo = new QComboBox(dialog);
    // The item data is the count before the item is added: White gets 0, Gaussian white 1, and so
    // on to Violet with 5. The order of this list must therefore follow the values of NoiseColour.
    for (const char* colour : {"White", "Gaussian white", "Pink", "Brown", "Blue", "Violet"})
        ui.colourCombo->addItem(QString::fromUtf8(colour), ui.colourCombo->count());
    row(QStringLiteral("&Colour:"), ui.colourCombo, QStringLiteral("The noise's spectrum"));
    field(SignalField::Colour, ui.colourCombo);

    ui.periodicCombo = new QComboBox(dialog);
    // 0 can stand for random because the real exponents start at kShortestPowerK, 12. They run to
    // 20, so the periods go from 4096 to 1048576 frames.
    ui.periodicCombo->addItem(QStringLiteral("Random (never repeats)"), 0);
    for (int k = kShortestPowerK; k <= kLongestPowerK; ++k)
        ui.periodicCombo->addItem(powerText(k), k);
    row(QStringLiteral("&Period:"), ui.periodicCombo,
        QStringLiteral("A random noise, or one that repeats exactly after a number of frames an analyser's FFT "
                       "takes"));
    field(SignalField::Periodic, ui.periodicCombo);

    ui.bandLimitedCheck =
        checkRow(QStringLiteral("&Band-limited to F1 .. F2"), QStringLiteral("Keeps the noise between F1 and F2"));
    field(SignalField::BandLimited, ui.bandLimitedCheck);

    ui.f1Box = makeDoubleBox(dialog, 0.0, highestHz, 3, 1.0, QStringLiteral(" Hz"));
    row(QStringLiteral("F&1:"), ui.f1Box,
        QStringLiteral("The frequency, or where a sweep or a band starts, in hertz to 0.001 Hz"));
    field(SignalField::F1, ui.f1Box);
    ui.f2Box = makeDoubleBox(dialog, 0.0, highestHz, 3, 1.0, QStringLiteral(" Hz"));
    row(QStringLiteral("F&2:"), ui.f2Box,
        QStringLiteral("The second tone, or where a sweep or a band ends, in hertz to 0.001 Hz"));
    field(SignalField::F2, ui.f2Box);

    ui.dutyBox = makeDoubleBox(dialog, 0.0, 100.0, 2, 1.0, QStringLiteral(" %"));
    row(QStringLiteral("Dut&y cycle:"), ui.dutyBox, QStringLiteral("The share of each period the square is high"));
    field(SignalField::Duty, ui.dutyBox);
    ui.digitalCheck = checkRow(QStringLiteral("Plain s&quare (digital)"),
                               QStringLiteral("Exactly full positive and negative samples, not band-limited"));
    field(SignalField::Digital, ui.digitalCheck);

    ui.cyclesOnBox = makeIntBox(dialog, 0, 1000000);
    row(QStringLiteral("Cycles o&n:"), ui.cyclesOnBox, QStringLiteral("Cycles of the sine in each burst"));
    field(SignalField::CyclesOn, ui.cyclesOnBox);
    ui.cyclesOffBox = makeIntBox(dialog, 0, 1000000);
    row(QStringLiteral("Cycles o&ff:"), ui.cyclesOffBox, QStringLiteral("Cycles of silence after each burst"));
    field(SignalField::CyclesOff, ui.cyclesOffBox);
    ui.offMsBox = makeDoubleBox(dialog, 0.0, 60000.0, 1, 10.0, QStringLiteral(" ms"));
    // A spin box shows its special text in place of its minimum, so 0 ms reads "as cycles off",
    // meaning that the silence is counted in cycles. If the minimum changes, the text moves with
    // it.
    ui.offMsBox->setSpecialValueText(QStringLiteral("as cycles off"));
    row(QStringLiteral("Off ti&me:"), ui.offMsBox,
        QStringLiteral("Silence after each burst in milliseconds, instead of in cycles"));
    field(SignalField::OffMs, ui.offMsBox);
    ui.hannCheck = checkRow(QStringLiteral("&Hann-shaped bursts"),
                            QStringLiteral("Each burst shaped by a Hann window, not cut at zero crossings"));
    field(SignalField::Hann, ui.hannCheck);

    // The lowest ratio is above zero, so both tones keep an amplitude; the range runs from 1:1000
    // to 1000:1.
    ui.ratioBox = makeDoubleBox(dialog, 0.001, 1000.0, 3, 1.0);
    row(QStringLiteral("Rat&io F1 : F2:"), ui.ratioBox,
        QStringLiteral("The amplitude of the F1 tone over that of the F2 tone (4 for 4:1)"));
    field(SignalField::Ratio, ui.ratioBox);

    ui.tonesBox = makeIntBox(dialog, 1, 100000);
    row(QStringLiteral("Number of t&ones:"), ui.tonesBox, QStringLiteral("Tones log-spaced from F1 to F2"));
    field(SignalField::Tones, ui.tonesBox);
    // Free text without a validator: whether the list reads is found out by the dialog's
    // fieldProblem, not while typing.
    ui.toneListEdit = new QLineEdit(dialog);
    ui.toneListEdit->setPlaceholderText(QStringLiteral("e.g. 100, 1000, 10000"));
    row(QStringLiteral("Tone list (Hz, &comma-separated):"), ui.toneListEdit,
        QStringLiteral("The tones' frequencies; when given, instead of the tones from F1 to F2"));
    field(SignalField::ToneList, ui.toneListEdit);
    ui.fftLengthCombo = new QComboBox(dialog);
    for (int k = kShortestPowerK; k <= kLongestPowerK; ++k)
        ui.fftLengthCombo->addItem(powerText(k), k);
    row(QStringLiteral("FFT si&ze:"), ui.fftLengthCombo, QStringLiteral("Each tone lies on a bin of an FFT this long"));
    field(SignalField::FftLength, ui.fftLengthCombo);

    ui.secondsBox = makeDoubleBox(dialog, 0.0, 86400.0, 3, 1.0, QStringLiteral(" s"));
    row(QStringLiteral("Sweep d&uration:"), ui.secondsBox, QStringLiteral("The sweep's length in seconds"));
    field(SignalField::Seconds, ui.secondsBox);

    // INT_MAX is the most a QSpinBox can hold, so seeds chosen here are never negative.
    ui.seedBox = makeIntBox(dialog, 0, INT_MAX);
    row(QStringLiteral("See&d:"), ui.seedBox, QStringLiteral("Where a random noise's generator starts"));
    field(SignalField::Seed, ui.seedBox);

    ui.levelBox = makeDoubleBox(dialog, signals::kLowestLevelDbfs, 0.0, 1, 0.1, QStringLiteral(" dBFS"));
    row(QStringLiteral("Lev&el:"), ui.levelBox, QStringLiteral("The level, 0 down to -120 dBFS in steps of 0.1 dB"));
    ui.measureCombo = new QComboBox(dialog);
    ui.measureCombo->addItem(QStringLiteral("Peak"), static_cast<int>(signals::LevelMeasure::Peak));
    ui.measureCombo->addItem(QStringLiteral("RMS"), static_cast<int>(signals::LevelMeasure::Rms));
    row(QStringLiteral("Pea&k or RMS:"), ui.measureCombo,
        QStringLiteral("Whether the level is the signal's peak or its RMS"));
    // The two labels show results, so they are not put in inputs. The figures can be selected, by
    // mouse or keyboard, to be copied.
    ui.levelTextLabel = new QLabel(dialog);
    ui.levelTextLabel->setAccessibleName(QStringLiteral("Level figures"));
    ui.levelTextLabel->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    ui.form->addRow(ui.levelTextLabel);
    ui.levelNoteLabel = new QLabel(dialog);
    ui.levelNoteLabel->setAccessibleName(QStringLiteral("Level note"));
    ui.levelNoteLabel->setWordWrap(true);
    ui.form->addRow(ui.levelNoteLabel);
    ui.invertCheck =
        checkRow(QStringLiteral("In&vert polarity"), QStringLiteral("Plays and saves the signal upside down"));

    ui.fileRateCombo = new QComboBox(dialog);
    for (const int32_t rate : kFrameRates)
        ui.fileRateCombo->addItem(QStringLiteral("%1 Hz").arg(rate), rate);
    row(QStringLiteral("File &rate:"), ui.fileRateCombo, QStringLiteral("The frame rate of a saved file"));
    ui.fileSampleCombo = new QComboBox(dialog);
    for (const SampleFormat sample : kSampleFormats)
        ui.fileSampleCombo->addItem(toQString(sampleFormatTraits(sample).text), static_cast<int>(sample));
    row(QStringLiteral("File sample forma&t:"), ui.fileSampleCombo, QStringLiteral("The samples of a saved file"));
    // Unlike the sweep's duration, this length cannot be set to 0; it starts at a millisecond.
    ui.fileSecondsBox = makeDoubleBox(dialog, 0.001, 86400.0, 3, 1.0, QStringLiteral(" s"));
    ui.fileSecondsBox->setValue(10.0);  // as a tone saved from the window
    row(QStringLiteral("File &length:"), ui.fileSecondsBox,
        QStringLiteral("How many seconds a saved file holds of a signal without a length of its own"));
    field(SignalField::FileSeconds, ui.fileSecondsBox);

    auto* buttons = new QHBoxLayout;
    ui.startButton = new QPushButton(QStringLiteral("&Start"), dialog);
    ui.startButton->setAccessibleDescription(
        QStringLiteral("Plays the signal through the window's output, or stops it while it plays"));
    ui.saveButton = new QPushButton(QStringLiteral("Save &As..."), dialog);
    ui.saveButton->setAccessibleDescription(QStringLiteral("Saves the signal to a wave file"));
    ui.closeButton = new QPushButton(QStringLiteral("Close"), dialog);
    ui.closeButton->setAccessibleDescription(QStringLiteral("Closes the dialog; a signal playing plays on"));
    for (QPushButton* b : {ui.startButton, ui.saveButton, ui.closeButton}) {
        // Buttons in a QDialog are auto-default unless told otherwise, and Enter in a field would
        // then press one. Enter is also how a typed value is taken, so without this it could start
        // the signal as well.
        b->setAutoDefault(false);
        buttons->addWidget(b);
        ui.inputs.push_back(b);
    }
    top->addLayout(buttons);

    // Links each input to the one before it, in list order, so the pairs form one chain from the
    // family combo to Close. Starting at 1 leaves nothing to do for an empty list.
    for (size_t i = 1; i < ui.inputs.size(); ++i)
        QWidget::setTabOrder(ui.inputs[i - 1], ui.inputs[i]);
}

}  // namespace zv::ui
