// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/levels.h"

#include "engine/numeric.h"

namespace zv {

// Turns an attenuation into a linear gain and into its readout text.
long double levelToGain(int32_t level)
{
    if (level == 0)
        return 1.0L;
    // Widened before the negation, which therefore cannot overflow; level 20 gives 10^-1, so 0.1.
    return power(10.0L, static_cast<long double>(-static_cast<int64_t>(level)) * 0.05L);
}

std::string levelReadoutText(ChannelLevel level)
{
    if (!level.on)
        return "Off";
    std::string text(1, '-');
    text += std::to_string(level.level);
    return text;
}

}  // namespace zv
