// SPDX-License-Identifier: GPL-3.0-or-later
#include "x_session.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zv::test {

using namespace std::chrono_literals;

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// This process's environment with `changes` applied.
std::vector<std::string> environment(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    // A change's name is what stands before its '='; without one, equals is npos and substr()
    // takes the whole string. Old entries are dropped either way, and just the "NAME=VALUE" form
    // adds one back. The '=' kept in the prefix stops "QT_SCALE_FACTOR" from also removing
    // "QT_SCALE_FACTOR_ROUNDING_POLICY=...".
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string& change : changes) {
        const size_t equals = change.find('=');
        const std::string prefix = change.substr(0, equals) + "=";
        std::erase_if(env, [&prefix](const std::string& v) { return v.starts_with(prefix); });
        if (equals != std::string::npos)
            env.push_back(change);
    }
    return env;
}

// The list form that exec takes, ended by a null pointer. It points into `strings`, which must
// outlive it and stay unchanged meanwhile.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> list;
    for (std::string& s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

// Folds waitpid()'s status into one number as shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 137.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------

Program::Program(const std::vector<std::string>& args, const Options& options)
{
    if (args.empty()) {
        m_error = "no program to run";
        return;
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> argStrings = args;
    // Allocating in the child instead could hang it, if another thread held the allocator's lock
    // at the moment of the fork.
    std::vector<std::string> envStrings = environment(options.env);
    const std::vector<char*> argv = pointers(argStrings);
    const std::vector<char*> envp = pointers(envStrings);
    int log = -1;
    if (!options.log.empty()) {
        log = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log < 0) {
            m_error = errnoText("cannot write " + options.log.string());
            return;
        }
    }
    // A failed exec writes its errno here; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        // The message is made before close(), which could change errno.
        m_error = errnoText("pipe");
        if (log >= 0)
            ::close(log);
        return;
    }
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, the death signal would never come. The
        // child then has a new parent, and ends here by itself.
        if (::getppid() != parent)
            ::_exit(127);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        // dup2() onto the same number does nothing and would leave close-on-exec set, so that
        // descriptor 3 would be gone after the exec; hence the flag is cleared by hand. A copy
        // made by dup2() starts without the flag.
        if (options.passFd == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (options.passFd >= 0)
            ::dup2(options.passFd, 3);
        ::execvpe(argv[0], argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (log >= 0)
        ::close(log);
    if (pid < 0) {
        m_error = errnoText("fork");
        ::close(report[0]);
        return;
    }
    // From here there is a child to reap. Until then m_pid stays -1, which running(), wait() and
    // stop() take as no program.
    m_pid = pid;
    int error = 0;
    ssize_t n;
    // Holds the constructor until the exec is decided: end of file (n is 0) once it succeeds, a
    // whole int when it fails. End of file can come only because this process closed its own copy
    // of the write end above.
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == sizeof error) {
        // Reaps the child, which exits with 127 right after its report, so no zombie is left and a
        // later stop() has nothing to do.
        wait(5s);
        m_error = "cannot run " + args[0] + ": " + std::strerror(error);
    }
}

// May block: up to 2 s for SIGTERM to work, then up to 5 s more after SIGKILL.
Program::~Program() { stop(2s); }

// The look also reaps a program that has ended and keeps its status, so a later wait() still
// returns it.
bool Program::running() { return m_pid > 0 && !wait(0s); }

std::optional<int> Program::wait(Clock::duration limit)
{
    // A reaped process's number may be given to another process, so waitpid() is not asked again
    // once a status is known. A program that never started gives nothing, just as one that still
    // runs does; error() tells them apart.
    if (m_status || m_pid <= 0)
        return m_status;
    const auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG makes this a poll, which lets the loop keep to `limit`.
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_status = decodeStatus(status);
            return m_status;
        }
        if (done < 0 && errno != EINTR) {
            m_status = -1;  // not ours to wait for any more
            return m_status;
        }
        // Checked after the look, so that a limit of 0 still looks once.
        if (Clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void Program::stop(Clock::duration grace)
{
    // When this finds the program running, it has not been reaped, so its number still belongs to
    // it even if it ends before the kill() below.
    if (!running())
        return;
    ::kill(m_pid, SIGTERM);
    if (wait(grace))
        return;
    ::kill(m_pid, SIGKILL);
    // SIGKILL cannot be caught or ignored; this wait is there to reap the program.
    wait(5s);
}

// ---------------------------------------------------------------------------

std::vector<std::string> qtOn(const std::string& display)
{
    // The first two are set and the bare names removed, as environment() reads them.
    return {"DISPLAY=" + display,      "QT_QPA_PLATFORM=xcb",       "WAYLAND_DISPLAY", "QT_SCALE_FACTOR",
            "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI",     "QT_STYLE_OVERRIDE"};
}

VirtualDisplay::VirtualDisplay(const std::filesystem::path& log, int width, int height)
{
    // With -displayfd the server takes the first free display number and
    // writes it to that descriptor once it accepts connections.
    int numberPipe[2];
    if (::pipe2(numberPipe, O_CLOEXEC) != 0) {
        m_error = errnoText("pipe");
        return;
    }
    Program::Options options;
    options.log = log;
    // Program hands this end over as descriptor 3, the number given to -displayfd below. Both pipe
    // ends are close-on-exec, so the server inherits no other copy.
    options.passFd = numberPipe[1];
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // With -noreset the server keeps its state when its last client disconnects, rather than
    // starting afresh.
    m_server = std::make_unique<Program>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                                                  "-dpi", "96", "-nolisten", "tcp", "-noreset"},
                                         options);
    ::close(numberPipe[1]);
    const std::string logHint = log.empty() ? "" : " (its messages: " + log.string() + ")";
    if (!m_server->error().empty()) {
        m_error = m_server->error() + " (scripts/deps.sh installs the xvfb package)";
        ::close(numberPipe[0]);
        return;
    }

    std::string text;
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Set at end of file or on a read error. The write end is closed here too, so a server that
    // exits early ends the wait at once instead of using up the 10 s.
    bool closed = false;
    // The number may arrive in pieces; the newline marks it complete.
    while (text.find('\n') == std::string::npos && !closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than 1 ms left counts as time up.
        if (left <= 0ms)
            break;
        pollfd p{numberPipe[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // anew.
        if (ready <= 0)
            continue;
        char buffer[32];
        const ssize_t n = ::read(numberPipe[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            closed = true;
    }
    ::close(numberPipe[0]);

    // Index of the first character that is no digit. "12\n" gives 2, where the newline stands, and
    // the name becomes ":12". No text or digits without a newline give npos, and a lone newline
    // gives 0; these are failures.
    const size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || text[digits] != '\n') {
        if (const auto status = m_server->wait(0s))
            m_error = "Xvfb exited at start with status " + std::to_string(*status) + logHint;
        else
            m_error = "Xvfb gave no display number within 10 s" + logHint;
        // A server that is merely slow or silent still runs at this point.
        m_server->stop(2s);
        return;
    }
    m_name = ":" + text.substr(0, digits);
}

VirtualDisplay::~VirtualDisplay()
{
    // m_server is null when the pipe could not be made. Stopping here allows 3 s rather than the 2
    // s of Program's destructor.
    if (m_server)
        m_server->stop(3s);
}

// ---------------------------------------------------------------------------

namespace {

// Xlib's default handler would end the process. With this one, a call that needs a reply reports
// failure through its return value, which the functions below check.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Xlib ends the process itself if this handler returns. _Exit() runs no destructors, so programs
// started by Program are ended by their parent-death signal instead of stop().
int loseDisplay(Display*)
{
    std::fputs("the connection to the X display was lost\n", stderr);
    std::_Exit(1);
}

std::string windowTitleOf(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so up to 4096 bytes of title are read.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        // `count` is a number of bytes only when format is 8. The title is copied so that the data
        // can be freed before either way out.
        const std::string title(reinterpret_cast<const char*>(data), format == 8 ? count : 0);
        XFree(data);
        if (type == utf8 && format == 8)
            return title;
    }
    // Falls back to the older WM_NAME property when there is no UTF-8 title.
    XTextProperty text{};
    if (XGetWMName(display, window, &text) && text.value) {
        const std::string title(reinterpret_cast<const char*>(text.value), text.format == 8 ? text.nitems : 0);
        XFree(text.value);
        return title;
    }
    return {};
}

// The first viewable window titled `title` under `parent`, the top-most
// first, depth first.
Window findWindow(Display* display, Window parent, const std::string& title)
{
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    // Fails when the window has vanished meanwhile; the caller goes on to the next one.
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    const std::vector<Window> list(children, children + count);
    if (children)
        XFree(children);
    // XQueryTree lists children from bottom to top, hence the reverse walk.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, *it, &attributes) && attributes.map_state == IsViewable &&
            windowTitleOf(display, *it) == title)
            return *it;
        if (const Window found = findWindow(display, *it, title))
            return found;
    }
    return 0;
}

// One colour channel of an X pixel, scaled to 0..255.
int channel(unsigned long pixel, unsigned long mask)
{
    // Without this, countr_zero() would give the full width of the type, too far to shift by, and
    // `full` below could not be divided by.
    if (mask == 0)
        return 0;
    // For a 5-bit red mask 0xF800, shift is 11 and full is 31; pixel 0x8000 holds 16 there, and 16
    // * 255 / 31 gives 131.
    const int shift = std::countr_zero(mask);
    const unsigned long full = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / full);
}

