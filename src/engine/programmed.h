// The step checks of a programmed sweep: from a total duration and a step
// count to the step length, with the warnings the user is shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv {

struct Warning {
    std::string caption;
    std::string text;  // lines joined by a carriage return
};

struct ProgrammedSteps {
    int32_t total_ms = 0;
    int32_t n_steps = 0;
    int32_t step_ms = 0;
    std::vector<Warning> warnings;  // in the order they are shown
};

// step := total_ms div n_steps. Below 100 ms: a warning, values kept. Longer
// than 1300 ms (the longest block a sample buffer holds): step 1300 and
// n_steps := total_ms div 1300, with a warning naming the new count.
// n_steps must be positive.
ProgrammedSteps PlanProgrammedSteps(int32_t total_ms, int32_t n_steps);

} // namespace zv
