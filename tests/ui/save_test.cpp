// SPDX-License-Identifier: GPL-3.0-or-later
// Saving from the File menu: the save dialog answered as a user would, what
// lands on disk, and the messages when a save cannot be made.
#include "support/scratch_mounts.h"
#include "support/traced_child.h"
#include "ui/application.h"
#include "window_fixture.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zv;
using zv::test::choose;
using zv::test::chooseSaveAs;
using zv::test::DialogAnswers;
using zv::test::WindowFixture;

namespace {

// The save dialog: type `name` and press Save.
DialogAnswers::Answer saveAs(const QString& name, QStringList* seen = nullptr)
{
    return [name, seen](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
        if (seen)
            *seen = QStringList{dialog->windowTitle(), dialog->nameFilters().join('|'), dialog->defaultSuffix(),
                                dialog->selectedFiles().value(0)};
        // Typed into the name box, as a user does, just before the dialog is
        // accepted: the dialog may still be reading the folder, and when it
        // is done it selects the file it was opened on, name box included.
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!edit)
            return false;
        QMetaObject::invokeMethod(
            dialog,
            [dialog, edit, name] {
                edit->setText(name);
                static_cast<QDialog*>(dialog)->accept();
            },
            Qt::QueuedConnection);
        return true;
    };
}

// The save dialog: choose the file type `filter`, type `name` and press Save.
DialogAnswers::Answer saveAsType(const QString& name, const QString& filter)
{
    const DialogAnswers::Answer save = saveAs(name);
    return [save, filter](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog || !dialog->nameFilters().contains(filter))
            return false;
        dialog->selectNameFilter(filter);
        return save(w);
    };
}

// A little-endian field of `bytes` at `at`.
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

DialogAnswers::Answer cancel()
{
    return [](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (dialog)
            QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
        return dialog != nullptr;
    };
}

// The question whether to replace a file: answered yes or no.
DialogAnswers::Answer replace(bool yes)
{
    return [yes](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box)
            return false;
        QAbstractButton* b = box->button(yes ? QMessageBox::Yes : QMessageBox::No);
        if (!b)
            return false;
        QMetaObject::invokeMethod(b, &QAbstractButton::click, Qt::QueuedConnection);
        return true;
    };
}

// The question of a tone's length: answered with `seconds`, or cancelled
// when it is negative; what it offered and allowed goes to `seen`.
DialogAnswers::Answer toneLength(double seconds, QList<double>* seen = nullptr)
{
    return [seconds, seen](QWidget* w) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        if (!dialog)
            return false;
        if (seen)
            *seen = {dialog->doubleValue(), dialog->doubleMinimum(), dialog->doubleMaximum()};
        if (seconds < 0) {
            QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
        } else {
            dialog->setDoubleValue(seconds);
            QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
        }
        return true;
    };
}

// A file holding "old".
bool writeOld(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("old") == 3;
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The window as the program sets it up saves a slow sweep into `folder`;
// run as a program of its own, which the test ends with a signal on the way.
int saveInFolder(const QString& folder)
{
    int argc = 1;
    char name[] = "save_tests";
    char* argv[] = {name, nullptr};
    ui::Application app(argc, argv);
    WindowFixture f;
    choose(f.window->widgets().signalGroup, 2);  // Slow
    DialogAnswers answers({saveAs(folder + "/slow.wav")});
    return chooseSaveAs(f) && answers.allUsed() ? 0 : 1;
}

// This process's environment with `more` added.
std::vector<std::string> environmentWith(const std::vector<std::string>& more)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

}  // namespace

class SaveTest : public QObject {
    Q_OBJECT

public:
    // Before the test's own application object: the program that
    // signalEndingTheProgramRemovesTheTemporaryFile starts.
    static void initMain()
    {
        const QByteArray folder = qgetenv("ZV_SAVE_IN_FOLDER");
        if (!folder.isEmpty())
            std::exit(saveInFolder(QFile::decodeName(folder)));
    }

private Q_SLOTS:
    void init()
    {
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
        m_dir.setPath(m_temp->path());
    }

