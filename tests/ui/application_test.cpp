// A fault that escapes an event handler reaches the application object: it
// is shown with its text, and the event loop goes on.
#include "application.h"
#include "messages.h"
#include "numeric.h"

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

} // namespace

class ApplicationTest : public QObject {
    Q_OBJECT

private slots:
    void faultIsShownAndTheLoopGoesOn()
    {
        std::vector<zv::ui::Message> messages;
        zv::ui::SetMessageSink([&messages](const zv::ui::Message& m) { messages.push_back(m); });
        Faulty faulty;
        bool later = false;
        QCoreApplication::postEvent(&faulty, new QEvent(QEvent::User));
        QCoreApplication::postEvent(&faulty, new QEvent(QEvent::User));
        QTimer::singleShot(0, [&later] { later = true; });
        QTRY_VERIFY(later);
        zv::ui::SetMessageSink({});
        QCOMPARE(messages.size(), size_t{2});
        QCOMPARE(messages[0].kind, zv::ui::MessageKind::Plain);
        QCOMPARE(messages[0].caption, QString("Zarvotone"));
        QCOMPARE(messages[0].text, QString("Floating point overflow"));
    }
};

int main(int argc, char* argv[])
{
    zv::ui::Application app(argc, argv);
    ApplicationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "application_test.moc"
