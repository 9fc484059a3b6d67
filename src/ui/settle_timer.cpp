// SPDX-License-Identifier: GPL-3.0-or-later
#include "settle_timer.h"

namespace zv::ui {

SettleTimer::SettleTimer(QObject* parent, int intervalMs) : QTimer(parent) { setInterval(intervalMs); }

void SettleTimer::setRunning(bool running)
{
    // start() on a running timer would begin the interval again, so it is called only when idle.
    if (!running)
        stop();
    else if (!isActive())
        start();
}

}  // namespace zv::ui
