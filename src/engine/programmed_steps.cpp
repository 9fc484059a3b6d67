// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/programmed_steps.h"

#include "engine/render_limits.h"
#include "format/pcm_format.h"

namespace zv {

// Divides a total duration into steps and checks the step length against a lower and an upper
// bound. Too short a step is only reported, whereas too long a one is replaced and the count
// worked out again from it.
ProgrammedSteps planProgrammedSteps(int32_t totalMs, int32_t stepCount, int32_t rate)
{
    ProgrammedSteps plan;
    plan.totalMs = totalMs;
    plan.stepCount = stepCount;
    // A count of 0 or less gives step 0, which draws the warning for short steps.
    int32_t step = stepCount > 0 ? totalMs / stepCount : 0;
    if (step < 100) {
        plan.warnings.push_back({"Sweep too short or too many steps",
                                 "Using your requested values results in steps that last less than 100ms.\r"
                                 "This may cause gaps in the audible output"});
    }
    // 64-bit: the frame count of any 32-bit step cannot overflow.
    if (static_cast<int64_t>(step) * rate / 1000 > bufferFrames(rate)) {
        step = static_cast<int32_t>(static_cast<int64_t>(bufferFrames(rate)) * 1000 / rate);
        // With a longest step of 1300 ms, 60000 ms in 10 steps becomes 46 steps; the division
        // drops the remainder.
        plan.stepCount = totalMs / step;
        plan.warnings.push_back({"Sweep too long or too few steps",
                                 "Using you requested values results in steps that exceed 1.3 seconds - outside "
                                 "the program's range.\rNumber of steps will be increased to " +
                                     std::to_string(plan.stepCount)});
    }
    plan.stepMs = step;
    return plan;
}

}  // namespace zv
