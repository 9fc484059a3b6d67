// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/application.h"

#include "ui/messages.h"
#include "ui/settings_file.h"
#include "riff/riff.h"

#include <QDirIterator>
#include <QIcon>

#include <exception>

namespace zv::ui {

namespace {

// Every size of the icon rendered at build time, from the resources; each
// file reports its own size.
QIcon appIcon()
{
    QIcon icon;
    QDirIterator it(QStringLiteral(":/icons"), {QStringLiteral("zarvotone.png")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        icon.addFile(it.next());
    return icon;
}

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(kApplicationTitle);
    setOrganizationName(kOrganisationName);
    // Every window and dialog shows the icon.
    setWindowIcon(appIcon());
    // Wayland compositors match our windows with the menu entry by this: the
    // entry's file name without ".desktop", the application's id.
    setDesktopFileName(QStringLiteral("io.github.zarvotone.Zarvotone"));
    // A save runs to its end before the window can close; a signal that ends
    // the program meanwhile (a logout, a kill) must not leave its temporary
    // file behind.
    riff::removeTemporaryFilesOnSignals();
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        showPlainMessage(nullptr, QString::fromUtf8(e.what()));
        return false;
    }
}

}  // namespace zv::ui
