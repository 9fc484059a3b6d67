// SPDX-License-Identifier: GPL-3.0-or-later
// The items of a comma text, read into a list of lines:
// items are separated by a comma or by blanks (any character up to the
// space), blanks around them are dropped; an item that starts with a double
// quote runs to the next lone double quote, holds commas and blanks, and a
// doubled quote inside it stands for one. Two commas in a row, or a comma at
// the end, give an empty item. An empty or blank text gives no item.
#pragma once

#include <QStringList>

namespace zv::ui {

QStringList commaTextItems(const QString& text);

}  // namespace zv::ui
