// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/response_plot.h"

#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::ui {

namespace {

// Draws curves, or bars, over a frequency or time axis with grid and legend. setCurves and
// setFrequencyRange store their input, refit the value axis and ask for a repaint; the fit counts
// only points inside the x limits, so those limits have to be set before it runs. paintEvent then
// builds one Mapping from the four limits, and everything placed by value goes through it.
// m_updates counts calls of setCurves, m_paints the paint events.
constexpr int kLeftMargin = 52;
constexpr int kRightMargin = 10;
constexpr int kTopMargin = 10;
constexpr int kBottomMargin = 24;

// A time axis can include zero, where a logarithm has no value.
bool logAxis(PlotKind kind) { return kind != PlotKind::Impulse; }

// 1, 2 or 5 times a power of ten, at least `span` / `steps`.
double niceStep(double span, int steps)
{
    // A span of 30 in 8 steps gives raw 3.75 and decade 1, so the result is 5. The span must be
    // above zero, as its logarithm is taken.
    const double raw = span / steps;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (m * decade >= raw)
            return m * decade;
    // Reached when raw is more than five decades' worth: for 70, the tries 10, 20 and 50 fall
    // short and the step is 100.
    return 10 * decade;
}

QString frequencyLabel(double hz)
{
    // Three significant digits: 1250 becomes "1.25k".
    if (hz >= 1000)
        return QStringLiteral("%1k").arg(hz / 1000, 0, 'g', 3);
    return QString::number(hz, 'g', 3);
}

// Maps plot values to pixels inside `area`.
struct Mapping {
    QRectF area;
    bool log;
    double lowX, highX, lowY, highY;
    double px(double x) const
    {
        // On a log axis equal ratios take equal widths: from 20 to 20000, 200 lies a third of the
        // way across. An x outside the limits is not held back and lands outside the area.
        const double t = log ? std::log(x / lowX) / std::log(highX / lowX) : (x - lowX) / (highX - lowX);
        return area.left() + t * area.width();
    }
    double py(double y) const
    {
        // Values beyond the axis are held at its edge, so a curve runs along the border there. The
        // result is subtracted from the bottom because pixel rows count downwards.
        const double t = (std::clamp(y, lowY, highY) - lowY) / (highY - lowY);
        return area.bottom() - t * area.height();
    }
};

}  // namespace

ResponsePlot::ResponsePlot(PlotKind kind, QWidget* parent) : QWidget(parent), m_kind(kind)
{
    // Promises Qt that paintEvent covers every pixel, so Qt does not clear the background first;
    // the fill of the whole rect there must stay.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    if (kind == PlotKind::Impulse) {
        m_lowX = 0;
        m_highX = 100;
    }
    fitValueAxis();
}

void ResponsePlot::setCurves(std::vector<PlotCurve> curves)
{
    m_curves = std::move(curves);
    // Takes each curve's x as ascending, so its first and last entries are its limits.
    if (m_kind == PlotKind::Impulse && !m_curves.empty()) {
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (const PlotCurve& c : m_curves) {
            if (c.x.empty())
                continue;
            low = std::min(low, c.x.front());
            high = std::max(high, c.x.back());
        }
        // False when no curve has a point or all points share one x; the old limits then stay,
        // which keeps the span above zero for the mapping.
        if (low < high) {
            m_lowX = low;
            m_highX = high;
        }
    }
    fitValueAxis();
    ++m_updates;
    update();
}

void ResponsePlot::setFrequencyRange(double lowHz, double highHz)
{
    // The negated comparisons turn away NaN as well. The low end must be above zero for the
    // logarithm.
    if (!logAxis(m_kind) || !(lowHz > 0) || !(highHz > lowHz))
        return;
    m_lowX = lowHz;
    m_highX = highHz;
    fitValueAxis();
    update();
}

