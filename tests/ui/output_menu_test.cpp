// SPDX-License-Identifier: GPL-3.0-or-later
// The window's Output menu over the scripted device: the server's outputs
// listed as the menu opens, the choice remembered between runs and played to
// from the next start, and a remembered output that has gone. And the
// window's words when no sound server runs at all, over the real module.
#include "window_fixture.h"

#include "audio/output_module.h"
#include "support/damaged_module.h"
#include "support/monitor_recorder.h"
#include "support/scoped_env.h"
#include "ui/settings_file.h"

#include <QActionGroup>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>

#include <chrono>

namespace zv::test {

namespace {

const std::vector<audio::Output> kOutputs = {
    {"zv", "Null Output", true, std::nullopt},
    {"zv_second", "Null Output", false, std::nullopt},
    {"usb", "Desk & Speakers", false, std::nullopt},
};

// The Output menu's outputs as the user sees them once opened (the items
// above its formats): each item's text, and which one is checked.
struct Shown {
    QStringList texts;
    QString checked;
};

Shown openOutputMenu(WindowFixture& f)
{
    QMenu* menu = f.window->widgets().outputMenu;
    Q_EMIT menu->aboutToShow();
    Shown shown;
    for (QAction* item : menu->actions()) {
        if (item->isSeparator())
            break;
        shown.texts << item->text();
        if (item->isChecked())
            shown.checked = item->text();
    }
    return shown;
}

bool chooseOutputItem(WindowFixture& f, const QString& text)
{
    openOutputMenu(f);
    for (QAction* item : f.window->widgets().outputMenu->actions()) {
        if (item->text() == text) {
            item->trigger();
            return true;
        }
    }
    return false;
}

}  // namespace

class OutputMenuTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listsTheOutputsAsTheMenuOpensDefaultFirstAndChecked()
    {
        WindowFixture f;
        f.dev->outputs = kOutputs;
        // Nothing is asked of the server before the menu opens.
        QCOMPARE(f.dev->listings, 0);
        QCOMPARE(f.window->menuBar()->actions().at(1)->text(), QString("&Output"));

        const Shown shown = openOutputMenu(f);
        QCOMPARE(f.dev->listings, 1);
        // Two outputs of one description are told apart by name; '&' is
        // shown, not taken for a shortcut.
        QCOMPARE(shown.texts,
                 (QStringList{"Null Output (zv) (default)", "Null Output (zv_second)", "Desk && Speakers"}));
        QCOMPARE(shown.checked, QString("Null Output (zv) (default)"));
        for (QAction* item : f.window->widgets().outputMenu->actions()) {
            if (item->isSeparator())
                continue;  // above the formats
            QVERIFY(item->isCheckable());
            QVERIFY(item->actionGroup() && item->actionGroup()->isExclusive());
        }
        // Opened again, it is listed anew, not added to.
        QCOMPARE(openOutputMenu(f).texts.size(), 3);
        QCOMPARE(f.dev->listings, 2);
    }

    void saysSoWhenTheOutputsCannotBeListed()
    {
        WindowFixture f;
        f.dev->listError = "Connection refused. No sound server is running (PulseAudio or PipeWire)";
        const Shown shown = openOutputMenu(f);
        QCOMPARE(shown.texts, QStringList{"No outputs listed"});
        QAction* item = f.window->widgets().outputMenu->actions().at(0);
        QVERIFY(!item->isEnabled());
        QCOMPARE(item->statusTip(), QString::fromStdString(f.dev->listError));
    }

    void theChoiceIsPlayedFromTheNextStartAndRemembered()
    {
        WindowFixture f;
        f.dev->outputs = kOutputs;
        QVERIFY(chooseOutputItem(f, "Desk && Speakers"));
        QCOMPARE(openOutputMenu(f).checked, QString("Desk && Speakers"));
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->openedTo.name, std::string("usb"));
        QVERIFY(f.messages.empty());

        // The next run plays there from its first start, and shows it chosen.
        f.reopen();
        f.dev->outputs = kOutputs;
        QCOMPARE(f.dev->listings, 0);
        f.start();
        QCOMPARE(f.dev->openedTo.name, std::string("usb"));
        QCOMPARE(f.dev->openedTo.description, std::string("Desk & Speakers"));
        QCOMPARE(openOutputMenu(f).checked, QString("Desk && Speakers"));

