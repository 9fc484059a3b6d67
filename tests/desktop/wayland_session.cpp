// SPDX-License-Identifier: GPL-3.0-or-later
#include "wayland_session.h"

#include "support/child_process.h"

#include <fstream>
#include <sstream>

namespace zv::test {

namespace {

// Ties a headless compositor's lifetime to an object by running a shell script to start and stop
// it, and turns the log it writes into structured messages. The folder given to the constructor
// links the start, the stop, the client environment and the log. The parsers work on a snapshot of
// the text, so a caller waiting for a message must read and parse again.
const std::string kScript = ZV_WESTON_SCRIPT;

}  // namespace

// A failed start is recorded, not thrown, so the destructor still runs the stop command; check
// error() before going on.
HeadlessCompositor::HeadlessCompositor(std::filesystem::path dir) : m_dir(std::move(dir))
{
    ChildOptions options;
    options.limit = std::chrono::seconds(30);
    const ChildResult started = runChild({"bash", kScript, "start", m_dir.string()}, options);
    if (started.exitCode != 0)
        m_error = "the compositor did not start (" + std::to_string(started.exitCode) + "): " + started.err;
}

HeadlessCompositor::~HeadlessCompositor()
{
    ChildOptions options;
    options.limit = std::chrono::seconds(30);
    const ChildResult stopped = runChild({"bash", kScript, "stop", m_dir.string()}, options);
    if (stopped.exitCode != 0)
        ADD_FAILURE() << "the compositor did not stop: " << stopped.err;
}

std::vector<std::string> HeadlessCompositor::qtClientEnv() const
{
    // A relative WAYLAND_DISPLAY is looked up in XDG_RUNTIME_DIR, so the two belong together.
    return {"QT_QPA_PLATFORM=wayland",
            "WAYLAND_DISPLAY=wayland-zv",
            "XDG_RUNTIME_DIR=" + (m_dir / "runtime").string(),
            "DISPLAY",
            "WAYLAND_SOCKET",
            "QT_WAYLAND_DISABLE_WINDOWDECORATION",
            "QT_WAYLAND_SHELL_INTEGRATION",
            "QT_SCALE_FACTOR",
            "QT_SCREEN_SCALE_FACTORS",
            "QT_ENABLE_HIGHDPI_SCALING",
            "QT_FONT_DPI",
            "QT_STYLE_OVERRIDE"};
}

std::string HeadlessCompositor::log() const
{
    // A log that cannot be opened reads as "".
    std::ifstream in(m_dir / "log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line of the log reads
//   [2026-12-15 21:46:57.735][proto] client 0x55d0 rq xdg_toplevel@14.set_app_id("id")
// with "ev" for an event sent to the client.
std::vector<ProtocolMessage> protocolMessages(const std::string& log)
{
    std::vector<ProtocolMessage> messages;
    std::istringstream lines(log);
    const std::string marker = "[proto] client ";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        std::istringstream fields(line.substr(at + marker.size()));
        ProtocolMessage message;
        std::string direction, call;
        fields >> message.client >> direction;
        // Takes the rest of the line, since arguments such as titles may contain spaces.
        std::getline(fields >> std::ws, call);
        const size_t dot = call.find('.');
        const size_t open = call.find('(');
        // An empty call has no dot, so back() is never reached on an empty string.
        if ((direction != "rq" && direction != "ev") || dot == std::string::npos || open == std::string::npos ||
            dot > open || call.back() != ')')
            continue;
        message.request = direction == "rq";
        message.object = call.substr(0, dot);
        message.name = call.substr(dot + 1, open - dot - 1);
        // In the example above, dot is 15, open 26 and the size 32: four characters from 27, the
        // quotes included.
        message.arguments = call.substr(open + 1, call.size() - open - 2);
        messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<ProtocolMessage> messagesOfClientTitled(const std::vector<ProtocolMessage>& messages,
                                                    const std::string& title)
{
    std::string client;
    // With several matches the last one wins.
    for (const ProtocolMessage& m : messages)
        if (m.request && m.name == "set_title" && m.arguments == "\"" + title + "\"")
            client = m.client;
    std::vector<ProtocolMessage> own;
    if (client.empty())
        return own;
    // Starts over from the first message, to include those sent before the title was set.
    for (const ProtocolMessage& m : messages)
        if (m.client == client)
            own.push_back(m);
    return own;
}

}  // namespace zv::test
