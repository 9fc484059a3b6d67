// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement window over the scripted output and the scripted input:
// the Measure menu opens it, a scripted loopback (what was played recorded
// back a known number of frames late) measures as a flat response at that
// delay, repeats average, measurements are kept and overlaid, the saves
// write their files, the live spectrum redraws ten times a second or more,
// a silent input says so, and every field is reached from the keyboard.
#include "ui/main_window.h"
#include "ui/measurement_window.h"
#include "ui/messages.h"
#include "ui/response_plot.h"
#include "ui/settings_file.h"
#include "audio/device_result.h"
#include "measure/measurement.h"
#include "support/scripted_device.h"
#include "support/scripted_input.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>

using namespace zv;
using zv::test::DialogAnswers;

namespace {

constexpr int32_t kRate = 48000;  // the scripted output's own rate
// The output's clock: its frame 0 played at this moment.
constexpr int64_t kClockMicros = 5'000'000;

// The scripted output as a loopback: every block it takes is heard at once
// and recorded back on the scripted input `delay` frames late, its left
// channel scaled by the gain of the playback it belongs to. Each playback's
// frame 0 is recorded a little after what the input has recorded when it
// opens, and the two devices' clocks say where.
class LoopDevice : public audio::ScriptedDevice {
public:
    LoopDevice(audio::EventQueue& queue, audio::ScriptedInput*& input) : ScriptedDevice(queue), m_input(input)
    {
        ownFormat = StreamFormat{kRate, SampleFormat::F32};
    }

    uint32_t open(const PcmFormat& asked) override
    {
        const uint32_t result = ScriptedDevice::open(asked);
        if (result == 0 && m_input) {
            m_played = 0;
            m_gain = gains.empty() ? 1.0 : gains[std::min(m_opens, gains.size() - 1)];
            ++m_opens;
            m_startsAt = static_cast<int64_t>(m_input->recorded()) + 2000;
            m_input->clock = audio::ClockPoint{kClockMicros, static_cast<double>(m_startsAt)};
        }
        return result;
    }
    uint32_t write(audio::StreamBlock* block) override
    {
        const uint32_t result = ScriptedDevice::write(block);
        if (result == 0 && block->samples() && m_input && loop) {
            const auto* stereo = reinterpret_cast<const float*>(block->samples());
            for (size_t f = 0; f < block->byteCount() / 8; ++f) {
                const auto at = static_cast<size_t>(m_startsAt + delay + static_cast<int64_t>(m_played++));
                const auto echoAt = at + static_cast<size_t>(echoFrames);
                if (m_input->source.size() <= echoAt)
                    m_input->source.resize(echoAt + 1, 0.0f);
                m_input->source[at] += static_cast<float>(m_gain * stereo[2 * f]);
                m_input->source[echoAt] += static_cast<float>(m_gain * echoGain * stereo[2 * f]);
            }
        }
        return result;
    }
    std::optional<audio::ClockPoint> speakerClock() const override
    {
        if (!isOpen)
            return std::nullopt;
        return audio::ClockPoint{kClockMicros, 0.0};
    }
    uint64_t heardFrames() const { return m_played; }
    // The recorded frame that holds the present playback's frame 0.
    int64_t startsAt() const { return m_startsAt; }

    int64_t delay = 1234;
    std::vector<double> gains;  // each playback's, in turn; the last for the rest
    bool loop = true;           // what is played is recorded back
    // An echo this much weaker and later, for a response with ripples.
    double echoGain = 0;
    int64_t echoFrames = 0;

private:
    audio::ScriptedInput*& m_input;
    uint64_t m_played = 0;
    int64_t m_startsAt = 0;
    size_t m_opens = 0;
    double m_gain = 1.0;
};

// The main window over the loopback and the scripted input, its messages
// recorded.
class Fixture {
public:
    Fixture()
    {
        static QTemporaryDir configDir;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
        QFile::remove(ui::settingsFilePath());
        ui::setMessageSink([this](const ui::Message& m) { messages.push_back(m.text); });
        window = std::make_unique<ui::MainWindow>(
            [this](audio::EventQueue& queue) {
                auto d = std::make_unique<LoopDevice>(queue, input);
                dev = d.get();
                return d;
            },
            [this](audio::InputQueue& queue) {
                auto i = std::make_unique<audio::ScriptedInput>(queue);
                i->inputs = {{"mic", "Built-in Microphone", false, "", std::nullopt, 2},
                             {"zv.monitor", "Monitor of Null Output", true, "zv", std::nullopt, 2}};
                input = i.get();
                return i;
            });
    }
    ~Fixture()
    {
        window.reset();
        ui::setMessageSink({});
    }

