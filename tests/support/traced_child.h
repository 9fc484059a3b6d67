// SPDX-License-Identifier: GPL-3.0-or-later
// Interrupting another program at a chosen moment, with no timing involved:
// the program runs under ptrace until it is about to write to a file whose
// name ends in a given text; there it gets a signal and is let go.
#pragma once

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zv::test {

struct InterruptedRun {
    bool traceRefused = false;  // this system does not let us trace it
    std::string problem;        // "" when the signal was sent at the write
    int exitCode = -1;          // 128 + signal number when a signal ended it
    std::string err;            // its standard error
};

struct TraceHooks {
    // Run in the child before the program starts: a limit set, a signal
    // ignored, as a parent may leave them.
    std::function<void()> inChild = {};
    // Run here as the write is reached, before the signal is sent.
    std::function<void()> atWrite = {};
};

namespace detail {

inline bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What descriptor fd of process pid names.
inline std::string descriptorPath(pid_t pid, uint64_t fd)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace detail

// Runs args[0] (a path) in folder cwd with `env` as its whole environment.
// When its first thread enters write or pwrite on a file whose path ends in
// `suffix`, it is sent `signal` (none for 0) and let go; then waits for its
// end (60 s at most). Linux on x86-64; needs a kernel that lets a process
// trace its child.
inline InterruptedRun signalAtFirstWrite(const std::vector<std::string>& args, const std::string& cwd,
                                         const std::vector<std::string>& env, const std::string& suffix, int signal,
                                         const TraceHooks& hooks = {})
{
    InterruptedRun run;
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Standard error goes to memory, read once the program has ended.
    const int err = ::memfd_create("traced-stderr", MFD_CLOEXEC);
    if (err < 0) {
        run.problem = std::string("memfd_create: ") + std::strerror(errno);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err, STDERR_FILENO);
        if (::chdir(cwd.c_str()) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(126);
        if (hooks.inChild)
            hooks.inChild();
        ::raise(SIGSTOP);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        run.problem = std::string("fork: ") + std::strerror(errno);
        ::close(err);
        return run;
    }

    int status = 0;
    bool traced =
        ::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) &&
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) == 0;
    if (!traced) {
        run.traceRefused = true;
        run.problem = std::string("cannot trace the program: ") + std::strerror(errno);
    }
    bool ended = false;
    int deliver = 0;
    while (traced) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 || ::waitpid(pid, &status, 0) != pid) {
            run.problem = std::string("lost the traced program: ") + std::strerror(errno);
            break;
        }
        deliver = 0;
        if (!WIFSTOPPED(status)) {
            ended = true;
            run.problem = "it ended before writing to a file named *" + suffix;
            break;
        }
        const int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && (info.entry.nr == SYS_write || info.entry.nr == SYS_pwrite64) &&
                detail::endsWith(detail::descriptorPath(pid, info.entry.args[0]), suffix)) {
                if (hooks.atWrite)
                    hooks.atWrite();
                if (signal != 0)
                    ::kill(pid, signal);
                ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
                break;
            }
        } else if (stop != SIGTRAP) {
            deliver = stop;  // the program's own signal, passed on
        }
    }
    if (!ended && !run.problem.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ended = true;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!ended && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.problem = "still running 60 s after the signal";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.exitCode = 128 + WTERMSIG(status);
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(err, buffer, sizeof buffer, at)) > 0; at += n)
        run.err.append(buffer, static_cast<size_t>(n));
    ::close(err);
    return run;
}

}  // namespace zv::test
