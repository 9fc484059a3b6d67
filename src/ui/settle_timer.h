// SPDX-License-Identifier: GPL-3.0-or-later
// A timer that waits for changes to settle: switching it on while it runs
// keeps the interval already begun, so that it runs out one interval after
// the first of a run of changes, however many follow.
//
// It counts on a TimerSource: the event loop's timer unless another is put
// in (tests step one by hand, so that no test sleeps through the interval).
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace zv::ui {

// A one-shot countdown.
class TimerSource {
public:
    virtual ~TimerSource() = default;
    // Calls `due` once, `interval` from now; starting again begins anew.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> due) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // What is left of the interval; zero when not running.
    virtual std::chrono::milliseconds remainingTime() const = 0;
};

// The event loop's timer.
class EventLoopTimerSource : public TimerSource {
public:
    EventLoopTimerSource();

    void start(std::chrono::milliseconds interval, std::function<void()> due) override;
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }
    std::chrono::milliseconds remainingTime() const override;

private:
    QTimer m_timer;
    std::function<void()> m_due;
};

class SettleTimer : public QObject {
    Q_OBJECT
public:
    explicit SettleTimer(QObject* parent, std::chrono::milliseconds interval = std::chrono::seconds(1));

    void setRunning(bool running);
    bool isActive() const { return m_source->isActive(); }
    std::chrono::milliseconds remainingTime() const { return m_source->remainingTime(); }
    std::chrono::milliseconds interval() const { return m_interval; }
    // From the next start on.
    void setInterval(std::chrono::milliseconds interval) { m_interval = interval; }
    // Counts on `source` from now on; an interval begun goes on there with
    // what is left of it.
    void setSource(std::unique_ptr<TimerSource> source);

Q_SIGNALS:
    // The interval ran out: the changes have settled. The timer is off.
    void settled();

private:
    void start(std::chrono::milliseconds interval);

    std::chrono::milliseconds m_interval;
    std::unique_ptr<TimerSource> m_source;
};

}  // namespace zv::ui
