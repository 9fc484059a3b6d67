// Start-up of a bare Qt window, the yardstick for the main window: a plain
// QMainWindow of the given size in a program that links Qt Widgets only, up
// to its first paint on screen (see first_paint.h for what is printed).
//
//   bare_window_paint [WxH]
#include "first_paint.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>

int main(int argc, char* argv[])
{
    int width = 456, height = 409;
    if (argc > 2 || (argc == 2 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2)) {
        std::fprintf(stderr, "usage: bare_window_paint [WxH]\n");
        return 2;
    }

    QApplication app(argc, argv);
    const long long appNs = zv::bench::MonotonicNs();
    QMainWindow window;
    window.resize(width, height);
    const long long builtNs = zv::bench::MonotonicNs();

    return zv::bench::ShowAndReport(window, appNs, builtNs);
}
