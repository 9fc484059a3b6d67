// SPDX-License-Identifier: GPL-3.0-or-later
// What the main window and the programmed-sweep dialog share in looks: the
// font, the check box and radio button indicators, and the placing of
// labels that fit their text.
#pragma once

#include <QFont>
#include <QProxyStyle>

namespace zv::ui {

class FittingLabel;

// The windows' font: 8 points of a sans font whose widths match the
// layout's design (Liberation Sans, the Arial widths), else the desktop's
// sans font.
QFont windowFont();

// The desktop's style with classic check boxes and radio buttons: a 13-pixel
// box and a 4-pixel gap before the caption, so the captions fit the designed
// widths.
class ClassicIndicatorStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;
};

// Places a label at its designed position, then fits it to its text: a
// left-justified label keeps its left edge, a right-justified one its right.
void placeFittingLabel(FittingLabel* label, int x, int y, int width, int height);

}  // namespace zv::ui
