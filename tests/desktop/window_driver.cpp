// SPDX-License-Identifier: GPL-3.0-or-later
// The program's window, made exactly as zarvotone makes it (the same
// application object, window and sound output), with a remote control for
// tests on a compositor that lets nobody type into its windows from outside,
// such as a headless weston. It returns what the program returns: the event
// loop's exit status once the window has closed.
//
// Commands come one a line on descriptor 3, a socket; each is answered with
// one line there:
//   state       once the compositor has shown the window: "exposed=0|1
//               active=0|1 maximized=0|1 window=WxH client=WxH
//               frame=L,T,R,B popup=TITLE" (the main window's size, its
//               central widget's, the frame the platform draws around it,
//               and the title of the menu that is open, "-" for none)
//   maximize    asks the compositor to maximize the window, as the maximize
//               button of that frame does; answers with the state
//   activate    makes the window the active one, as a compositor does when it
//               gives the window the keyboard; answers with the state
//   key KEYS    one key press and release, written as QKeySequence writes it
//               ("Return", "Space", "Alt+F", "X"), delivered through the
//               window system's input path to the open menu or else the
//               window, as the platform delivers a key from the compositor;
//               answers with the state
// Anything else is answered with "error ...".

#include "ui/application.h"
#include "ui/main_window.h"
#include "audio/output_module.h"

#include <QKeySequence>
#include <QMenu>
#include <QSocketNotifier>
#include <QTest>
#include <QWindow>

#include <cerrno>
#include <string>
#include <unistd.h>

namespace {

constexpr int kControl = 3;

void answer(const QString& line)
{
    const std::string bytes = line.toStdString() + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(kControl, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

QString sizeText(const QSize& size) { return QStringLiteral("%1x%2").arg(size.width()).arg(size.height()); }

QString state(const QMainWindow& window)
{
    const QMargins frame = window.windowHandle()->frameMargins();
    const QWidget* popup = QApplication::activePopupWidget();
    const auto* menu = qobject_cast<const QMenu*>(popup);
    QString popupTitle = menu ? menu->title().remove(QLatin1Char('&')) : QStringLiteral("-");
    if (popup && !menu)
        popupTitle = QStringLiteral("?");
    return QStringLiteral("exposed=%1 active=%2 maximized=%3 window=%4 client=%5 frame=%6,%7,%8,%9 popup=%10")
        .arg(window.windowHandle()->isExposed() ? 1 : 0)
        .arg(window.isActiveWindow() ? 1 : 0)
        .arg(window.isMaximized() ? 1 : 0)
        .arg(sizeText(window.size()), sizeText(window.centralWidget()->size()))
        .arg(frame.left())
        .arg(frame.top())
        .arg(frame.right())
        .arg(frame.bottom())
        .arg(popupTitle);
}

class Remote {
public:
    explicit Remote(QMainWindow& window) : m_window(window), m_notifier(kControl, QSocketNotifier::Read)
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { readCommands(); });
    }

private:
    void readCommands()
    {
        char buffer[256];
        const ssize_t n = ::read(kControl, buffer, sizeof buffer);
        if (n <= 0) {
            if (n == 0 || errno != EINTR)
                m_notifier.setEnabled(false);  // the test has gone
            return;
        }
        m_pending.append(buffer, n);
        // A command may run the event loop (a wait, a key that opens a
        // menu): no more are read meanwhile, so they run in order.
        m_notifier.setEnabled(false);
        for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
            m_pending.remove(0, end + 1);
            answer(run(line));
        }
        m_notifier.setEnabled(true);
    }

    QString run(const QString& line)
    {
        if (line == QLatin1String("state")) {
            // The state as it stands then, shown or not.
            [[maybe_unused]] const bool shown = QTest::qWaitForWindowExposed(m_window.windowHandle(), 10000);
            return state(m_window);
        }
        if (line == QLatin1String("maximize")) {
            m_window.windowHandle()->setWindowStates(Qt::WindowMaximized);
            return state(m_window);
        }
        if (line == QLatin1String("activate")) {
            QApplication::setActiveWindow(&m_window);
            return state(m_window);
        }
        if (line.startsWith(QLatin1String("key "))) {
            const QKeySequence keys = QKeySequence::fromString(line.mid(4), QKeySequence::PortableText);
            if (keys.count() != 1 || keys[0].key() == Qt::Key_unknown)
                return QStringLiteral("error unknown key: ") + line.mid(4);
            QWidget* popup = QApplication::activePopupWidget();
            QWindow* target = popup && popup->windowHandle() ? popup->windowHandle() : m_window.windowHandle();
            QTest::keyClick(target, keys[0].key(), keys[0].keyboardModifiers());
            QCoreApplication::processEvents();
            return state(m_window);
        }
        return QStringLiteral("error unknown command: ") + line;
    }

    QMainWindow& m_window;
    QSocketNotifier m_notifier;
    QByteArray m_pending;
};

}  // namespace

int main(int argc, char* argv[])
{
    zv::ui::Application app(argc, argv);
    zv::ui::MainWindow form([](zv::audio::EventQueue& queue) { return zv::audio::makeSoundServerDevice(queue); });
    form.show();
    Remote remote(form);
    return zv::ui::Application::exec();
}
