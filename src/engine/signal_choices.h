// SPDX-License-Identifier: GPL-3.0-or-later
// The user's choices of signal, law, range and channels, and the texts that
// select them.
#pragma once

#include <cstdint>
#include <string_view>

namespace zv {

// What is played or saved. What each kind is made of is in signalKindTraits:
// a new kind is added there and in its text.
enum class SignalKind : uint8_t {
    FastStepped,
    FastSmooth,
    WhiteNoise,
    PinkNoise,
    Slow,
    Programmed,
    Manual,
    FixedTone,
};

enum class FrequencyRange : uint8_t { Low, Speech, High, Wide };

// How the right channel relates to the left.
enum class ChannelMode : uint8_t { InPhase, AntiPhase, Independent };

// How the frequency moves from step to step: by a constant factor or a
// constant number of hertz.
enum class SweepLaw : uint8_t { Log, Linear };

// A manual step waiting to be taken.
enum class ManualStep : uint8_t { Up, Down, None };

// How a signal kind is rendered and what it takes from the settings.
struct SignalKindTraits {
    bool looping = false;       // one buffer that the device repeats (fast sweeps, noises)
    bool stepped = false;       // one block per step, refilled as blocks come back
    bool sweepOfSteps = false;  // a stepped sweep from F1 to F2 that ends by itself (slow, programmed)
    bool noise = false;         // neither F1 nor F2 is used
    bool usesEnd = false;       // F2 is used (all but the noises and the fixed tone)
};
// The traits of every kind; a value outside the enum has none (neither
// looping nor stepped), which renderProblem refuses.
SignalKindTraits signalKindTraits(SignalKind kind);

inline bool isLooping(SignalKind kind) { return signalKindTraits(kind).looping; }
inline bool isStepped(SignalKind kind) { return signalKindTraits(kind).stepped; }

// The selecting text of a signal kind ("Fast (smooth)", ..., "Programmed").
std::string_view signalKindText(SignalKind kind);

struct RangeInfo {
    std::string_view text;  // the item text, e.g. "Speech  (300Hz .. 3KHz)"
    int32_t startHz;
    int32_t endHz;
    std::string_view shortName;  // "lf", "mf", "hf", "wide"
};
// The range's text and frequencies; a value outside the table gives 300 to 3000 Hz.
RangeInfo rangeInfo(FrequencyRange range);

std::string_view sweepLawText(SweepLaw law);

std::string_view channelModeText(ChannelMode mode);

}  // namespace zv
