// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/signal_choices.h"

#include <array>

namespace zv {

namespace {

// Entries follow the order of SignalKind's enumerators, because textOf uses the value as the
// index: SignalKind::Slow is 4 and finds "Slow". A kind inserted in the enum needs its text at the
// same place here.
constexpr std::array<std::string_view, 8> kSignalTexts = {
    "Fast (stepped)", "Fast (smooth)", "White noise", "Pink noise", "Slow", "Programmed", "Manual", "No sweep",
};

// Indexed by FrequencyRange's value in rangeInfo, so the rows keep that enum's order, Low to Wide.
constexpr std::array<RangeInfo, 4> kRanges = {{
    {"LF  (50Hz .. 1KHz)", 50, 1000, "lf"},
    {"Speech  (300Hz .. 3KHz)", 300, 3000, "mf"},
    {"HF  (1KHz .. 15KHz)", 1000, 15000, "hf"},
    {"Wide  (20Hz .. 20KHz)", 20, 20000, "wide"},
}};

constexpr std::array<std::string_view, 2> kLawTexts = {"Log", "Linear"};
// The degree sign is spelled as its two UTF-8 bytes; the space after it ends the hex escape.
constexpr std::array<std::string_view, 3> kChannelTexts = {"In phase", "180\xC2\xB0 phase", "Independent"};

// The text of a choice whose values number a table's entries from 0.
template <typename Choice, size_t N>
std::string_view textOf(const std::array<std::string_view, N>& texts, Choice choice)
{
    // The enums are unsigned, so the one upper bound below catches every value without a text.
    const auto index = static_cast<size_t>(choice);
    return index < N ? texts[index] : std::string_view{};
}

}  // namespace

SignalKindTraits signalKindTraits(SignalKind kind)
{
    // All flags start false and each case sets only those that hold, so a value matching no case
    // returns with none set.
    SignalKindTraits t;
    switch (kind) {
    case SignalKind::FastStepped:
    case SignalKind::FastSmooth:
        t.looping = true;
        t.usesEnd = true;
        break;
    case SignalKind::WhiteNoise:
    case SignalKind::PinkNoise:
        t.looping = true;
        t.noise = true;
        break;
    case SignalKind::Slow:
    case SignalKind::Programmed:
        t.stepped = true;
        t.sweepOfSteps = true;
        t.usesEnd = true;
        break;
    // Without sweepOfSteps, prepareSweep computes the step sizes but renders no blocks.
    case SignalKind::Manual:
        t.stepped = true;
        t.usesEnd = true;
        break;
    case SignalKind::FixedTone: t.stepped = true; break;
    }
    return t;
}

std::string_view signalKindText(SignalKind kind) { return textOf(kSignalTexts, kind); }

RangeInfo rangeInfo(FrequencyRange range)
{
    const auto index = static_cast<size_t>(range);
    if (index < kRanges.size())
        return kRanges[index];
    // Speech's frequencies with empty texts: both ends stay above zero, as a logarithmic sweep
    // needs.
    return {"", 300, 3000, ""};
}

std::string_view sweepLawText(SweepLaw law) { return textOf(kLawTexts, law); }

std::string_view channelModeText(ChannelMode mode) { return textOf(kChannelTexts, mode); }

}  // namespace zv
