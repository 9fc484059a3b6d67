// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/signals_dialog.h"

#include "ui/messages.h"
#include "ui/wave_file_types.h"
#include "engine/wave_writer.h"
#include "playback/playback_controller.h"
#include "signals/signal_level.h"
#include "signals/signal_save.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

namespace zv::ui {

using signals::Family;
using signals::SignalRequest;

namespace {

// Lets the user set up a test signal, play it and save it as a wave file. The widgets hold the
// settings: request() reads them into a SignalRequest and fillFields() writes one back, while
// m_requests keeps one for each family, so switching families loses no settings. m_filling is set
// while code writes the fields, and the change handlers return early on it. Starting and saving
// both pass through checkedSource(), which tells the user why a signal is refused; changes made
// during playback go straight to the running renderer.
size_t familyIndex(Family family)
{
    const auto list = signals::families();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].family == family)
            return i;
    // A family that is not in the list counts as the first entry.
    return 0;
}

// What a family starts from when first shown.
SignalRequest firstRequest(Family family)
{
    SignalRequest r;
    r.family = family;
    switch (family) {
    case Family::TwoTone: {
        // Taking the standard's exact figures lets fillFields() recognise the pair and show Smpte
        // as chosen.
        const TwoToneInfo smpte = twoToneInfo(TwoToneStandard::Smpte);
        r.f1 = smpte.f1;
        r.f2 = smpte.f2;
        r.ratio = smpte.ratio;
        break;
    }
    case Family::Multitone:
    case Family::ExpSweep:
    case Family::Chirp:
    case Family::Noise:
        r.f1 = 20.0;
        r.f2 = 20000.0;
        break;
    default: break;
    }
    return r;
}

// The items carry their enum value as an int. With no current item the data reads as 0, so the
// result is the enumerator of that value.
template <typename T>
T itemData(const QComboBox* combo)
{
    return static_cast<T>(combo->currentData().toInt());
}

// A value the list does not offer leaves the choice as it was. Choosing the item already current
// emits no change signal.
void chooseData(QComboBox* combo, int value)
{
    const int at = combo->findData(value);
    if (at >= 0)
        combo->setCurrentIndex(at);
}

// The tone list's text: frequencies in hertz with a decimal point, between
// commas. False when one does not read.
bool readToneList(const QString& text, std::vector<double>& tones)
{
    tones.clear();
    // An empty list is valid and leaves the tones empty, whereas an empty item between or after
    // commas, as in "100,", fails below.
    if (text.trimmed().isEmpty())
        return true;
    for (const QString& item : text.split(QLatin1Char(','))) {
        bool ok = false;
        // The C locale keeps the decimal point whatever the user's locale is. The finite check is
        // needed because "inf" and "nan" read as numbers too.
        const double hz = QLocale::c().toDouble(item.trimmed(), &ok);
        if (!ok || !std::isfinite(hz))
            return false;
        tones.push_back(hz);
    }
    return true;
}

// Writes what readToneList() reads: 100 and 1000.5 become "100, 1000.5". Digits beyond the twelfth
// are rounded away.
QString toListText(const std::vector<double>& tones)
{
    QStringList items;
    for (const double hz : tones)
        items << QLocale::c().toString(hz, 'g', 12);
    return items.join(QStringLiteral(", "));
}

}  // namespace

SignalsDialog::SignalsDialog(PlaybackController& playback, std::function<StreamFormat()> outputFormat,
                             std::function<bool()> dither, QWidget* parent)
    : QDialog(parent), m_playback(playback), m_outputFormat(std::move(outputFormat)), m_dither(std::move(dither))
{
    // One request for each family, in the order of families(), so that familyIndex() also indexes
    // m_requests.
    for (const signals::FamilyInfo& info : signals::families())
        m_requests.push_back(firstRequest(info.family));
    buildSignalsDialogLayout(this, m_ui);
    // The layout must exist before the fields are filled, and the handlers are connected only
    // afterwards, so this first fill sets none of them off.
    fillFields(m_requests[0]);
    connectHandlers();
    playbackChanged();
}

