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

private slots:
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
    std::unique_ptr<QTemporaryDir> m_temp;  // a fresh folder for each test
    QDir m_dir;
};

QTEST_MAIN(SaveTest)
#include "save_test.moc"
