// SPDX-License-Identifier: GPL-3.0-or-later
// FFTW's planner is not thread-safe (executing a plan is): every family
// makes and destroys its plans under this one lock.
#pragma once

#include <mutex>

namespace zv::signals {

std::mutex& fftPlannerLock();

}  // namespace zv::signals
