// SPDX-License-Identifier: GPL-3.0-or-later
#include "measure/real_fft.h"

#include <algorithm>
#include <mutex>

namespace zv::measure {

// Takes the smallest power of two not below the target as a first bound, then tries each odd
// product 3^b 5^c below the best so far, doubled until it reaches the target. For 100 the bound is
// 128; 27 doubles to 108, then 25 to 100, which is returned.
int64_t smoothFftSize(int64_t least)
{
    // The products 2^a 3^b 5^c from least up: the smallest of them.
    const int64_t target = std::max<int64_t>(least, 2);
    int64_t best = 1;
    while (best < target)
        best *= 2;
    for (int64_t p5 = 1; p5 < best; p5 *= 5)
        for (int64_t p35 = p5; p35 < best; p35 *= 3) {
            int64_t n = p35;
            while (n < target)
                n *= 2;
            best = std::min(best, n);
        }
    return best;
}

RealFft::RealFft(int64_t size)
    : m_size(size), m_real(signals::realArray(size)), m_spectrum(signals::complexArray(size / 2 + 1))
{
    // FFTW's planner is not thread-safe, so making and destroying plans both need the lock;
    // executing them does not.
    const std::lock_guard lock(signals::fftPlannerLock());
    const auto n = static_cast<int>(size);
    m_forward = fftw_plan_dft_r2c_1d(n, m_real.get(), m_spectrum.get(), FFTW_ESTIMATE);
    // A complex-to-real transform overwrites its input, so spectrum() is not to be read again
    // after backward().
    m_backward = fftw_plan_dft_c2r_1d(n, m_spectrum.get(), m_real.get(), FFTW_ESTIMATE);
}

RealFft::~RealFft()
{
    const std::lock_guard lock(signals::fftPlannerLock());
    fftw_destroy_plan(m_forward);
    fftw_destroy_plan(m_backward);
}

}  // namespace zv::measure
