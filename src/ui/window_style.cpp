// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/window_style.h"

#include "ui/fitting_label.h"

#include <QApplication>
#include <QFontInfo>

namespace zv::ui {

// Supplies the font, indicator sizes and label placing that fixed-size layouts rely on.
QFont windowFont()
{
    QFont font(QStringLiteral("Liberation Sans"), 8);
    // QFontInfo tells the font really found, so a different family means Liberation Sans is not
    // installed.
    if (QFontInfo(font).family() != font.family()) {
        font = QApplication::font();
        font.setPointSize(8);
    }
    return font;
}

int ClassicIndicatorStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    switch (metric) {
    case PM_CheckBoxLabelSpacing:
    case PM_RadioButtonLabelSpacing: return 4;
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight: return 13;
    // Everything else stays with the base style.
    default: return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

void placeFittingLabel(FittingLabel* label, int x, int y, int width, int height)
{
    label->setGeometry(x, y, width, height);
    // Setting the same caption again refits the label, so it must follow setGeometry.
    label->setCaption(label->caption());
}

}  // namespace zv::ui
