// SPDX-License-Identifier: GPL-3.0-or-later
// Running a program as a native Wayland client on a private headless weston
// (scripts/weston-server.sh), and reading what clients asked of it from the
// protocol messages it logs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zv::test {

// The compositor, started in `dir` (which holds its log and its runtime
// folder) and stopped on destruction, on every way out of a test.
class HeadlessCompositor {
public:
    explicit HeadlessCompositor(std::filesystem::path dir);
    ~HeadlessCompositor();
    HeadlessCompositor(const HeadlessCompositor&) = delete;
    HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

    // Why it did not start, or "".
    const std::string& error() const { return m_error; }
    // The environment changes (for Program::Options::env) that make a Qt
    // program a client of this compositor and of no X display, drawn as it
    // is by default whatever this session's scaling and style settings.
    std::vector<std::string> qtClientEnv() const;
    // Its log so far, protocol messages and all.
    std::string log() const;

private:
    std::filesystem::path m_dir;
    std::string m_error;
};

// One message in the compositor's protocol log, for one client: a request
// the client made ("xdg_toplevel@14.set_app_id") or an event it was sent.
struct ProtocolMessage {
    std::string client;     // the compositor's name for the client connection
    bool request = false;   // from the client, else to it
    std::string object;     // "xdg_toplevel@14"
    std::string name;       // "set_app_id"
    std::string arguments;  // as logged, between the parentheses
};

// Every protocol message of `log`, in order.
std::vector<ProtocolMessage> protocolMessages(const std::string& log);

// The messages of the client that set its window title to `title`; none when
// no client did.
std::vector<ProtocolMessage> messagesOfClientTitled(const std::vector<ProtocolMessage>& messages,
                                                    const std::string& title);

}  // namespace zv::test
