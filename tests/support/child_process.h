// SPDX-License-Identifier: GPL-3.0-or-later
// Running another program from a test: its exit status and both output
// streams, with a time limit and an optional interrupt.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zv::test {

struct ChildOptions {
    std::filesystem::path cwd;                                             // empty: this process's folder
    std::chrono::steady_clock::duration limit = std::chrono::seconds(60);  // then SIGKILL
    // When this text appears on the child's standard error, it gets SIGINT
    // `delay` later.
    std::string interruptAfter;
    std::chrono::steady_clock::duration delay{};
};

struct ChildResult {
    int exitCode = -1;  // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    bool timedOut = false;
    std::chrono::steady_clock::duration interruptToExit{};  // from the SIGINT to the exit
};

// Runs args[0] (looked up on PATH) with the rest as its arguments.
inline ChildResult runChild(const std::vector<std::string>& args, const ChildOptions& options = {})
{
    using Clock = std::chrono::steady_clock;
    ChildResult result;
    // Everything the child needs is built before the fork.
    const std::string folder = options.cwd.string();
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        if (!folder.empty() && ::chdir(folder.c_str()) != 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    const auto deadline = Clock::now() + options.limit;
    std::optional<Clock::time_point> interruptAt, interruptedAt;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto now = Clock::now();
        if (now >= deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (interruptAt && !interruptedAt && now >= *interruptAt) {
            ::kill(pid, SIGINT);
            interruptedAt = now;
        }
        if (::poll(fds, 2, 10) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
        if (!options.interruptAfter.empty() && !interruptAt &&
            result.err.find(options.interruptAfter) != std::string::npos)
            interruptAt = Clock::now() + options.delay;
    }
    for (pollfd& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (interruptedAt)
        result.interruptToExit = Clock::now() - *interruptedAt;
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
}

}  // namespace zv::test
