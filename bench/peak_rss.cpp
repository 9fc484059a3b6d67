// SPDX-License-Identifier: GPL-3.0-or-later
// peak_rss COMMAND [ARG...]
//
// Runs COMMAND and prints its peak resident set in KiB (ru_maxrss from
// wait4) on standard error as "peak_rss_kib N"; exits with COMMAND's status.
//
// Why not measure from Python: a child that Python's subprocess starts is
// made by vfork and shares Python's memory until it execs, and the kernel
// carries that memory's high-water mark into the child's ru_maxrss, so every
// child would report at least the interpreter's own peak (about 14 MB). Here
// the child is a fork of this small program, whose few private pages are all
// it can carry over.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "Usage: peak_rss COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "peak_rss: fork: %s\n", std::strerror(errno));
        return 127;
    }
    if (pid == 0) {
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "peak_rss: cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    pid_t r;
    do {
        r = ::wait4(pid, &status, 0, &usage);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        std::fprintf(stderr, "peak_rss: wait4: %s\n", std::strerror(errno));
        return 127;
    }
    std::fprintf(stderr, "peak_rss_kib %ld\n", usage.ru_maxrss);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
