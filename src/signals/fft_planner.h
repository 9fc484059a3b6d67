// SPDX-License-Identifier: GPL-3.0-or-later
// What the families share of FFTW: the planner's lock and arrays from its
// allocator.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zv::signals {

// FFTW's planner is not thread-safe (executing a plan is): every family
// makes and destroys its plans under this one lock.
std::mutex& fftPlannerLock();

// Arrays from FFTW's allocator (aligned as its plans like them), given back
// to it.
struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
using RealArray = std::unique_ptr<double[], FftwFree>;
using ComplexArray = std::unique_ptr<fftw_complex[], FftwFree>;
inline RealArray realArray(int64_t n) { return RealArray(fftw_alloc_real(static_cast<size_t>(n))); }
inline ComplexArray complexArray(int64_t n) { return ComplexArray(fftw_alloc_complex(static_cast<size_t>(n))); }

}  // namespace zv::signals
