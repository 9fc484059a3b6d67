// SPDX-License-Identifier: GPL-3.0-or-later
// A label whose caption may size it to its text; a right-justified label
// grows to the left. A carriage return in a caption breaks the line.
#pragma once

#include <QLabel>

namespace zv::ui {

class FittingLabel : public QLabel {
    Q_OBJECT
public:
    FittingLabel(const QString& caption, QWidget* parent, bool fitsText = true,
                 Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);

    // The caption as given, carriage returns included.
    QString caption() const { return m_caption; }
    void setCaption(const QString& caption);
    void setFitsText(bool fitsText) { m_fitsText = fitsText; }

private:
    QString m_caption;
    bool m_fitsText;
};

}  // namespace zv::ui
