// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/quarter_sine.h"

namespace zv {

const long double kQuarterSine[kQuarterSineSteps + 1] = {
#include "quarter_sine.inc"
};

}  // namespace zv
