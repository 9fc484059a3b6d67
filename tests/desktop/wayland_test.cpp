// SPDX-License-Identifier: GPL-3.0-or-later
// The window as a native Wayland client of a private headless weston
// (scripts/weston-server.sh), heard at the sink of the tests' sound server.
//
// A headless weston has no input devices, and Wayland lets no client type
// into another's window, so nothing outside the program can press a key in
// it. The keys therefore come from inside: window_driver makes the window
// exactly as zarvotone does and, told over a socket, feeds each key into Qt
// where the Wayland platform feeds a key from the compositor. What the
// compositor does on its own side (keyboard focus, and activating the
// window with it) is stood in for by the driver; everything from Qt's key
// handling on (shortcuts, the menu bar, the window, the playback, the sound
// output) is the program's own.
//
// What the compositor sees of the window (its size, its application id,
// its menus) is read from the protocol messages the compositor logs.
//
// ctest starts the sound server (the pulse_server fixture) and points
// PULSE_SERVER at it; each test starts a compositor of its own.

#include "support/monitor_recorder.h"
#include "start_up_sweep.h"
#include "wayland_session.h"
#include "x_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::test::fileText;
using zv::test::firstSound;
using zv::test::frames;
using zv::test::HeadlessCompositor;
using zv::test::kNoSound;
using zv::test::MonitorRecorder;
using zv::test::Program;
using zv::test::ProtocolMessage;

const std::string kTitle = "Zarvotone - V" ZV_VERSION;
const std::filesystem::path kOut = ZV_DESKTOP_OUT_DIR;