void SignalsDialog::connectHandlers()
{
    connect(m_ui.familyCombo, &QComboBox::currentIndexChanged, this, &SignalsDialog::familyChosen);
    connect(m_ui.twoToneCombo, &QComboBox::currentIndexChanged, this, &SignalsDialog::twoToneChosen);
    connect(m_ui.bandLimitedCheck, &QCheckBox::toggled, this, &SignalsDialog::bandLimitChanged);
    // activated comes only from the user's own choice, so chooseData() does not mark the format as
    // chosen. Code that sets these lists calls fileFormatChosen() itself.
    connect(m_ui.fileRateCombo, &QComboBox::activated, this, &SignalsDialog::fileFormatChosen);
    connect(m_ui.fileSampleCombo, &QComboBox::activated, this, &SignalsDialog::fileFormatChosen);
    for (QDoubleSpinBox* box : {m_ui.f1Box, m_ui.f2Box, m_ui.levelBox})
        connect(box, &QDoubleSpinBox::valueChanged, this, &SignalsDialog::liveSettingChanged);
    connect(m_ui.measureCombo, &QComboBox::currentIndexChanged, this, &SignalsDialog::liveSettingChanged);
    connect(m_ui.invertCheck, &QCheckBox::toggled, this, &SignalsDialog::liveSettingChanged);
    // The other settings change the level's figures (a duty cycle, a
    // colour), not the signal playing.
    for (QDoubleSpinBox* box : {m_ui.dutyBox, m_ui.ratioBox, m_ui.offMsBox, m_ui.secondsBox})
        connect(box, &QDoubleSpinBox::valueChanged, this, &SignalsDialog::updateLevelTexts);
    for (QSpinBox* box : {m_ui.cyclesOnBox, m_ui.cyclesOffBox, m_ui.tonesBox, m_ui.seedBox})
        connect(box, &QSpinBox::valueChanged, this, &SignalsDialog::updateLevelTexts);
    for (QComboBox* combo : {m_ui.colourCombo, m_ui.periodicCombo, m_ui.fftLengthCombo})
        connect(combo, &QComboBox::currentIndexChanged, this, &SignalsDialog::updateLevelTexts);
    for (QCheckBox* check : {m_ui.digitalCheck, m_ui.hannCheck})
        connect(check, &QCheckBox::toggled, this, &SignalsDialog::updateLevelTexts);
    // Read when the editing ends, so that a number half typed is not taken for an error.
    connect(m_ui.toneListEdit, &QLineEdit::editingFinished, this, &SignalsDialog::updateLevelTexts);
    connect(m_ui.startButton, &QPushButton::clicked, this, &SignalsDialog::startOrStop);
    connect(m_ui.saveButton, &QPushButton::clicked, this, &SignalsDialog::saveAs);
    // Escape closes as well; a signal playing plays on.
    connect(m_ui.closeButton, &QPushButton::clicked, this, &QDialog::reject);
}

void SignalsDialog::showFamily(Family family)
{
    // When this changes the family, familyChosen() runs at once and swaps the settings before the
    // dialog is shown.
    chooseData(m_ui.familyCombo, static_cast<int>(family));
    show();
    raise();
    activateWindow();
    m_ui.familyCombo->setFocus();
}

void SignalsDialog::showEvent(QShowEvent* event)
{
    // Until the user chooses, a save takes the output's format as it is now.
    if (!m_fileFormatSet) {
        const StreamFormat format = m_outputFormat ? m_outputFormat() : StreamFormat{};
        chooseData(m_ui.fileRateCombo, format.rate);
        chooseData(m_ui.fileSampleCombo, static_cast<int>(format.sample));
        fileFormatChosen();
        // fileFormatChosen() was called for the length limit and the level texts, but it also sets
        // this flag. Clearing it lets the next showing follow the output again.
        m_fileFormatSet = false;
    }
    playbackChanged();
    QDialog::showEvent(event);
}

Family SignalsDialog::family() const { return itemData<Family>(m_ui.familyCombo); }

StreamFormat SignalsDialog::fileFormat() const
{
    return {m_ui.fileRateCombo->currentData().toInt(), itemData<SampleFormat>(m_ui.fileSampleCombo)};
}

// Reads the hidden fields as well, so a request also carries values its family has no field for.
SignalRequest SignalsDialog::request() const
{
    SignalRequest r;
    r.family = family();
    r.f1 = m_ui.f1Box->value();
    r.f2 = m_ui.f2Box->value();
    r.level = {m_ui.levelBox->value(), itemData<signals::LevelMeasure>(m_ui.measureCombo)};
    r.dutyPercent = m_ui.dutyBox->value();
    r.digital = m_ui.digitalCheck->isChecked();
    r.colour = itemData<signals::NoiseColour>(m_ui.colourCombo);
    r.periodicK = m_ui.periodicCombo->currentData().toInt();
    r.bandLimited = m_ui.bandLimitedCheck->isChecked();
    r.seed = static_cast<uint64_t>(m_ui.seedBox->value());
    r.cyclesOn = m_ui.cyclesOnBox->value();
    r.cyclesOff = m_ui.cyclesOffBox->value();
    r.offMs = m_ui.offMsBox->value();
    r.hann = m_ui.hannCheck->isChecked();
    r.ratio = m_ui.ratioBox->value();
    r.tones = m_ui.tonesBox->value();
    // The result can be dropped here because fieldProblem() reads the same text again, and no
    // source is made while it reports a problem.
    readToneList(m_ui.toneListEdit->text(), r.toneList);
    r.fftLengthK = m_ui.fftLengthCombo->currentData().toInt();
    r.seconds = m_ui.secondsBox->value();
    return r;
}

