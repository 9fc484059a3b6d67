// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals/signal_request.h"

#include "signals/families.h"

#include <algorithm>
#include <array>

namespace zv::signals {

namespace {

// Looks up what a request needs in one constant table, whose rows tie a family's names to the
// function that checks a request and the one that makes its source. Checking and making both find
// their row by the request's family and pass the whole request on with the rate. Making a source
// runs the check first, so a make function only sees a request its check accepted. Name lookups
// scan the same table, and the noise colours have a name list of their own, indexed by the enum's
// value.
struct FamilyEntry {
    FamilyInfo info;
    std::string (*problem)(const SignalRequest&, int32_t);
    std::unique_ptr<SignalSource> (*make)(const SignalRequest&, int32_t);
};

// The order matters twice: families() lists the rows in it, and entryOf falls back to the first.
constexpr std::array kFamilies{
    FamilyEntry{{Family::Square, "square", "Square wave"}, waveformProblem, makeWaveform},
    FamilyEntry{{Family::Triangle, "triangle", "Triangle wave"}, waveformProblem, makeWaveform},
    FamilyEntry{{Family::Sawtooth, "sawtooth", "Sawtooth wave"}, waveformProblem, makeWaveform},
    FamilyEntry{{Family::Burst, "burst", "Tone burst"}, burstProblem, makeBurst},
    FamilyEntry{{Family::TwoTone, "two-tone", "Two-tone"}, toneProblem, makeTones},
    FamilyEntry{{Family::Multitone, "multitone", "Multitone"}, toneProblem, makeTones},
    FamilyEntry{{Family::ExpSweep, "exp-sweep", "Exponential sweep"}, sweepProblem, makeSweep},
    FamilyEntry{{Family::Chirp, "chirp", "Linear chirp"}, sweepProblem, makeSweep},
    FamilyEntry{{Family::Noise, "noise", "Noise"}, noiseProblem, makeNoise},
};

// The infos copied out of the table, since a span needs them side by side and in kFamilies the
// function pointers stand between them.
const std::array<FamilyInfo, kFamilies.size()> kInfos = [] {
    std::array<FamilyInfo, kFamilies.size()> infos{};
    for (size_t i = 0; i < kFamilies.size(); ++i)
        infos[i] = kFamilies[i].info;
    return infos;
}();

// A family without a row gets the first one, so the reference returned is always valid.
const FamilyEntry& entryOf(Family family)
{
    const auto* it = std::find_if(kFamilies.begin(), kFamilies.end(),
                                  [family](const FamilyEntry& e) { return e.info.family == family; });
    return it != kFamilies.end() ? *it : kFamilies.front();
}

// In the order of NoiseColour, as both lookups cast between index and enum: Pink is 2, and so is
// "pink".
constexpr std::array<std::string_view, 6> kColourNames{"white", "gaussian", "pink", "brown", "blue", "violet"};

}  // namespace

std::span<const FamilyInfo> families() { return kInfos; }

const FamilyInfo& familyInfo(Family family) { return entryOf(family).info; }

std::optional<Family> familyNamed(std::string_view name)
{
    for (const FamilyEntry& e : kFamilies)
        if (e.info.name == name)
            return e.info.family;
    return std::nullopt;
}

// The value indexes the array unchecked, so it must be one of the enum's own.
std::string_view colourName(NoiseColour colour) { return kColourNames[static_cast<size_t>(colour)]; }

std::optional<NoiseColour> colourNamed(std::string_view name)
{
    for (size_t i = 0; i < kColourNames.size(); ++i)
        if (kColourNames[i] == name)
            return static_cast<NoiseColour>(i);
    return std::nullopt;
}

std::string requestProblem(const SignalRequest& request, int32_t rate)
{
    return entryOf(request.family).problem(request, rate);
}

std::unique_ptr<SignalSource> makeSource(const SignalRequest& request, int32_t rate)
{
    if (!requestProblem(request, rate).empty())
        return nullptr;
    return entryOf(request.family).make(request, rate);
}

}  // namespace zv::signals
