// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/line_breaks.h"

namespace zv {

// Copies a text character by character and puts one chosen character in place of each line break.
std::string withLineBreaks(std::string_view text, char lineBreak)
{
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Skips the '\r' of a pair; c still holds it, so the pair adds a single lineBreak.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        shown += c == '\r' || c == '\n' ? lineBreak : c;
    }
    return shown;
}

}  // namespace zv
