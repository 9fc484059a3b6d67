// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/comma_text.h"

namespace zv::ui {

// Splits the text in one pass from left to right: each round of the main loop takes one quoted or
// bare item, then the blanks and at most one comma after it.
QStringList commaTextItems(const QString& text)
{
    // A NUL ends the text, as it ends a C string.
    const auto at = [&text](qsizetype i) { return i < text.size() ? text[i].unicode() : char16_t{0}; };
    // Zero is not blank, so the loops that skip blanks stop at the end.
    const auto blank = [](char16_t c) { return c >= 1 && c <= u' '; };
    QStringList items;
    qsizetype i = 0;
    while (blank(at(i)))
        ++i;
    while (at(i) != 0) {
        QString item;
        if (at(i) == u'"') {
            for (++i; at(i) != 0; ++i) {
                if (at(i) == u'"') {
                    if (at(i + 1) != u'"') {
                        ++i;
                        break;
                    }
                    ++i;  // a doubled quote stands for one
                }
                item += QChar(at(i));
            }
        } else {
            // At the second comma of "a,,b" this takes nothing, which gives the empty item.
            const qsizetype start = i;
            while (at(i) > u' ' && at(i) != u',')
                ++i;
            item = text.mid(start, i - start);
        }
        items << item;
        while (blank(at(i)))
            ++i;
        if (at(i) == u',') {
            // The main loop stops at the end, so the empty item of "a," is added here.
            if (at(i + 1) == 0)
                items << QString();
            do
                ++i;
            while (blank(at(i)));
        }
    }
    return items;
}

}  // namespace zv::ui