void ResponsePlot::fitValueAxis()
{
    if (m_kind == PlotKind::Phase) {
        m_lowY = -180;
        m_highY = 180;
        return;
    }
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const PlotCurve& c : m_curves) {
        for (size_t i = 0; i < c.x.size() && i < c.y.size(); ++i) {
            if (c.x[i] < m_lowX || c.x[i] > m_highX || !std::isfinite(c.y[i]))
                continue;
            low = std::min(low, c.y[i]);
            high = std::max(high, c.y[i]);
        }
    }
    if (m_kind == PlotKind::Impulse) {
        // A peak of 0.7 gives a step of 0.2 and an axis from -0.8 to 0.8. The lower bound keeps an
        // all-zero curve from giving a zero step; with no points at all the peak is infinite and
        // the axis becomes -1 to 1.
        const double peak = std::max({std::abs(low), std::abs(high), 1e-6});
        const double step = niceStep(peak, 4);
        m_highY = std::isfinite(peak) ? std::ceil(peak / step) * step : 1;
        m_lowY = -m_highY;
        return;
    }
    // No point counted: the axis is -40 to 10 for a magnitude, -100 to 0 for the others.
    if (!std::isfinite(low)) {
        m_highY = m_kind == PlotKind::Magnitude ? 10 : 0;
        m_lowY = m_highY - (m_kind == PlotKind::Magnitude ? 50 : 100);
        return;
    }
    // Whole 10 dB steps around the curves, some room above the highest, at
    // least 30 dB and at most 120 dB in all.
    m_highY = std::ceil((high + 1) / 10) * 10;
    // Curves from -12 to -3.5 get a top of 0 and, by the inner limit, a bottom of -30 instead of
    // -20; curves from -150 to -3.5 are cut at -120 by the outer one.
    m_lowY = std::max(std::min(std::floor(low / 10) * 10, m_highY - 30), m_highY - 120);
}

double ResponsePlot::gridStepY() const
{
    if (m_kind == PlotKind::Phase)
        return 45;
    if (m_kind == PlotKind::Impulse)
        return niceStep(m_highY - m_lowY, 8);
    // Keeps the grid to seven lines at the most: 60 dB in tens or 120 dB in twenties.
    return m_highY - m_lowY > 60 ? 20 : 10;
}

