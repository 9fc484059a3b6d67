// SPDX-License-Identifier: GPL-3.0-or-later
// The file the window remembers its choices in, under the application object
// of the program: where it lies, the file of an older version carried over,
// and a settings file that is a FIFO, a folder or huge. Each window runs in a
// child process (this program again, with --child) over a configuration
// folder of the test's own, so that a window that never appears, or one that
// fills the memory, is seen from outside.
#include "ui/application.h"
#include "ui/main_window.h"
#include "support/scoped_env.h"
#include "support/scripted_device.h"
#include "ui/settings_file.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// --- The child: the window over the scripted device. ---

// Shows the window, prints "shown chosen=NAME" (the output the device was
// given), chooses the output ZV_CHOOSE_OUTPUT names in the Output menu, if
// any, and closes the window.
int childMain(int argc, char* argv[])
{
    zv::ui::Application app(argc, argv);
    zv::audio::ScriptedDevice* device = nullptr;
    zv::ui::MainWindow window([&device](zv::audio::EventQueue& queue) {
        auto scripted = std::make_unique<zv::audio::ScriptedDevice>(queue);
        scripted->outputs = {{"zv", "Null Output", true, std::nullopt}, {"usb", "Desk Speakers", false, std::nullopt}};
        device = scripted.get();
        return scripted;
    });
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 3;
    std::printf("shown chosen=%s\n", device->chosen.name.c_str());
    std::fflush(stdout);
    if (const QByteArray wanted = qgetenv("ZV_CHOOSE_OUTPUT"); !wanted.isEmpty()) {
        QMenu* menu = window.widgets().outputMenu;
        Q_EMIT menu->aboutToShow();
        for (QAction* item : menu->actions())
            if (item->text() == QString::fromUtf8(wanted))
                item->trigger();
    }
    window.close();
    return 0;
}

// --- The parent. ---

struct ChildRun {
    bool finished = false;  // within the time limit
    int exitCode = -1;
    QString out;
    long maxRssKb = 0;
};

// This program with --child, given `seconds` to end; its standard output and
// its peak resident memory.
ChildRun runWindow(int seconds = 15)
{
    ChildRun run;
    const QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execl(self.constData(), self.constData(), "--child", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    rusage usage{};
    for (;;) {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            run.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ssize_t n;
    char buffer[512];
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = QString::fromStdString(text).trimmed();
    run.maxRssKb = usage.ru_maxrss;
    return run;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The settings an earlier run left, choosing the output "usb".
const QByteArray kRemembered = "[output]\nname=usb\ndescription=Desk Speakers\n";

// A settings file of two million keys, 21 MB: not one of ours.
QByteArray hugeSettings()
{
    QByteArray bytes = "[General]\n";
    bytes.reserve(22'000'000);
    for (int i = 0; i < 2'000'000; ++i)
        bytes += "k" + QByteArray::number(i) + "=1\n";
    return bytes;
}

enum class BadFile { Fifo, Folder, Huge };

}  // namespace

Q_DECLARE_METATYPE(BadFile)

class SettingsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        m_env.emplace("XDG_CONFIG_HOME", m_config.path().toStdString());
    }

    void init()
    {
        QVERIFY(QDir(m_config.path()).removeRecursively());
        QVERIFY(QDir().mkpath(m_config.path()));
        qunsetenv("ZV_CHOOSE_OUTPUT");
    }

    // The choice is kept under the organisation's folder, and the next run
    // plays there.
    void theChoiceIsKeptInTheProgramsOwnFolder()
    {
        qputenv("ZV_CHOOSE_OUTPUT", "Desk Speakers");
        const ChildRun first = runWindow();
        QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.out));
        QCOMPARE(first.out, QString("shown chosen="));
        const QString file = m_config.path() + "/Zarvotone/Zarvotone.conf";
        QCOMPARE(zv::ui::settingsFilePath(), file);
        QVERIFY2(readFile(file).contains("name=usb"), qPrintable(QString::fromUtf8(readFile(file))));
        QVERIFY(!QFileInfo::exists(m_config.path() + "/Unknown Organization"));

        qunsetenv("ZV_CHOOSE_OUTPUT");
        QCOMPARE(runWindow().out, QString("shown chosen=usb"));
    }

    // The file versions without an organisation name kept is moved over at
    // the first start, and read from its new place from then on.
    void anOldSettingsFileIsCarriedOverOnce()
    {
        const QString old = m_config.path() + "/Unknown Organization/Zarvotone.conf";
        QCOMPARE(zv::ui::oldSettingsFilePath(), old);
        QVERIFY(writeFile(old, kRemembered));
        QCOMPARE(runWindow().out, QString("shown chosen=usb"));
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(!QFileInfo::exists(QFileInfo(old).absolutePath()));  // emptied, so removed
        QCOMPARE(readFile(zv::ui::settingsFilePath()), kRemembered);

        // Another program's file in the old folder stays, and so does the folder.
        QVERIFY(writeFile(old, "[output]\nname=stale\n"));
        QVERIFY(writeFile(QFileInfo(old).absolutePath() + "/other.conf", "x=1\n"));
        QCOMPARE(runWindow().out, QString("shown chosen=usb"));
        QVERIFY(QFileInfo::exists(QFileInfo(old).absolutePath() + "/other.conf"));
    }

    // A settings file that cannot be read safely: the window appears at once
    // with its defaults, takes no more memory than with no file, and leaves
    // the file as it was, also after a choice is made.
    void aBadSettingsFileIsPassedOver_data()
    {
        QTest::addColumn<bool>("oldPlace");
        QTest::addColumn<BadFile>("bad");
        QTest::newRow("fifo") << false << BadFile::Fifo;
        QTest::newRow("folder") << false << BadFile::Folder;
        QTest::newRow("huge") << false << BadFile::Huge;
        QTest::newRow("fifo in the old place") << true << BadFile::Fifo;
        QTest::newRow("huge in the old place") << true << BadFile::Huge;
    }

    void aBadSettingsFileIsPassedOver()
    {
        QFETCH(bool, oldPlace);
        QFETCH(BadFile, bad);
        const long baselineKb = runWindow().maxRssKb;

        const QString path = oldPlace ? zv::ui::oldSettingsFilePath() : zv::ui::settingsFilePath();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        const QByteArray huge = bad == BadFile::Huge ? hugeSettings() : QByteArray();
        switch (bad) {
        case BadFile::Fifo: QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0); break;
        case BadFile::Folder: QVERIFY(QDir().mkpath(path)); break;
        case BadFile::Huge: QVERIFY(writeFile(path, huge)); break;
        }

        qputenv("ZV_CHOOSE_OUTPUT", "Desk Speakers");
        const ChildRun run = runWindow(8);
        QVERIFY2(run.finished, "no window within 8 s");
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QString("shown chosen="));
        QVERIFY2(
            run.maxRssKb < baselineKb + 32 * 1024,
            qPrintable(QString("%1 kB resident, %2 kB without a settings file").arg(run.maxRssKb).arg(baselineKb)));

        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        switch (bad) {
        case BadFile::Fifo: QVERIFY(S_ISFIFO(st.st_mode)); break;
        case BadFile::Folder: QVERIFY(S_ISDIR(st.st_mode)); break;
        case BadFile::Huge: QVERIFY(readFile(path) == huge); break;
        }
    }

private:
    QTemporaryDir m_config;
    std::optional<zv::test::ScopedEnv> m_env;
};

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    zv::ui::Application app(argc, argv);
    SettingsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "settings_test.moc"
