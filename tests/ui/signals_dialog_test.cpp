// SPDX-License-Identifier: GPL-3.0-or-later
// The signals dialog, opened from the window's Signals menu over the
// scripted device: the menu's entries, what each family shows, the settings
// as the request takes them, what Start and Save refuse and write, the level
// texts, and every input reached by the keyboard.
#include "window_fixture.h"

#include "ui/signals_dialog.h"
#include "ui/wave_file_types.h"
#include "signals/signal_level.h"
#include "signals/signal_request.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <set>

using namespace zv;
using signals::Family;
using zv::test::DialogAnswers;
using zv::test::WindowFixture;

namespace {

QString caption(Family family)
{
    const std::string_view text = signals::familyInfo(family).caption;
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The dialog at `family`, opened from its menu entry.
ui::SignalsDialog* openAt(WindowFixture& f, Family family)
{
    for (QAction* entry : f.window->widgets().signalActions)
        if (entry->text() == caption(family) + "...")
            entry->trigger();
    QCoreApplication::processEvents();
    return f.window->widgets().signalsDialog;
}

// Types `text` over a box's value and presses Enter, as a user does.
void typeInto(QAbstractSpinBox* box, const QString& text)
{
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
    QCoreApplication::processEvents();
}

void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
    QCoreApplication::processEvents();
}

// Chooses the item captioned `text` with the keyboard: the combo's first
// item, then Down until it shows.
void pick(QComboBox* combo, const QString& text)
{
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < combo->count() && combo->currentText() != text; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    QCoreApplication::processEvents();
}

void check(QCheckBox* box, bool on)
{
    if (box->isChecked() != on) {
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
    }
    QCoreApplication::processEvents();
}

// The accessible names of the inputs the dialog shows now, in tab order.
QStringList shownInputs(const ui::SignalsDialog* d)
{
    QStringList names;
    for (QWidget* w : d->widgets().inputs)
        if (w->isVisibleTo(d) && !qobject_cast<QPushButton*>(w))
            names << w->accessibleName();
    return names;
}

// The level's figures of `request` at `rate`, where the family renders it.
std::optional<signals::LevelFigures> figuresOf(const signals::SignalRequest& request, int32_t rate)
{
    if (const auto source = signals::makeSource(request, rate))
        return source->levelFigures();
    return std::nullopt;
}

// What Start or Save must refuse `request` with at `rate`: the family's
// problem, else its level's, else nothing.
std::string refusalOf(const signals::SignalRequest& request, int32_t rate)
{
    std::string problem = signals::requestProblem(request, rate);
    if (problem.empty())
        if (const auto figures = figuresOf(request, rate))
            problem = signals::levelProblem(request.level, *figures);
    return problem;
}

// The save dialog: choose the type `type` (when given), type `path` and
// press Save.
DialogAnswers::Answer saveAs(const QString& path, const QString& type = {}, QString* offered = nullptr)
{
    return [path, type, offered](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
        if (offered)
            *offered = dialog->selectedNameFilter();
        if (!type.isEmpty())
            dialog->selectNameFilter(type);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!edit)
            return false;
        QMetaObject::invokeMethod(
            dialog,
            [dialog, edit, path] {
                edit->setText(path);
                static_cast<QDialog*>(dialog)->accept();
            },
            Qt::QueuedConnection);
        return true;
    };
}

// What assistive tools read as the widget's name.
QString accessibleName(QWidget* w)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name) : QString();
}

