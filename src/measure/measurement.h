// SPDX-License-Identifier: GPL-3.0-or-later
// A response measurement: a recording of the synchronized exponential sweep
// (signals/sweeps.h) deconvolved into the device's impulse response, and
// from it the delay, the magnitude and phase response, the harmonics'
// distortion and the signal-to-noise ratio. Plain C++, no UI toolkit.
//
// The recording is one channel at full scale 1.0, its frame 0 the moment the
// sweep's first frame was played: the device's delay is where the linear
// impulse lands in it.
#pragma once

#include "signals/signal_request.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zv::measure {

// A response against frequency: hz rising, and for each frequency its level
// in dB and (where there is one, else empty) its phase in degrees, wrapped
// to (-180, 180].
struct Curve {
    std::vector<double> hz;
    std::vector<double> db;
    std::vector<double> degrees;
    size_t size() const { return hz.size(); }
    bool empty() const { return hz.empty(); }
};

// The response's frequencies: this many per octave, log-spaced.
inline constexpr int kPointsPerOctave = 48;
// The harmonics measured: H2 to H5.
inline constexpr int kFirstHarmonic = 2;
inline constexpr int kLastHarmonic = 5;
inline constexpr int kHarmonics = kLastHarmonic - kFirstHarmonic + 1;

struct AnalysisOptions {
    // The linear impulse response's window, before and after where it lands:
    // at most these, the part before never reaching half way to H2's
    // response (which lands rateConstant * ln 2 before it). Half-Hann tapers
    // over the first half of the part before and the last fifth of the part
    // after.
    double preWindowSeconds = 0.1;
    double postWindowSeconds = 0.5;
    // The response's grid: from the sweep's lower end to its upper one (or
    // these, when above 0 and inside it).
    double lowestHz = 0;
    double highestHz = 0;
};

struct Measurement {
    int32_t rate = 0;
    // Where the linear impulse lands in the recording: the delay from the
    // output to the input, to the frame (delaySeconds to a fraction of one,
    // from the peak's neighbours).
    int64_t delayFrames = 0;
    double delaySeconds = 0;
    // The linear impulse response as deconvolved, unwindowed: from
    // preWindow before where it lands to postWindow after. impulseZero is
    // the index in it where the delay lands (time zero of the response).
    std::vector<float> impulse;
    int64_t impulseZero = 0;
    // The magnitude (dB, 0 for a plain copy) and phase (degrees, with the
    // delay removed) of the windowed linear response, on the log grid of
    // kPointsPerOctave points per octave, unsmoothed.
    Curve response;
    // H2..H5 (harmonics[k - 2] for Hk): each harmonic's level relative to
    // the fundamental's, in dB, against the fundamental's frequency, from
    // the grid's lower end up to where k times it passes the sweep's upper
    // end (or the rate's Nyquist frequency). No phase.
    std::array<Curve, kHarmonics> harmonics;
    // The signal against the noise, in dB: the recording's mean square over
    // the sweep (from the delay on) against its mean square in the silence
    // after it (once the response's window has passed). Where the recording
    // holds too little of that silence (under 0.1 s), the energy of the
    // windowed impulse response against that of the same length of the
    // deconvolution's noise, far from every response. A recording without
    // any noise reads kNoNoiseDb.
    double snrDb = 0;
    // The recording's largest |sample|.
    double peak = 0;
};

inline constexpr double kNoNoiseDb = 200.0;
// A sample at or above this (-0.1 dBFS) is a clip.
inline constexpr double kClipLevel = 0.98855309465693886;  // 10^(-0.1/20)
// A recording whose peak stays below this (-100 dBFS) is silent.
inline constexpr double kSilentLevel = 1e-5;
// Below this signal-to-noise ratio a measurement is refused.
inline constexpr double kLeastSnrDb = 20.0;

// Why `request` cannot be measured with at `rate`: it must be an exp-sweep
// that requestProblem accepts. "" when it can.
std::string sweepProblem(const signals::SignalRequest& request, int32_t rate);

// Analyses a recording of the sweep of `request` (an exp-sweep, played at
// its level) at `rate`. The recording should hold the sweep and its silence
// after the delay; a shorter one is padded with silence. A request that
// sweepProblem refuses gives an empty Measurement (rate 0).
Measurement analyze(std::span<const float> recording, const signals::SignalRequest& request, int32_t rate,
                    const AnalysisOptions& options = {});

// Why a measurement cannot be trusted, or "": "The input is silent", "The
// input clipped", or "The input is too quiet: the signal is only N dB above
// the noise" (N to whole decibels) below kLeastSnrDb. Checked in that order.
std::string recordingProblem(std::span<const float> recording, const Measurement& measurement);
// The same from the recording alone, before any analysis: silent or
// clipped, or "".
std::string recordingProblem(std::span<const float> recording);

// Several measurements of the same sweep at the same rate made one: the
// complex average of their responses, the power average of their
// harmonics, their impulse responses averaged aligned where each lands,
// their delays' mean (rounded to the frame), the lowest of their
// signal-to-noise ratios and the highest of their peaks. Measurements on
// other grids than the first's are left out; none gives an empty one.
Measurement average(std::span<const Measurement> measurements);

// The smoothings offered: 1/N octave.
inline constexpr std::array<int, 7> kSmoothings{1, 2, 3, 6, 12, 24, 48};
// `curve` smoothed to 1/N octave: each level the power average of the
// levels within 1/(2N) octave either side of its frequency (on the curve's
// own points, which must be log-spaced). The phase is kept as it is. N of 0
// gives the curve unchanged.
Curve smooth(const Curve& curve, int n);

// The log grid from lowHz to highHz (both inside it): kPointsPerOctave
// points per octave on the frequencies 1000 * 2^(i / kPointsPerOctave).
std::vector<double> logGrid(double lowHz, double highHz);

}  // namespace zv::measure
