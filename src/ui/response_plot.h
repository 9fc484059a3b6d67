// SPDX-License-Identifier: GPL-3.0-or-later
// A painted plot of measured curves: a response in dB or its phase against
// a log frequency axis (decade and octave grid lines, labelled), an impulse
// response against a linear time axis in milliseconds, or a spectrum's
// bands as bars. Several curves, each in its own colour, named in a legend.
//
// The curves are the plot's data model: tests read them back with curves()
// instead of reading pixels. Painting decimates a curve of more points than
// the plot has columns to each column's least and greatest value, so a
// redraw costs about the same however long the curves are.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace zv::ui {

enum class PlotKind : uint8_t {
    Magnitude,   // dB against log frequency
    Phase,       // degrees (-180..180) against log frequency
    Distortion,  // dB relative to the fundamental against log frequency
    Impulse,     // amplitude against milliseconds
    Bars,        // a spectrum's bands in dB against log frequency
};

struct PlotCurve {
    QString name;
    QColor colour;
    std::vector<double> x;  // hertz, or milliseconds for Impulse; rising
    std::vector<double> y;
    // Bars only: each band's edges in hertz (empty: drawn as a line).
    std::vector<double> lowX;
    std::vector<double> highX;
};

class ResponsePlot : public QWidget {
    Q_OBJECT
public:
    explicit ResponsePlot(PlotKind kind, QWidget* parent = nullptr);

    PlotKind kind() const { return m_kind; }
    void setCurves(std::vector<PlotCurve> curves);
    const std::vector<PlotCurve>& curves() const { return m_curves; }
    // The frequency axis's ends (log kinds): 20 Hz to 20 kHz, or to the
    // rate's Nyquist frequency below that.
    void setFrequencyRange(double lowHz, double highHz);
    double lowX() const { return m_lowX; }
    double highX() const { return m_highX; }
    // The value axis as the curves make it: whole steps of the grid around
    // every point drawn.
    double lowY() const { return m_lowY; }
    double highY() const { return m_highY; }
    // Times setCurves was called, and paintEvent ran.
    int updates() const { return m_updates; }
    int paints() const { return m_paints; }

    QSize sizeHint() const override { return {640, 320}; }
    QSize minimumSizeHint() const override { return {240, 140}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fitValueAxis();
    double gridStepY() const;

    PlotKind m_kind;
    std::vector<PlotCurve> m_curves;
    double m_lowX = 20;
    double m_highX = 20000;
    double m_lowY = -40;
    double m_highY = 10;
    int m_updates = 0;
    int m_paints = 0;
};

}  // namespace zv::ui
