// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/event_queue.h"

#include <chrono>
#include <utility>

namespace zv::audio {

// Carries device events from posting threads to a taker in first-in first-out order. Posting
// appends under the mutex and then signals the condition variable that a waiting take sleeps on.
// An interrupt sets a flag under the same mutex, ending a wait without an event.
void EventQueue::post(DeviceEvent event)
{
    std::function<void()> wakeup;
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        // Copied under the lock and called after it is released, so the callback may itself take
        // events without deadlocking on this non-recursive mutex.
        wakeup = m_wakeup;
    }
    m_posted.notify_one();
    if (wakeup)
        wakeup();
}

bool EventQueue::tryTake(DeviceEvent& event)
{
    std::lock_guard lock(m_mutex);
    if (m_events.empty())
        return false;
    event = std::move(m_events.front());
    m_events.pop_front();
    return true;
}

bool EventQueue::waitTake(DeviceEvent& event, int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    const auto ready = [this] { return !m_events.empty() || m_interrupted; };
    if (timeoutMs < 0)
        m_posted.wait(lock, ready);
    else
        m_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    // Cleared even when an event is returned, so several interrupts before this point end just one
    // wait.
    m_interrupted = false;
    if (m_events.empty())
        return false;
    event = std::move(m_events.front());
    m_events.pop_front();
    return true;
}

void EventQueue::interrupt()
{
    {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
    }
    m_posted.notify_all();
}

size_t EventQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

void EventQueue::setWakeup(std::function<void()> wakeup)
{
    std::lock_guard lock(m_mutex);
    m_wakeup = std::move(wakeup);
}

}  // namespace zv::audio
