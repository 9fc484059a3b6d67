// SPDX-License-Identifier: GPL-3.0-or-later
// A number of the level scale, or its unit: its text in its own colour on a
// small plate of black or white behind the text, whichever stands out more
// from that colour. The scale's colours (red, yellow, green) then read at
// 4.5:1 or better whatever the window's background is.
#pragma once

#include "ui/fitting_label.h"

#include <QColor>

namespace zv::ui {

// The WCAG contrast ratio of two colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

class ScaleLabel : public FittingLabel {
    Q_OBJECT
public:
    using FittingLabel::FittingLabel;

    // The plate behind text of `colour`.
    static QColor plateFor(const QColor& colour);
    // Where the plate is drawn, in the label's pixels.
    QRect plateRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace zv::ui