        // Choosing the default while playing changes nothing until the next
        // start; it is remembered as the server's default, not by name.
        QVERIFY(chooseOutputItem(f, "Null Output (zv) (default)"));
        QCOMPARE(f.dev->count("open"), 1);
        f.start();  // stops
        QVERIFY(!f.playback().isPlaying());
        f.start();
        QCOMPARE(f.dev->openedTo.name, std::string());
        f.reopen();
        QCOMPARE(f.dev->chosen.name, std::string());
        QCOMPARE(ui::openSettings()->value("output/name").toString(), QString());
    }

    void aRememberedOutputThatHasGoneIsSaidOnceThenForgotten()
    {
        WindowFixture f;
        f.dev->outputs = kOutputs;
        QVERIFY(chooseOutputItem(f, "Desk && Speakers"));
        f.reopen();
        f.dev->outputs = {kOutputs[0], kOutputs[1]};  // unplugged

        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->openedTo.name, std::string());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Plain);
        QCOMPARE(f.messages[0].text,
                 QString("The sound output \"Desk & Speakers\" is not there any more; playing to the default "
                         "output instead."));
        QCOMPARE(openOutputMenu(f).checked, QString("Null Output (zv) (default)"));

        // Said once: a restart (a setting changed) and a new start play to
        // the default without a word.
        choose(f.window->widgets().rangeGroup, 0);
        QVERIFY(f.playback().isPlaying());
        f.start();
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.dev->openedTo.name, std::string());

        // Said once in all: it is forgotten, so the next runs, with the output
        // still gone, play to the default and say nothing.
        for (int run = 0; run < 2; ++run) {
            f.reopen();
            f.dev->outputs = {kOutputs[0], kOutputs[1]};
            QCOMPARE(f.dev->chosen.name, std::string());
            f.start();
            QVERIFY(f.playback().isPlaying());
            QCOMPARE(f.dev->openedTo.name, std::string());
            QCOMPARE(f.messages.size(), size_t{1});
            QCOMPARE(openOutputMenu(f).checked, QString("Null Output (zv) (default)"));
        }
        QVERIFY(!ui::openSettings()->contains("output/name"));

        // Plugged in again, it plays only once chosen again.
        f.reopen();
        f.dev->outputs = kOutputs;
        f.start();
        QCOMPARE(f.dev->openedTo.name, std::string());
        QVERIFY(chooseOutputItem(f, "Desk && Speakers"));
        f.start();
        f.start();
        QCOMPARE(f.dev->openedTo.name, std::string("usb"));
        QCOMPARE(f.messages.size(), size_t{1});
    }

    // An output that goes while a run plays there: the restart that finds it
    // gone says so, and the next run does not.
    void anOutputGoneDuringARunIsSaidOnceAndForgotten()
    {
        WindowFixture f;
        f.dev->outputs = kOutputs;
        QVERIFY(chooseOutputItem(f, "Desk && Speakers"));
        f.start();
        QCOMPARE(f.dev->openedTo.name, std::string("usb"));
        f.dev->outputs = {kOutputs[0]};             // unplugged while playing
        choose(f.window->widgets().rangeGroup, 0);  // a restart
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->openedTo.name, std::string());
        QCOMPARE(f.messages.size(), size_t{1});
        f.reopen();
        f.dev->outputs = {kOutputs[0]};
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.messages.size(), size_t{1});
    }

    // The real module, and no sound server at the address: the start fails
    // with the device's text, the library's own words and then ours.
    void noSoundServerIsSaidInPlainWords()
    {
        QTemporaryDir dir;
        ScopedEnv server("PULSE_SERVER", "unix:" + dir.filePath("missing").toStdString());
        WindowFixture f([](audio::EventQueue& queue) { return audio::makeSoundServerDevice(queue); });
        f.start();
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        const QString text = f.messages[0].text;
        const QString head = "Error opening waveform audio.\rdriver failed enable\r";
        QVERIFY2(text.startsWith(head), qPrintable(text));
        QVERIFY2(text.endsWith(". No sound server is running (PulseAudio or PipeWire)"), qPrintable(text));
        // The library's text comes first, and says something.
        QVERIFY2(text.size() > head.size() + 54, qPrintable(text));

        // The menu says the same instead of listing.
        const Shown shown = openOutputMenu(f);
        QCOMPARE(shown.texts, QStringList{"No outputs listed"});
        QVERIFY(f.window->widgets().outputMenu->actions().at(0)->statusTip().endsWith(audio::kNoSoundServer));
    }

    // The output chosen goes away while it plays: the window stops, says so
    // in a message, and is ready for the next start.
    void aChosenOutputThatGoesAwayMidPlayStopsWithAMessage()
    {
        WindowFixture f;
        f.dev->outputs = kOutputs;
        QVERIFY(chooseOutputItem(f, "Desk && Speakers"));
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.dev->openedTo.name, std::string("usb"));
        f.dev->loseOutput("the sound output \"Desk & Speakers\" (usb) went away.");
        f.pump();
        QVERIFY(!f.playback().isPlaying());
        QVERIFY(f.playback().isClosed());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Plain);
        QCOMPARE(f.messages[0].text, QString("The sound output \"Desk & Speakers\" (usb) went away. The playback "
                                             "stopped."));
        QCOMPARE(f.window->widgets().startButton->text(), QString("&Start"));
        QVERIFY(f.window->widgets().startFrequencyEdit->isEnabled());
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(f.messages.size(), size_t{1});
    }

    // A damaged module in the module's place: Start says so at once, in
    // the open's warning, and the window goes on (no SIGBUS, no FIFO that
    // holds the UI thread for ever); the menu says the same.
    void aDamagedModuleIsSaidAtStart_data()
    {
        QTest::addColumn<int>("damage");
        QTest::addColumn<QString>("said");
        for (const ModuleDamageCase& c : moduleDamageCases())
            QTest::newRow(c.name) << static_cast<int>(c.damage) << QString::fromUtf8(c.said);
    }
    void aDamagedModuleIsSaidAtStart()
    {
        QFETCH(int, damage);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const std::string module = dir.filePath("modules/zarvotone-pulse.so").toStdString();
        QCOMPARE(makeDamagedModule(ZV_OUTPUT_MODULE, module, static_cast<ModuleDamage>(damage)), std::string());
        WindowFixture f([module](audio::EventQueue& queue) { return audio::makeSoundServerDevice(queue, module); });
        f.start();
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].kind, ui::MessageKind::Warning);
        const QString expected = "Error opening waveform audio.\rdriver failed enable\rthe sound output module " +
                                 QString::fromStdString(module) + " is damaged (";
        const QString text = f.messages[0].text;
        QVERIFY2(text.startsWith(expected), qPrintable(text));
        QVERIFY2(text.endsWith(said + "); reinstall Zarvotone or rebuild it."), qPrintable(text));

        const Shown shown = openOutputMenu(f);
        QCOMPARE(shown.texts, QStringList{"No outputs listed"});
        QVERIFY(f.window->widgets().outputMenu->actions().at(0)->statusTip().contains(" is damaged ("));
    }

    // The real module and the test sound server (PULSE_SERVER, from ctest):
    // its sinks in the menu, the default first; the second one chosen gets
    // the sound and the default none, in this run and the next.
    void realOutputsAreListedAndTheChosenOnePlays()
    {
        QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "run through ctest, which starts the server");
        const auto makeReal = [](audio::EventQueue& queue) { return audio::makeSoundServerDevice(queue); };
        WindowFixture f(makeReal);
        const Shown shown = openOutputMenu(f);
        QVERIFY2(!shown.texts.isEmpty() && shown.texts[0].endsWith("(zv) (default)"),
                 qPrintable(shown.texts.join('|')));
        QCOMPARE(shown.checked, shown.texts[0]);
        const auto second = std::find_if(shown.texts.begin(), shown.texts.end(),
                                         [](const QString& t) { return t.endsWith("(zv_second)"); });
        QVERIFY2(second != shown.texts.end(), qPrintable(shown.texts.join('|')));
        QVERIFY(chooseOutputItem(f, *second));

        for (int run = 0; run < 2; ++run) {
            if (run == 1)
                f.reopen();  // the next run: the choice remembered, the menu not opened
            MonitorRecorder there("zv_second.monitor");
            MonitorRecorder elsewhere("zv.monitor");
            QCOMPARE(there.start(), std::string());
            QCOMPARE(elsewhere.start(), std::string());
            f.start();
            QVERIFY(f.playback().isPlaying());
            // Half a second of sound at the chosen sink, and as much
            // recorded at the other meanwhile.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            size_t first = kNoSound;
            while (std::chrono::steady_clock::now() < limit) {
                first = firstSound(there.samples());
                const size_t enough = first == kNoSound ? kNoSound : first + kSinkRate / 2;
                if (first != kNoSound && there.frames() >= enough && elsewhere.frames() >= enough)
                    break;
                QTest::qWait(10);
            }
            f.start();  // stops
            there.stop();
            elsewhere.stop();
            QVERIFY2(first != kNoSound, "nothing reached zv_second");
            QVERIFY(there.frames() >= first + kSinkRate / 2);
            QCOMPARE(firstSound(elsewhere.samples()), kNoSound);
            QVERIFY(f.messages.empty());
        }
    }
};

}  // namespace zv::test

QTEST_MAIN(zv::test::OutputMenuTest)
#include "output_menu_test.moc"