    ui::MeasurementWindow* openResponse()
    {
        if (!test::chooseMenuItem(window.get(), QStringLiteral("&Response...")))
            return nullptr;
        QCoreApplication::processEvents();
        return window->findChild<ui::MeasurementWindow*>();
    }

    // Sets the sweep's fields as a user would type them.
    static void setSweep(const ui::MeasurementWindowWidgets& ui, double seconds, int repeats = 1)
    {
        ui.secondsBox->setValue(seconds);
        ui.f1Box->setValue(20);
        ui.f2Box->setValue(20000);
        ui.levelBox->setValue(-12);
        ui.repeatsBox->setValue(repeats);
    }

    // Runs the two devices in step, 10 ms of frames at a time, the output
    // played no further ahead than what has been recorded, until the window
    // has measured.
    bool runLoopback(ui::MeasurementWindow* w)
    {
        // A new recording: nothing heard in it yet.
        if (input->recorded() == 0)
            input->source.clear();
        QCoreApplication::processEvents();
        for (int turn = 0; turn < 20000 && w->isMeasuring(); ++turn) {
            while (!dev->queued.empty() && dev->heardFrames() < input->recorded() + 4800) {
                dev->completeNext();
                QCoreApplication::processEvents();
            }
            // Half way through a sweep, long enough for the level's readout
            // to be shown.
            if (peakMidway.isEmpty() && window->playback().isPlayingSignal() &&
                static_cast<int64_t>(input->recorded()) > dev->startsAt() + dev->delay + kRate * 4 / 10) {
                QTest::qWait(250);
                peakMidway = w->widgets().peakLabel->text();
                rmsMidway = w->widgets().rmsLabel->text();
                clipMidway = w->widgets().clipLabel->isVisible();
            }
            input->deliver(kRate / 100);
            QCoreApplication::processEvents();
        }
        return !w->isMeasuring();
    }

