// SPDX-License-Identifier: GPL-3.0-or-later
// Output levels: what a level control and its on/off box choose, and the
// gains that follow.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

// A level control: attenuation 0..26 dB and its on/off box.
struct ChannelLevel {
    bool on = true;
    int32_t level = 12;
};

// The factor each channel's full-scale sample is multiplied by.
struct StereoGains {
    long double left = 0;
    long double right = 0;
};

// 10^(-level/20); exactly 1 at level 0.
long double levelToGain(int32_t level);
// The level readout: "-12", "-0", or "Off" for a channel that is off.
std::string levelReadoutText(ChannelLevel level);

}  // namespace zv
