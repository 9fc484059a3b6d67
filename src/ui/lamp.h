// SPDX-License-Identifier: GPL-3.0-or-later
// The lamp: a 15 x 15 picture of a round lamp whose face is recoloured in
// the lamp's colour, clipped to a circle of 18 pixels. To assistive tools it
// is an indicator whose value is its state text ("playing", "stopped").
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

namespace zv::ui {

// Dark green while idle, bright green while playing.
inline const QColor kLampIdleColour(0, 128, 0);
inline const QColor kLampLitColour(0, 255, 0);

class Lamp : public QWidget {
    Q_OBJECT
public:
    explicit Lamp(QWidget* parent);

    QColor colour() const { return m_colour; }
    // Stores the colour and repaints, also when it is unchanged.
    void setColour(const QColor& colour);

    // What the lamp says to assistive tools, which hear of each change.
    QString stateText() const { return m_stateText; }
    void setStateText(const QString& text);

    // The picture as painted: the lamp at (1, 1) with its face recoloured,
    // transparent outside the clip circle. Empty when the lamp picture could
    // not be loaded.
    QImage faceImage() const;

    // Repaints since creation (for tests).
    int paintCount() const { return m_paints; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_picture;  // the lamp picture; null when it could not be loaded
    QColor m_colour = kLampLitColour;
    QString m_stateText;
    int m_paints = 0;
};

// Recolours `seed` and every pixel 4-connected to it through pixels of the
// colour `surface`, if the seed has that colour.
void floodFillSurface(QImage& image, QPoint seed, QRgb surface, QRgb colour);

}  // namespace zv::ui