void SignalsDialog::fillFields(const SignalRequest& r)
{
    // Each setter below may emit a change signal. Without the flag, familyChosen() would store
    // half-filled fields as a family's settings.
    m_filling = true;
    chooseData(m_ui.familyCombo, static_cast<int>(r.family));
    m_ui.f1Box->setValue(r.f1);
    m_ui.f2Box->setValue(r.f2);
    m_ui.levelBox->setValue(r.level.dbfs);
    chooseData(m_ui.measureCombo, static_cast<int>(r.level.measure));
    m_ui.dutyBox->setValue(r.dutyPercent);
    m_ui.digitalCheck->setChecked(r.digital);
    chooseData(m_ui.colourCombo, static_cast<int>(r.colour));
    chooseData(m_ui.periodicCombo, r.periodicK);
    m_ui.bandLimitedCheck->setChecked(r.bandLimited);
    // The box holds an int, so a larger seed is cut to INT_MAX instead of wrapping to a negative
    // number.
    m_ui.seedBox->setValue(static_cast<int>(std::min<uint64_t>(r.seed, INT_MAX)));
    m_ui.cyclesOnBox->setValue(r.cyclesOn);
    m_ui.cyclesOffBox->setValue(r.cyclesOff);
    m_ui.offMsBox->setValue(r.offMs);
    m_ui.hannCheck->setChecked(r.hann);
    m_ui.ratioBox->setValue(r.ratio);
    m_ui.tonesBox->setValue(r.tones);
    m_ui.toneListEdit->setText(toListText(r.toneList));
    chooseData(m_ui.fftLengthCombo, r.fftLengthK);
    m_ui.secondsBox->setValue(r.seconds);
    // A two-tone standard whose pair the request holds is shown as chosen.
    TwoToneStandard standard = TwoToneStandard::Custom;
    // The comparison is exact: a pair that differs in any of the three figures shows as Custom.
    for (const TwoToneStandard s : {TwoToneStandard::Smpte, TwoToneStandard::Din, TwoToneStandard::Ccif}) {
        const TwoToneInfo info = twoToneInfo(s);
        if (info.f1 == r.f1 && info.f2 == r.f2 && info.ratio == r.ratio)
            standard = s;
    }
    // Chosen before showFieldsOf(), which reads this list to decide whether the frequencies and
    // the ratio can be edited.
    chooseData(m_ui.twoToneCombo, static_cast<int>(standard));
    m_shown = familyIndex(r.family);
    showFieldsOf(r.family);
    // Cleared before updateLevelTexts(), which would otherwise return without doing anything.
    m_filling = false;
    updateLevelTexts();
}

// fieldWidgets is indexed by the value of SignalField, so the two must keep the same order. An
// entry may be null and is then skipped.
void SignalsDialog::showFieldsOf(Family family)
{
    const std::vector<SignalField> shown = fieldsOf(family);
    for (size_t i = 0; i < m_ui.fieldWidgets.size(); ++i) {
        QWidget* w = m_ui.fieldWidgets[i];
        const bool on = std::find(shown.begin(), shown.end(), static_cast<SignalField>(i)) != shown.end();
        if (w)
            m_ui.form->setRowVisible(w, on);
    }
    // A standard pair's frequencies and ratio are its own; a noise's band
    // edges count only when it is band-limited.
    const bool custom =
        family != Family::TwoTone || itemData<TwoToneStandard>(m_ui.twoToneCombo) == TwoToneStandard::Custom;
    const bool band = family != Family::Noise || m_ui.bandLimitedCheck->isChecked();
    // Both conditions must hold, but each can fail for one family only: a standard pair locks the
    // boxes for TwoTone, an unticked band limit for Noise. The other families leave them enabled.
    m_ui.f1Box->setEnabled(custom && band);
    m_ui.f2Box->setEnabled(custom && band);
    m_ui.ratioBox->setEnabled(custom);
    adjustSize();
}

