// The coded choices of the generator and the texts that select them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv {

// Signal kind (sweep_speed). 0 to 3 render one looping buffer, 4 to 7 stream
// one block per step.
enum : uint8_t {
    ssFastStepped = 0,
    ssFastSmooth = 1,
    ssWhiteNoise = 2,
    ssPinkNoise = 3,
    ssSlow = 4,
    ssProgrammed = 5,
    ssManual = 6,
    ssNoSweep = 7,
};

// Frequency range (freq_range).
enum : uint8_t { frLF = 0, frSpeech = 1, frHF = 2, frWide = 3 };

// How the right channel relates to the left (channel_mode).
enum : uint8_t { cmInPhase = 0, cmAntiPhase = 1, cmIndependent = 2 };

// Sweep law (sweep_mode).
enum : uint8_t { smLog = 0, smLinear = 1 };

// Manual step waiting to be taken (manual_step).
enum : uint8_t { msUp = 0, msDown = 1, msNone = 2 };

inline bool IsLooping(uint8_t speed) { return speed <= ssPinkNoise; }
inline bool IsStepped(uint8_t speed) { return speed >= ssSlow && speed <= ssNoSweep; }

// The selecting text of a speed code ("Fast (smooth)", ..., "Programmed").
std::string_view SweepSpeedText(uint8_t speed);
// The speed code whose text is exactly `text`, if any.
std::optional<uint8_t> SweepSpeedFromText(std::string_view text);

struct RangeInfo {
    std::string_view text;   // the item text, e.g. "Speech  (300Hz .. 3KHz)"
    int32_t f1;
    int32_t f2;
    std::string_view shortName;  // "lf", "mf", "hf", "wide"
};
// The range table; a code outside it gives F1 300 and F2 3000.
RangeInfo RangeOf(uint8_t range);
std::optional<uint8_t> FreqRangeFromText(std::string_view text);

std::string_view SweepModeText(uint8_t mode);
std::optional<uint8_t> SweepModeFromText(std::string_view text);

std::string_view ChannelModeText(uint8_t mode);

} // namespace zv
