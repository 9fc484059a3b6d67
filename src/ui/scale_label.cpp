// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/scale_label.h"

#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace zv::ui {

namespace {

// Relative luminance of an sRGB colour.
double luminance(const QColor& c)
{
    // The formula holds for linear light, so each channel, 0 to 1, first loses its sRGB gamma.
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05
    // keeps black from dividing by zero: white on black is 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ScaleLabel::plateFor(const QColor& colour)
{
    const QColor black(Qt::black), white(Qt::white);
    return contrastRatio(colour, black) >= contrastRatio(colour, white) ? black : white;
}

// The text's own box, a pixel wider on each side.
QRect ScaleLabel::plateRect() const
{
    return style()->itemTextRect(fontMetrics(), contentsRect(), alignment(), isEnabled(), text()).adjusted(-1, 0, 1, 0);
}

void ScaleLabel::paintEvent(QPaintEvent* event)
{
    {
        // The plate goes down before the text, and this painter must end before the base class
        // paints, since a widget takes one active painter at a time.
        QPainter painter(this);
        painter.fillRect(plateRect(), plateFor(palette().color(foregroundRole())));
    }
    FittingLabel::paintEvent(event);
}

}  // namespace zv::ui