    std::unique_ptr<ui::MainWindow> window;
    LoopDevice* dev = nullptr;
    audio::ScriptedInput* input = nullptr;
    std::vector<QString> messages;
    QString peakMidway;  // the input's level as shown while measuring
    QString rmsMidway;
    bool clipMidway = false;
};

// The largest departure from `level` dB of a curve between lowHz and highHz.
double largestDeparture(const ui::PlotCurve& curve, double level, double lowHz, double highHz)
{
    double worst = 0;
    for (size_t i = 0; i < curve.x.size(); ++i)
        if (curve.x[i] >= lowHz && curve.x[i] <= highHz)
            worst = std::max(worst, std::abs(curve.y[i] - level));
    return worst;
}

// The save dialog: type `path` and press Save.
DialogAnswers::Answer saveAs(const QString& path)
{
    return [path](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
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

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

uint16_t u16At(const QByteArray& bytes, qsizetype at)
{
    uint16_t v = 0;
    std::memcpy(&v, bytes.constData() + at, 2);
    return v;
}

// The format tag of a WAVE file's "fmt " chunk (the sub-format's, for an
// extensible one), its channels and bits per sample.
struct WaveHeader {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
};
WaveHeader waveHeader(const QByteArray& bytes)
{
    WaveHeader h;
    const qsizetype fmt = bytes.indexOf("fmt ");
    if (!bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE" || fmt < 0)
        return h;
    h.tag = u16At(bytes, fmt + 8);
    h.channels = u16At(bytes, fmt + 10);
    std::memcpy(&h.rate, bytes.constData() + fmt + 12, 4);
    h.bits = u16At(bytes, fmt + 22);
    if (h.tag == 0xFFFE)
        h.tag = u16At(bytes, fmt + 8 + 24);
    return h;
}

}  // namespace

class MeasurementWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theMeasureMenuOpensTheWindowAtEachPage()
    {
        Fixture f;
        const QList<QAction*> menus = f.window->menuBar()->actions();
        QCOMPARE(menus.last()->text(), QString("&Measure"));
        QVERIFY(!f.input);  // no input device, nor the server asked, before the window opens

        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        QVERIFY(w->isVisible());
        QCOMPARE(w->widgets().pages->currentWidget(), w->widgets().responsePage);
        QCOMPARE(f.input->listings, 1);
        // The default first and marked, a monitor named as a loopback.
        const QComboBox* inputs = w->widgets().inputCombo;
        QCOMPARE(inputs->count(), 2);
        QCOMPARE(inputs->itemText(0), QString("Loopback: Monitor of Null Output (default)"));
        QCOMPARE(inputs->itemData(0).toString(), QString("zv.monitor"));
        QCOMPARE(inputs->itemText(1), QString("Built-in Microphone"));

        QVERIFY(test::chooseMenuItem(f.window.get(), QStringLiteral("Live &spectrum...")));
        QCoreApplication::processEvents();
        QCOMPARE(f.window->findChildren<ui::MeasurementWindow*>().size(), 1);  // the same window
        QCOMPARE(w->widgets().pages->currentWidget(), w->widgets().spectrumPage);

        // No input to list: said where the inputs would be, and nothing
        // measures.
        f.input->listError = "Connection refused";
        QTest::mouseClick(w->widgets().refreshButton, Qt::LeftButton);
        QCOMPARE(inputs->itemText(0), QString("No inputs listed"));
        QCOMPARE(inputs->toolTip(), QString("Connection refused"));
        QVERIFY(!w->widgets().measureButton->isEnabled());
        QVERIFY(!w->widgets().spectrumButton->isEnabled());
    }

    void aLoopbackMeasuresItsDelayAndAFlatResponse()
    {
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        const ui::MeasurementWindowWidgets& ui = w->widgets();
        ui.inputCombo->setCurrentIndex(1);  // the microphone
        Fixture::setSweep(ui, 1.0);
        QTest::mouseClick(ui.measureButton, Qt::LeftButton);
        QVERIFY(w->isMeasuring());
        QCOMPARE(ui.measureButton->text(), QString("S&top"));
        QVERIFY(!ui.inputCombo->isEnabled());
        // The sweep plays once the input has recorded a little.
        QVERIFY(f.input->isOpen());
        QVERIFY(!f.window->playback().isPlayingSignal());
        for (int i = 0; i < 50 && !f.window->playback().isPlayingSignal(); ++i) {
            f.input->deliver(kRate / 100);
            QCoreApplication::processEvents();
        }
        QVERIFY(f.window->playback().isPlayingSignal());
        QVERIFY(f.runLoopback(w));
        QVERIFY2(f.messages.empty(), f.messages.empty() ? "" : qPrintable(f.messages.front()));

        // The input recorded as asked: the one chosen, at the playback's
        // rate, one channel.
        QCOMPARE(f.input->opens.size(), size_t{1});
        QCOMPARE(f.input->opens[0].name, std::string("mic"));
        QCOMPARE(f.input->opens[0].rate, kRate);
        QVERIFY(f.input->opens[0].channels == audio::InputChannels::Mono);
        QVERIFY(!f.input->isOpen());
        QVERIFY(!f.window->playback().isPlayingSignal());

        QCOMPARE(ui.delayLabel->text(), QString("Delay: %1 frames (%2 ms)")
                                            .arg(f.dev->delay)
                                            .arg(1000.0 * static_cast<double>(f.dev->delay) / kRate, 0, 'f', 2));
        QCOMPARE(ui.measureButton->text(), QString("&Measure"));
        QVERIFY(ui.inputCombo->isEnabled());
        // The level the input read: the sweep's -12 dBFS peak, to the
        // output's 16-bit step.
        QVERIFY2(f.peakMidway.startsWith("Peak -12."), qPrintable(f.peakMidway));
        QVERIFY2(f.rmsMidway.startsWith("RMS -15."), qPrintable(f.rmsMidway));
        QVERIFY(!ui.clipLabel->isVisible());

        // Flat, unsmoothed and smoothed; its phase near zero; its impulse at
        // time zero; the harmonics of a clean copy far down.
        const ui::ResponsePlot* magnitude = ui.magnitudePlot;
        QCOMPARE(magnitude->curves().size(), size_t{1});
        QCOMPARE(magnitude->curves()[0].colour, w->kept()[0].colour);
        QVERIFY(magnitude->curves()[0].x.front() <= 21 && magnitude->curves()[0].x.back() >= 19000);
        QVERIFY2(largestDeparture(magnitude->curves()[0], 0, 30, 18000) < 0.05,
                 qPrintable(QString::number(largestDeparture(magnitude->curves()[0], 0, 30, 18000))));
        ui.smoothingCombo->setCurrentIndex(ui.smoothingCombo->findData(3));
        QVERIFY(largestDeparture(magnitude->curves()[0], 0, 30, 18000) < 0.05);
        QCOMPARE(magnitude->highX(), 20000.0);
        QVERIFY(largestDeparture(ui.phasePlot->curves()[0], 0, 30, 18000) < 1.0);
        const ui::PlotCurve& impulse = ui.impulsePlot->curves()[0];
        const auto peak = std::max_element(impulse.y.begin(), impulse.y.end(),
                                           [](double a, double b) { return std::abs(a) < std::abs(b); });
        QVERIFY(std::abs(impulse.x[static_cast<size_t>(peak - impulse.y.begin())]) < 1000.0 / kRate);
        QCOMPARE(ui.distortionPlot->curves().size(), size_t{measure::kHarmonics});
        QCOMPARE(ui.distortionPlot->curves()[0].name, QString("H2"));
        for (const ui::PlotCurve& h : ui.distortionPlot->curves())
            for (size_t i = 0; i < h.y.size(); ++i)
                if (h.x[i] >= 100 && h.x[i] <= 5000)
                    QVERIFY2(h.y[i] < -60, qPrintable(h.name));
    }

    // An echo 1 ms late at half the level ripples the response from +3.5 to
    // -6 dB every kilohertz; an octave's smoothing leaves its power average
    // of 1.25 (0.97 dB) at the higher frequencies, where an octave holds
    // many ripples.
    void theSmoothingChosenIsDrawn()
    {
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        f.dev->echoGain = 0.5;
        f.dev->echoFrames = kRate / 1000;
        Fixture::setSweep(w->widgets(), 0.5);
        QTest::mouseClick(w->widgets().measureButton, Qt::LeftButton);
        QVERIFY(f.runLoopback(w));
        const auto spread = [](const ui::PlotCurve& c, double& low, double& high) {
            low = 1e9;
            high = -1e9;
            for (size_t i = 0; i < c.x.size(); ++i) {
                if (c.x[i] >= 8000 && c.x[i] <= 16000) {
                    low = std::min(low, c.y[i]);
                    high = std::max(high, c.y[i]);
                }
            }
        };
        double low = 0;
        double high = 0;
        spread(w->widgets().magnitudePlot->curves().at(0), low, high);
        QVERIFY2(high > 3 && low < -5, qPrintable(QString("%1 %2").arg(low).arg(high)));
        w->widgets().smoothingCombo->setCurrentIndex(w->widgets().smoothingCombo->findData(1));
        spread(w->widgets().magnitudePlot->curves().at(0), low, high);
        const double expected = 10 * std::log10(1.25);
        QVERIFY2(std::abs(low - expected) < 0.3 && std::abs(high - expected) < 0.3,
                 qPrintable(QString("%1 %2").arg(low).arg(high)));
        // The phase is drawn as measured, whatever the smoothing.
        QCOMPARE(w->widgets().phasePlot->curves().at(0).y, w->kept()[0].measurement.response.degrees);
    }

    void repeatsAverage()
    {
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        // The first sweep comes back at full level, the second at half: the
        // average of the two responses is 3/4.
        f.dev->gains = {1.0, 0.5};
        Fixture::setSweep(w->widgets(), 0.5, 2);
        QTest::mouseClick(w->widgets().measureButton, Qt::LeftButton);
        QVERIFY(f.runLoopback(w));
        QVERIFY2(f.messages.empty(), f.messages.empty() ? "" : qPrintable(f.messages.front()));
        QCOMPARE(f.input->opens.size(), size_t{1});
        QCOMPARE(f.dev->count("open"), 2);
        QCOMPARE(w->kept().size(), size_t{1});
        const double expected = 20 * std::log10(0.75);
        QVERIFY2(largestDeparture(w->widgets().magnitudePlot->curves()[0], expected, 30, 18000) < 0.05,
                 qPrintable(
                     QString::number(largestDeparture(w->widgets().magnitudePlot->curves()[0], expected, 30, 18000))));
    }

    void measurementsAreKeptOverlaidRemovedAndCleared()
    {
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        const ui::MeasurementWindowWidgets& ui = w->widgets();
        Fixture::setSweep(ui, 0.2);
        QVERIFY(!ui.removeButton->isEnabled() && !ui.clearButton->isEnabled() && !ui.saveTextButton->isEnabled());
        // Each at a level of its own, told apart by it.
        for (int i = 0; i < ui::kMostKept + 1; ++i) {
            f.dev->gains = {std::pow(10.0, -i / 20.0)};
            QTest::mouseClick(ui.measureButton, Qt::LeftButton);
            QVERIFY(f.runLoopback(w));
        }
        QVERIFY2(f.messages.empty(), f.messages.empty() ? "" : qPrintable(f.messages.front()));
        // The oldest went once the ninth came; the rest overlaid, newest
        // last, each in a colour of its own.
        QCOMPARE(w->kept().size(), size_t{ui::kMostKept});
        QCOMPARE(ui.keptList->count(), ui::kMostKept);
        QCOMPARE(ui.magnitudePlot->curves().size(), size_t{ui::kMostKept});
        QCOMPARE(ui.phasePlot->curves().size(), size_t{ui::kMostKept});
        QCOMPARE(ui.impulsePlot->curves().size(), size_t{ui::kMostKept});
        std::set<QRgb> colours;
        for (size_t i = 0; i < w->kept().size(); ++i) {
            const ui::PlotCurve& c = ui.magnitudePlot->curves()[i];
            colours.insert(c.colour.rgb());
            QCOMPARE(c.name, ui.keptList->item(static_cast<int>(i))->text());
            QVERIFY2(largestDeparture(c, -static_cast<double>(i + 1), 30, 18000) < 0.05, qPrintable(c.name));
        }
        QCOMPARE(colours.size(), size_t{ui::kMostKept});
        QVERIFY(ui.keptList->item(0)->text().startsWith("#2 "));

        // Remove the third: the others stay as they were.
        ui.keptList->setCurrentRow(2);
        const QColor removedColour = w->kept()[2].colour;
        QTest::mouseClick(ui.removeButton, Qt::LeftButton);
        QCOMPARE(w->kept().size(), size_t{ui::kMostKept - 1});
        QCOMPARE(ui.magnitudePlot->curves().size(), size_t{ui::kMostKept - 1});
        QVERIFY(largestDeparture(ui.magnitudePlot->curves()[2], -4, 30, 18000) < 0.05);
        // The next measurement takes the colour that came free.
        f.dev->gains = {1.0};
        QTest::mouseClick(ui.measureButton, Qt::LeftButton);
        QVERIFY(f.runLoopback(w));
        QCOMPARE(w->kept().back().colour, removedColour);

        QTest::mouseClick(ui.clearButton, Qt::LeftButton);
        QVERIFY(w->kept().empty());
        QCOMPARE(ui.keptList->count(), 0);
        QVERIFY(ui.magnitudePlot->curves().empty());
        QVERIFY(ui.impulsePlot->curves().empty());
        QVERIFY(ui.distortionPlot->curves().empty());
        QVERIFY(ui.delayLabel->text().isEmpty());
        QVERIFY(!ui.saveTextButton->isEnabled());
    }

    void theSavesWriteTheirFiles()
    {
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        const ui::MeasurementWindowWidgets& ui = w->widgets();
        Fixture::setSweep(ui, 0.3);
        QTest::mouseClick(ui.measureButton, Qt::LeftButton);
        QVERIFY(f.runLoopback(w));
        QTemporaryDir dir;
        const auto save = [&dir](QPushButton* button, const QString& name) {
            const QString path = dir.filePath(name);
            DialogAnswers answers({saveAs(path)});
            QTest::mouseClick(button, Qt::LeftButton);
            return answers.allUsed() ? readAll(path) : QByteArray();
        };

        const ui::MeasurementWindow::Kept& kept = w->kept().back();
        const QByteArray recording = save(ui.saveRecordingButton, QStringLiteral("recording.wav"));
        const WaveHeader rh = waveHeader(recording);
        QCOMPARE(rh.tag, kFloatFormatTag);
        QCOMPARE(rh.bits, uint16_t{32});
        QCOMPARE(rh.rate, uint32_t{kRate});
        const qsizetype data = recording.indexOf("data");
        QVERIFY(data > 0);
        uint32_t dataBytes = 0;
        std::memcpy(&dataBytes, recording.constData() + data + 4, 4);
        QCOMPARE(dataBytes, static_cast<uint32_t>(kept.recording.size() * rh.channels * 4));
        // Its frame 0 is where the sweep began: the delay's silence, then the sweep.
        float sample = 1;
        std::memcpy(&sample, recording.constData() + data + 8, 4);
        QCOMPARE(sample, 0.0f);

        const WaveHeader ih = waveHeader(save(ui.saveImpulseButton, QStringLiteral("impulse.wav")));
        QCOMPARE(ih.tag, kFloatFormatTag);
        QCOMPARE(ih.rate, uint32_t{kRate});

        const QList<QByteArray> text = save(ui.saveTextButton, QStringLiteral("response.txt")).split('\n');
        QVERIFY(text.size() > 100);
        QVERIFY(text[0].startsWith("* "));
        qsizetype firstNumbers = 0;
        while (firstNumbers < text.size() && text[firstNumbers].startsWith('*'))
            ++firstNumbers;
        QVERIFY(text.mid(0, firstNumbers).join('\n').contains(QString("Delay: %1 frames").arg(f.dev->delay).toUtf8()));
        const QList<QByteArray> columns = text[firstNumbers].split(' ');
        QCOMPARE(columns.size(), 3);
        bool ok = false;
        const double hz = columns[0].toDouble(&ok);
        QVERIFY(ok);
        QVERIFY(std::abs(hz / kept.measurement.response.hz.front() - 1) < 1e-4);
        QVERIFY(std::abs(columns[1].toDouble()) < 0.1);

        const QList<QByteArray> csv = save(ui.saveCsvButton, QStringLiteral("response.csv")).split('\n');
        QCOMPARE(csv[0], QByteArray("frequency_hz,magnitude_db,phase_deg"));
        QCOMPARE(csv[1].split(',').size(), 3);
        QVERIFY(f.messages.empty());
    }

    void aSilentOrClippedInputSaysWhich_data()
    {
        QTest::addColumn<double>("gain");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<bool>("clipWarning");
        QTest::newRow("silent") << 0.0 << "The input is silent" << false;
        // The -12 dBFS sweep four times as loud: at full scale.
        QTest::newRow("clipped") << 4.0 << "The input clipped" << true;
    }
    void aSilentOrClippedInputSaysWhich()
    {
        QFETCH(double, gain);
        QFETCH(QString, problem);
        QFETCH(bool, clipWarning);
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        Fixture::setSweep(w->widgets(), 0.5);
        f.dev->gains = {gain};
        QTest::mouseClick(w->widgets().measureButton, Qt::LeftButton);
        QVERIFY(f.runLoopback(w));
        QCOMPARE(f.clipMidway, clipWarning);
        QVERIFY(w->kept().empty());
        QVERIFY(!f.input->isOpen());
        QVERIFY(!f.window->playback().isPlayingSignal());
        QVERIFY2(w->widgets().statusLabel->text().contains(problem), qPrintable(w->widgets().statusLabel->text()));
        QCOMPARE(f.messages.size(), size_t{1});
        QVERIFY(f.messages[0].contains(problem));
        QVERIFY(w->widgets().magnitudePlot->curves().empty());
        QVERIFY(w->widgets().delayLabel->text().isEmpty());
    }

    void aRefusedSweepIsSaidAndNothingRecords()
    {
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        w->widgets().f1Box->setValue(30000);  // above the rate's Nyquist frequency
        QTest::mouseClick(w->widgets().measureButton, Qt::LeftButton);
        QVERIFY(!w->isMeasuring());
        QCOMPARE(f.messages.size(), size_t{1});
        QVERIFY2(f.messages[0].startsWith("Cannot measure: "), qPrintable(f.messages[0]));
        QCOMPARE(w->widgets().statusLabel->text(), f.messages[0].mid(16));
        QVERIFY(f.input->opens.empty());
        QCOMPARE(f.dev->count("open"), 0);
    }

    void stopEndsAMeasurementWithoutAResult()
    {
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        Fixture::setSweep(w->widgets(), 2.0);
        QTest::mouseClick(w->widgets().measureButton, Qt::LeftButton);
        for (int i = 0; i < 20; ++i) {
            f.input->deliver(kRate / 100);
            f.dev->completeNext();
            QCoreApplication::processEvents();
        }
        QVERIFY(f.window->playback().isPlayingSignal());
        QCOMPARE(w->widgets().measureButton->text(), QString("S&top"));
        QTest::mouseClick(w->widgets().measureButton, Qt::LeftButton);
        QVERIFY(!w->isMeasuring());
        QVERIFY(!f.input->isOpen());
        QVERIFY(!f.window->playback().isPlayingSignal());
        QVERIFY(w->kept().empty());
        QCOMPARE(w->widgets().measureButton->text(), QString("&Measure"));
        QCOMPARE(w->widgets().statusLabel->text(), QString("Stopped."));
        QVERIFY(f.messages.empty());
    }

    void theLiveSpectrumRedrawsTenTimesASecond()
    {
        Fixture f;
        QVERIFY(test::chooseMenuItem(f.window.get(), QStringLiteral("Live &spectrum...")));
        QCoreApplication::processEvents();
        auto* w = f.window->findChild<ui::MeasurementWindow*>();
        QVERIFY(w);
        const ui::MeasurementWindowWidgets& ui = w->widgets();
        ui.fftLengthCombo->setCurrentIndex(ui.fftLengthCombo->findData(12));
        ui.playNoiseCheck->setChecked(true);
        f.dev->loop = false;  // the input hears the sine alone
        // A 1 kHz sine at -6 dBFS, delivered as the sound server would, a
        // hundredth of a second at a time.
        f.input->source.resize(static_cast<size_t>(kRate) * 3);
        for (size_t i = 0; i < f.input->source.size(); ++i)
            f.input->source[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate));
        QTest::mouseClick(ui.spectrumButton, Qt::LeftButton);
        QVERIFY(w->isSpectrumRunning());
        QCOMPARE(ui.spectrumButton->text(), QString("S&top"));
        // The pink noise repeating at the FFT's length plays, at its RMS level.
        QVERIFY(f.window->playback().isPlayingSignal());
        for (int i = 0; i < 40; ++i) {
            f.dev->completeNext();
            QCoreApplication::processEvents();
        }
        std::vector<float> left;
        for (const audio::ScriptedDevice::Block& b : f.dev->blocks) {
            std::vector<float> stereo(b.samples.size() / 2);
            std::memcpy(stereo.data(), b.samples.data(), stereo.size() * sizeof(float));
            for (size_t i = 0; i < stereo.size(); i += 2)
                left.push_back(stereo[i]);
        }
        constexpr size_t kPeriod = 4096;
        QVERIFY(left.size() > 2 * kPeriod);
        double meanSquare = 0;
        float worst = 0;
        for (size_t i = 0; i < kPeriod; ++i) {
            meanSquare += double{left[i]} * left[i] / kPeriod;
            worst = std::max(worst, std::abs(left[i] - left[i + kPeriod]));
        }
        QCOMPARE(worst, 0.0f);
        QVERIFY2(std::abs(10 * std::log10(meanSquare) - ui.noiseLevelBox->value()) < 0.1,
                 qPrintable(QString::number(10 * std::log10(meanSquare))));
        QCOMPARE(f.input->opens.size(), size_t{1});
        QCOMPARE(f.input->opens[0].rate, kRate);

        QTimer server;
        QObject::connect(&server, &QTimer::timeout, [&f] { f.input->deliver(kRate / 100); });
        server.start(10);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(300);  // the first FFT length has come in
        const int before = ui.spectrumPlot->updates();
        const qint64 from = clock.elapsed();
        QTest::qWait(1000);
        const double seconds = static_cast<double>(clock.elapsed() - from) / 1000.0;
        const double perSecond = (ui.spectrumPlot->updates() - before) / seconds;
        server.stop();
        qInfo("live spectrum: %.1f redraws a second", perSecond);
        QVERIFY2(perSecond >= 10, qPrintable(QString::number(perSecond)));

        // The sine in its third-octave band at its level, the bands around
        // it far down.
        const ui::PlotCurve& bars = ui.spectrumPlot->curves().at(0);
        QCOMPARE(bars.lowX.size(), bars.x.size());
        const auto loudest = std::max_element(bars.y.begin(), bars.y.end());
        QVERIFY(std::abs(bars.x[static_cast<size_t>(loudest - bars.y.begin())] - 1000) < 1);
        QVERIFY2(std::abs(*loudest + 6.02) < 0.5, qPrintable(QString::number(*loudest)));
        QVERIFY2(ui.peakLabel->text().startsWith("Peak -6.0"), qPrintable(ui.peakLabel->text()));

        // Bins instead of bands: drawn as a line, restarted at once.
        ui.bandsCombo->setCurrentIndex(ui.bandsCombo->findData(static_cast<int>(measure::RtaBands::Bins)));
        QVERIFY(w->isSpectrumRunning());
        QCOMPARE(f.input->opens.size(), size_t{2});

        QTest::mouseClick(ui.spectrumButton, Qt::LeftButton);
        QVERIFY(!w->isSpectrumRunning());
        QVERIFY(!f.input->isOpen());
        QVERIFY(!f.window->playback().isPlayingSignal());
        QVERIFY(f.messages.empty());
    }

    void everyFieldIsReachedFromTheKeyboard()
    {
        Fixture f;
        ui::MeasurementWindow* w = f.openResponse();
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowActive(w));
        const ui::MeasurementWindowWidgets& ui = w->widgets();
        // Every label with a mnemonic names a field, which has an accessible
        // name.
        for (QLabel* label : w->findChildren<QLabel*>()) {
            if (!label->text().contains('&'))
                continue;
            QVERIFY2(label->buddy(), qPrintable(label->text()));
            QVERIFY(!label->buddy()->accessibleName().isEmpty());
        }
        for (QWidget* page : {ui.responsePage, ui.spectrumPage}) {
            ui.pages->setCurrentWidget(page);
            ui.inputCombo->setFocus();
            QCoreApplication::processEvents();
            std::set<QWidget*> reached;
            for (int i = 0; i < 60; ++i) {
                reached.insert(QApplication::focusWidget());
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
            std::vector<QWidget*> wanted = ui.commonInputs;
            const std::vector<QWidget*>& own = page == ui.responsePage ? ui.responseInputs : ui.spectrumInputs;
            wanted.insert(wanted.end(), own.begin(), own.end());
            for (QWidget* field : wanted) {
                QVERIFY2(!field->accessibleName().isEmpty() || qobject_cast<QPushButton*>(field) ||
                             qobject_cast<QCheckBox*>(field),
                         qPrintable(field->objectName()));
                // A tab widget takes the focus on its tab bar.
                QWidget* focused = field->focusProxy() ? field->focusProxy() : field;
                if (field->isEnabled())
                    QVERIFY2(reached.count(focused) == 1, qPrintable(field->accessibleName()));
            }
        }
        // The mnemonics reach their fields.
        ui.pages->setCurrentWidget(ui.responsePage);
        QTest::keyClick(w, Qt::Key_P, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), ui.repeatsBox);
        QTest::keyClick(w, Qt::Key_I, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), ui.inputCombo);
    }

    // The redraw of 8 overlaid responses of 1/48-octave points, and of 8
    // impulse responses of 0.6 s each, timed: each under 50 ms.
    void redrawOfEightOverlays()
    {
        ui::ResponsePlot magnitude(ui::PlotKind::Magnitude);
        ui::ResponsePlot impulse(ui::PlotKind::Impulse);
        std::vector<ui::PlotCurve> responses;
        std::vector<ui::PlotCurve> impulses;
        const std::vector<double> grid = measure::logGrid(20, 20000);
        for (int c = 0; c < 8; ++c) {
            ui::PlotCurve r{QStringLiteral("#%1").arg(c), QColor::fromHsv(c * 45, 200, 200), grid, {}, {}, {}};
            for (const double hz : grid)
                r.y.push_back(-c + 3 * std::sin(std::log(hz) * (c + 1)));
            responses.push_back(std::move(r));
            ui::PlotCurve ir{QStringLiteral("#%1").arg(c), QColor::fromHsv(c * 45, 200, 200), {}, {}, {}, {}};
            for (int i = 0; i < 26460; ++i) {
                ir.x.push_back((i - 4410) * 1000.0 / kRate);
                ir.y.push_back(std::exp(-std::abs(i - 4410) / 500.0) * std::cos(i * 0.3 + c));
            }
            impulses.push_back(std::move(ir));
        }
        magnitude.setCurves(responses);
        impulse.setCurves(impulses);
        QCOMPARE(magnitude.curves().size(), size_t{8});
        for (ui::ResponsePlot* plot : {&magnitude, &impulse}) {
            plot->resize(1280, 640);
            plot->grab();  // fonts and caches made
            QElapsedTimer timer;
            timer.start();
            constexpr int kRedraws = 10;
            for (int i = 0; i < kRedraws; ++i)
                plot->grab();
            const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6 / kRedraws;
            qInfo("%s plot, 8 curves at 1280x640: %.2f ms a redraw",
                  plot->kind() == ui::PlotKind::Magnitude ? "magnitude" : "impulse", ms);
            QCOMPARE(plot->paints(), kRedraws + 1);
            QVERIFY2(ms < 50, qPrintable(QString::number(ms)));
        }
        // The axes as the curves make them: the frequency from 20 Hz to
        // 20 kHz, the level in whole 10 dB around every curve.
        QCOMPARE(magnitude.lowX(), 20.0);
        QCOMPARE(magnitude.highX(), 20000.0);
        QVERIFY(magnitude.lowY() <= -10 && magnitude.highY() >= 4);
        QCOMPARE(std::fmod(magnitude.lowY(), 10.0), 0.0);
        QCOMPARE(impulse.lowX(), impulses[0].x.front());
        QVERIFY(impulse.highY() >= 1 && impulse.lowY() == -impulse.highY());
    }
};

QTEST_MAIN(MeasurementWindowTest)
#include "measurement_window_test.moc"