// The remote control of window_driver: one end of a socket pair, the other
// handed to the driver as its descriptor 3.
class DriverLink {
public:
    DriverLink()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~DriverLink()
    {
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    DriverLink(const DriverLink&) = delete;
    DriverLink& operator=(const DriverLink&) = delete;

    bool ok() const { return m_fds[0] >= 0; }
    int driverEnd() const { return m_fds[1]; }
    // Once the driver holds its end: from then on, its end closes when it
    // ends.
    void releaseDriverEnd()
    {
        ::close(m_fds[1]);
        m_fds[1] = -1;
    }

    // Sends a command and waits up to `limit` for its one-line answer;
    // nothing when the driver has gone or not answered by then.
    std::optional<std::string> ask(const std::string& command, Clock::duration limit = 10s)
    {
        const std::string line = command + "\n";
        if (::send(m_fds[0], line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        const auto end = Clock::now() + limit;
        size_t newline;
        while ((newline = m_received.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{m_fds[0], POLLIN, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;
            char buffer[512];
            const ssize_t n = ::read(m_fds[0], buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            m_received.append(buffer, static_cast<size_t>(n));
        }
        std::string answer = m_received.substr(0, newline);
        m_received.erase(0, newline + 1);
        return answer;
    }

private:
    int m_fds[2] = {-1, -1};
    std::string m_received;
};

// The driver's "name=value name=value" state line as a map.
std::map<std::string, std::string> fields(const std::string& line)
{
    std::map<std::string, std::string> map;
    std::istringstream words(line);
    for (std::string word; words >> word;)
        if (const size_t equals = word.find('='); equals != std::string::npos)
            map[word.substr(0, equals)] = word.substr(equals + 1);
    return map;
}

// "456x391" as {456, 391}; {-1, -1} when it is not a size.
std::pair<int, int> sizeOf(const std::string& text)
{
    int width = -1, height = -1;
    char x = 0;
    std::istringstream in(text);
    if (!(in >> width >> x >> height) || x != 'x')
        return {-1, -1};
    return {width, height};
}

// The integers among a logged message's arguments, in order.
std::vector<int> integers(const std::string& arguments)
{
    std::vector<int> values;
    std::istringstream in(arguments);
    for (std::string item; std::getline(in, item, ',');) {
        try {
            size_t used = 0;
            const int value = std::stoi(item, &used);
            if (item.find_first_not_of(' ', used) == std::string::npos)
                values.push_back(value);
        } catch (const std::exception&) {
        }
    }
    return values;
}

// The last request (or event) `name` on an object of `interface`.
const ProtocolMessage* last(const std::vector<ProtocolMessage>& messages, const std::string& interface,
                            const std::string& name, bool request)
{
    const auto found = std::find_if(messages.rbegin(), messages.rend(), [&](const ProtocolMessage& m) {
        return m.name == name && m.request == request && m.object.starts_with(interface + "@");
    });
    return found == messages.rend() ? nullptr : &*found;
}

// window_driver on `compositor`, its output in `log`, worked through `link`.
std::unique_ptr<Program> startDriver(const HeadlessCompositor& compositor, DriverLink& link,
                                     const std::filesystem::path& log)
{
    Program::Options options;
    options.env = compositor.qtClientEnv();
    options.log = log;
    options.passFd = link.driverEnd();
    auto driver = std::make_unique<Program>(std::vector<std::string>{ZV_WINDOW_DRIVER}, options);
    link.releaseDriverEnd();
    return driver;
}

// Reads the compositor's log every 20 ms until the messages of the window's
// client satisfy `done`, for up to `limit`; whether they did.
template <typename Done>
bool waitForClient(const HeadlessCompositor& compositor, Clock::duration limit, Done done)
{
    for (const auto end = Clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
        if (done(zv::test::messagesOfClientTitled(zv::test::protocolMessages(compositor.log()), kTitle)))
            return true;
        if (Clock::now() >= end)
            return false;
    }
}

// The menu entry's name without ".desktop": the application id a Wayland
// desktop matches the window with.
std::string desktopEntryId() { return std::filesystem::path(ZV_DESKTOP_ENTRY).stem().string(); }

TEST(Wayland, OpensAtItsSizeEnterPlaysFileExitEnds)
{
    std::filesystem::create_directories(kOut);
    const std::filesystem::path driverLog = kOut / "window-driver.log";
    const std::vector<int16_t> expected = zv::test::startUpSignal(kOut / "wayland-start-up.wav");
    ASSERT_FALSE(expected.empty());

    HeadlessCompositor weston(kOut / "weston-driven");
    ASSERT_EQ(weston.error(), "");
    MonitorRecorder recorder;
    ASSERT_EQ(recorder.start(), "") << "cannot record the test sink (is PULSE_SERVER set by ctest?)";

    DriverLink link;
    ASSERT_TRUE(link.ok());
    const auto driver = startDriver(weston, link, driverLog);
    ASSERT_EQ(driver->error(), "");
    const auto dump = [&driverLog] { return "\nthe driver's output:\n" + fileText(driverLog); };

    // The window as the program sees it once the compositor shows it: the
    // client area at its designed 456 x 391 with the menu bar above it, and
    // the frame Qt draws around it (weston leaves decorations to clients).
    const auto shown = link.ask("state");
    ASSERT_TRUE(shown.has_value()) << "no answer from the driver" << dump();
    auto state = fields(*shown);
    ASSERT_EQ(state["exposed"], "1") << "the compositor did not show the window within 10 s" << dump();
    EXPECT_EQ(state["client"], "456x391");
    const auto [width, height] = sizeOf(state["window"]);
    EXPECT_EQ(width, 456);
    EXPECT_GT(height, 391);
    int frame[4] = {};
    ASSERT_EQ(std::sscanf(state["frame"].c_str(), "%d,%d,%d,%d", &frame[0], &frame[1], &frame[2], &frame[3]), 4)
        << *shown;

    // And as the compositor sees it: it asked for no size of its own (0 x 0
    // leaves the size to the client) or for the window's, and got the
    // window with its frame as the window's geometry; the window is fixed,
    // its least and largest size the same.
    std::vector<ProtocolMessage> messages;
    const bool sized = waitForClient(weston, 5s, [&messages](const std::vector<ProtocolMessage>& own) {
        messages = own;
        return last(own, "xdg_toplevel", "configure", false) && last(own, "xdg_surface", "set_window_geometry", true);
    });
    ASSERT_TRUE(sized) << "the compositor logged no configured window titled \"" << kTitle << "\"";
    const ProtocolMessage* configure = last(messages, "xdg_toplevel", "configure", false);
    const ProtocolMessage* geometry = last(messages, "xdg_surface", "set_window_geometry", true);
    const ProtocolMessage* least = last(messages, "xdg_toplevel", "set_min_size", true);
    const ProtocolMessage* largest = last(messages, "xdg_toplevel", "set_max_size", true);
    ASSERT_TRUE(configure) << "no configure from the compositor";
    ASSERT_TRUE(geometry && least && largest) << "no window geometry or size limits from the client";
    const std::vector<int> asked = integers(configure->arguments);
    const std::vector<int> given = integers(geometry->arguments);
    ASSERT_GE(asked.size(), 2u) << configure->arguments;
    ASSERT_EQ(given.size(), 4u) << geometry->arguments;
    const int outerWidth = width + frame[0] + frame[2], outerHeight = height + frame[1] + frame[3];
    EXPECT_EQ(given[2], outerWidth) << "window geometry " << geometry->arguments;
    EXPECT_EQ(given[3], outerHeight) << "window geometry " << geometry->arguments;
    if (asked[0] != 0 || asked[1] != 0) {
        EXPECT_EQ(asked[0], outerWidth) << "the compositor asked for another size: " << configure->arguments;
        EXPECT_EQ(asked[1], outerHeight) << "the compositor asked for another size: " << configure->arguments;
    }
    EXPECT_EQ(least->arguments, largest->arguments) << "the window can be resized";

    // The compositor has no keyboard to give the window; the driver makes it
    // the active window as keyboard focus would.
    const auto activated = link.ask("activate");
    ASSERT_TRUE(activated.has_value()) << dump();
    ASSERT_EQ(fields(*activated)["active"], "1") << *activated;

    // Nothing plays before Start; Start has the focus, so Enter presses it.
    const size_t beforeStart = recorder.frames();
    EXPECT_EQ(firstSound(recorder.samples()), kNoSound) << "sound before Start was pressed";
    ASSERT_TRUE(link.ask("key Return").has_value()) << dump();
    size_t first = kNoSound;
    const auto pressedStart = Clock::now();
    while (first == kNoSound && Clock::now() < pressedStart + 5s) {
        std::this_thread::sleep_for(20ms);
        first = firstSound(recorder.samples(), beforeStart);
    }
    ASSERT_NE(first, kNoSound) << "no sound within 5 s of pressing Enter on Start" << dump();
    const size_t played = first + frames(1600ms);
    ASSERT_TRUE(zv::test::recordUntil(recorder, played, 5s)) << "the recording stalled: " << recorder.error();

    // What played, frame by frame, is the start-up signal over and over from
    // its first sound on: the sweep over 300 Hz to 3 kHz at -12 dB on both
    // channels, in phase.
    {
        const std::vector<int16_t> samples = recorder.samples();
        const size_t loop = expected.size() / 2;
        const size_t lead = firstSound(expected);
        ASSERT_NE(lead, kNoSound) << "the start-up signal is silent";
        size_t wrong = 0;
        for (size_t f = first; f < played; ++f) {
            const size_t k = (f - first + lead) % loop;
            wrong += samples[2 * f] != expected[2 * k] || samples[2 * f + 1] != expected[2 * k + 1];
        }
        EXPECT_EQ(wrong, 0u) << "frames unlike the start-up signal";
        for (int channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(channel == 0 ? "left" : "right");
            EXPECT_NEAR(zv::test::peakDb(samples, first, played, channel), -12.0, 0.5);
            const std::vector<double> periods = zv::test::periodFrequencies(samples, first, played, channel);
            ASSERT_FALSE(periods.empty());
            const auto [low, high] = std::minmax_element(periods.begin(), periods.end());
            EXPECT_LT(*low, 320.0) << "the sweep never comes near 300 Hz";
            EXPECT_GT(*high, 2950.0) << "the sweep never comes near 3 kHz";
        }
    }

    // File > Exit while it plays: Alt+F opens the File menu, X chooses Exit,
    // which closes the window; the program then ends with status 0. The menu
    // is a surface of its own that the program asks the compositor for: an
    // xdg popup where the compositor has a keyboard whose key press Qt can
    // name as its cause; on a compositor with none, such as this one, a
    // window of its own with the main window as its parent.
    const auto menu = link.ask("key Alt+F");
    ASSERT_TRUE(menu.has_value()) << dump();
    EXPECT_EQ(fields(*menu)["popup"], "File") << *menu;
    const std::string mainWindow = configure->object;
    const bool menuShown = waitForClient(weston, 5s, [&mainWindow](const std::vector<ProtocolMessage>& own) {
        return std::any_of(own.begin(), own.end(), [&mainWindow](const ProtocolMessage& m) {
            return m.request && (m.name == "get_popup" || (m.name == "set_parent" && m.arguments == mainWindow));
        });
    });
    EXPECT_TRUE(menuShown) << "the compositor was never asked to show the menu";
    EXPECT_TRUE(driver->running()) << "the program ended before Exit" << dump();
    link.ask("key X");  // the answer may not come: the program is ending
    const auto status = driver->wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after File > Exit" << dump();
    EXPECT_EQ(*status, 0) << dump();

    // Nothing plays once it has ended.
    ASSERT_TRUE(zv::test::recordUntil(recorder, recorder.frames() + frames(1s), 5s))
        << "the recording stalled: " << recorder.error();
    recorder.stop();
    const std::vector<int16_t> samples = recorder.samples();
    EXPECT_EQ(firstSound(samples, samples.size() / 2 - frames(500ms)), kNoSound) << "sound after the program ended";

    const std::string output = fileText(driverLog);
    if (!output.empty())
        std::cout << "the driver's output:\n" << output << std::endl;
}

// Maximized, as the maximize button of the frame Qt draws asks: the
// compositor offers the whole output, and the window, fixed in size, keeps
// its designed one.
TEST(Wayland, MaximizedKeepsItsDesignedSize)
{
    std::filesystem::create_directories(kOut);
    const std::filesystem::path driverLog = kOut / "window-driver-maximized.log";
    HeadlessCompositor weston(kOut / "weston-maximized");
    ASSERT_EQ(weston.error(), "");
    DriverLink link;
    ASSERT_TRUE(link.ok());
    const auto driver = startDriver(weston, link, driverLog);
    ASSERT_EQ(driver->error(), "");
    const auto dump = [&driverLog] { return "\nthe driver's output:\n" + fileText(driverLog); };
    const auto shown = link.ask("state");
    ASSERT_TRUE(shown.has_value()) << "no answer from the driver" << dump();
    ASSERT_EQ(fields(*shown)["exposed"], "1") << "the compositor did not show the window within 10 s" << dump();

    ASSERT_TRUE(link.ask("maximize").has_value()) << dump();
    // Until the window has answered the compositor's offer of a size: the
    // configure acknowledged.
    std::vector<ProtocolMessage> messages;
    std::vector<int> offered;
    const bool answered = waitForClient(weston, 5s, [&](const std::vector<ProtocolMessage>& own) {
        messages = own;
        const auto offer = std::find_if(own.begin(), own.end(), [](const ProtocolMessage& m) {
            return !m.request && m.object.starts_with("xdg_toplevel@") && m.name == "configure" &&
                   integers(m.arguments).size() >= 2 && integers(m.arguments)[0] > 0;
        });
        if (offer == own.end())
            return false;
        offered = integers(offer->arguments);
        return std::any_of(offer, own.end(), [](const ProtocolMessage& m) { return m.name == "ack_configure"; });
    });
    ASSERT_TRUE(answered) << "the compositor offered no size, or the window did not answer";
    // The window's geometry as the window gave it, before and after the
    // offer.
    std::vector<std::vector<int>> geometries;
    for (const ProtocolMessage& m : messages)
        if (m.request && m.name == "set_window_geometry")
            geometries.push_back(integers(m.arguments));
    ASSERT_FALSE(geometries.empty());
    const std::vector<int> before = geometries.front(), after = geometries.back();
    ASSERT_EQ(before.size(), 4u);
    EXPECT_GT(offered[0], before[2]);
    EXPECT_GT(offered[1], before[3]);

    const auto state = link.ask("state");
    ASSERT_TRUE(state.has_value()) << dump();
    auto now = fields(*state);
    EXPECT_EQ(now["maximized"], "1") << *state;
    EXPECT_EQ(now["client"], "456x391") << *state;
    EXPECT_EQ(now["window"], fields(*shown)["window"]) << *state;
    EXPECT_EQ(after, before) << "the window's geometry changed";
}

// The real program, on its own: it tells the compositor the menu entry's
// name as its application id (how a Wayland desktop finds the window's icon
// and name) and starts without a warning from Qt's Wayland platform.
TEST(Wayland, ProgramNamesItsMenuEntryAndStartsQuietly)
{
    std::filesystem::create_directories(kOut);
    const std::filesystem::path programLog = kOut / "zarvotone-wayland.log";
    HeadlessCompositor weston(kOut / "weston-program");
    ASSERT_EQ(weston.error(), "");
    Program::Options options;
    options.env = weston.qtClientEnv();
    options.log = programLog;
    Program program({ZV_PROGRAM}, options);
    ASSERT_EQ(program.error(), "");

    // Until the compositor has the window's first frame: the configure it
    // sent acknowledged and a frame committed after that.
    std::vector<ProtocolMessage> messages;
    const bool mapped = waitForClient(weston, 10s, [&messages](const std::vector<ProtocolMessage>& own) {
        messages = own;
        const auto acked =
            std::find_if(own.begin(), own.end(), [](const ProtocolMessage& m) { return m.name == "ack_configure"; });
        return std::any_of(acked, own.end(), [](const ProtocolMessage& m) { return m.request && m.name == "commit"; });
    });
    ASSERT_TRUE(mapped) << "the window was not shown within 10 s\nits output:\n" << fileText(programLog);

    const auto appId = std::find_if(messages.begin(), messages.end(),
                                    [](const ProtocolMessage& m) { return m.request && m.name == "set_app_id"; });
    ASSERT_NE(appId, messages.end()) << "no application id";
    std::string quotedId = "\"";
    quotedId.append(desktopEntryId()).append("\"");
    EXPECT_EQ(appId->arguments, quotedId);

    program.stop(2s);
    EXPECT_EQ(fileText(programLog), "") << "the program wrote this at start";
}

}  // namespace
