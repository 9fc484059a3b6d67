// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/user_slider.h"

namespace zv::ui {

// Reports a value change as movedByUser unless m_settingFromCode is set, as the two quiet setters
// do around their calls; a plain setValue from code would count as a user's move.
UserSlider::UserSlider(QWidget* parent) : QSlider(Qt::Vertical, parent)
{
    setInvertedAppearance(true);
    setInvertedControls(true);
    setRange(0, 10);
    setSingleStep(1);
    setPageStep(2);
    setValue(0);
    connect(this, &QSlider::valueChanged, this, [this] {
        if (!m_settingFromCode)
            Q_EMIT movedByUser();
    });
}

void UserSlider::setValueQuietly(int value)
{
    m_settingFromCode = true;
    setValue(value);
    m_settingFromCode = false;
}

void UserSlider::setRangeQuietly(int minimum, int maximum)
{
    // A new range can clamp the value and so emit valueChanged.
    m_settingFromCode = true;
    setRange(minimum, maximum);
    m_settingFromCode = false;
}

}  // namespace zv::ui
