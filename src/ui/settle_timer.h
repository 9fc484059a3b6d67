// SPDX-License-Identifier: GPL-3.0-or-later
// A timer that waits for changes to settle: switching it on while it runs
// keeps the interval already begun.
#pragma once

#include <QTimer>

namespace zv::ui {

class SettleTimer : public QTimer {
    Q_OBJECT
public:
    explicit SettleTimer(QObject* parent, int intervalMs = 1000);

    void setRunning(bool running);
};

}  // namespace zv::ui
