// The application object: a fault that escapes an event handler is shown in
// a plain message box with its text, and the program goes on. It gives every
// window the application icon.
#pragma once

#include <QApplication>

namespace zv::ui {

class Application : public QApplication {
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace zv::ui
