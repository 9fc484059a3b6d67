// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/program_folder.h"

#include <climits>
#include <unistd.h>

namespace zv {

// Finds the running program's folder by reading the /proc/self/exe link and cutting the path after
// its last slash.
std::string programFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    // readlink adds no terminating zero, so the string is built from the returned length.
    const std::string program(path, static_cast<size_t>(n));
    const auto slash = program.find_last_of('/');
    return slash == std::string::npos ? "" : program.substr(0, slash + 1);
}

}  // namespace zv