void ResponsePlot::paintEvent(QPaintEvent* /*event*/)
{
    ++m_paints;
    QPainter p(this);
    const QPalette& pal = palette();
    p.fillRect(rect(), pal.base());
    // At least one pixel each way, even when the widget is smaller than its margins.
    const QRectF area(kLeftMargin, kTopMargin, std::max(1, width() - kLeftMargin - kRightMargin),
                      std::max(1, height() - kTopMargin - kBottomMargin));
    const Mapping map{area, logAxis(m_kind), m_lowX, m_highX, m_lowY, m_highY};
    const QColor text = pal.color(QPalette::Text);
    QColor major = text;
    major.setAlpha(90);
    QColor minor = text;
    minor.setAlpha(35);
    const QFontMetrics metrics = p.fontMetrics();

    // The frequency or time grid, labelled below the plot.
    const auto xLabel = [&](double x, const QString& label) {
        const double at = map.px(x);
        const int w = metrics.horizontalAdvance(label);
        p.setPen(text);
        p.drawText(QPointF(std::clamp(at - w / 2.0, 0.0, width() - w - 1.0), area.bottom() + metrics.ascent() + 4),
                   label);
    };
    if (map.log) {
        // Starts at the power of ten at or below the low limit: from 20 that is 10, whose own line
        // is skipped by the range test while those at 20 to 90 are drawn.
        for (double decade = std::pow(10.0, std::floor(std::log10(m_lowX))); decade <= m_highX; decade *= 10) {
            for (int m = 1; m < 10; ++m) {
                const double x = decade * m;
                if (x < m_lowX || x > m_highX)
                    continue;
                p.setPen(m == 1 ? major : minor);
                p.drawLine(QPointF(map.px(x), area.top()), QPointF(map.px(x), area.bottom()));
                if (m == 1 || m == 2 || m == 5)
                    xLabel(x, frequencyLabel(x));
            }
        }
    } else {
        const double step = niceStep(m_highX - m_lowX, 10);
        // Starts at the first multiple of the step inside the range, so the lines fall on round
        // times.
        for (double x = std::ceil(m_lowX / step) * step; x <= m_highX; x += step) {
            p.setPen(std::abs(x) < step / 2 ? major : minor);
            p.drawLine(QPointF(map.px(x), area.top()), QPointF(map.px(x), area.bottom()));
            xLabel(x, QString::number(x, 'g', 4));
        }
    }
    // The value grid, labelled at the left.
    const double stepY = gridStepY();
    // Repeated adding gathers rounding error; the extra thousandth of a step keeps the top line
    // from being lost to it, and the zero line is likewise found by nearness.
    for (double y = std::ceil(m_lowY / stepY) * stepY; y <= m_highY + stepY / 1000; y += stepY) {
        p.setPen(std::abs(y) < stepY / 1000 ? major : minor);
        p.drawLine(QPointF(area.left(), map.py(y)), QPointF(area.right(), map.py(y)));
        const QString label = QString::number(y, 'g', 4);
        p.setPen(text);
        p.drawText(QPointF(area.left() - metrics.horizontalAdvance(label) - 4, map.py(y) + metrics.ascent() / 2.0 - 1),
                   label);
    }
    const QString unit = m_kind == PlotKind::Phase     ? QStringLiteral("deg")
                         : m_kind == PlotKind::Impulse ? QStringLiteral("ms")
                                                       : QStringLiteral("dB");
    p.drawText(QPointF(2, area.bottom() + metrics.ascent() + 4), unit);
    p.setPen(major);
    p.drawRect(area);

    // The curves, clipped to the plot.
    p.setClipRect(area);
    p.setRenderHint(QPainter::Antialiasing, true);
    const int columns = std::max(1, static_cast<int>(area.width()));
    for (const PlotCurve& c : m_curves) {
        const size_t n = std::min(c.x.size(), c.y.size());
        if (n == 0)
            continue;
        // Without an edge pair for each value, the curve is drawn as a line instead.
        if (m_kind == PlotKind::Bars && c.lowX.size() == n && c.highX.size() == n) {
            QColor fill = c.colour;
            fill.setAlpha(150);
            for (size_t i = 0; i < n; ++i) {
                if (!std::isfinite(c.y[i]))
                    continue;
                const double top = map.py(c.y[i]);
                // Half a pixel off either side leaves a gap between bars that share an edge.
                p.fillRect(
                    QRectF(QPointF(map.px(c.lowX[i]) + 0.5, top), QPointF(map.px(c.highX[i]) - 0.5, area.bottom())),
                    fill);
            }
            continue;
        }
        // Drawn as polylines, broken where a value is missing: far cheaper
        // to stroke than one path.
        QPolygonF line;
        const auto flushLine = [&p, &line] {
            if (line.size() > 1)
                p.drawPolyline(line);
            line.clear();
        };
        // More than two points per pixel column: 65536 points over 800 columns shrink to about
        // 1600. Keeping both extremes preserves narrow peaks that taking every nth point could
        // miss.
        if (n > static_cast<size_t>(2 * columns)) {
            // Each column's least and greatest value, joined: a dense curve
            // drawn thin and without antialiasing, as its columns touch.
            p.setRenderHint(QPainter::Antialiasing, false);
            p.setPen(QPen(c.colour, 1));
            int column = -1;
            double least = 0;
            double greatest = 0;
            const auto flush = [&] {
                if (column < 0)
                    return;
                const double x = area.left() + column;
                line << QPointF(x, map.py(greatest)) << QPointF(x, map.py(least));
            };
            for (size_t i = 0; i < n; ++i) {
                if (c.x[i] < m_lowX || c.x[i] > m_highX || !std::isfinite(c.y[i]))
                    continue;
                const int at = static_cast<int>(map.px(c.x[i]) - area.left());
                // With x ascending, a new column number means the one before is complete.
                if (at != column) {
                    flush();
                    column = at;
                    least = greatest = c.y[i];
                } else {
                    least = std::min(least, c.y[i]);
                    greatest = std::max(greatest, c.y[i]);
                }
            }
            // The last column has no successor to write it out.
            flush();
            flushLine();
            p.setRenderHint(QPainter::Antialiasing, true);
            continue;
        }
        p.setPen(QPen(c.colour, 1.5));
        for (size_t i = 0; i < n; ++i) {
            // An x of zero or less has no place on a log axis and breaks the line like a missing
            // value.
            if (!std::isfinite(c.y[i]) || (map.log && !(c.x[i] > 0))) {
                flushLine();
                continue;
            }
            line << QPointF(map.px(c.x[i]), map.py(c.y[i]));
        }
        flushLine();
    }
    p.setRenderHint(QPainter::Antialiasing, false);

    // The legend, at the top right.
    std::vector<const PlotCurve*> named;
    for (const PlotCurve& c : m_curves)
        if (!c.name.isEmpty())
            named.push_back(&c);
    if (named.empty())
        return;
    int widest = 0;
    for (const PlotCurve* c : named)
        widest = std::max(widest, metrics.horizontalAdvance(c->name));
    const int line = metrics.height();
    // The width is made of a 4 pixel gap, the 16 pixel swatch, another 4, the widest name and 6 to
    // spare; the box ends 4 pixels short of the plot's right edge.
    const QRectF box(area.right() - widest - 34, area.top() + 4, widest + 30,
                     line * static_cast<int>(named.size()) + 6);
    QColor back = pal.color(QPalette::Base);
    // Slightly transparent, so curves under the legend still show faintly.
    back.setAlpha(210);
    p.fillRect(box, back);
    p.setPen(major);
    p.drawRect(box);
    for (size_t i = 0; i < named.size(); ++i) {
        const double y = box.top() + 3 + line * static_cast<double>(i);
        p.fillRect(QRectF(box.left() + 4, y + line / 2.0 - 2, 16, 4), named[i]->colour);
        p.setPen(text);
        p.drawText(QPointF(box.left() + 24, y + metrics.ascent()), named[i]->name);
    }
}

}  // namespace zv::ui
