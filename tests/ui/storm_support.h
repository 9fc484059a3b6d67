// SPDX-License-Identifier: GPL-3.0-or-later
// Storms: the main window driven by thousands of random user actions that
// start, stop and restart the output, with the window's invariants checked
// after every one. Used over the scripted device and over the real one.
#pragma once

#include "window_fixture.h"
#include "support/test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace zv::test {

// Least, median and greatest of `values`, in milliseconds.
inline std::string spread(std::vector<double> values)
{
    if (values.empty())
        return "none";
    std::sort(values.begin(), values.end());
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(2);
    out << values.size() << " times: least " << 1000 * values.front() << " ms, median "
        << 1000 * values[values.size() / 2] << " ms, greatest " << 1000 * values.back() << " ms";
    return out.str();
}

// A seed from ZV_STORM_SEED, else a fresh one.
inline uint64_t stormSeed()
{
    if (const char* s = std::getenv("ZV_STORM_SEED"); s && *s)
        return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

// A count from `variable`, else `fallback`.
inline int stormSteps(const char* variable, int fallback)
{
    if (const char* s = std::getenv(variable); s && *s)
        return std::max(1, std::atoi(s));
    return fallback;
}

// Random actions of a user on the window, and of its level timer.
class Storm {
public:
    // `pause` runs the window's event loop between actions (a turn of it, or
    // some milliseconds); `scripted`, when given, is the device under
    // the watched one, for checks that need its queue.
    // `longestPlay` bounds the pauses of one "let it play" action.
    Storm(WindowFixture& fixture, uint64_t seed, std::function<void()> pause, int longestPlay,
          audio::ScriptedDevice* scripted = nullptr)
        : m_fixture(fixture),
          m_window(*fixture.window),
          m_device(*fixture.device),
          m_scripted(scripted),
          m_seed(seed),
          m_random(seed),
          m_pause(std::move(pause)),
          m_longestPlay(longestPlay)
    {
        // The level timer fires at the next turn of the event loop instead of
        // a second later: the same restart, many more of them.
        m_window.widgets().levelSettleTimer->setInterval(std::chrono::milliseconds(0));
        // An action that never returns (a stop waiting for good) ends the
        // test with what led to it, rather than at the test's time limit.
        m_watchdog.setSingleShot(true);
        m_watchdog.setInterval(std::chrono::seconds(10));
        QObject::connect(&m_watchdog, &QTimer::timeout, [this] {
            std::string text = "in the storm with seed " + std::to_string(m_seed) +
                               ", an action has not returned for 10 s; the last actions:";
            for (const std::string& a : history)
                text += " [" + a + "]";
            qFatal("%s", text.c_str());
        });
    }

    // --- Figures. ---
    std::vector<double> stopTimes;    // stop(): from its reset to the next open, or the action's end
    std::vector<double> actionTimes;  // each action, stops and opens included
    int startsDuringStop = 0;         // Start presses handled inside a stop's wait
    int choicesDuringStop = 0;        // range choices handled inside a stop's wait
    int timerRestarts = 0;            // opens by the level timer
    int naturalEnds = 0;              // playbacks that ended by themselves
    std::deque<std::string> history;  // the last actions, for a failure's message

    // One random action and a pause; "" when every invariant holds after it,
    // else what broke.
    std::string step()
    {
        static constexpr int kWeights[] = {20, 9, 7, 11, 9, 3, 3, 5, 8, 4, 12, 3};
        int pick = uniform(0, sum(kWeights) - 1);
        int action = 0;
        while (pick >= kWeights[action])
            pick -= kWeights[action++];

        const bool wasPlaying = m_window.playback().isPlaying();
        const int opensAtStart = m_device.opens;
        const int closesBefore = m_device.closes;
        m_device.mark();
        const auto t0 = StormClock::now();
        m_watchdog.start();
        act(action);
        m_watchdog.stop();
        const auto t1 = StormClock::now();
        actionTimes.push_back(std::chrono::duration<double>(t1 - t0).count());
        // The playback was stopped within the action: from the stop's reset
        // to the open that follows it, or to the end of the action.
        if (wasPlaying && m_device.firstReset && m_device.closes > closesBefore) {
            const auto end = m_device.firstOpen ? *m_device.firstOpen : t1;
            stopTimes.push_back(std::chrono::duration<double>(end - *m_device.firstReset).count());
        }

        // Only the level timer opens the device during a pause; a playback
        // that ends in an action that stops nothing ended by itself.
        const int opensBefore = m_device.opens;
        m_pause();
        if (m_device.opens > opensBefore)
            timerRestarts += m_device.opens - opensBefore;
        const bool stops = action == kPressStart || action == kStartDuringStop || action == kChoiceDuringStop;
        if (wasPlaying && !stops && m_device.opens == opensAtStart && m_device.closes > closesBefore)
            ++naturalEnds;
        return check();
    }

    // The window's state, checked against what the device was told.
    std::string check() const
    {
        const SignalEngine& engine = m_window.engine();
        const PlaybackController& c = m_window.playback();
        const bool open = m_device.isOpen();
        const QString caption = m_window.widgets().startButton->text();
        if (c.isStopPending())
            return "a stop is still waiting";
        if (m_device.opens - m_device.closes != (open ? 1 : 0))
            return "opens " + std::to_string(m_device.opens) + " and closes " + std::to_string(m_device.closes);
        if (c.isDeviceOpen() != open)
            return open ? "the device is open but the window has no handle" : "the window holds a closed device";
        if (!m_fixture.messages.empty())
            return "a message was shown: " + m_fixture.messages.front().text.toStdString();
        if (c.blocksInFlight() < 0 || c.blocksInFlight() > (isLooping(engine.settings().kind) ? 1 : 2))
            return "blocks in flight: " + std::to_string(c.blocksInFlight());
        if ((caption == "&STOP") != (m_window.widgets().lamp->colour() == ui::kLampLitColour))
            return "the Start button and the lamp disagree";
        if (!open) {
            if (c.isPlaying() || c.blocksInFlight() != 0)
                return "playing, or blocks in flight, with the device closed";
            if (caption != "&Start" ||
                (m_device.closes > 0 && m_window.widgets().nowPlayingLabel->isVisibleTo(&m_window)))
                return "the window still shows a playback";
            for (QWidget* w : {static_cast<QWidget*>(m_window.widgets().startFrequencyEdit),
                               static_cast<QWidget*>(m_window.widgets().endFrequencyEdit),
                               static_cast<QWidget*>(m_window.widgets().channelModeGroup),
                               static_cast<QWidget*>(m_window.widgets().rangeGroup),
                               static_cast<QWidget*>(m_window.widgets().sweepLawGroup),
                               static_cast<QWidget*>(m_window.widgets().signalGroup),
                               static_cast<QWidget*>(m_window.widgets().leftLevelBar)})
                if (!w->isEnabled())
                    return "a control stays disabled after the close";
            for (const audio::StreamBlock* block : {c.block(0), c.block(1)})
                if (block->has(audio::BlockFlag::Prepared) || block->has(audio::BlockFlag::Queued))
                    return "a block is still prepared or queued after the close";
            if (m_scripted && !m_scripted->queued.empty())
                return "blocks still queued at a closed device";
        } else {
            if (c.isPlaying() == c.isStopping())
                return c.isPlaying() ? "playing and stopping at once" : "open, neither playing nor stopping";
            if (c.isPlaying() && (m_window.widgets().startFrequencyEdit->isEnabled() ||
                                  m_window.widgets().channelModeGroup->isEnabled()))
                return "settings that must not change are enabled while playing";
            if (m_scripted && static_cast<int>(m_scripted->queued.size()) > c.blocksInFlight())
                return "more blocks queued than the window counts in flight";
        }
        return "";
    }

private:
    enum Action {
        kPressStart,
        kChooseRange,
        kChooseMode,
        kChooseSpeed,
        kMoveLevel,
        kToggleChannel,
        kChooseChannels,
        kPageKey,
        kStartDuringStop,
        kChoiceDuringStop,
        kLetItPlay,
        kToggleMarker,
    };

    template <size_t N>
    static int sum(const int (&w)[N])
    {
        int s = 0;
        for (int x : w)
            s += x;
        return s;
    }

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    void note(std::string what)
    {
        history.push_back(std::move(what));
        if (history.size() > 12)
            history.pop_front();
    }

    static void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(7, b->height() / 2)); }
    void choose(ui::RadioGroup* group, const char* name)
    {
        const int index = uniform(0, group->count() - 1);
        note(std::string(name) + " " + std::to_string(index));
        click(group->button(index));
    }

    // Runs `f` at the next turn of the event loop: inside a stop's wait when
    // a stop follows at once.
    void later(std::function<void()> f)
    {
        QMetaObject::invokeMethod(m_window.widgets().startButton, std::move(f), Qt::QueuedConnection);
    }

    void act(int action)
    {
        ui::MainWindow& w = m_window;
        switch (action) {
        case kPressStart:
            note(w.playback().isPlaying() ? "Stop" : "Start");
            click(w.widgets().startButton);
            break;
        case kChooseRange: choose(w.widgets().rangeGroup, "range"); break;
        case kChooseMode: choose(w.widgets().sweepLawGroup, "mode"); break;
        case kChooseSpeed: choose(w.widgets().signalGroup, "speed"); break;
        case kMoveLevel: {
            ui::UserSlider* bar = uniform(0, 1) ? w.widgets().leftLevelBar : w.widgets().rightLevelBar;
            const int position = uniform(bar->minimum(), bar->maximum());
            note("level " + std::to_string(position));
            bar->setSliderPosition(position);
            break;
        }
        case kToggleChannel: {
            QCheckBox* box = uniform(0, 1) ? w.widgets().leftOnCheck : w.widgets().rightOnCheck;
            note("channel box");
            QTest::keyClick(box, Qt::Key_Space);
            break;
        }
        case kChooseChannels: choose(w.widgets().channelModeGroup, "channels"); break;
        case kPageKey:
            note("page key");
            QTest::keyClick(w.widgets().startButton, uniform(0, 1) ? Qt::Key_PageUp : Qt::Key_PageDown);
            break;
        case kStartDuringStop:
            if (!w.playback().isPlaying()) {
                note("Start");
                click(w.widgets().startButton);
                QCoreApplication::processEvents();
            }
            note("Stop, Start pressed during it");
            later([this] {
                startsDuringStop += m_window.playback().isStopPending();
                click(m_window.widgets().startButton);
            });
            click(w.widgets().startButton);
            break;
        case kChoiceDuringStop:
            note(w.playback().isPlaying() ? "Stop, range chosen during it" : "Start, then a range");
            later([this] {
                choicesDuringStop += m_window.playback().isStopPending();
                choose(m_window.widgets().rangeGroup, "range");
            });
            click(w.widgets().startButton);
            break;
        case kLetItPlay: {
            const int turns = uniform(1, m_longestPlay);
            note("play " + std::to_string(turns));
            for (int i = 0; i < turns; ++i)
                m_pause();
            break;
        }
        case kToggleMarker:
            note("marker box");
            QTest::keyClick(w.widgets().halfOctaveMarkerCheck, Qt::Key_Space);
            break;
        }
    }

    WindowFixture& m_fixture;
    ui::MainWindow& m_window;
    WatchedDevice& m_device;
    audio::ScriptedDevice* m_scripted;
    uint64_t m_seed;
    std::mt19937_64 m_random;
    std::function<void()> m_pause;
    int m_longestPlay;
    QTimer m_watchdog;
};

}  // namespace zv::test
