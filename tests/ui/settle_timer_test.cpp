// SPDX-License-Identifier: GPL-3.0-or-later
// The settle timer on its own: over the event loop's timer (short intervals,
// waited for on the loop) and over a stepped source (the interval begun kept
// through a change of source and of interval).
#include "stepped_timer.h"

#include "ui/settle_timer.h"

#include <QTest>

#include <chrono>

using namespace zv;
using namespace std::chrono_literals;
using zv::test::stepTimer;

class SettleTimerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The program's own source: it runs out once and is then off.
    void runsOutOnceOnTheEventLoop()
    {
        ui::SettleTimer timer(nullptr, 20ms);
        int settled = 0;
        connect(&timer, &ui::SettleTimer::settled, [&settled] { ++settled; });
        QVERIFY(!timer.isActive());
        QCOMPARE(timer.remainingTime().count(), 0);
        timer.setRunning(true);
        QVERIFY(timer.isActive());
        QTRY_COMPARE_WITH_TIMEOUT(settled, 1, 2000);
        QVERIFY(!timer.isActive());
        QCOMPARE(timer.remainingTime().count(), 0);

        // Switched off before its end, it says nothing.
        timer.setInterval(1000ms);
        timer.setRunning(true);
        timer.setRunning(false);
        QVERIFY(!timer.isActive());
        QCOMPARE(timer.remainingTime().count(), 0);
        timer.setInterval(0ms);
        timer.setRunning(true);
        QTRY_COMPARE_WITH_TIMEOUT(settled, 2, 2000);
    }

    // An interval begun goes on with what is left of it on a new source; the
    // old one is stopped and never fires.
    void aNewSourceTakesOverWhatIsLeft()
    {
        ui::SettleTimer timer(nullptr, 1000ms);
        int settled = 0;
        connect(&timer, &ui::SettleTimer::settled, [&settled] { ++settled; });
        test::SteppedTimerSource* first = stepTimer(&timer);
        QVERIFY(!first->isActive());  // an idle timer starts nothing on its new source
        timer.setRunning(true);
        first->advance(300ms);
        test::SteppedTimerSource* second = stepTimer(&timer);  // the timer owns it; `first` is gone
        QCOMPARE(second->starts(), 1);
        QCOMPARE(timer.remainingTime().count(), 700);
        second->advance(699ms);
        QCOMPARE(settled, 0);
        second->advance(1ms);
        QCOMPARE(settled, 1);
        QVERIFY(!timer.isActive());
    }

    // A new interval counts from the next start, not for the one running.
    void aNewIntervalWaitsForTheNextStart()
    {
        ui::SettleTimer timer(nullptr, 1000ms);
        int settled = 0;
        connect(&timer, &ui::SettleTimer::settled, [&settled] { ++settled; });
        test::SteppedTimerSource* clock = stepTimer(&timer);
        timer.setRunning(true);
        timer.setInterval(200ms);
        timer.setRunning(true);
        QCOMPARE(timer.remainingTime().count(), 1000);
        clock->advance(1000ms);
        QCOMPARE(settled, 1);
        timer.setRunning(true);
        QCOMPARE(timer.remainingTime().count(), 200);
        QCOMPARE(timer.interval().count(), 200);
    }
};

QTEST_MAIN(SettleTimerTest)
#include "settle_timer_test.moc"