void SignalsDialog::familyChosen()
{
    if (m_filling)
        return;
    // The shown family keeps its settings; the chosen one takes up its own.
    SignalRequest kept = request();
    // The list already stands at the new family while the fields still hold the old one's values,
    // so request() names the wrong family. Going from entry 0 to entry 3, the fields are stored in
    // m_requests[0] under family 0; fillFields() then loads entry 3 and sets m_shown to 3.
    kept.family = signals::families()[m_shown].family;
    m_requests[m_shown] = kept;
    fillFields(m_requests[familyIndex(family())]);
}

void SignalsDialog::twoToneChosen()
{
    if (m_filling)
        return;
    const auto standard = itemData<TwoToneStandard>(m_ui.twoToneCombo);
    if (standard != TwoToneStandard::Custom) {
        const TwoToneInfo info = twoToneInfo(standard);
        // The flag holds back the handler of each box, so that a playing signal never gets one new
        // frequency with one old. The single liveSettingChanged() below passes on the whole pair.
        // Custom skips this and keeps the present figures, now open to editing.
        m_filling = true;
        m_ui.f1Box->setValue(info.f1);
        m_ui.f2Box->setValue(info.f2);
        m_ui.ratioBox->setValue(info.ratio);
        m_filling = false;
    }
    showFieldsOf(family());
    liveSettingChanged();
}

// Changes which boxes are enabled and the level texts; a signal already playing is not touched.
void SignalsDialog::bandLimitChanged()
{
    if (m_filling)
        return;
    showFieldsOf(family());
    updateLevelTexts();
}

void SignalsDialog::fileFormatChosen()
{
    m_fileFormatSet = true;
    // A file holds at most what a plain wave file can.
    const StreamFormat format = fileFormat();
    // Rounded down to whole seconds so that the longest choice still fits: if 100000 frames fitted
    // at 48000 Hz, 2.08 s would become 2 s. A longer time already in the box is lowered to the new
    // maximum.
    m_ui.fileSecondsBox->setMaximum(std::floor(static_cast<double>(maxPlainFrames(format)) / format.rate));
    updateLevelTexts();
}

std::string SignalsDialog::fieldProblem() const
{
    std::vector<double> tones;
    // Only Multitone is held to the tone list, so unreadable text left there does not block
    // another family.
    if (family() == Family::Multitone && !readToneList(m_ui.toneListEdit->text(), tones))
        return "The tone list must be frequencies in hertz between commas, with a decimal point: "
               "100, 1000.5, 10000";
    return "";
}

void SignalsDialog::updateLevelTexts()
{
    if (m_filling)
        return;
    const SignalRequest r = request();
    const StreamFormat format = fileFormat();
    std::string text;
    std::string note;
    // This source is made only for its level figures and is dropped on return. It is made at the
    // file's rate, which may differ from the rate a signal is playing at.
    const std::unique_ptr<signals::SignalSource> source =
        fieldProblem().empty() ? signals::makeSource(r, format.rate) : nullptr;
    if (source) {
        text = signals::levelText(r.level, source->levelFigures());
        note = signals::levelProblem(r.level, source->levelFigures());
    }
    // A level problem takes precedence over the note. Without a source the level text stays empty,
    // but the note can still be given, as it needs only the level and the sample format.
    if (note.empty())
        note = signals::levelNote(r.level, format.sample);
    m_ui.levelTextLabel->setText(QString::fromStdString(text));
    m_ui.levelNoteLabel->setText(QString::fromStdString(note));
}

void SignalsDialog::liveSettingChanged()
{
    if (m_filling)
        return;
    updateLevelTexts();
    if (!isPlayingSignal())
        return;
    // Only what the signal can take is taken up, at the rate it plays at: a
    // level that would clip, or frequencies the family refuses, wait for a
    // Start, which says why.
    const SignalRequest r = request();
    const bool inverted = m_ui.invertCheck->isChecked();
    // The checks are separate, so a refused level does not hold back good frequencies, nor the
    // other way round. r is captured by reference, so the function has to run before this handler
    // returns.
    m_playback.changeSignal([&r, inverted](signals::SignalRenderer& renderer) {
        if (signals::levelProblem(r.level, renderer.figures()).empty())
            renderer.setLevel(r.level);
        renderer.setInverted(inverted);
        if (signals::requestProblem(r, renderer.format().rate).empty())
            renderer.setFrequencies(r.f1, r.f2);
    });
}

