// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/settle_timer.h"

#include <utility>

namespace zv::ui {

// Runs a one-shot countdown that SettleTimer starts only when none is running, so later changes do
// not push the end back. The source owns the callback and SettleTimer owns the source; when the
// time is up the callback emits settled().
EventLoopTimerSource::EventLoopTimerSource()
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (m_due)
            m_due();
    });
}

void EventLoopTimerSource::start(std::chrono::milliseconds interval, std::function<void()> due)
{
    m_due = std::move(due);
    m_timer.start(interval);
}

std::chrono::milliseconds EventLoopTimerSource::remainingTime() const
{
    return m_timer.isActive() ? m_timer.remainingTimeAsDuration() : std::chrono::milliseconds(0);
}

SettleTimer::SettleTimer(QObject* parent, std::chrono::milliseconds interval)
    : QObject(parent), m_interval(interval), m_source(std::make_unique<EventLoopTimerSource>())
{
}

void SettleTimer::setRunning(bool running)
{
    if (!running)
        m_source->stop();
    else if (!m_source->isActive())
        start(m_interval);
}

void SettleTimer::setSource(std::unique_ptr<TimerSource> source)
{
    // Both are read before stop(), after which the old source is inactive and has no time left to
    // hand over.
    const bool running = m_source->isActive();
    const std::chrono::milliseconds left = m_source->remainingTime();
    m_source->stop();
    m_source = std::move(source);
    if (running)
        start(left);
}

void SettleTimer::start(std::chrono::milliseconds interval)
{
    m_source->start(interval, [this] { Q_EMIT settled(); });
}

}  // namespace zv::ui
