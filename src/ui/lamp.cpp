// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/lamp.h"

#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

#include <vector>

namespace zv::ui {

namespace {

constexpr int kSize = 17;
constexpr QPoint kFacePixel(9, 9);  // inside the lamp's face, in control pixels

class AccessibleLamp : public QAccessibleWidget {
public:
    explicit AccessibleLamp(Lamp* lamp) : QAccessibleWidget(lamp, QAccessible::Indicator) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return static_cast<const Lamp*>(widget())->stateText();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* accessibleLamp(const QString& className, QObject* object)
{
    if (className == QLatin1String(Lamp::staticMetaObject.className()) && object && object->isWidgetType())
        return new AccessibleLamp(static_cast<Lamp*>(object));
    return nullptr;
}

}  // namespace

Lamp::Lamp(QWidget* parent) : QWidget(parent)
{
    static const bool accessibleMade = (QAccessible::installFactory(accessibleLamp), true);
    Q_UNUSED(accessibleMade);
    resize(kSize, kSize);
    // A missing picture leaves the lamp empty: only the parent's background shows.
    QImage picture(QStringLiteral(":/lamp"));
    if (!picture.isNull())
        m_picture = picture.convertToFormat(QImage::Format_ARGB32);
}

void Lamp::setColour(const QColor& colour)
{
    m_colour = colour;
    update();
}

void Lamp::setStateText(const QString& text)
{
    if (text == m_stateText)
        return;
    m_stateText = text;
    QAccessibleValueChangeEvent event(this, text);
    QAccessible::updateAccessibility(&event);
}

QImage Lamp::faceImage() const
{
    if (m_picture.isNull())
        return {};
    const int w = m_picture.width();
    QImage face(w + 3, w + 3, QImage::Format_ARGB32);
    face.fill(Qt::transparent);
    {
        QPainter p(&face);
        p.drawImage(1, 1, m_picture);
    }
    // The face's colour is read at (9, 9) and the fill starts from (8, 8):
    // both lie in the face.
    const QRgb surface = face.pixel(kFacePixel);
    if (surface != m_colour.rgb())
        floodFillSurface(face, kFacePixel - QPoint(1, 1), surface, m_colour.rgb());

    // Only pixels whose centre lies inside the circle filling the (w+3)-pixel
    // box are drawn: the picture's corner areas stay the parent's. (Qt's
    // elliptic QRegion is shifted at this size: it drops silver pixels inside
    // the circle near the top and keeps some outside it at the bottom.)
    const double radius = (w + 3) / 2.0;
    for (int y = 0; y < face.height(); ++y) {
        for (int x = 0; x < face.width(); ++x) {
            const double dx = x + 0.5 - radius, dy = y + 0.5 - radius;
            if (dx * dx + dy * dy > radius * radius)
                face.setPixel(x, y, qRgba(0, 0, 0, 0));
        }
    }
    return face;
}

void Lamp::paintEvent(QPaintEvent*)
{
    ++m_paints;
    const QImage face = faceImage();
    if (face.isNull())
        return;
    QPainter p(this);
    p.drawImage(0, 0, face);
}

void floodFillSurface(QImage& image, QPoint seed, QRgb surface, QRgb colour)
{
    if (surface == colour)
        return;
    std::vector<QPoint> todo{seed};
    while (!todo.empty()) {
        const QPoint p = todo.back();
        todo.pop_back();
        if (!image.rect().contains(p) || image.pixel(p) != surface)
            continue;
        image.setPixel(p, colour);
        todo.push_back(p + QPoint(1, 0));
        todo.push_back(p + QPoint(-1, 0));
        todo.push_back(p + QPoint(0, 1));
        todo.push_back(p + QPoint(0, -1));
    }
}

}  // namespace zv::ui
