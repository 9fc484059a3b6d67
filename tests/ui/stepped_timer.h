// SPDX-License-Identifier: GPL-3.0-or-later
// A timer source whose time passes only when the test says: a settle
// timer over it runs out at the very step that reaches its interval's end,
// without the test sleeping.
#pragma once

#include "ui/settle_timer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace zv::test {

class SteppedTimerSource : public ui::TimerSource {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> due) override
    {
        m_left = interval;
        m_due = std::move(due);
        m_active = true;
        ++m_starts;
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    std::chrono::milliseconds remainingTime() const override
    {
        return m_active ? m_left : std::chrono::milliseconds(0);
    }

    // Lets `step` pass; a countdown that reaches its end calls its due.
    void advance(std::chrono::milliseconds step)
    {
        if (!m_active)
            return;
        if (step < m_left) {
            m_left -= step;
            return;
        }
        m_left = std::chrono::milliseconds(0);
        m_active = false;
        m_due();
    }
    // Lets the running countdown end at once.
    void runOut() { advance(m_left); }
    // How many times a countdown was begun.
    int starts() const { return m_starts; }

private:
    std::chrono::milliseconds m_left{0};
    std::function<void()> m_due;
    bool m_active = false;
    int m_starts = 0;
};

// Puts a stepped source under `timer`, which goes on with what was left of
// a running interval; returns the source.
inline SteppedTimerSource* stepTimer(ui::SettleTimer* timer)
{
    auto source = std::make_unique<SteppedTimerSource>();
    SteppedTimerSource* stepped = source.get();
    timer->setSource(std::move(source));
    return stepped;
}

}  // namespace zv::test