std::unique_ptr<signals::SignalSource> SignalsDialog::checkedSource(const SignalRequest& request, int32_t rate,
                                                                    const QString& refusal)
{
    // The order matters: a tone list that does not read leaves the request incomplete, and the
    // level can be judged only by the figures of a source made from a valid request. The first
    // problem found is the one shown.
    std::string problem = fieldProblem();
    if (problem.empty())
        problem = signals::requestProblem(request, rate);
    std::unique_ptr<signals::SignalSource> source;
    if (problem.empty()) {
        source = signals::makeSource(request, rate);
        if (source)
            problem = signals::levelProblem(request.level, source->levelFigures());
    }
    if (problem.empty() && source)
        return source;
    showWarningMessage(this, refusal + QString::fromStdString(problem));
    return nullptr;
}

void SignalsDialog::startOrStop()
{
    if (isPlayingSignal()) {
        m_playback.stop();
        playbackChanged();
        return;
    }
    const SignalRequest r = request();
    // The format comes first because the request is checked, and its source made, at the rate it
    // will play at.
    const StreamFormat format = m_playback.chooseSignalFormat();
    std::unique_ptr<signals::SignalSource> source = checkedSource(r, format.rate, {});
    if (!source)
        return;
    auto renderer = std::make_unique<signals::SignalRenderer>(std::move(source), format, r.level, m_dither());
    // Set before the renderer is handed over; after the move below, changes go through
    // changeSignal().
    renderer->setInverted(m_ui.invertCheck->isChecked());
    m_playback.startSignal(std::move(renderer));
    playbackChanged();
}

bool SignalsDialog::isPlayingSignal() const { return m_playback.isPlayingSignal(); }

void SignalsDialog::playbackChanged()
{
    // The text follows the playback's own state, not a flag kept here, so this has to be called
    // whenever a signal starts or stops.
    m_ui.startButton->setText(isPlayingSignal() ? QStringLiteral("S&top") : QStringLiteral("&Start"));
}

// Made at the first save, as the window's own.
QFileDialog* SignalsDialog::saveDialog()
{
    if (!m_saveDialog) {
        // Owned by this dialog as its child and kept between saves.
        m_saveDialog = new QFileDialog(this, QStringLiteral("Save signal as Wave file"));
        m_saveDialog->setAcceptMode(QFileDialog::AcceptSave);
        m_saveDialog->setFileMode(QFileDialog::AnyFile);
        m_saveDialog->setNameFilters(waveFileTypes());
        m_saveDialog->setDefaultSuffix(QStringLiteral("wav"));
    }
    return m_saveDialog;
}

void SignalsDialog::saveAs()
{
    // The file type offered first is the format the dialog shows; the one
    // chosen is the file's.
    saveDialog()->selectNameFilter(waveFileType(fileFormat()));
    m_saveDialog->selectFile(m_lastSaveName);
    if (m_saveDialog->exec() != QDialog::Accepted || m_saveDialog->selectedFiles().isEmpty())
        return;
    const QString path = m_saveDialog->selectedFiles().constFirst();
    // Remembered before the checks, so that a save that is refused or fails offers the same name
    // next time.
    m_lastSaveName = path;
    // The chosen type is put into the lists before the format is read below, so that the file and
    // the dialog agree. A filter that names no format leaves the lists as they are.
    if (const std::optional<StreamFormat> chosen = formatOfWaveFileType(m_saveDialog->selectedNameFilter())) {
        chooseData(m_ui.fileRateCombo, chosen->rate);
        chooseData(m_ui.fileSampleCombo, static_cast<int>(chosen->sample));
        fileFormatChosen();
    }

    const SignalRequest r = request();
    const StreamFormat format = fileFormat();
    std::unique_ptr<signals::SignalSource> source =
        checkedSource(r, format.rate, QStringLiteral("Cannot save %1: ").arg(path));
    if (!source)
        return;
    // A signal without a length of its own is saved for the file's length.
    std::optional<uint64_t> frames;
    // Asked before the source is moved into the renderer. For 2.5 s at 44100 Hz this gives 110250
    // frames; a signal with its own length leaves frames empty.
    if (!source->lengthFrames())
        frames = static_cast<uint64_t>(std::llround(m_ui.fileSecondsBox->value() * format.rate));
    signals::SignalRenderer renderer(std::move(source), format, r.level, m_dither());
    renderer.setInverted(m_ui.invertCheck->isChecked());
    const SaveResult result =
        signals::saveSignalFile(renderer, QFile::encodeName(path).toStdString(), localDateText(), frames);
    // Only a failed save brings up a message.
    if (!result.saved)
        showPlainMessage(this, QString::fromStdString(result.message));
}

}  // namespace zv::ui
