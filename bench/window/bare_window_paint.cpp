// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up of a bare Qt window, the yardstick for the main window: a plain
// QMainWindow of the given size in a program that links Qt Widgets only, up
// to its first paint on screen (see first_paint.h for what is printed).
//
//   bare_window_paint [WxH] [text]
//
// With "text" the window holds one label, to show what a first line of text
// costs (the font database, shaping, glyphs); the yardstick itself has none.
#include "first_paint.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include <cstdio>
#include <string>

int main(int argc, char* argv[])
{
    int width = 456, height = 409;
    const bool text = argc == 3 && std::string(argv[2]) == "text";
    if (argc > 3 || (argc == 3 && !text) || (argc >= 2 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2)) {
        std::fprintf(stderr, "usage: bare_window_paint [WxH] [text]\n");
        return 2;
    }

    QApplication app(argc, argv);
    const long long appNs = zv::bench::monotonicNs();
    QMainWindow window;
    window.resize(width, height);
    if (text)
        window.setCentralWidget(new QLabel(QStringLiteral("Zarvotone - V" ZV_VERSION)));
    const long long builtNs = zv::bench::monotonicNs();

    return zv::bench::showAndReport(window, appNs, builtNs);
}
