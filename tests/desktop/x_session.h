// SPDX-License-Identifier: GPL-3.0-or-later
// Running a program on a private virtual X display and working it from
// outside as a user at the keyboard would: the display server (Xvfb), the
// programs started on it, and a client connection that finds windows by
// title, copies what they show and types keys through the XTest extension.
//
// Xlib's header stays out of here: its macros (None, Bool, Status, True...)
// collide with the test framework's and Qt's names.
#pragma once

#include <QImage>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct _XDisplay;

namespace zv::test {

using XWindow = unsigned long;  // an X window id; 0 for none

// A program running beside this process. It is killed when this process
// dies, and on destruction if it still runs.
class Program {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::vector<std::string> env;  // "NAME=VALUE" sets a variable, "NAME" removes it
        std::filesystem::path log;     // its standard output and error; empty: ours
        int passFd = -1;               // handed to it as descriptor 3
    };

    // Runs args[0], looked up on PATH, with the rest as its arguments.
    Program(const std::vector<std::string>& args, const Options& options);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Why it could not be started, or "".
    const std::string& error() const { return m_error; }
    bool running();
    // Waits up to `limit` for it to end: its exit status, 128 + the signal
    // number when a signal ended it; nothing while it still runs.
    std::optional<int> wait(Clock::duration limit);
    // SIGTERM, then SIGKILL when it has not ended `grace` later.
    void stop(Clock::duration grace);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::string m_error;
};

// The environment changes (for Program::Options::env) that put a Qt
// program's windows on X display `display`, drawn as they are by default
// whatever this session's own display, scaling and style settings.
std::vector<std::string> qtOn(const std::string& display);

// Xvfb on the first free display number: one 24-bit screen at 96 dpi, no
// window manager. Stopped on destruction.
class VirtualDisplay {
public:
    // The server's own messages go to `log` (empty: our standard error).
    explicit VirtualDisplay(const std::filesystem::path& log = {}, int width = 800, int height = 600);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N" for DISPLAY; "" when the server did not start.
    const std::string& name() const { return m_name; }
    // Why it did not start, or "".
    const std::string& error() const { return m_error; }

private:
    std::unique_ptr<Program> m_server;
    std::string m_name;
    std::string m_error;
};

// A connection to an X display. An X protocol error (a window that vanished
// while being looked at) is no longer fatal; losing the display is, with a
// message.
class XClient {
public:
    using Clock = std::chrono::steady_clock;

    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return m_display != nullptr; }
    // Whether the server offers XTest, which Type needs.
    bool canType() const { return m_xtest; }

    // The viewable window titled `title`, looked for every 20 ms for up to
    // `limit`; 0 when there is none by then.
    XWindow waitForWindow(const std::string& title, Clock::duration limit);
    // What the window shows, its whole area; a null image when it is gone
    // or unmapped.
    QImage grab(XWindow window);
    // Grabs every 150 ms until two grabs in a row agree and show more than one
    // colour, which a window that has finished painting does; a null image
    // when that has not happened within `limit`.
    QImage grabSettled(XWindow window, Clock::duration limit);
    // Gives the window the keyboard focus.
    void focus(XWindow window);
    // The window's WM_CLASS: its instance and class names; empty when unset.
    std::pair<std::string, std::string> windowClass(XWindow window);
    // The sizes of the icons in its _NET_WM_ICON, as {width, height}.
    std::vector<std::pair<int, int>> iconSizes(XWindow window);
    // Presses and releases `key` with `modifiers` held, all named as X key
    // symbols ("Return", "space", "x"; "Alt_L"). False when a name has no
    // key on this display or XTest is missing; nothing is pressed then.
    bool type(const std::string& key, const std::vector<std::string>& modifiers = {});

private:
    _XDisplay* m_display = nullptr;
    bool m_xtest = false;
};

}  // namespace zv::test
