// SPDX-License-Identifier: GPL-3.0-or-later
// A vertical slider that tells only of a user's moves (mouse, keys, wheel):
// a value or range set from code emits nothing. Its minimum is at the top,
// and Up / Page Up move toward it.
#pragma once

#include <QSlider>

namespace zv::ui {

class UserSlider : public QSlider {
    Q_OBJECT
public:
    explicit UserSlider(QWidget* parent);

    // Set from code: movedByUser() is not emitted. The value is kept in range.
    void setValueQuietly(int value);
    void setRangeQuietly(int minimum, int maximum);

Q_SIGNALS:
    void movedByUser();

private:
    bool m_settingFromCode = false;
};

}  // namespace zv::ui