uint32_t field(const QByteArray& bytes, qsizetype at, int size)
{
    uint32_t value = 0;
    for (int i = 0; i < size && at + i < bytes.size(); ++i)
        value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

// The offset of the chunk `id` in a RIFF file's bytes, or -1.
qsizetype chunkAt(const QByteArray& bytes, const char* id)
{
    for (qsizetype at = 12; at + 8 <= bytes.size(); at += 8 + ((field(bytes, at + 4, 4) + 1) & ~1u))
        if (bytes.mid(at, 4) == id)
            return at;
    return -1;
}

// Sign changes a second in the left channel of stereo 16-bit samples:
// twice the frequency of a square.
double crossingsPerSecond(const std::vector<int16_t>& samples, int rate)
{
    int crossings = 0;
    for (size_t i = 2; i < samples.size(); i += 2)
        crossings += (samples[i] >= 0) != (samples[i - 2] >= 0);
    return samples.size() > 2 ? crossings * rate / (static_cast<double>(samples.size()) / 2.0) : 0.0;
}

// One case of the settings table: what the user sets in the dialog, and
// what the request must then hold.
struct SettingsCase {
    const char* name;
    Family family;
    std::function<void(const ui::SignalsDialogWidgets&)> set;
    std::function<void(const signals::SignalRequest&)> expect;
};

const std::vector<SettingsCase>& settingsCases()
{
    using W = ui::SignalsDialogWidgets;
    using R = signals::SignalRequest;
    static const std::vector<SettingsCase> cases{
        {"square: decimal F1, duty, digital, RMS level", Family::Square,
         [](const W& w) {
             typeInto(w.f1Box, "1000.125");
             typeInto(w.dutyBox, "25.5");
             check(w.digitalCheck, true);
             typeInto(w.levelBox, "-12.3");
             pick(w.measureCombo, "RMS");
         },
         [](const R& r) {
             QCOMPARE(r.f1, 1000.125);
             QCOMPARE(r.dutyPercent, 25.5);
             QVERIFY(r.digital);
             QCOMPARE(r.level, (signals::Level{-12.3, signals::LevelMeasure::Rms}));
         }},
        {"triangle: F1 to the thousandth, the lowest level", Family::Triangle,
         [](const W& w) {
             typeInto(w.f1Box, "0.001");
             typeInto(w.levelBox, "-120");
         },
         [](const R& r) {
             QCOMPARE(r.f1, 0.001);
             QCOMPARE(r.level, (signals::Level{-120.0, signals::LevelMeasure::Peak}));
         }},
        {"burst: cycles on and off, off time, Hann", Family::Burst,
         [](const W& w) {
             typeInto(w.f1Box, "440");
             typeInto(w.cyclesOnBox, "5");
             typeInto(w.cyclesOffBox, "20");
             typeInto(w.offMsBox, "12.5");
             check(w.hannCheck, true);
         },
         [](const R& r) {
             QCOMPARE(r.f1, 440.0);
             QCOMPARE(r.cyclesOn, 5);
             QCOMPARE(r.cyclesOff, 20);
             QCOMPARE(r.offMs, 12.5);
             QVERIFY(r.hann);
         }},
        {"two-tone: DIN", Family::TwoTone, [](const W& w) { pick(w.twoToneCombo, "DIN (250 Hz + 8 kHz, 4:1)"); },
         [](const R& r) {
             QCOMPARE(r.f1, 250.0);
             QCOMPARE(r.f2, 8000.0);
             QCOMPARE(r.ratio, 4.0);
         }},
        {"two-tone: CCIF", Family::TwoTone, [](const W& w) { pick(w.twoToneCombo, "CCIF (19 kHz + 20 kHz, 1:1)"); },
         [](const R& r) {
             QCOMPARE(r.f1, 19000.0);
             QCOMPARE(r.f2, 20000.0);
             QCOMPARE(r.ratio, 1.0);
         }},
        {"two-tone: a pair of one's own", Family::TwoTone,
         [](const W& w) {
             pick(w.twoToneCombo, "Custom");
             typeInto(w.f1Box, "1000");
             typeInto(w.f2Box, "1100.5");
             typeInto(w.ratioBox, "2.5");
         },
         [](const R& r) {
             QCOMPARE(r.f1, 1000.0);
             QCOMPARE(r.f2, 1100.5);
             QCOMPARE(r.ratio, 2.5);
         }},
        {"multitone: tones, a list, FFT length", Family::Multitone,
         [](const W& w) {
             typeInto(w.f1Box, "31.5");
             typeInto(w.f2Box, "16000");
             typeInto(w.tonesBox, "11");
             typeInto(w.toneListEdit, "100, 1000.5,10000");
             pick(w.fftLengthCombo, "2^18 (262144 frames)");
         },
         [](const R& r) {
             QCOMPARE(r.f1, 31.5);
             QCOMPARE(r.f2, 16000.0);
             QCOMPARE(r.tones, 11);
             QCOMPARE(r.toneList, (std::vector<double>{100.0, 1000.5, 10000.0}));
             QCOMPARE(r.fftLengthK, 18);
         }},
        {"exponential sweep: range and length", Family::ExpSweep,
         [](const W& w) {
             typeInto(w.f1Box, "22.5");
             typeInto(w.f2Box, "22000");
             typeInto(w.secondsBox, "5.25");
         },
         [](const R& r) {
             QCOMPARE(r.f1, 22.5);
             QCOMPARE(r.f2, 22000.0);
             QCOMPARE(r.seconds, 5.25);
         }},
        {"chirp: range and length", Family::Chirp,
         [](const W& w) {
             typeInto(w.f1Box, "100");
             typeInto(w.f2Box, "200");
             typeInto(w.secondsBox, "1");
         },
         [](const R& r) {
             QCOMPARE(r.f1, 100.0);
             QCOMPARE(r.f2, 200.0);
             QCOMPARE(r.seconds, 1.0);
         }},
        {"noise: periodic pink, band-limited, seed", Family::Noise,
         [](const W& w) {
             pick(w.colourCombo, "Pink");
             pick(w.periodicCombo, "2^16 (65536 frames)");
             check(w.bandLimitedCheck, true);
             typeInto(w.f1Box, "100");
             typeInto(w.f2Box, "10000");
             typeInto(w.seedBox, "42");
         },
         [](const R& r) {
             QCOMPARE(r.colour, signals::NoiseColour::Pink);
             QCOMPARE(r.periodicK, 16);
             QVERIFY(r.bandLimited);
             QCOMPARE(r.f1, 100.0);
             QCOMPARE(r.f2, 10000.0);
             QCOMPARE(r.seed, uint64_t{42});
         }},
        {"noise: random Gaussian white", Family::Noise,
         [](const W& w) {
             pick(w.colourCombo, "Gaussian white");
             pick(w.periodicCombo, "Random (never repeats)");
         },
         [](const R& r) {
             QCOMPARE(r.colour, signals::NoiseColour::Gaussian);
             QCOMPARE(r.periodicK, 0);
             QVERIFY(!r.bandLimited);
         }},
    };
    return cases;
}

}  // namespace

class SignalsDialogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
    }

    // One entry per family, in the table's order, each opening the one
    // dialog at its family with that family's settings and no others.
    void theMenuOpensTheDialogAtEachFamily_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QStringList>("shown");
        const QStringList level{"Level", "Peak or RMS", "Invert polarity", "File rate", "File sample format"};
        const auto row = [&level](Family family, const QStringList& own, bool fileLength = true) {
            QTest::newRow(qPrintable(caption(family)))
                << static_cast<int>(family)
                << (QStringList{"Signal"} + own + level + (fileLength ? QStringList{"File length"} : QStringList{}));
        };
        row(Family::Square, {"F1", "Duty cycle", "Plain square (digital)"});
        row(Family::Triangle, {"F1"});
        row(Family::Sawtooth, {"F1"});
        row(Family::Burst, {"F1", "Cycles on", "Cycles off", "Off time", "Hann-shaped bursts"});
        row(Family::TwoTone, {"Standard", "F1", "F2", "Ratio F1 : F2"});
        row(Family::Multitone, {"F1", "F2", "Number of tones", "Tone list (Hz, comma-separated)", "FFT size"});
        // A sweep has a length of its own: no file length.
        row(Family::ExpSweep, {"F1", "F2", "Sweep duration"}, false);
        row(Family::Chirp, {"F1", "F2", "Sweep duration"}, false);
        row(Family::Noise, {"Colour", "Period", "Band-limited to F1 .. F2", "F1", "F2", "Seed"});
    }

    void theMenuOpensTheDialogAtEachFamily()
    {
        QFETCH(int, family);
        QFETCH(QStringList, shown);
        WindowFixture f;
        const QList<QAction*> menus = f.window->menuBar()->actions();
        QCOMPARE(menus.size(), 4);
        QCOMPARE(menus[2]->text(), QString("S&ignals"));
        QStringList entries;
        for (QAction* entry : f.window->widgets().signalsMenu->actions())
            entries << entry->text();
        QStringList expected;
        for (const signals::FamilyInfo& info : signals::families())
            expected << caption(info.family) + "...";
        QCOMPARE(entries, expected);

        // Another family first: the entry must switch the open dialog.
        ui::SignalsDialog* first = openAt(f, family == 0 ? Family::Noise : Family::Square);
        QVERIFY(first);
        ui::SignalsDialog* d = openAt(f, static_cast<Family>(family));
        QCOMPARE(d, first);
        QCOMPARE(f.window->findChildren<ui::SignalsDialog*>().size(), 1);
        QVERIFY(d->isVisible());
        QCOMPARE(static_cast<int>(d->family()), family);
        QCOMPARE(d->widgets().familyCombo->currentText(), caption(static_cast<Family>(family)));
        QCOMPARE(shownInputs(d), shown);
    }

    // Each family's settings, set as a user would, are what the request holds.
    void theFieldsMapToTheRequest_data()
    {
        QTest::addColumn<int>("at");
        for (size_t i = 0; i < settingsCases().size(); ++i)
            QTest::newRow(settingsCases()[i].name) << static_cast<int>(i);
    }

    void theFieldsMapToTheRequest()
    {
        QFETCH(int, at);
        const SettingsCase& c = settingsCases()[static_cast<size_t>(at)];
        WindowFixture f;
        ui::SignalsDialog* d = openAt(f, c.family);
        QVERIFY(d);
        c.set(d->widgets());
        const signals::SignalRequest r = d->request();
        QCOMPARE(r.family, c.family);
        c.expect(r);
    }

    // A family keeps its settings while another is shown; each starts from
    // settings of its own (a sweep from 20 Hz to 20 kHz, a two-tone SMPTE's).
    void eachFamilyKeepsItsOwnSettings()
    {
        WindowFixture f;
        ui::SignalsDialog* d = openAt(f, Family::Square);
        typeInto(d->widgets().f1Box, "1234.5");
        typeInto(d->widgets().levelBox, "-30");
        d = openAt(f, Family::ExpSweep);
        QCOMPARE(d->request().f1, 20.0);
        QCOMPARE(d->request().f2, 20000.0);
        QCOMPARE(d->request().level.dbfs, -20.0);
        typeInto(d->widgets().secondsBox, "3");
        d = openAt(f, Family::TwoTone);
        QCOMPARE(d->request().f1, 60.0);
        QCOMPARE(d->request().f2, 7000.0);
        QCOMPARE(d->request().ratio, 4.0);
        QVERIFY(!d->widgets().f1Box->isEnabled());  // a standard's own pair
        d = openAt(f, Family::Square);
        QCOMPARE(d->request().f1, 1234.5);
        QCOMPARE(d->request().level.dbfs, -30.0);
        d = openAt(f, Family::ExpSweep);
        QCOMPARE(d->request().seconds, 3.0);
    }

    // Start refuses what the family cannot render, or a level it cannot
    // reach, with the message that says why, and opens nothing.
    void startRefusesWithTheMessageAndStartsNothing_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("f1");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("measure");
        // 0 dBFS RMS clips every family: their peaks lie above their RMS.
        QTest::newRow("square at 0 dBFS RMS") << int(Family::Square) << "1000"
                                              << "0"
                                              << "RMS";
        QTest::newRow("noise at 0 dBFS RMS") << int(Family::Noise) << ""
                                             << "0"
                                             << "RMS";
        QTest::newRow("sweep at 0 dBFS RMS") << int(Family::ExpSweep) << ""
                                             << "0"
                                             << "RMS";
        // Above the highest tone of the output's 44100 Hz.
        QTest::newRow("square above half the rate") << int(Family::Square) << "30000"
                                                    << "-20"
                                                    << "Peak";
        QTest::newRow("burst at 0 Hz") << int(Family::Burst) << "0"
                                       << "-20"
                                       << "Peak";
        QTest::newRow("two-tone above half the rate") << int(Family::TwoTone) << ""
                                                      << "-20"
                                                      << "Peak";  // 19 kHz + 23 kHz, set below
    }

    void startRefusesWithTheMessageAndStartsNothing()
    {
        QFETCH(int, family);
        QFETCH(QString, f1);
        QFETCH(QString, level);
        QFETCH(QString, measure);
        WindowFixture f;
        f.dev->ownFormat = StreamFormat{44100, SampleFormat::S16};
        ui::SignalsDialog* d = openAt(f, static_cast<Family>(family));
        if (!f1.isEmpty())
            typeInto(d->widgets().f1Box, f1);
        if (static_cast<Family>(family) == Family::TwoTone) {
            pick(d->widgets().twoToneCombo, "Custom");
            typeInto(d->widgets().f1Box, "19000");
            typeInto(d->widgets().f2Box, "23000");
        }
        typeInto(d->widgets().levelBox, level);
        pick(d->widgets().measureCombo, measure);
        const std::string expected = refusalOf(d->request(), 44100);
        QVERIFY(!expected.empty());

        QTest::mouseClick(d->widgets().startButton, Qt::LeftButton);
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        QCOMPARE(f.messages[0].text, QString::fromStdString(expected));
        QCOMPARE(f.device->opens, 0);
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.window->widgets().lamp->stateText(), QString("stopped"));
        QCOMPARE(d->widgets().startButton->text(), QString("&Start"));
    }

    // Start plays through the window's playback (its lamp lit, at the
    // output's format); F1, the level and the polarity reach the signal
    // playing; a level that would clip is not taken, and says so; Stop, or
    // the window's own Start, ends it and Start's caption follows.
    void startPlaysThroughTheWindowAndChangesLive()
    {
        WindowFixture f;
        f.dev->ownFormat = StreamFormat{44100, SampleFormat::S16};
        ui::SignalsDialog* d = openAt(f, Family::Square);
        const ui::SignalsDialogWidgets& w = d->widgets();
        typeInto(w.f1Box, "1000");
        typeInto(w.levelBox, "-20");
        QTest::mouseClick(w.startButton, Qt::LeftButton);
        f.pump();
        QVERIFY2(f.messages.empty(), f.messages.empty() ? "" : qPrintable(f.messages[0].text));
        QVERIFY(f.playback().isPlayingSignal());
        QCOMPARE(f.device->opens, 1);
        QCOMPARE(f.dev->format.sampleRate, 44100u);
        QCOMPARE(f.window->widgets().lamp->stateText(), QString("playing"));
        QCOMPARE(w.startButton->text(), QString("S&top"));
        for (int i = 0; i < 3; ++i)
            f.complete();
        const double before = crossingsPerSecond(f.dev->blocks.back().samples, 44100);
        QVERIFY2(std::abs(before - 2000) < 100, qPrintable(QString::number(before)));

        typeInto(w.f1Box, "2000");
        f.pump();
        const double after = crossingsPerSecond(f.dev->blocks.back().samples, 44100);
        QVERIFY2(std::abs(after - 4000) < 150, qPrintable(QString::number(after)));
        check(w.invertCheck, true);
        typeInto(w.levelBox, "-26.5");
        pick(w.measureCombo, "RMS");
        signals::Level level;
        bool inverted = false;
        f.playback().changeSignal([&](signals::SignalRenderer& r) {
            level = r.level();
            inverted = r.inverted();
        });
        QCOMPARE(level, (signals::Level{-26.5, signals::LevelMeasure::Rms}));
        QVERIFY(inverted);

        // 0 dBFS peak would clip a band-limited square: kept as it was.
        pick(w.measureCombo, "Peak");
        typeInto(w.levelBox, "0");
        f.playback().changeSignal([&](signals::SignalRenderer& r) { level = r.level(); });
        QCOMPARE(level.dbfs, -26.5);
        QVERIFY2(w.levelNoteLabel->text().contains("would clip"), qPrintable(w.levelNoteLabel->text()));
        QVERIFY(f.messages.empty());

        QTest::mouseClick(w.startButton, Qt::LeftButton);
        f.pump();
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.window->widgets().lamp->stateText(), QString("stopped"));
        QCOMPARE(w.startButton->text(), QString("&Start"));

        // Started again, then stopped by the window's own button.
        typeInto(w.levelBox, "-20");
        QTest::mouseClick(w.startButton, Qt::LeftButton);
        f.pump();
        QVERIFY(f.playback().isPlayingSignal());
        f.start();
        QVERIFY(!f.playback().isPlayingSignal());
        QCOMPARE(w.startButton->text(), QString("&Start"));
    }

    // A tone list that does not read is refused before anything is made.
    void aToneListThatDoesNotReadIsRefused()
    {
        WindowFixture f;
        ui::SignalsDialog* d = openAt(f, Family::Multitone);
        typeInto(d->widgets().toneListEdit, "100, 1k, 10000");
        QTest::mouseClick(d->widgets().startButton, Qt::LeftButton);
        QCOMPARE(f.messages.size(), size_t{1});
        QVERIFY2(f.messages[0].text.startsWith("The tone list must be frequencies in hertz"),
                 qPrintable(f.messages[0].text));
        QCOMPARE(f.device->opens, 0);
    }

    // The label beside the level shows it with its other figure, and the
    // note what the file's samples cannot resolve.
    void theLevelTextsFollowTheLevelAndTheFormat()
    {
        WindowFixture f;
        ui::SignalsDialog* d = openAt(f, Family::Square);
        const ui::SignalsDialogWidgets& w = d->widgets();
        pick(w.fileSampleCombo, "16-bit");
        typeInto(w.levelBox, "-95");
        pick(w.measureCombo, "RMS");
        const signals::Level low{-95.0, signals::LevelMeasure::Rms};
        QCOMPARE(w.levelNoteLabel->text(), QString::fromStdString(signals::levelNote(low, SampleFormat::S16)));
        QVERIFY(!w.levelNoteLabel->text().isEmpty());
        pick(w.fileSampleCombo, "24-bit");
        QCOMPARE(w.levelNoteLabel->text(), QString());
        typeInto(w.levelBox, "-20");
        pick(w.fileRateCombo, "48000 Hz");
        const auto figures = figuresOf(d->request(), 48000);
        const signals::Level level{-20.0, signals::LevelMeasure::Rms};
        QCOMPARE(w.levelTextLabel->text(),
                 figures ? QString::fromStdString(signals::levelText(level, *figures)) : QString());
    }

    // Save As: the file dialog offers every format's type, the dialog's
    // format chosen; the type chosen there is the file's. A family that
    // renders writes its file; one that cannot says why, and writes nothing.
    void saveAsWritesTheFileOrSaysWhyNot_data()
    {
        QTest::addColumn<int>("family");
        for (const signals::FamilyInfo& info : signals::families())
            QTest::newRow(qPrintable(caption(info.family))) << static_cast<int>(info.family);
    }

    void saveAsWritesTheFileOrSaysWhyNot()
    {
        QFETCH(int, family);
        WindowFixture f;
        f.dev->ownFormat = StreamFormat{48000, SampleFormat::S24};
        ui::SignalsDialog* d = openAt(f, static_cast<Family>(family));
        QCOMPARE(d->fileFormat(), (StreamFormat{48000, SampleFormat::S24}));  // the output's
        // A file's length starts at the window's tone's 10 s.
        QCOMPARE(d->widgets().fileSecondsBox->value(), 10.0);
        if (d->widgets().fileSecondsBox->isVisibleTo(d))
            typeInto(d->widgets().fileSecondsBox, "0.5");
        if (d->widgets().secondsBox->isVisibleTo(d))
            typeInto(d->widgets().secondsBox, "0.25");
        typeInto(d->widgets().levelBox, "-30");
        const QString path = m_temp->filePath("signal.wav");
        QString offered;
        const StreamFormat chosen{96000, SampleFormat::F32};
        DialogAnswers answers({saveAs(path, ui::waveFileType(chosen), &offered)});
        QTest::mouseClick(d->widgets().saveButton, Qt::LeftButton);
        QVERIFY(answers.allUsed());
        QCOMPARE(offered, ui::waveFileType({48000, SampleFormat::S24}));
        QCOMPARE(d->fileFormat(), chosen);

        const std::string problem = refusalOf(d->request(), chosen.rate);
        if (!problem.empty()) {
            QCOMPARE(f.messages.size(), size_t{1});
            QCOMPARE(f.messages[0].text, QString("Cannot save %1: %2").arg(path, QString::fromStdString(problem)));
            QVERIFY(!QFile::exists(path));
            return;
        }
        QVERIFY2(f.messages.empty(), f.messages.empty() ? "" : qPrintable(f.messages[0].text));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes.left(4), QByteArray("RIFF"));
        const auto source = signals::makeSource(d->request(), chosen.rate);
        const uint64_t frames = source->lengthFrames().value_or(48000);  // 0.5 s at 96 kHz
        const qsizetype format = chunkAt(bytes, "fmt ");
        const qsizetype data = chunkAt(bytes, "data");
        QVERIFY(format > 0 && data > 0);
        QCOMPARE(field(bytes, format + 10, 2), 2u);  // channels
        QCOMPARE(field(bytes, format + 12, 4), 96000u);
        QCOMPARE(field(bytes, format + 22, 2), 32u);
        QCOMPARE(uint64_t{field(bytes, data + 4, 4)}, frames * 8);
    }

    // Invert reaches a save: the inverted file holds the plain one's samples
    // negated, from the first.
    void anInvertedSaveIsThePlainOneUpsideDown()
    {
        WindowFixture f;
        f.dev->ownFormat = StreamFormat{48000, SampleFormat::F32};
        ui::SignalsDialog* d = openAt(f, Family::Burst);
        typeInto(d->widgets().fileSecondsBox, "0.1");
        const auto save = [&](const QString& name) {
            DialogAnswers answers({saveAs(m_temp->filePath(name))});
            QTest::mouseClick(d->widgets().saveButton, Qt::LeftButton);
            QFile file(m_temp->filePath(name));
            return answers.allUsed() && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray plain = save("plain.wav");
        check(d->widgets().invertCheck, true);
        const QByteArray inverted = save("inverted.wav");
        QVERIFY2(f.messages.empty(), f.messages.empty() ? "" : qPrintable(f.messages[0].text));
        const qsizetype data = chunkAt(plain, "data");
        QVERIFY(data > 0);
        QCOMPARE(chunkAt(inverted, "data"), data);
        const uint32_t bytes = field(plain, data + 4, 4);
        QCOMPARE(bytes, 4800u * 8);
        int nonZero = 0;
        for (qsizetype at = data + 8; at < data + 8 + bytes; at += 4) {
            float a = 0;
            float b = 0;
            std::memcpy(&a, plain.constData() + at, 4);
            std::memcpy(&b, inverted.constData() + at, 4);
            QVERIFY2(b == -a, qPrintable(QString("frame %1: %2 and %3").arg((at - data - 8) / 8).arg(a).arg(b)));
            nonZero += a != 0;
        }
        QVERIFY(nonZero > 400);  // the first burst: 10 cycles of 1 kHz
    }

    // Every input has a name, takes the focus by Tab and is reached by Tab
    // from the first; each label's mnemonic moves to its field, and no two
    // controls shown share a mnemonic.
    void everyInputIsReachedByTheKeyboard_data()
    {
        QTest::addColumn<int>("family");
        for (const signals::FamilyInfo& info : signals::families())
            QTest::newRow(qPrintable(caption(info.family))) << static_cast<int>(info.family);
    }

    void everyInputIsReachedByTheKeyboard()
    {
        QFETCH(int, family);
        WindowFixture f;
        QVERIFY(f.show());
        ui::SignalsDialog* d = openAt(f, static_cast<Family>(family));
        QVERIFY(QTest::qWaitForWindowActive(d));
        // Enabled: a standard two-tone's and a plain noise's frequencies are not.
        if (static_cast<Family>(family) == Family::TwoTone)
            pick(d->widgets().twoToneCombo, "Custom");
        if (static_cast<Family>(family) == Family::Noise)
            check(d->widgets().bandLimitedCheck, true);

        std::set<QWidget*> shown;
        for (QWidget* w : d->widgets().inputs) {
            if (!w->isVisibleTo(d))
                continue;
            shown.insert(w);
            QVERIFY2(!accessibleName(w).isEmpty(), w->metaObject()->className());
            QVERIFY2((w->focusPolicy() & Qt::TabFocus) != 0, qPrintable(w->accessibleName()));
            QVERIFY2(w->isEnabled(), qPrintable(w->accessibleName()));
        }
        std::set<QWidget*> reached;
        d->widgets().familyCombo->setFocus();
        for (size_t i = 0; i < 2 * shown.size() && QApplication::focusWidget(); ++i) {
            QWidget* at = QApplication::focusWidget();
            // A spin box's own line edit stands for the box.
            if (auto* box = qobject_cast<QAbstractSpinBox*>(at->parentWidget()))
                at = box;
            reached.insert(at);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        for (QWidget* w : shown)
            QVERIFY2(reached.count(w) == 1, qPrintable(w->accessibleName() + " is not reached by Tab"));

        // Mnemonics: the labels' move to their fields.
        std::map<QChar, QString> mnemonics;
        const auto mnemonicOf = [](const QString& text) {
            const qsizetype at = text.indexOf('&');
            return at >= 0 && at + 1 < text.size() ? text[at + 1].toLower() : QChar();
        };
        const auto note = [&mnemonics, &mnemonicOf](const QString& text) {
            const QChar key = mnemonicOf(text);
            if (key.isNull())
                return;
            QVERIFY2(mnemonics.emplace(key, text).second,
                     qPrintable(text + " shares its mnemonic with " + mnemonics[key]));
        };
        for (QLabel* label : d->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(d) || mnemonicOf(label->text()).isNull())
                continue;
            QVERIFY2(label->buddy(), qPrintable(label->text()));
            note(label->text());
            const QChar key = mnemonicOf(label->text());
            d->widgets().closeButton->setFocus();
            QTest::keyClick(d, key.toLatin1(), Qt::AltModifier);
            QWidget* at = QApplication::focusWidget();
            if (at && qobject_cast<QAbstractSpinBox*>(at->parentWidget()))
                at = at->parentWidget();
            QVERIFY2(at == label->buddy(), qPrintable(label->text()));
        }
        for (QAbstractButton* b : d->findChildren<QAbstractButton*>())
            if (b->isVisibleTo(d))
                note(b->text());
    }

private:
    std::unique_ptr<QTemporaryDir> m_temp;
};

QTEST_MAIN(SignalsDialogTest)
#include "signals_dialog_test.moc"
