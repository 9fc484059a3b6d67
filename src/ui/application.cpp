#include "application.h"

#include "messages.h"

#include <exception>

namespace zv::ui {

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(kApplicationTitle);
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowPlainMessage(nullptr, QString::fromUtf8(e.what()));
        return false;
    }
}

} // namespace zv::ui
