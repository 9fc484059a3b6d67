// SPDX-License-Identifier: GPL-3.0-or-later
// The user's choices of signal, law, range and channels, and the texts that
// select them.
#pragma once

#include <cstdint>
#include <string_view>

namespace zv {

// What is played or saved. The first four render one looping buffer, the
// others stream one block per step.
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

inline bool isLooping(SignalKind kind) { return kind <= SignalKind::PinkNoise; }
inline bool isStepped(SignalKind kind) { return kind >= SignalKind::Slow && kind <= SignalKind::FixedTone; }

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
