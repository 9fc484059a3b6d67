// SPDX-License-Identifier: GPL-3.0-or-later
// The application object: a fault that escapes an event handler is shown in
// a plain message box with its text, and the program goes on. It gives every
// window the application icon, and makes every signal that ends the program
// from outside (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE and the
// rest: see riff::removeTemporaryFilesOnSignals) remove the temporary file
// of a save under way as it ends the program.
#pragma once

#include <QApplication>

namespace zv::ui {

class Application : public QApplication {
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace zv::ui
