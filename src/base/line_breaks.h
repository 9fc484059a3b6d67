// SPDX-License-Identifier: GPL-3.0-or-later
// Line breaks in the program's texts. A message breaks its lines with '\r'
// (now and then "\r\n"); a terminal or a message box wants '\n', a one-line
// report a blank.
#pragma once

#include <string>
#include <string_view>

namespace zv {

// `text` with each line break ("\r\n", '\r' or '\n') made one `lineBreak`.
std::string withLineBreaks(std::string_view text, char lineBreak = '\n');

}  // namespace zv
