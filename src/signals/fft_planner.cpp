// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals/fft_planner.h"

namespace zv::signals {

std::mutex& fftPlannerLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace zv::signals
