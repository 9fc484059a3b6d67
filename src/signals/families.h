// SPDX-License-Identifier: GPL-3.0-or-later
// The families' own checks and sources, one pair per file that renders them;
// the table of families (signal_request.cpp) calls them.
#pragma once

#include "signals/signal_request.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zv::signals {

// Each checks the settings its families take ("" when they can be
// rendered at `rate`) and makes the source of a request that passed.

// Square, triangle and sawtooth (waveforms.cpp).
std::string waveformProblem(const SignalRequest& request, int32_t rate);
std::unique_ptr<SignalSource> makeWaveform(const SignalRequest& request, int32_t rate);

// Tone bursts (bursts.cpp).
std::string burstProblem(const SignalRequest& request, int32_t rate);
std::unique_ptr<SignalSource> makeBurst(const SignalRequest& request, int32_t rate);

// Two-tone and multitone (tones.cpp).
std::string toneProblem(const SignalRequest& request, int32_t rate);
std::unique_ptr<SignalSource> makeTones(const SignalRequest& request, int32_t rate);

// The exponential sweep and the linear chirp (sweeps.cpp).
std::string sweepProblem(const SignalRequest& request, int32_t rate);
std::unique_ptr<SignalSource> makeSweep(const SignalRequest& request, int32_t rate);

// The noise colours (noise.cpp).
std::string noiseProblem(const SignalRequest& request, int32_t rate);
std::unique_ptr<SignalSource> makeNoise(const SignalRequest& request, int32_t rate);

}  // namespace zv::signals
