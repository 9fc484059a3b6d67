// SPDX-License-Identifier: GPL-3.0-or-later
#include "sound_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Runs the server script through bash, once per start or stop, and turns the way it ended into a
// status. run() spawns the child, reads its standard error until the pipe ends or the limit
// passes, then reaps it. A flag set by start() and cleared by stop() tells the destructor whether
// a stop is still due.
extern char** environ;

namespace zv::test {

SoundServer::SoundServer(std::string script, std::string dir, Errors errors, std::chrono::milliseconds limit)
    : m_script(std::move(script)), m_dir(std::move(dir)), m_shown(errors), m_limit(limit)
{
}

SoundServer::~SoundServer()
{
    if (m_tried)
        stop();
}

bool SoundServer::start()
{
    // Set before the run, so a failed start is also followed by a stop.
    m_tried = true;
    return run("start") == 0;
}

void SoundServer::stop()
{
    m_tried = false;
    run("stop");
}

// Runs `bash script action dir` and returns its exit status, 128 + the signal
// when a signal ended it, -1 when it could not be run.
int SoundServer::run(const char* action)
{
    using Clock = std::chrono::steady_clock;
    // Each run starts afresh, so a stop() discards the messages of the start before it.
    m_errors.clear();
    std::string bash = "bash", actionArg = action;
    std::vector<char*> argv{bash.data(), m_script.data(), actionArg.data(), m_dir.data(), nullptr};

    int errPipe[2];
    // Close-on-exec keeps the script from inheriting the pipe's own descriptors; the copy made on
    // its standard error stays open.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        m_errors = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    // The script's output goes to /dev/null, its errors into the pipe; the
    // servers it starts write to logs of their own and hold neither, so the
    // pipe ends when the script does.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    // posix_spawnp returns the error number itself, so `spawned` is used here, not errno.
    if (spawned != 0) {
        ::close(errPipe[0]);
        m_errors = std::string("bash: ") + std::strerror(spawned);
        return -1;
    }

    const bool limited = m_limit > std::chrono::milliseconds::zero();
    const auto deadline = Clock::now() + m_limit;
    pollfd fd{errPipe[0], POLLIN, 0};
    for (;;) {
        int wait = -1;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                ::kill(pid, SIGKILL);
                m_errors += "\n(killed: still running after " + std::to_string(m_limit.count()) + " ms)";
                break;
            }
            // The cast drops fractions: 7.6 ms left becomes 7, and waiting 8 wakes poll after the
            // deadline instead of just before it.
            wait = static_cast<int>(left.count()) + 1;
        }
        const int ready = ::poll(&fd, 1, wait);
        if (ready < 0 && errno != EINTR)
            break;
        // A timeout or an interrupted poll goes round again, where the deadline is checked.
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n > 0) {
            if (m_shown == Errors::Shown)
                (void)!::write(STDERR_FILENO, buffer, static_cast<size_t>(n));
            else
                m_errors.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Zero bytes means every write end is closed, which is the normal way out.
            break;
        }
    }
    ::close(errPipe[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal to this process only interrupts the wait; the child must still be reaped.
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A script killed at its limit gives 128 + 9 = 137, so start() returns false.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace zv::test
