#include "signal_choices.h"

#include <array>

namespace zv {

namespace {

constexpr std::array<std::string_view, 8> kSignalTexts = {
    "Fast (stepped)", "Fast (smooth)", "White noise", "Pink noise", "Slow", "Programmed", "Manual", "No sweep",
};

constexpr std::array<RangeInfo, 4> kRanges = {{
    {"LF  (50Hz .. 1KHz)", 50, 1000, "lf"},
    {"Speech  (300Hz .. 3KHz)", 300, 3000, "mf"},
    {"HF  (1KHz .. 15KHz)", 1000, 15000, "hf"},
    {"Wide  (20Hz .. 20KHz)", 20, 20000, "wide"},
}};

constexpr std::array<std::string_view, 2> kLawTexts = {"Log", "Linear"};
constexpr std::array<std::string_view, 3> kChannelTexts = {"In phase", "180\xC2\xB0 phase", "Independent"};

// The text of a choice whose values number a table's entries from 0.
template <typename Choice, size_t N>
std::string_view textOf(const std::array<std::string_view, N>& texts, Choice choice)
{
    const auto index = static_cast<size_t>(choice);
    return index < N ? texts[index] : std::string_view{};
}

// The choice whose table entry is exactly `text`, if any.
template <typename Choice, typename Table, typename TextOf>
std::optional<Choice> choiceFromText(const Table& table, std::string_view text, TextOf entryText)
{
    for (size_t i = 0; i < table.size(); ++i)
        if (entryText(table[i]) == text)
            return static_cast<Choice>(i);
    return std::nullopt;
}

constexpr auto kPlainText = [](std::string_view entry) { return entry; };

}  // namespace

std::string_view signalKindText(SignalKind kind) { return textOf(kSignalTexts, kind); }

std::optional<SignalKind> signalKindFromText(std::string_view text)
{
    return choiceFromText<SignalKind>(kSignalTexts, text, kPlainText);
}

RangeInfo rangeInfo(FrequencyRange range)
{
    const auto index = static_cast<size_t>(range);
    if (index < kRanges.size())
        return kRanges[index];
    return {"", 300, 3000, ""};
}

std::optional<FrequencyRange> rangeFromText(std::string_view text)
{
    return choiceFromText<FrequencyRange>(kRanges, text, [](const RangeInfo& r) { return r.text; });
}

std::string_view sweepLawText(SweepLaw law) { return textOf(kLawTexts, law); }

std::optional<SweepLaw> sweepLawFromText(std::string_view text)
{
    return choiceFromText<SweepLaw>(kLawTexts, text, kPlainText);
}

std::string_view channelModeText(ChannelMode mode) { return textOf(kChannelTexts, mode); }

}  // namespace zv
