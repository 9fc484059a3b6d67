// SPDX-License-Identifier: GPL-3.0-or-later
// The standard two-tone intermodulation signals, the two-tone's text form
// ("smpte", "60:7000:4") and the frequency checks the tone families share.
#pragma once

#include "signals/signal_request.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::signals {

struct TwoTonePreset {
    std::string_view name;  // as --two-tone takes it: "smpte"
    double f1;              // Hz
    double f2;              // Hz
    double ratio;           // amplitude of the f1 tone over the f2 one
};

// SMPTE (60 Hz + 7 kHz, 4:1), DIN (250 Hz + 8 kHz, 4:1), CCIF (19 kHz +
// 20 kHz, 1:1).
std::span<const TwoTonePreset> twoTonePresets();
// The preset of that name, in any case, or nothing.
std::optional<TwoTonePreset> twoTonePresetNamed(std::string_view name);

// Takes a preset's name or "F1:F2:RATIO" (decimal hertz, the ratio of the
// f1 tone's amplitude to the f2 one's) into request.f1, f2 and ratio;
// returns "" or why the text is not one, naming what is allowed (request
// untouched then). The frequencies are checked against a rate later, by
// requestProblem.
std::string twoToneFromText(std::string_view text, SignalRequest& request);

// The bins of an FFT of 2^fftLengthK frames that a multitone's tones lie on
// at `rate`, lowest first: each tone's nearest below half the rate, above 0,
// the same bin taken once.
std::vector<int64_t> multitoneBins(const SignalRequest& request, int32_t rate);

// The ratios a two-tone takes: 1:1000 to 1000:1.
inline constexpr double kLowestToneRatio = 0.001;
inline constexpr double kHighestToneRatio = 1000.0;
// The lowest frequency a tone family takes, in Hz.
inline constexpr double kLowestToneHz = 1.0;

// Why `hz` cannot be the frequency `what` ("F1") at `rate`, naming the range
// allowed, or "": from kLowestToneHz to highestToneHz(rate), to 0.001 Hz.
std::string toneFrequencyProblem(std::string_view what, double hz, int32_t rate);

}  // namespace zv::signals
