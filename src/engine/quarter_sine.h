// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

namespace zv {

// The sines of the first quarter of the sine table's wave: entry n holds
// sin(quarterSineAngle(n)) for n = 0 .. 8192. The build works them out once
// with this very expression (quarter_sine_gen), so that making a table at a
// new level costs no sine at run time and gives the same bytes.
// See docs/investigations/2026-12-playback-start-up-cost.md.
inline constexpr int32_t kQuarterSineSteps = 8192;
extern const long double kQuarterSine[kQuarterSineSteps + 1];

inline long double quarterSineAngle(int32_t n)
{
    constexpr long double kPi = 3.14159265358979323846264338327950288L;
    return static_cast<long double>(n * 2) * kPi * 0x1p-15L;
}

}  // namespace zv
