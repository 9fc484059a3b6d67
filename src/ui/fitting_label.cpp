// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/fitting_label.h"

#include "ui/messages.h"

namespace zv::ui {

FittingLabel::FittingLabel(const QString& caption, QWidget* parent, bool fitsText, Qt::Alignment alignment)
    : QLabel(parent), m_fitsText(fitsText)
{
    // Set before the caption, because setCaption reads the alignment to choose which edge stays
    // put.
    setAlignment(alignment);
    setTextFormat(Qt::PlainText);
    setCaption(caption);
}

void FittingLabel::setCaption(const QString& caption)
{
    m_caption = caption;
    setText(displayText(caption));
    if (!m_fitsText)
        return;
    const QSize size = sizeHint();
    // At x 100 and 40 wide, a right-aligned label that needs 60 moves to x 80, keeping its right
    // edge at 140.
    const int right = x() + width();
    if (alignment() & Qt::AlignRight)
        setGeometry(right - size.width(), y(), size.width(), size.height());
    else
        resize(size);
}

}  // namespace zv::ui