bool oneColour(const QImage& image)
{
    // Needs an image with at least one pixel; grabSettled() rules out null ones first.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first)
                return false;
    return true;
}

}  // namespace

XClient::XClient(const std::string& display)
{
    // Both handlers are process-wide, not tied to this connection, and stay in place after it
    // closes.
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(loseDisplay);
    m_display = XOpenDisplay(display.c_str());
    if (!m_display)
        return;
    int event = 0, error = 0, major = 0, minor = 0;
    m_xtest = XTestQueryExtension(m_display, &event, &error, &major, &minor);
}

XClient::~XClient()
{
    if (m_display)
        XCloseDisplay(m_display);
}

XWindow XClient::waitForWindow(const std::string& title, Clock::duration limit)
{
    if (!m_display)
        return 0;
    const auto end = Clock::now() + limit;
    for (;;) {
        if (const Window found = findWindow(m_display, DefaultRootWindow(m_display), title))
            return found;
        // Checked after a search, so even a limit of 0 looks once.
        if (Clock::now() >= end)
            return 0;
        std::this_thread::sleep_for(20ms);
    }
}

QImage XClient::grab(XWindow window)
{
    XWindowAttributes attributes{};
    if (!m_display || !XGetWindowAttributes(m_display, window, &attributes) || attributes.map_state != IsViewable)
        return {};
    XImage* image = XGetImage(m_display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    // The server refuses the copy if the window has been unmapped since the check above or reaches
    // beyond the screen. ignoreXError() lets that come back as a null pointer.
    if (!image)
        return {};
    QImage shot(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(shot.scanLine(y));
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            line[x] = qRgb(channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                           channel(pixel, image->blue_mask));
        }
    }
    XDestroyImage(image);
    return shot;
}

