// SPDX-License-Identifier: GPL-3.0-or-later
// A private sound server of a test's or a benchmark's own, started and
// stopped by one of the server scripts (scripts/pulse-server.sh,
// scripts/pipewire-server.sh) in a folder that holds everything it writes.
#pragma once

#include <chrono>
#include <string>

namespace zv::test {

class SoundServer {
public:
    // Where the script's error output goes: on to this process's standard
    // error as it comes, or kept for errors(). Its standard output (the
    // PULSE_SERVER value) is dropped either way.
    enum class Errors { Shown, Kept };

    // `limit`: how long one run of the script may take before it is killed;
    // zero waits for as long as it takes.
    SoundServer(std::string script, std::string dir, Errors errors = Errors::Kept,
                std::chrono::milliseconds limit = std::chrono::milliseconds::zero());
    // Stops the server when a start was tried since the last stop: a start
    // that failed or was killed half way may still have left one running.
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Runs `script start dir`; true when it succeeded. May be called again
    // after the server went away, for a new one in the same folder.
    bool start();
    // Runs `script stop dir`.
    void stop();

    const std::string& dir() const { return m_dir; }
    // The value of PULSE_SERVER that reaches it.
    std::string pulseServer() const { return "unix:" + m_dir + "/native"; }
    // What the last run of the script wrote to its standard error (kept
    // errors only), or why it could not be run.
    const std::string& errors() const { return m_errors; }

private:
    int run(const char* action);

    std::string m_script;
    std::string m_dir;
    Errors m_shown;
    std::chrono::milliseconds m_limit;
    bool m_tried = false;
    std::string m_errors;
};

}  // namespace zv::test
