// SPDX-License-Identifier: GPL-3.0-or-later
// window_shot TITLE OUT.png PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM on a private virtual X display (Xvfb, no window manager),
// waits for its window titled TITLE to show and finish painting, saves what
// the window shows (menu bar included, no frame) as a PNG image and ends
// PROGRAM and the display. scripts/screenshot.sh runs it for the README's
// picture. Exit status: 0 saved, 1 failed, 2 bad arguments.

#include "x_session.h"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    using namespace std::chrono_literals;
    if (argc < 4) {
        std::cerr << "usage: window_shot TITLE OUT.png PROGRAM [ARGUMENTS...]\n";
        return 2;
    }
    const std::string title = argv[1];
    const std::string out = argv[2];
    const std::vector<std::string> command(argv + 3, argv + argc);

    zv::test::VirtualDisplay display("/dev/null");
    if (!display.error().empty()) {
        std::cerr << "window_shot: " << display.error() << "\n";
        return 1;
    }
    zv::test::XClient x(display.name());
    if (!x.connected()) {
        std::cerr << "window_shot: cannot connect to the virtual display " << display.name() << "\n";
        return 1;
    }
    zv::test::Program::Options options;
    options.env = zv::test::qtOn(display.name());
    zv::test::Program program(command, options);
    if (!program.error().empty()) {
        std::cerr << "window_shot: " << program.error() << "\n";
        return 1;
    }
    const zv::test::XWindow window = x.waitForWindow(title, 15s);
    if (window == 0) {
        std::cerr << "window_shot: no window titled \"" << title << "\" within 15 s\n";
        return 1;
    }
    // As a window manager would on a desktop, the new window gets the
    // keyboard, and its focused control shows it.
    x.focus(window);
    const QImage shot = x.grabSettled(window, 10s);
    if (shot.isNull()) {
        std::cerr << "window_shot: the window did not finish painting within 10 s\n";
        return 1;
    }
    if (!shot.save(QString::fromStdString(out), "PNG")) {
        std::cerr << "window_shot: cannot write " << out << "\n";
        return 1;
    }
    program.stop(3s);
    std::cout << "saved " << shot.width() << " x " << shot.height() << " pixels to " << out << "\n";
    return 0;
}