    void savesTheStartUpSignal()
    {
        WindowFixture f;
        QStringList seen;
        DialogAnswers answers({saveAs(m_dir.filePath("sweep"), &seen)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(answers.allUsed());
        QCOMPARE(seen.value(0), QString("Save sweep as Wave file"));
        // A file type for each rate and sample format, 44100 Hz 16-bit first.
        QVERIFY(seen.value(1).startsWith("Wave files, 44100 Hz 16-bit (*.wav)|Wave files, 44100 Hz 24-bit (*.wav)|"));
        QCOMPARE(seen.value(2), QString("wav"));
        QCOMPARE(QFileInfo(seen.value(3)).fileName(), QString("Untitled.wav"));
        // The default extension is added; the default signal is 229382 bytes.
        QCOMPARE(QFileInfo(m_dir.filePath("sweep.wav")).size(), 229382);
        QVERIFY(f.messages.empty());
        QCOMPARE(QApplication::overrideCursor(), nullptr);

        // The dialog offers the name chosen last.
        QStringList second;
        DialogAnswers again({[&second](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (dialog) {
                second = dialog->selectedFiles();
                QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
            }
            return dialog != nullptr;
        }});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(again.allUsed());
        QCOMPARE(second.value(0), m_dir.filePath("sweep.wav"));
    }

    // The file type chosen in the dialog is the save's rate and sample
    // format: the length asked for a tone is bounded by what a file of that
    // format holds, and the playback's own format is left as it was.
    void theToneLengthAskedIsOfTheChosenFormat_data() { addFormatRows(); }
    void theToneLengthAskedIsOfTheChosenFormat()
    {
        QFETCH(double, longest);
        WindowFixture f;
        f.dev->ownFormat = StreamFormat{48000, SampleFormat::F32};
        f.start();
        f.start();  // stops: the playback ran at the output's own
        QList<double> seen;
        saveTone(f, 0.5, &seen);
        QCOMPARE(seen.value(2), longest);
        QVERIFY(QFileInfo::exists(m_dir.filePath("tone.wav")));

        QVERIFY(f.engine().settings().format == (StreamFormat{48000, SampleFormat::F32}));
        f.start();
        QVERIFY(f.dev->format == pcmFormat(StreamFormat{48000, SampleFormat::F32}));
    }

    // The "fmt " chunk says the chosen format, and a tone's length in seconds
    // is that many frames of it. Needs the WAVE writer that writes the
    // engine's format.
    void savesAtTheChosenFormat_data() { addFormatRows(); }
    void savesAtTheChosenFormat()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(bool, isFloat);
        WindowFixture f;
        saveTone(f, 0.5);

        const QByteArray bytes = contents(m_dir.filePath("tone.wav"));
        const qsizetype fmt = chunkAt(bytes, "fmt ");
        const qsizetype data = chunkAt(bytes, "data");
        QVERIFY(fmt > 0 && data > 0);
        const uint32_t tag = field(bytes, fmt + 8, 2);
        QVERIFY2(tag == (isFloat ? 3u : 1u) || tag == 0xFFFEu, qPrintable(QString::number(tag)));
        QCOMPARE(field(bytes, fmt + 10, 2), 2u);
        QCOMPARE(field(bytes, fmt + 12, 4), uint32_t(rate));
        const uint32_t frameBytes = uint32_t(2 * bits / 8);
        QCOMPARE(field(bytes, fmt + 16, 4), uint32_t(rate) * frameBytes);
        QCOMPARE(field(bytes, fmt + 20, 2), frameBytes);
        QCOMPARE(field(bytes, fmt + 22, 2), uint32_t(bits));
        QCOMPARE(field(bytes, data + 4, 4), uint32_t(rate / 2) * frameBytes);
    }

    void cancelTouchesNothing()
    {
        WindowFixture f;
        const QString path = m_dir.filePath("keep.wav");
        QVERIFY(writeOld(path));
        choose(f.window->widgets().signalGroup, 2);  // Slow: a save would move the phases on
        const uint32_t phase = f.engine().phases().left;
        DialogAnswers answers({cancel()});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(answers.allUsed());
        QCOMPARE(contents(path), QByteArray("old"));
        QCOMPARE(f.engine().phases().left, phase);
        QVERIFY(f.messages.empty());
    }

    // An existing file is replaced only after the user agreed.
    void replacingAsksFirst()
    {
        WindowFixture f;
        const QString path = m_dir.filePath("exists.wav");
        QVERIFY(writeOld(path));

        DialogAnswers no({saveAs(path), replace(false), cancel()});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(no.allUsed());
        QCOMPARE(contents(path), QByteArray("old"));

        DialogAnswers yes({saveAs(path), replace(true)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(yes.allUsed());
        QCOMPARE(QFileInfo(path).size(), 229382);
        QCOMPARE(m_dir.entryList(QDir::Files).size(), qsizetype(1));  // no temporary file left
    }

    // A save while the output plays stops the output first: the two never
    // share the buffers, and the file is whole.
    void savingStopsThePlayback()
    {
        WindowFixture f;
        choose(f.window->widgets().signalGroup, 2);  // Slow
        f.start();
        f.complete();
        QVERIFY(f.playback().isPlaying());
        DialogAnswers answers({saveAs(m_dir.filePath("slow.wav"))});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(answers.allUsed());
        QVERIFY(!f.playback().isPlaying());
        QVERIFY(!f.dev->isOpen);
        QCOMPARE(f.window->widgets().startButton->text(), QString("&Start"));
        QCOMPARE(QFileInfo(m_dir.filePath("slow.wav")).size(), 7938106);
        QVERIFY(f.messages.empty());
        QCOMPARE(QApplication::overrideCursor(), nullptr);  // the hourglass is gone again
    }

    // A tone has no length of its own: the window asks for one (10 s at
    // first, then the last length given, at most what a save holds) and the
    // file holds that many frames; cancelling the question saves nothing.
    void aToneIsSavedForTheLengthAsked_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("fixed tone") << 6;
        QTest::newRow("manual tone") << 3;
    }

    void aToneIsSavedForTheLengthAsked()
    {
        QFETCH(int, signal);
        WindowFixture f;
        choose(f.window->widgets().signalGroup, signal);
        const QString path = m_dir.filePath("tone.wav");
        QList<double> seen;
        DialogAnswers answers({saveAs(path), toneLength(2.5, &seen)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(answers.allUsed());
        QCOMPARE(seen, (QList<double>{10, 0.001, 24347}));
        QVERIFY(f.messages.empty());
        // 106 bytes around the samples, 4 to a frame: 2.5 s is 110250 frames.
        QCOMPARE(QFileInfo(path).size(), 106 + 4 * 110250);

        const QString other = m_dir.filePath("other.wav");
        DialogAnswers cancelled({saveAs(other), toneLength(-1, &seen)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(cancelled.allUsed());
        QCOMPARE(seen.value(0), 2.5);  // the length given last
        QVERIFY(!QFileInfo::exists(other));
        QCOMPARE(m_dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"tone.wav"});
        QVERIFY(f.messages.empty());
    }

    // A disk that fills during a long save: one message naming the path and
    // the reason, the hourglass gone, the old file whole and no temporary
    // file left; a save that fits goes through afterwards.
    void fullDiskIsShownAndTheNextSaveWorks()
    {
        QVERIFY(m_dir.mkdir("disk"));
        const QString disk = m_dir.filePath("disk");
        zv::test::ScratchMount mount(QFile::encodeName(disk).toStdString(), "size=512k");
        if (!mount.error().empty())
            QSKIP(mount.error().c_str());
        const QString path = disk + "/out.wav";
        QVERIFY(writeOld(path));

        WindowFixture f;
        choose(f.window->widgets().signalGroup, 2);  // Slow: 7.9 MB
        DialogAnswers answers({saveAs(path), replace(true)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(answers.allUsed());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].caption, QString("Zarvotone"));
        QCOMPARE(f.messages[0].text, "Error writing wave file (" + path + "): No space left on device");
        QCOMPARE(contents(path), QByteArray("old"));
        QCOMPARE(QDir(disk).entryList(QDir::Files | QDir::Hidden), QStringList{"out.wav"});
        QCOMPARE(QApplication::overrideCursor(), nullptr);

        choose(f.window->widgets().signalGroup, 0);  // Fast (smooth): 229382 bytes fit
        DialogAnswers again({saveAs(path), replace(true)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(again.allUsed());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(QFileInfo(path).size(), 229382);
        QCOMPARE(QDir(disk).entryList(QDir::Files | QDir::Hidden), QStringList{"out.wav"});
    }

    // A FIFO's reader must not find a wave file in its place: the save is
    // refused with a message that says what stands there.
    void aFifoIsNotReplaced()
    {
        const QString path = m_dir.filePath("fifo.wav");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        WindowFixture f;
        DialogAnswers answers({saveAs(path), replace(true)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(answers.allUsed());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].text, "Cannot create wave file (" + path + "): Not a regular file (a FIFO or pipe)");
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
        QCOMPARE(m_dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"fifo.wav"});
    }

    // A save runs to its end before the window can close, so a close that
    // comes during a save is a signal ending the program (a logout, a kill,
    // a user's own signal or a broken pipe): the temporary file must go with
    // it. The signal arrives as the first samples go to the temporary file.
    void signalEndingTheProgramRemovesTheTemporaryFile()
    {
        for (const int signal : {SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) {
            const zv::test::InterruptedRun run = zv::test::signalAtFirstWrite(
                {QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString()},
                QFile::encodeName(m_dir.path()).toStdString(),
                environmentWith({"QT_QPA_PLATFORM=offscreen",
                                 "ZV_SAVE_IN_FOLDER=" + QFile::encodeName(m_dir.path()).toStdString()}),
                ".part", signal);
            if (run.traceRefused)
                QSKIP(run.problem.c_str());
            QVERIFY2(run.problem.empty(), (run.problem + "\n" + run.err).c_str());
            QCOMPARE(run.exitCode, 128 + signal);
            QCOMPARE(m_dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        }
    }

    void failuresAreShown_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("f1");
        QTest::addColumn<QString>("message");
        // No file can be created in /proc, not even by root.
        QTest::newRow("unwritable folder") << "/proc/zv-save-test.wav"
                                           << "300"
                                           << "/proc/zv-save-test.wav";
        QTest::newRow("unusable F1") << ""
                                     << "0"
                                     << "Bad value for F1: 0 Hz";
        QTest::newRow("F1 at half the frame rate") << ""
                                                   << "22050"
                                                   << "Bad value for F1: 22050 Hz (it must lie between 1 and 22049 Hz)";
        QTest::newRow("F1 with a decimal point") << ""
                                                 << "1000.5"
                                                 << "Bad value for F1: \"1000.5\" (it must be a whole number";
        QTest::newRow("F1 in hexadecimal") << ""
                                           << "0x10"
                                           << "Bad value for F1: \"0x10\" (it must be a whole number";
    }

    void failuresAreShown()
    {
        QFETCH(QString, path);
        QFETCH(QString, f1);
        QFETCH(QString, message);
        if (path.isEmpty())
            path = m_dir.filePath("never.wav");
        WindowFixture f;
        f.window->widgets().startFrequencyEdit->setText(f1);
        f.start();  // takes F1 over (refused when it is unusable)
        f.window->widgets().startButton->click();
        f.messages.clear();

        DialogAnswers answers({saveAs(path)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(answers.allUsed());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].caption, QString("Zarvotone"));
        QVERIFY2(f.messages[0].text.contains(message), qPrintable(f.messages[0].text));
        QVERIFY2(f.messages[0].text.contains(path), qPrintable(f.messages[0].text));
        QVERIFY(!QFileInfo::exists(path));
    }

private:
    // A row for each of a few formats: its rate, bits, whether float, and
    // the longest tone a file of it holds, in whole seconds.
    static void addFormatRows()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("isFloat");
        QTest::addColumn<double>("longest");
        QTest::newRow("44.1 kHz 16-bit") << 44100 << 16 << false << 24347.0;
        QTest::newRow("48 kHz 16-bit") << 48000 << 16 << false << 22369.0;
        QTest::newRow("96 kHz 24-bit") << 96000 << 24 << false << 7456.0;
        QTest::newRow("192 kHz float") << 192000 << 32 << true << 2796.0;
    }

    // Saves a fixed tone of `seconds` to tone.wav as the row's file type.
    void saveTone(WindowFixture& f, double seconds, QList<double>* seen = nullptr)
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(bool, isFloat);
        choose(f.window->widgets().signalGroup, 6);  // a fixed tone
        const QString type = QStringLiteral("Wave files, %1 Hz %2 (*.wav)")
                                 .arg(rate)
                                 .arg(isFloat ? QString("32-bit float") : QString("%1-bit").arg(bits));
        DialogAnswers answers({saveAsType(m_dir.filePath("tone.wav"), type), toneLength(seconds, seen)});
        QVERIFY(chooseSaveAs(f));
        QVERIFY(answers.allUsed());
        QVERIFY2(f.messages.empty(), f.messages.empty() ? "" : qPrintable(f.messages[0].text));
    }

    std::unique_ptr<QTemporaryDir> m_temp;  // a fresh folder for each test
    QDir m_dir;
};

QTEST_MAIN(SaveTest)
#include "save_test.moc"