QImage XClient::grabSettled(XWindow window, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    QImage last;
    while (Clock::now() < end) {
        QImage shot = grab(window);
        // `last` starts null, so the first grab never passes. Grabs A, B, B return the third,
        // about 300 ms in; two equal blank grabs do not count, since a window may show plain
        // background before it paints.
        if (!shot.isNull() && shot == last && !oneColour(shot))
            return shot;
        // A failed grab is kept as well, so the comparison starts over after it.
        last = std::move(shot);
        std::this_thread::sleep_for(150ms);
    }
    return {};
}

void XClient::focus(XWindow window)
{
    if (!m_display)
        return;
    XSetInputFocus(m_display, window, RevertToPointerRoot, CurrentTime);
    // Waits until the server has handled the request, so that a refusal is dealt with before this
    // returns.
    XSync(m_display, False);
}

std::pair<std::string, std::string> XClient::windowClass(XWindow window)
{
    std::pair<std::string, std::string> names;
    XClassHint hint{};
    if (m_display && XGetClassHint(m_display, window, &hint)) {
        // Either name may be null, which a std::string cannot be made from. Both are copied before
        // Xlib's memory is freed.
        names = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return names;
}

std::vector<std::pair<int, int>> XClient::iconSizes(XWindow window)
{
    std::vector<std::pair<int, int>> sizes;
    if (!m_display)
        return sizes;
    const Atom icon = XInternAtom(m_display, "_NET_WM_ICON", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, window, icon, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &items, &left,
                           &data) != Success ||
        !data)
        return sizes;
    // Each icon: width, height, then width x height pixels; 32-bit items
    // arrive as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // `at` stands at an icon's width. A 16 x 16 icon takes 2 + 256 = 258 items and a 32 x 32 one
    // 1026, so `at` goes 0, 258, 1284 and stops at the end. Another format skips the loop but
    // still frees the data.
    for (unsigned long at = 0; format == 32 && at + 2 <= items;) {
        const unsigned long width = values[at], height = values[at + 1];
        // Stops at an empty icon or one that claims more pixels than remain, keeping the sizes
        // found so far. The loop condition keeps the subtraction from going below zero.
        if (width == 0 || height == 0 || width * height > items - at - 2)
            break;
        sizes.emplace_back(static_cast<int>(width), static_cast<int>(height));
        at += 2 + width * height;
    }
    XFree(data);
    return sizes;
}

bool XClient::type(const std::string& key, const std::vector<std::string>& modifiers)
{
    if (!m_display || !m_xtest)
        return false;
    // Gives 0 for an unknown name and for a symbol that no key carries; X key codes start at 8, so
    // 0 is free to mean none.
    const auto code = [this](const std::string& name) -> KeyCode {
        const KeySym symbol = XStringToKeysym(name.c_str());
        return symbol == NoSymbol ? 0 : XKeysymToKeycode(m_display, symbol);
    };
    // Every name is looked up before the first event is sent, so a failure cannot leave a modifier
    // held down.
    std::vector<KeyCode> held;
    for (const std::string& name : modifiers) {
        held.push_back(code(name));
        if (held.back() == 0)
            return false;
    }
    // A key code names a key, not a character: where "X" shares its key with "x", Shift has to be
    // among the modifiers to get the capital.
    const KeyCode main = code(key);
    if (main == 0)
        return false;
    // Keys go down in order and up in reverse: "x" with Alt_L sends Alt_L down, x down, x up,
    // Alt_L up. The server delivers them to whichever window has the focus, so focus() comes
    // first.
    for (const KeyCode c : held)
        XTestFakeKeyEvent(m_display, c, True, CurrentTime);
    XTestFakeKeyEvent(m_display, main, True, CurrentTime);
    XTestFakeKeyEvent(m_display, main, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(m_display, *it, False, CurrentTime);
    // Sends the buffered events and waits for the server to take them; the program may still be
    // handling them when this returns.
    XSync(m_display, False);
    return true;
}

}  // namespace zv::test
