// SPDX-License-Identifier: GPL-3.0-or-later
// A real transform of one size both ways over FFTW's arrays, its plans made
// once under FFTW's shared planner lock. Private to the measurement library.
#pragma once

#include "signals/fft_planner.h"

#include <complex>
#include <cstdint>

namespace zv::measure {

// The smallest size from `least` up whose only prime factors are 2, 3 and
// 5, which FFTW transforms fast.
int64_t smoothFftSize(int64_t least);

class RealFft {
public:
    explicit RealFft(int64_t size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int64_t size() const { return m_size; }
    int64_t bins() const { return m_size / 2 + 1; }
    double* real() { return m_real.get(); }
    std::complex<double>* spectrum() { return reinterpret_cast<std::complex<double>*>(m_spectrum.get()); }
    // real() into spectrum(), and back (unscaled: a round trip multiplies by
    // size()).
    void forward() { fftw_execute(m_forward); }
    void backward() { fftw_execute(m_backward); }

private:
    int64_t m_size;
    signals::RealArray m_real;
    signals::ComplexArray m_spectrum;
    fftw_plan m_forward = nullptr;
    fftw_plan m_backward = nullptr;
};

}  // namespace zv::measure
