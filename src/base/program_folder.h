// SPDX-License-Identifier: GPL-3.0-or-later
// The folder of the running program, where its own files lie beside it.
#pragma once

#include <string>

namespace zv {

// Folder of the running program with its trailing '/', resolved through any
// symbolic link; "" when it cannot be found.
std::string programFolder();

}  // namespace zv
