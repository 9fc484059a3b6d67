// SPDX-License-Identifier: GPL-3.0-or-later
// A fault that escapes an event handler reaches the application object: it
// is shown with its text, and the event loop goes on. The application object
// also gives every window the icon the build rendered.
#include "ui/application.h"
#include "window_fixture.h"
#include "ui/messages.h"
#include "engine/numeric.h"

#include <QIcon>
#include <QImage>
#include <QTest>
#include <QTimer>

#include <vector>

namespace {

// Raises a floating-point fault on every event posted to it.
class Faulty : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw zv::FpFault(zv::FpFaultKind::Overflow);
        return QObject::event(e);
    }
};

}  // namespace

class ApplicationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void faultIsShownAndTheLoopGoesOn()
    {
        std::vector<zv::ui::Message> messages;
        zv::ui::setMessageSink([&messages](const zv::ui::Message& m) { messages.push_back(m); });
        Faulty faulty;
        bool later = false;
        QCoreApplication::postEvent(&faulty, new QEvent(QEvent::User));
        QCoreApplication::postEvent(&faulty, new QEvent(QEvent::User));
        QTimer::singleShot(0, [&later] { later = true; });
        QTRY_VERIFY(later);
        zv::ui::setMessageSink({});
        QCOMPARE(messages.size(), size_t{2});
        QCOMPARE(messages[0].kind, zv::ui::MessageKind::Plain);
        QCOMPARE(messages[0].caption, QString("Zarvotone"));
        QCOMPARE(messages[0].text, QString("Floating point overflow"));
    }

    void windowsShowTheRenderedIcon()
    {
        const QIcon icon = QApplication::windowIcon();
        QVERIFY(!icon.isNull());
        // The menu entry's name, by which a Wayland compositor matches the window.
        QCOMPARE(QGuiApplication::desktopFileName(), QString("io.github.zarvotone.Zarvotone"));
        const QList<QSize> sizes = icon.availableSizes();
        for (int n : {16, 22, 24, 32, 48, 64, 128, 256})
            QVERIFY2(sizes.contains(QSize(n, n)), qPrintable(QString("no %1 px icon").arg(n)));

        // The small sizes are the build's own pixels, not a scaled larger one.
        for (int n : {16, 48}) {
            const QString file = QString("%1/%2x%2/apps/zarvotone.png").arg(ZV_ICON_DIR).arg(n);
            const QImage built(file);
            QVERIFY2(!built.isNull(), qPrintable(file));
            const QImage shown = icon.pixmap(QSize(n, n)).toImage();
            QCOMPARE(shown.size(), QSize(n, n));
            QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     built.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        }

        zv::test::WindowFixture fixture;
        QCOMPARE(fixture.window->windowIcon().cacheKey(), icon.cacheKey());
    }
};

int main(int argc, char* argv[])
{
    zv::ui::Application app(argc, argv);
    ApplicationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "application_test.moc"
