// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up of the generator's main window, as the program starts it, up to
// its first paint on screen (see first_paint.h for what is printed).
//
//   window_paint             over the real sound output
//   window_paint scripted    over the scripted device, to compare
#include "first_paint.h"

#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/messages.h"
#include "audio/output_module.h"
#include "support/scripted_device.h"

#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char* argv[])
{
    const std::string option = argc > 1 ? argv[1] : "";
    if (!option.empty() && option != "scripted") {
        std::fprintf(stderr, "usage: window_paint [scripted]\n");
        return 2;
    }

    zv::ui::Application app(argc, argv);
    const long long appNs = zv::bench::monotonicNs();

    std::unique_ptr<zv::ui::MainWindow> form;
    if (option == "scripted")
        form = std::make_unique<zv::ui::MainWindow>(
            [](zv::audio::EventQueue& queue) { return std::make_unique<zv::audio::ScriptedDevice>(queue); });
    else
        form = std::make_unique<zv::ui::MainWindow>(
            [](zv::audio::EventQueue& queue) { return zv::audio::makeSoundServerDevice(queue); });
    const long long builtNs = zv::bench::monotonicNs();

    return zv::bench::showAndReport(*form, appNs, builtNs);
}
