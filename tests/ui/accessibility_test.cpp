// SPDX-License-Identifier: GPL-3.0-or-later
// The main window as assistive tools and the keyboard meet it: every control
// named and described, each name its own, the lamp's state told as it
// changes, Tab reaching a radio group at its chosen item; and the level
// scale's numbers readable (WCAG contrast of 4.5:1 or more against what lies
// right behind them) in a light and a dark palette.
#include "window_fixture.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QPalette>
#include <QScopeGuard>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <map>

using namespace zv;
using zv::test::WindowFixture;

namespace {

QAccessibleInterface* accessible(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }
QString accessibleText(QWidget* w, QAccessible::Text t)
{
    QAccessibleInterface* i = accessible(w);
    return i ? i->text(t) : QString();
}

// WCAG 2 relative luminance of an sRGB colour.
double luminance(QRgb c)
{
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int distance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// A dark palette as a desktop's dark theme gives one.
QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(53, 53, 53));
    p.setColor(QPalette::WindowText, QColor(230, 230, 230));
    p.setColor(QPalette::Base, QColor(35, 35, 35));
    p.setColor(QPalette::Text, QColor(230, 230, 230));
    p.setColor(QPalette::Button, QColor(60, 60, 60));
    p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    return p;
}

// The controls a user reaches or reads, by the name a screen reader gives.
std::map<QString, QWidget*> namedControls(const ui::MainWindow& window)
{
    const ui::MainWindowWidgets& c = window.widgets();
    return {
        {"Start frequency F1", c.startFrequencyEdit},
        {"End frequency F2", c.endFrequencyEdit},
        {"Left level", c.leftLevelBar},
        {"Right level", c.rightLevelBar},
        {"Left channel on", c.leftOnCheck},
        {"Right channel on", c.rightOnCheck},
        {"Left manual frequency", c.leftFrequencyBar},
        {"Right manual frequency", c.rightFrequencyBar},
        {"Lock L + R frequencies", c.lockFrequenciesCheck},
        {"Half-octave markers", c.halfOctaveMarkerCheck},
        {"Frequency Range", c.rangeGroup},
        {"Sweep Mode", c.sweepLawGroup},
        {"Sweep Speed", c.signalGroup},
        {"Channels", c.channelModeGroup},
        {"Output Level", c.outputLevelGroup},
        {"Manual Frequency", c.manualFrequencyGroup},
        {"Start", c.startButton},
        {"Exit", c.exitButton},
        {"Output lamp", c.lamp},
        {"Speech  (300Hz .. 3KHz)", c.rangeGroup->button(2)},
        {"Log", c.sweepLawGroup->button(1)},
        {"Fast (stepped)", c.signalGroup->button(1)},
        {"Independent", c.channelModeGroup->button(2)},
    };
}

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void controlsAreNamedForWhatTheyDo_data()
    {
        QTest::addColumn<QString>("name");
        WindowFixture f;
        for (const auto& [name, widget] : namedControls(*f.window))
            QTest::newRow(qPrintable(name)) << name;
    }

    void controlsAreNamedForWhatTheyDo()
    {
        QFETCH(QString, name);
        WindowFixture f;
        QWidget* w = namedControls(*f.window).at(name);
        QCOMPARE(accessibleText(w, QAccessible::Name), name);
        QVERIFY2(accessibleText(w, QAccessible::Description).size() > 10,
                 qPrintable(accessibleText(w, QAccessible::Description)));
    }

    // Every control Tab can reach, every radio item and the lamp has a name
    // of its own and a description.
    void everyControlHasANameOfItsOwn()
    {
        WindowFixture f;
        std::map<QString, QString> seen;  // name -> the control's class
        std::vector<QWidget*> controls;
        for (QWidget* w : f.window->centralWidget()->findChildren<QWidget*>())
            if (w->focusPolicy() != Qt::NoFocus || qobject_cast<QRadioButton*>(w) || qobject_cast<QGroupBox*>(w))
                controls.push_back(w);
        controls.push_back(f.window->widgets().lamp);
        QVERIFY(controls.size() > 30);
        for (QWidget* w : controls) {
            const QString name = accessibleText(w, QAccessible::Name);
            const QString what = QString("%1 \"%2\"").arg(w->metaObject()->className(), name);
            QVERIFY2(!name.trimmed().isEmpty(), qPrintable(what));
            QVERIFY2(!accessibleText(w, QAccessible::Description).isEmpty(), qPrintable(what));
            QVERIFY2(seen.emplace(name, w->metaObject()->className()).second,
                     qPrintable(what + " has the name of a " + seen[name]));
        }
        // The range items say which frequencies they set.
        QCOMPARE(accessibleText(f.window->widgets().rangeGroup->button(0), QAccessible::Description),
                 QString("Sets F1 to 20 Hz and F2 to 20000 Hz"));
        // Start's name follows its caption.
        f.start();
        QCOMPARE(accessibleText(f.window->widgets().startButton, QAccessible::Name), QString("STOP"));
    }

    // The lamp is an indicator whose value says whether the output plays.
    void theLampTellsItsState()
    {
        WindowFixture f;
        ui::Lamp* lamp = f.window->widgets().lamp;
        QCOMPARE(accessible(lamp)->role(), QAccessible::Indicator);
        QCOMPARE(accessibleText(lamp, QAccessible::Value), QString("stopped"));
        zv::test::choose(f.window->widgets().signalGroup, 2);
        f.start();
        QVERIFY(f.playback().isPlaying());
        QCOMPARE(accessibleText(lamp, QAccessible::Value), QString("playing"));
        f.start();
        QVERIFY(!f.playback().isPlaying());
        QCOMPARE(accessibleText(lamp, QAccessible::Value), QString("stopped"));
    }

    // Tab into a radio group lands on its chosen item; the arrows move the
    // choice within it, and Tab goes on to the next control.
    void tabReachesARadioGroupAtItsChosenItem()
    {
        WindowFixture f;
        QVERIFY(f.show());
        const ui::MainWindowWidgets& c = f.window->widgets();
        c.exitButton->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), c.rangeGroup->button(2));  // Speech, not Wide

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), c.rangeGroup->button(3));
        QCOMPARE(c.rangeGroup->currentIndex(), 3);
        // The manual bars wait for Manual: next is the sweep mode's Log.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), c.sweepLawGroup->button(1));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), c.rangeGroup->button(3));

        // A choice made by code, not by the keyboard, moves the stop too.
        c.exitButton->setFocus();
        zv::test::choose(c.rangeGroup, 0);
        c.exitButton->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), c.rangeGroup->button(0));
    }

    // Each number of the level scale, and its unit, against what lies right
    // behind its text, measured in the window as painted.
    void levelScaleIsReadable_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light palette") << false;
        QTest::newRow("dark palette") << true;
    }

    void levelScaleIsReadable()
    {
        QFETCH(bool, dark);
        const QPalette before = QApplication::palette();
        const auto restore = qScopeGuard([&before] { QApplication::setPalette(before); });
        if (dark)
            QApplication::setPalette(darkPalette());
        WindowFixture f;
        QVERIFY(f.show());
        const QImage shot = f.window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        std::vector<ui::FittingLabel*> labels = f.window->widgets().levelScaleLabels;
        labels.push_back(f.window->widgets().levelUnitLabel);
        for (ui::FittingLabel* label : labels) {
            const QColor colour = label->palette().color(QPalette::WindowText);
            const QRect text =
                label->style()
                    ->itemTextRect(label->fontMetrics(), label->contentsRect(), label->alignment(), true, label->text())
                    .translated(label->mapTo(f.window.get(), QPoint(0, 0)));
            // The background is the commonest colour right behind the text;
            // the text the pixel nearest the label's colour.
            std::map<QRgb, int> counts;
            QRgb ink = 0;
            int inkDistance = 256;
            for (int y = text.top(); y <= text.bottom(); ++y) {
                for (int x = text.left(); x <= text.right(); ++x) {
                    const QRgb p = shot.pixel(x, y) | 0xff000000u;
                    ++counts[p];
                    if (distance(p, colour.rgb()) < inkDistance) {
                        inkDistance = distance(p, colour.rgb());
                        ink = p;
                    }
                }
            }
            const QRgb background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                        return a.second < b.second;
                                    })->first;
            const QString what =
                QString("\"%1\" in %2 (drawn %3) on %4: %5:1")
                    .arg(label->caption(), colour.name(), QColor(ink).name(), QColor(background).name())
                    .arg(contrast(colour.rgb(), background), 0, 'f', 2);
            QVERIFY2(inkDistance <= 48, qPrintable(what + " (the label's own colour is not drawn)"));
            QVERIFY2(contrast(colour.rgb(), background) >= 4.5, qPrintable(what));
        }
    }
};

QTEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
