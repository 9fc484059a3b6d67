// SPDX-License-Identifier: GPL-3.0-or-later
// The continuous sweeps: the synchronized exponential sine sweep and the
// linear chirp, their shape, and the exponential sweep's inverse filter.
//
// The exponential sweep runs x(t) = sin(2 pi f1 L (exp(t/L) - 1)) with
// L = round(f1 T / ln(f2/f1)) / f1: f1 L is a whole number, so the phase is a
// whole number of turns at every t = L ln(k), and the k-th harmonic of a
// system's response deconvolves to L ln(k) before its linear response. The
// rounding moves the length: the sweep lasts L ln(f2/f1), not the T asked.
//
// Both sweeps fade in over a half-Hann of their first three cycles and out
// over 5 ms (or their last three cycles, if longer), each at most a tenth
// of the sweep, inside the sweep's length;
// kSweepSilenceSeconds of silence follow, inside the signal's own length,
// for a room's decay to be recorded.
#pragma once

#include "engine/wave_writer.h"
#include "signals/signal_request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::signals {

inline constexpr double kSweepSilenceSeconds = 1.0;
// The sweep's length asked, in seconds (before the exponential sweep's
// rounding).
inline constexpr double kShortestSweepSeconds = 0.1;
inline constexpr double kLongestSweepSeconds = 60.0;
inline constexpr double kLowestSweepHz = 1.0;

struct SweepShape {
    bool exponential = true;
    int32_t rate = 0;
    double f1 = 0;
    double f2 = 0;
    double seconds = 0;         // the sweep itself, fades included: L ln(f2/f1) for the exponential one
    double rateConstant = 0;    // L, in seconds (exponential sweep only)
    uint64_t sweepFrames = 0;   // round(seconds * rate)
    uint64_t fadeInFrames = 0;  // at its start
    uint64_t fadeOutFrames = 0;
    uint64_t silenceFrames = 0;  // after it
    uint64_t lengthFrames() const { return sweepFrames + silenceFrames; }
};

// The shape of an exp-sweep or chirp request at `rate`, or nothing where
// requestProblem refuses it.
std::optional<SweepShape> sweepShape(const SignalRequest& request, int32_t rate);
// The sweep's samples at unit scale, fades included, without the silence.
std::vector<double> sweepSamples(const SweepShape& shape);
// The level figures of the sweep: peak and sample peak 1, the RMS over its
// whole length, silence included.
LevelFigures sweepFigures(const SweepShape& shape);

// The inverse filter of a sweep request (exp-sweep or chirp) at `rate`: the
// sweep at the request's level convolved with it gives a band-limited
// impulse of unit gain from 2 f1 to 2^(-1/8) f2 (raised-cosine edges in log
// frequency, down to nothing at f1 and at f2), landing at frame
// inverseFilterDelay. Computed as the regularised spectral inverse of the
// rendered sweep, fades included. Empty for any other request or one that
// requestProblem refuses.
std::vector<double> inverseFilter(const SignalRequest& request, int32_t rate);
// Where, in the convolution of the sweep with inverseFilter, the linear
// impulse lands; the k-th harmonic's response lands rateConstant * ln(k)
// seconds before it.
uint64_t inverseFilterDelay(const SignalRequest& request, int32_t rate);
// Writes the inverse filter as a 32-bit float WAVE file at path (the same
// samples in both channels), laid out as every saved file is.
SaveResult saveInverseFilter(const SignalRequest& request, int32_t rate, const std::string& path,
                             const std::string& date);
// The linear convolution of a recording of the sweep (at full scale 1.0,
// starting where the sweep starts) with its inverse filter: the impulse
// response, its linear part at frame inverseFilterDelay and the harmonics'
// before it. Empty where inverseFilter is.
std::vector<double> deconvolve(const std::vector<double>& recording, const SignalRequest& request, int32_t rate);

}  // namespace zv::signals
