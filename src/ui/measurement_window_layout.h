// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement window's controls, and the layout that makes them.
//
// MeasurementWindowWidgets is the one place a control of the window is
// declared: the window owns one, buildMeasurementWindowLayout fills it, the
// window's handlers work through it and tests read it through
// MeasurementWindow::widgets().
#pragma once

#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QWidget;

namespace zv::ui {

class ResponsePlot;

// The periods of the live spectrum's FFT: 2^K frames.
inline constexpr int kShortestSpectrumK = 12;
inline constexpr int kLongestSpectrumK = 18;
// The measurements kept for comparison.
inline constexpr int kMostKept = 8;

struct MeasurementWindowWidgets {
    // Above both pages: the input and its level.
    QComboBox* inputCombo = nullptr;  // item data: the input's name
    QPushButton* refreshButton = nullptr;
    QLabel* peakLabel = nullptr;
    QLabel* rmsLabel = nullptr;
    QLabel* clipLabel = nullptr;  // shown while the input clips
    QTabWidget* pages = nullptr;  // the response, the live spectrum
    QWidget* responsePage = nullptr;
    QWidget* spectrumPage = nullptr;

    // The response.
    QDoubleSpinBox* secondsBox = nullptr;
    QDoubleSpinBox* f1Box = nullptr;
    QDoubleSpinBox* f2Box = nullptr;
    QDoubleSpinBox* levelBox = nullptr;  // dBFS, peak
    QSpinBox* repeatsBox = nullptr;
    QPushButton* measureButton = nullptr;  // Measure, or Stop while measuring
    QLabel* statusLabel = nullptr;         // what runs, or why it could not
    QLabel* delayLabel = nullptr;          // "Delay: 1234 frames (25.71 ms)"
    QLabel* summaryLabel = nullptr;        // signal-to-noise ratio, peak
    QComboBox* smoothingCombo = nullptr;   // item data: N of 1/N octave, 0 for none
    QListWidget* keptList = nullptr;       // newest last; row i is kept measurement i
    QPushButton* removeButton = nullptr;
    QPushButton* clearButton = nullptr;
    QPushButton* saveRecordingButton = nullptr;
    QPushButton* saveImpulseButton = nullptr;
    QPushButton* saveTextButton = nullptr;
    QPushButton* saveCsvButton = nullptr;
    QTabWidget* views = nullptr;
    ResponsePlot* magnitudePlot = nullptr;
    ResponsePlot* phasePlot = nullptr;
    ResponsePlot* impulsePlot = nullptr;
    ResponsePlot* distortionPlot = nullptr;

    // The live spectrum.
    QComboBox* bandsCombo = nullptr;      // item data: the RtaBands
    QComboBox* fftLengthCombo = nullptr;  // item data: K
    QComboBox* averagingCombo = nullptr;  // item data: the RtaAveraging
    QSpinBox* averagesBox = nullptr;      // the exponential averaging's length
    QCheckBox* pinkWeightingCheck = nullptr;
    QCheckBox* playNoiseCheck = nullptr;      // plays the periodic pink noise matched to the FFT
    QDoubleSpinBox* noiseLevelBox = nullptr;  // dBFS, RMS
    QPushButton* spectrumButton = nullptr;    // Start, or Stop while it runs
    QLabel* spectrumStatusLabel = nullptr;
    ResponsePlot* spectrumPlot = nullptr;

    // Every input a user sets, in tab order: above the pages, then each page's.
    std::vector<QWidget*> commonInputs;
    std::vector<QWidget*> responseInputs;
    std::vector<QWidget*> spectrumInputs;
};

// Makes every control of the window with its texts, ranges, accessible
// names, buddies and tab order. Connects nothing.
void buildMeasurementWindowLayout(QWidget* window, MeasurementWindowWidgets& ui);

}  // namespace zv::ui
