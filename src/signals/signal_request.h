// SPDX-License-Identifier: GPL-3.0-or-later
// What the user asked for of a test signal: its family, its settings and its
// level. A plain value, copied freely.
//
// Every family has one entry in the table of families (signal_request.cpp):
// its name, its caption and the function that makes its source. A new family
// is added there and in the file of its own that renders it.
#pragma once

#include "signals/signal_source.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::signals {

enum class Family : uint8_t { Square, Triangle, Sawtooth, Burst, TwoTone, Multitone, ExpSweep, Chirp, Noise };

enum class NoiseColour : uint8_t { White, Gaussian, Pink, Brown, Blue, Violet };

// Whether a level in dBFS is of the peak or of the RMS.
enum class LevelMeasure : uint8_t { Peak, Rms };

struct Level {
    double dbfs = -20.0;  // 0 down to kLowestLevelDbfs, in steps of 0.1 dB
    LevelMeasure measure = LevelMeasure::Peak;
    bool operator==(const Level&) const = default;
};

inline constexpr double kLowestLevelDbfs = -120.0;

struct SignalRequest {
    Family family = Family::Square;
    // The frequency (F1) and, for the families with two, F2: a sweep's end,
    // a two-tone's second tone, a multitone's or a band-limited noise's
    // upper edge. Decimal hertz, to 0.001 Hz.
    double f1 = 1000.0;
    double f2 = 0.0;
    Level level;

    // Waveforms: the square's duty cycle in percent, and the plain
    // ("digital") square of exact +-1 instead of the band-limited one.
    double dutyPercent = 50.0;
    bool digital = false;

    // Noise: its colour; periodic with a period of 2^periodicK frames
    // (0: random, never repeating); band-limited to f1..f2 when asked; the
    // seed of a random noise.
    NoiseColour colour = NoiseColour::White;
    int periodicK = 0;
    bool bandLimited = false;
    uint64_t seed = 1;

    // Bursts: cycles of the sine at f1 on, then cycles (or, when offMs is
    // above 0, milliseconds) off; a Hann-shaped burst instead of a
    // rectangular one.
    int cyclesOn = 10;
    int cyclesOff = 90;
    double offMs = 0.0;
    bool hann = false;
    // When above 0, the cycles on in place of cyclesOn, where a Hann burst
    // may also take half cycles (6.5: CEA-2010's shaped burst).
    double burstCycles = 0.0;

    // Two-tone: f1 and f2 with the amplitude ratio of the f1 tone to the f2
    // one (4 for 4:1).
    double ratio = 1.0;

    // Multitone: `tones` tones log-spaced from f1 to f2, or the list given
    // (which wins when not empty), each on a bin of an FFT of 2^fftLengthK
    // frames.
    int tones = 31;
    std::vector<double> toneList;
    int fftLengthK = 16;

    // Sweeps: the sweep's length in seconds (its fades inside it, the
    // trailing silence after it).
    double seconds = 10.0;
};

// A family's entry in the table of families.
struct FamilyInfo {
    Family family;
    std::string_view name;     // as the render tool's --signal takes it: "square"
    std::string_view caption;  // as the window shows it: "Square wave"
};

// The table of families, in the order the window lists them.
std::span<const FamilyInfo> families();
const FamilyInfo& familyInfo(Family family);
// The family of a --signal name, or nothing.
std::optional<Family> familyNamed(std::string_view name);

// The colours, with their names ("white", "gaussian", ...).
std::string_view colourName(NoiseColour colour);
std::optional<NoiseColour> colourNamed(std::string_view name);

// Why `request` cannot be rendered at `rate` frames per second, naming what
// is allowed, or "" when it can. Its level is checked apart, by
// levelProblem, once its source is made.
std::string requestProblem(const SignalRequest& request, int32_t rate);

// The source of `request` at `rate`, standing at its first sample; null
// where requestProblem is not empty.
std::unique_ptr<SignalSource> makeSource(const SignalRequest& request, int32_t rate);

}  // namespace zv::signals
