// SPDX-License-Identifier: GPL-3.0-or-later
// The main window for the window tests: over the scripted device or a
// device of the test's choosing, every device call counted and timed, the
// window's messages recorded instead of shown; and the small helpers that
// work its controls as a user would.
#pragma once

#include "ui/main_window.h"
#include "ui/messages.h"
#include "ui/settings_file.h"
#include "audio/device_result.h"
#include "support/scripted_device.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::test {

using StormClock = std::chrono::steady_clock;

inline double secondsSince(StormClock::time_point t)
{
    return std::chrono::duration<double>(StormClock::now() - t).count();
}

// The window's output device with every call counted and timed.
class WatchedDevice : public audio::OutputDevice {
public:
    explicit WatchedDevice(std::unique_ptr<audio::OutputDevice> inner) : m_inner(std::move(inner)) {}

    audio::OutputDevice& inner() { return *m_inner; }
    // Opened and not yet closed, as the calls that succeeded tell.
    bool isOpen() const { return opens > closes; }

    int opens = 0;   // that succeeded
    int closes = 0;  // that succeeded
    // Seconds each call took, every call.
    std::vector<double> openTimes, resetTimes, closeTimes;
    // When the first reset and the first open since mark() began.
    std::optional<StormClock::time_point> firstReset, firstOpen;
    void mark()
    {
        firstReset.reset();
        firstOpen.reset();
    }

    uint32_t open(const PcmFormat& format) override
    {
        const auto t = StormClock::now();
        if (firstReset && !firstOpen)
            firstOpen = t;
        const uint32_t r = m_inner->open(format);
        openTimes.push_back(secondsSince(t));
        opens += r == audio::kNoError;
        return r;
    }
    uint32_t prepare(audio::StreamBlock* block) override { return m_inner->prepare(block); }
    uint32_t write(audio::StreamBlock* block) override { return m_inner->write(block); }
    uint32_t reset() override
    {
        return timedStop([this] { return m_inner->reset(); });
    }
    // A stop's fade-out is timed as a reset.
    uint32_t fadeOut(uint64_t notBefore) override
    {
        return timedStop([this, notBefore] { return m_inner->fadeOut(notBefore); });
    }
    uint32_t close() override
    {
        const auto t = StormClock::now();
        const uint32_t r = m_inner->close();
        closeTimes.push_back(secondsSince(t));
        closes += r == audio::kNoError;
        return r;
    }
    uint32_t unprepare(audio::StreamBlock* block) override { return m_inner->unprepare(block); }
    uint32_t drain() override { return m_inner->drain(); }
    std::optional<uintptr_t> takeBackUnheard() override { return m_inner->takeBackUnheard(); }
    std::string openFailureReason() const override { return m_inner->openFailureReason(); }
    uint64_t playbackUnderflows() const override { return m_inner->playbackUnderflows(); }
    uint64_t playbackId() const override { return m_inner->playbackId(); }
    void chooseOutput(const audio::Output& output) override { m_inner->chooseOutput(output); }
    audio::Output chosenOutput() const override { return m_inner->chosenOutput(); }
    std::optional<audio::Output> missingOutput() const override { return m_inner->missingOutput(); }
    audio::OutputList listOutputs() override { return m_inner->listOutputs(); }
    std::optional<StreamFormat> outputFormat() override { return m_inner->outputFormat(); }

private:
    template <typename Call>
    uint32_t timedStop(Call call)
    {
        const auto t = StormClock::now();
        if (!firstReset)
            firstReset = t;
        const uint32_t r = call();
        resetTimes.push_back(secondsSince(t));
        return r;
    }

    std::unique_ptr<audio::OutputDevice> m_inner;
};

class WindowFixture {
public:
    using MakeDevice = std::function<std::unique_ptr<audio::OutputDevice>(audio::EventQueue&)>;

    // The window over the scripted device, which `dev` points to.
    WindowFixture()
        : WindowFixture([this](audio::EventQueue& queue) {
              auto scripted = std::make_unique<audio::ScriptedDevice>(queue);
              dev = scripted.get();
              return scripted;
          })
    {
    }
    // The window over the device `make` builds. What windows remember goes
    // to a configuration folder of the test program's own, emptied here.
    explicit WindowFixture(const MakeDevice& make) : m_make(make)
    {
        static QTemporaryDir configDir;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
        QFile::remove(ui::settingsFilePath());
        ui::setMessageSink([this](const ui::Message& m) { messages.push_back(m); });
        openWindow();
    }

    // Closes the window and opens a new one over a new device, as the next
    // run of the program would: only what the window remembers stays.
    void reopen()
    {
        window.reset();
        dev = nullptr;
        device = nullptr;
        openWindow();
    }
    ~WindowFixture()
    {
        window.reset();
        ui::setMessageSink({});
    }
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    SignalEngine& engine() { return window->engine(); }
    PlaybackController& playback() { return window->playback(); }

    // Shows the window and waits until it has the focus.
    bool show()
    {
        window->show();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window.get());
    }

    // Hands the device's pending events to the window.
    static void pump() { QCoreApplication::processEvents(); }

    void start()
    {
        QTest::mouseClick(window->widgets().startButton, Qt::LeftButton);
        pump();
    }

    // The scripted device's oldest queued block comes back.
    void complete()
    {
        dev->completeNext();
        pump();
    }

    std::unique_ptr<ui::MainWindow> window;
    WatchedDevice* device = nullptr;       // every call of the window's device
    audio::ScriptedDevice* dev = nullptr;  // the device under it, when scripted
    std::vector<ui::Message> messages;

private:
    void openWindow()
    {
        window = std::make_unique<ui::MainWindow>([this](audio::EventQueue& queue) {
            auto watched = std::make_unique<WatchedDevice>(m_make(queue));
            device = watched.get();
            return watched;
        });
    }

    MakeDevice m_make;
};

// Clicks item `index` of a radio group as a user would, on its round box.
inline void choose(ui::RadioGroup* group, int index)
{
    QAbstractButton* b = group->button(index);
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(7, b->height() / 2));
    QCoreApplication::processEvents();
}

// Chooses the window's menu item captioned `caption` (its menus' items are
// the window's actions); false when there is none.
inline bool chooseMenuItem(QWidget* window, const QString& caption)
{
    for (QAction* action : window->findChildren<QAction*>()) {
        if (action->text() == caption) {
            action->trigger();
            return true;
        }
    }
    return false;
}

// Save As Wave... from the File menu.
inline bool chooseSaveAs(WindowFixture& f)
{
    return chooseMenuItem(f.window.get(), QStringLiteral("Save &As Wave..."));
}

// Toggles a check box with the space bar, as a user would.
inline void toggle(QWidget* box)
{
    QTest::keyClick(box, Qt::Key_Space);
    QCoreApplication::processEvents();
}

// Answers the modal dialogs that appear, in order: each answer gets the
// active modal widget and says whether it dealt with it.
class DialogAnswers : public QObject {
public:
    using Answer = std::function<bool(QWidget*)>;

    explicit DialogAnswers(std::deque<Answer> answers) : m_answers(std::move(answers))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && !m_answers.empty() && modal != m_last.data() && m_answers.front()(modal)) {
                m_last = modal;
                m_answers.pop_front();
            }
            if (!modal)
                m_last = nullptr;
        });
        m_timer.start(5);
    }

    bool allUsed() const { return m_answers.empty(); }

private:
    std::deque<Answer> m_answers;
    QTimer m_timer;
    // Guarded: a dialog made after the last one closed may take its address.
    QPointer<QWidget> m_last;
};

}  // namespace zv::test
