/*
 * Translates between the generator's codes and their texts through constant tables in which an
 * entry's position is its code. The order of entries must therefore match the enums in the header.
 * Lookups by text compare every character, including the double spaces in the range texts, and
 * give no value when nothing matches.
 */
#include "codes.h"

#include <array>

namespace zv {

namespace {

constexpr std::array<std::string_view, 8> kSpeedTexts = {
    "Fast (stepped)", "Fast (smooth)", "White noise", "Pink noise", "Slow", "Programmed", "Manual", "No sweep",
};

constexpr std::array<RangeInfo, 4> kRanges = {{
    {"LF  (50Hz .. 1KHz)", 50, 1000, "lf"},
    {"Speech  (300Hz .. 3KHz)", 300, 3000, "mf"},
    {"HF  (1KHz .. 15KHz)", 1000, 15000, "hf"},
    {"Wide  (20Hz .. 20KHz)", 20, 20000, "wide"},
}};

constexpr std::array<std::string_view, 2> kModeTexts = {"Log", "Linear"};
// The two escapes are the UTF-8 bytes of the degree sign. The space after them also ends the
// second escape, which would take in a following hex digit.
constexpr std::array<std::string_view, 3> kChannelTexts = {"In phase", "180\xC2\xB0 phase", "Independent"};

} // namespace

std::string_view SweepSpeedText(uint8_t speed) { return speed < kSpeedTexts.size() ? kSpeedTexts[speed] : ""; }

std::optional<uint8_t> SweepSpeedFromText(std::string_view text)
{
    for (uint8_t i = 0; i < kSpeedTexts.size(); ++i)
        if (kSpeedTexts[i] == text)
            return i;
    return std::nullopt;
}

// The fallback carries the Speech limits but empty texts, so the caller still gets a usable span.
RangeInfo RangeOf(uint8_t range)
{
    if (range < kRanges.size())
        return kRanges[range];
    return {"", 300, 3000, ""};
}

std::optional<uint8_t> FreqRangeFromText(std::string_view text)
{
    for (uint8_t i = 0; i < kRanges.size(); ++i)
        if (kRanges[i].text == text)
            return i;
    return std::nullopt;
}

std::string_view SweepModeText(uint8_t mode) { return mode < kModeTexts.size() ? kModeTexts[mode] : ""; }

std::optional<uint8_t> SweepModeFromText(std::string_view text)
{
    for (uint8_t i = 0; i < kModeTexts.size(); ++i)
        if (kModeTexts[i] == text)
            return i;
    return std::nullopt;
}

std::string_view ChannelModeText(uint8_t mode) { return mode < kChannelTexts.size() ? kChannelTexts[mode] : ""; }

} // namespace zv
