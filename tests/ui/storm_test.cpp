// SPDX-License-Identifier: GPL-3.0-or-later
// Storms of starts, stops and restarts through the main window: thousands of
// random actions over the scripted device, hundreds over the real device into
// the test sound server. After every action the window's invariants hold; no
// stop takes longer than 500 ms; at the end the output is idle, the device
// closed, every open matched by a close. The seed is printed; ZV_STORM_SEED
// repeats a storm, ZV_STORM_STEPS and ZV_REAL_STORM_STEPS set its length.
#include "storm_support.h"

#include "support/monitor_recorder.h"
#include "playback/playback_controller.h"
#include "audio/pulse_device.h"
#include "support/scoped_env.h"
#include "support/sound_server.h"
#include "support/test_support.h"

#include <QtGlobal>

#include <csignal>
#include <optional>

using namespace zv;
using zv::test::spread;
using zv::test::Storm;
using zv::test::WindowFixture;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

constexpr double kStopLimit = 0.5;  // seconds

QByteArray failureText(int step, uint64_t seed, const std::string& broken, const Storm& storm)
{
    std::string text = "after action " + std::to_string(step + 1) + " of the storm with seed " + std::to_string(seed) +
                       ": " + broken + "; the last actions:";
    for (const std::string& a : storm.history)
        text += " [" + a + "]";
    return QByteArray::fromStdString(text);
}

double greatest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::unique_ptr<audio::OutputDevice> realDevice(audio::EventQueue& queue)
{
    return std::make_unique<audio::PulseDevice>(queue);
}

// A private sound server of the test's own (scripts/pulse-server.sh), which
// the test can freeze: SIGSTOP leaves its socket open and unanswered, as a
// server that hangs does. It always runs again at the end of the scope.
class FrozenServer {
public:
    FrozenServer() : m_server(ZV_PULSE_SERVER_SCRIPT, m_temp / "pulse")
    {
        started = m_server.start();
        if (started) {
            std::ifstream in(m_server.dir() + "/pid");
            in >> m_pid;
        }
        m_env.emplace("PULSE_SERVER", m_server.pulseServer());
    }
    ~FrozenServer()
    {
        thaw();
        m_env.reset();
        m_server.stop();
    }
    FrozenServer(const FrozenServer&) = delete;
    FrozenServer& operator=(const FrozenServer&) = delete;

    bool freeze() { return m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0; }
    void thaw()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
    }

    bool started = false;

private:
    test::TempDir m_temp;
    test::SoundServer m_server;
    pid_t m_pid = 0;
    std::optional<test::ScopedEnv> m_env;
};

// Runs the event loop for `ms` milliseconds.
void wait(int ms) { QTest::qWait(ms); }

double timeToClick(QAbstractButton* button)
{
    const auto t0 = test::StormClock::now();
    QTest::mouseClick(button, Qt::LeftButton);
    return test::secondsSince(t0);
}

}  // namespace

class StormTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Against the scripted device playing by itself: a written block comes
    // back one turn of the event loop later, so stepped sweeps stream (and
    // end by themselves) while the storm goes on.
    void scriptedStorm()
    {
        const uint64_t seed = test::stormSeed();
        const int steps = test::stormSteps("ZV_STORM_STEPS", 10000);
        qInfo("scripted storm: %d actions, seed %llu (ZV_STORM_SEED repeats it)", steps,
              static_cast<unsigned long long>(seed));

        WindowFixture f;
        audio::ScriptedDevice* scripted = f.dev;
        scripted->keepSamples = false;
        int blocksBack = 0;  // by the automatic mode
        scripted->defer = [window = f.window.get(), scripted, &blocksBack](std::function<void()> call) {
            QTimer::singleShot(0, window, [call = std::move(call), scripted, &blocksBack] {
                const size_t before = scripted->queued.size();
                call();
                blocksBack += static_cast<int>(before - scripted->queued.size());
            });
        };
        Storm storm(
            f, seed, [] { QCoreApplication::processEvents(); }, 150, scripted);
        for (int i = 0; i < steps; ++i) {
            const std::string broken = storm.step();
            if (!broken.empty())
                QFAIL(failureText(i, seed, broken, storm).constData());
        }

        // Closing the window stops the output first.
        f.window->close();
        QCoreApplication::processEvents();
        QVERIFY(!f.window->playback().isPlaying());
        QVERIFY(!scripted->isOpen);
        QVERIFY(scripted->queued.empty());
        QCOMPARE(f.device->opens, f.device->closes);
        QCOMPARE(scripted->succeeded("open"), scripted->succeeded("close"));
        QCOMPARE(QString::fromStdString(storm.check()), QString());

        qInfo("actions: %s", spread(storm.actionTimes).c_str());
        qInfo("stops: %s", spread(storm.stopTimes).c_str());
        qInfo("%d blocks written, %d came back by themselves", scripted->succeeded("write"), blocksBack);
        qInfo("%d opens, %d timer restarts, %d natural ends, %d Start presses and %d range choices inside a stop",
              f.device->opens, storm.timerRestarts, storm.naturalEnds, storm.startsDuringStop, storm.choicesDuringStop);
        QVERIFY2(greatest(storm.stopTimes) < kStopLimit, "a stop took longer than 500 ms");
        QVERIFY2(greatest(storm.actionTimes) < kStopLimit, "an action took longer than 500 ms");
        // The storm did reach what it is for.
        QVERIFY(f.device->opens > steps / 10);
        QVERIFY(storm.stopTimes.size() > static_cast<size_t>(steps / 20));
        QVERIFY(storm.startsDuringStop > 0);
        QVERIFY(storm.choicesDuringStop > 0);
        QVERIFY(storm.timerRestarts > 0);
    }

    // Against the real device and the test sound server, with 0 to 50 ms
    // between actions: once as it is (a restart takes up the stream just
    // closed), once with a new connection for every open. Memory, open files
    // and threads are taken after a warm-up, with the output idle, and again
    // at the end.
    void realStorm()
    {
        if (!std::getenv("PULSE_SERVER"))
            QSKIP("needs the test sound server: run it through ctest (real_window_storm)");
        const uint64_t seed = test::stormSeed();
        const int steps = test::stormSteps("ZV_REAL_STORM_STEPS", 500);
        qInfo("real storm: %d actions, seed %llu (ZV_STORM_SEED repeats it)", steps,
              static_cast<unsigned long long>(seed));

        WindowFixture f(realDevice);
        std::mt19937 gaps(static_cast<uint32_t>(seed));
        Storm storm(
            f, seed, [&gaps] { wait(std::uniform_int_distribution<int>(0, 50)(gaps)); }, 8);
        // Idle: stopped, and whatever the server still does for the last
        // stream finished.
        const auto idle = [&] {
            if (f.window->playback().isPlaying())
                QTest::mouseClick(f.window->widgets().startButton, Qt::LeftButton);
            wait(1500);
        };

        for (int i = 0; i < 40; ++i)
            QVERIFY2(storm.step().empty(), "the warm-up broke an invariant");
        idle();
        const test::ResidentMemory memory0 = test::residentMemoryNow();
        const int files0 = test::openFiles(), threads0 = test::threads();

        for (int i = 0; i < steps; ++i) {
            const std::string broken = storm.step();
            if (!broken.empty())
                QFAIL(failureText(i, seed, broken, storm).constData());
        }
        f.window->close();
        idle();
        QVERIFY(!f.window->playback().isPlaying());
        QVERIFY(!f.device->isOpen());
        QCOMPARE(f.device->opens, f.device->closes);
        QCOMPARE(QString::fromStdString(storm.check()), QString());

        const test::ResidentMemory memory = test::residentMemoryNow();
        const long growth = static_cast<long>(memory.own) - static_cast<long>(memory0.own);
        const int files = test::openFiles(), threads = test::threads();
        qInfo("stops: %s", spread(storm.stopTimes).c_str());
        qInfo("closes: %s", spread(f.device->closeTimes).c_str());
        qInfo("resets: %s", spread(f.device->resetTimes).c_str());
        qInfo("opens: %s", spread(f.device->openTimes).c_str());
        qInfo("%d opens, %d timer restarts, %d natural ends, %d Start presses and %d range choices inside a stop",
              f.device->opens, storm.timerRestarts, storm.naturalEnds, storm.startsDuringStop, storm.choicesDuringStop);
        qInfo("own resident memory %.2f MiB after the warm-up, %+.0f KiB at the end; shared with the sound "
              "server %.2f MiB, then %.2f MiB; open files %d -> %d; threads %d -> %d",
              static_cast<double>(memory0.own) / (1 << 20), static_cast<double>(growth) / 1024,
              static_cast<double>(memory0.shared) / (1 << 20), static_cast<double>(memory.shared) / (1 << 20), files0,
              files, threads0, threads);
        QVERIFY2(greatest(storm.stopTimes) < kStopLimit, "a stop took longer than 500 ms");
        QVERIFY2(greatest(f.device->closeTimes) < kStopLimit, "a close took longer than 500 ms");
        // AddressSanitizer holds freed memory back in its quarantine, so the
        // resident set of a sanitized build says nothing about leaks (its
        // leak checker does); the bound holds for the real build.
        if (!kSanitizedBuild)
            QVERIFY2(growth < 2 * 1024 * 1024, "the process's own resident memory grew by 2 MiB or more");
        // The pool samples go to the server in holds what is in flight at
        // once: two seconds of buffering, in blocks of 64 KiB at most.
        QVERIFY2(memory.shared < 8 * 1024 * 1024, "memory shared with the sound server reached 8 MiB");
        QCOMPARE(files, files0);
        QCOMPARE(threads, threads0);
        QCOMPARE(static_cast<audio::PulseDevice&>(f.device->inner()).totalUnderflows(), uint64_t{0});
        QVERIFY(storm.startsDuringStop > 0);
    }

    // A sound server that stops answering without closing its connection:
    // Stop returns within half a second with the failure shown and the
    // window idle; Start fails at once while the server stays frozen; when
    // it answers again no thread or file is left over, and Start plays again.
    void frozenServerStopsPromptly()
    {
        FrozenServer server;
        QVERIFY(server.started);
        test::MonitorRecorder recorder;
        QCOMPARE(QString::fromStdString(recorder.start()), QString());
        WindowFixture f(realDevice);
        ui::MainWindow& w = *f.window;
        // One playback first: the device keeps its connection to the server
        // from then on, and the files and threads counted include it.
        QTest::mouseClick(w.widgets().startButton, Qt::LeftButton);
        wait(200);
        QTest::mouseClick(w.widgets().startButton, Qt::LeftButton);
        QVERIFY(!w.playback().isPlaying());
        const int files0 = test::openFiles(), threads0 = test::threads();

        QTest::mouseClick(w.widgets().startButton, Qt::LeftButton);
        wait(300);
        QVERIFY(w.playback().isPlaying());
        QVERIFY(recorder.frames() > 0);
        QVERIFY(server.freeze());
        wait(400);  // the audio thread's write now waits for the server

        const double stop = timeToClick(w.widgets().startButton);
        qInfo("stop with the server frozen: %.1f ms", 1000 * stop);
        QVERIFY2(stop < kStopLimit, "the stop waited for the frozen server");
        QVERIFY(!w.playback().isPlaying());
        QVERIFY(w.playback().isClosed());
        QVERIFY(!f.device->isOpen());
        QCOMPARE(w.widgets().startButton->text(), QString("&Start"));
        QCOMPARE(f.messages.size(), size_t{1});
        QCOMPARE(f.messages[0].text, QString("Error playing waveform audio.\rthe sound server does not answer."));

        // Start while it stays frozen: refused at once, nothing opened.
        const double start = timeToClick(w.widgets().startButton);
        QVERIFY2(start < kStopLimit, "Start waited for the frozen server");
        QVERIFY(!w.playback().isPlaying());
        QCOMPARE(f.messages.size(), size_t{2});
        QCOMPARE(f.messages[1].kind, ui::MessageKind::Warning);
        QCOMPARE(f.messages[1].text,
                 QString::fromStdString(openFailureText(audio::kNotEnabled, '.', "the sound server does not answer.")));

        // The server answers again.
        server.thaw();
        QTRY_COMPARE_WITH_TIMEOUT(test::threads(), threads0, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(test::openFiles(), files0, 5000);

        // And Start plays again.
        const size_t before = recorder.frames();
        QTest::mouseClick(w.widgets().startButton, Qt::LeftButton);
        wait(400);
        QVERIFY(w.playback().isPlaying());
        QCOMPARE(w.widgets().startButton->text(), QString("&STOP"));
        QVERIFY(timeToClick(w.widgets().startButton) < kStopLimit);
        QVERIFY(!w.playback().isPlaying());
        QTRY_COMPARE_WITH_TIMEOUT(test::threads(), threads0, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(test::openFiles(), files0, 3000);
        recorder.stop();
        QVERIFY2(test::firstSound(recorder.samples(), before) != test::kNoSound, "nothing heard after the thaw");
        QCOMPARE(f.messages.size(), size_t{2});
    }

    // Closing the window while the server is frozen: the window closes and
    // the device goes away promptly; the library's thread, left to wait
    // for the server, ends by itself once the server answers.
    void frozenServerClosingTheWindow()
    {
        FrozenServer server;
        QVERIFY(server.started);
        const int files0 = test::openFiles(), threads0 = test::threads();
        {
            WindowFixture f(realDevice);
            QTest::mouseClick(f.window->widgets().startButton, Qt::LeftButton);
            wait(300);
            QVERIFY(f.window->playback().isPlaying());
            QVERIFY(server.freeze());
            wait(400);

            const auto t0 = test::StormClock::now();
            QVERIFY(f.window->close());
            const double closing = test::secondsSince(t0);
            f.window.reset();
            const double gone = test::secondsSince(t0);
            qInfo("with the server frozen: window closed in %.1f ms, device gone %.1f ms later", 1000 * closing,
                  1000 * (gone - closing));
            QVERIFY2(closing < kStopLimit, "closing the window waited for the frozen server");
            QVERIFY2(gone - closing < 1.0, "the device waited for the frozen server");
            QCOMPARE(f.messages.size(), size_t{1});
        }
        server.thaw();
        QTRY_COMPARE_WITH_TIMEOUT(test::threads(), threads0, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(test::openFiles(), files0, 5000);
    }
};

QTEST_MAIN(StormTest)
#include "storm_test.moc"
