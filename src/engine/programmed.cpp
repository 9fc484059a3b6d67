/*
 * Divides a sweep's total duration among its steps, adjusts the split when a step would be too
 * long, and returns the figures together with the warnings raised on the way.
 */
#include "programmed.h"

#include "format/pcm_format.h"

namespace zv {

ProgrammedSteps PlanProgrammedSteps(int32_t total_ms, int32_t n_steps)
{
    ProgrammedSteps plan;
    plan.total_ms = total_ms;
    plan.n_steps = n_steps;
    // A count of zero or less gives step 0, which then raises the short-step warning.
    int32_t step = n_steps > 0 ? total_ms / n_steps : 0;
    if (step < 100) {
        plan.warnings.push_back({"Sweep too short or too many steps",
                                 "Using your requested values results in steps that last less than 100ms.\r"
                                 "This may cause gaps in the audible output"});
    }
    // 64-bit: the frame count of any 32-bit step cannot overflow.
    if (static_cast<int64_t>(step) * kFramesPerSecond / 1000 > 57330) {
        // This works out to 1300 ms, so 60000 ms in 10 steps becomes 46 steps.
        step = 57330 * 1000 / kFramesPerSecond;
        plan.n_steps = total_ms / step;
        plan.warnings.push_back({"Sweep too long or too few steps",
                                 "Using you requested values results in steps that exceed 1.3 seconds - outside "
                                 "the program's range.\rNumber of steps will be increased to " +
                                     std::to_string(plan.n_steps)});
    }
    plan.step_ms = step;
    return plan;
}

} // namespace zv
