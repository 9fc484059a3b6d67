// SPDX-License-Identifier: GPL-3.0-or-later
// Measuring a window's start-up: the moment its first paint has reached the
// display, and the memory the process holds then.
//
// The first paint ends after the paint event of the window and of all its
// children and the flush to the window system: a zero timer posted from the
// window's first paint event runs once that has returned to the event loop,
// and a round trip to the display then makes sure the server has drawn it.
//
// The report is one line of key=value pairs:
//   paint_ns   CLOCK_MONOTONIC at that moment (a caller that notes the clock
//              before starting the process gets the start-up time at full
//              resolution)
//   stat_ms    the same moment counted from the process start in
//              /proc/self/stat (10 ms resolution)
//   app_ns, built_ns, shown_ns  CLOCK_MONOTONIC once the application, the
//              window and its show() were done, to see where the time goes
//   rss_kb, hwm_kb  VmRSS and VmHWM from /proc/self/status
//   size       the window's size
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace zv::bench {

inline long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Milliseconds since the process started, by the kernel's start time in
// clock ticks after boot.
inline double msSinceProcessStart()
{
    std::ifstream in("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    unsigned long long startTicks = 0;
    if (!(fields >> startTicks))
        return -1;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    return nowMs - static_cast<double>(startTicks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Key:   123 kB" line of /proc/self/status, in kB; -1 when missing.
inline long statusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// Shows `window`, runs the event loop until its first paint has reached the
// display, prints the report and returns the loop's exit status.
// `appNs` and `builtNs` are when the application and the window were made.
inline int showAndReport(QWidget& window, long long appNs, long long builtNs)
{
    class FirstPaint : public QObject {
    public:
        explicit FirstPaint(QWidget& watched) : m_window(watched) { watched.installEventFilter(this); }
        std::string phases;

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (watched == &m_window && event->type() == QEvent::Paint && !m_seen) {
                m_seen = true;
                QTimer::singleShot(0, this, &FirstPaint::report);
            }
            return false;
        }

    private:
        void report()
        {
            QGuiApplication::sync();
            const long long paintNs = monotonicNs();
            const double statMs = msSinceProcessStart();
            std::printf("paint_ns=%lld stat_ms=%.0f %s rss_kb=%ld hwm_kb=%ld size=%dx%d\n", paintNs, statMs,
                        phases.c_str(), statusKb("VmRSS"), statusKb("VmHWM"), m_window.width(), m_window.height());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }

        QWidget& m_window;
        bool m_seen = false;
    };

    FirstPaint watch(window);
    window.show();
    const long long shownNs = monotonicNs();
    watch.phases = "app_ns=" + std::to_string(appNs) + " built_ns=" + std::to_string(builtNs) +
                   " shown_ns=" + std::to_string(shownNs);
    return QCoreApplication::exec();
}

}  // namespace zv::bench
