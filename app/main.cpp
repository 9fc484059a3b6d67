// SPDX-License-Identifier: GPL-3.0-or-later
// Zarvotone: the main window over the real sound output.
#include "ui/application.h"
#include "ui/main_window.h"
#include "audio/output_module.h"
#include "version/version.h"

#include <cstdio>
#include <cstring>

namespace {

// Looks through the arguments for two options answered with plain text; with neither present, it
// builds the Qt application, then the window, and hands control to the event loop, whose result
// becomes the exit status.
constexpr const char* kUsage = R"(Usage: zarvotone [Qt options]

Opens the Zarvotone window: an audio sweep and noise generator for testing
speakers, rooms, ears and amplifiers. It plays fast and slow sine sweeps, a
manual or fixed tone, white and pink noise through the sound output, at
the output's own rate and sample format (or one chosen in the Output menu),
or saves the signal as a WAVE file (File > Save As Wave...). The program takes no options of its own beyond
these two; Qt's standard options (such as -platform or -style) are passed
on to Qt.

  --help       show this text.
  --version    show the version.

zarvotone-render saves or plays the same signals from the command line.
)";

}  // namespace

int main(int argc, char* argv[])
{
    // Answered before Qt starts, so they work without a display.
    for (int i = 1; i < argc; ++i) {
        // Only whole, exact matches count, and the first one wins: "--version --help" prints just
        // the version.
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            // Adjacent literals join at compile time, so both macros must expand to string
            // literals.
            std::fputs("zarvotone " ZARVOTONE_VERSION "\n" ZARVOTONE_LICENCE_NOTICE, stdout);
            return 0;
        }
    }
    // Declared before the window so that it is destroyed after it.
    zv::ui::Application app(argc, argv);
    // The window receives a factory, not a device, because a device can only be made once there is
    // an event queue to give it.
    zv::ui::MainWindow form([](zv::audio::EventQueue& queue) { return zv::audio::makeSoundServerDevice(queue); });
    form.show();
    return zv::ui::Application::exec();
}
