// SPDX-License-Identifier: GPL-3.0-or-later
// The step checks of a programmed sweep: from a total duration and a step
// count to the step length, with the warnings the user is shown.
#pragma once

#include "format/pcm_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zv {

struct StepWarning {
    std::string caption;
    std::string text;  // lines joined by a carriage return
};

struct ProgrammedSteps {
    int32_t totalMs = 0;
    int32_t stepCount = 0;
    int32_t stepMs = 0;
    std::vector<StepWarning> warnings;  // in the order they are shown
};

// step := totalMs div stepCount. Below 100 ms: a warning, values kept.
// Longer than the longest block a sample buffer of the rate holds (1300 ms
// at every rate the engine renders): step := that length and stepCount :=
// totalMs div step, with a warning naming the new count. stepCount and rate
// must be positive.
ProgrammedSteps planProgrammedSteps(int32_t totalMs, int32_t stepCount, int32_t rate = kFramesPerSecond);

}  // namespace zv
