// SPDX-License-Identifier: GPL-3.0-or-later
// The spectrum of a pink-noise loop, band by band: the whole period through
// one transform (a loop has no edges, so no window is needed), each
// third-octave band's power summed from the bins it covers.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <fftw3.h>

namespace zv::test {

// Third-octave bands of base-2 centres 1000 * 2^(n/3) Hz, from 19.7 Hz to
// 20.2 kHz: the 31 bands nominally 20 Hz to 20 kHz.
inline constexpr int kLowestBand = -17;
inline constexpr int kHighestBand = 13;

// The mean-square power in each band, in dB of 16-bit steps squared, of one
// period of samples at rate. Each bin (2 |X|^2 / n^2 of the mean square)
// stands for the band 1 / period wide around it and counts in proportion to
// its overlap with the band.
inline std::vector<double> thirdOctaveLevels(const std::vector<double>& period, double rate)
{
    const size_t n = period.size();
    // The bins 0 to n / 2 of the real period, X[k] = sum of x[t] e^(-2 pi i k t / n).
    std::vector<double> x(period);
    std::vector<std::complex<double>> spectrum(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), x.data(),
                                          reinterpret_cast<fftw_complex*>(spectrum.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    const double df = rate / static_cast<double>(n);
    std::vector<double> levels;
    for (int b = kLowestBand; b <= kHighestBand; ++b) {
        const double centre = 1000.0 * std::exp2(b / 3.0);
        const double lo = centre * std::exp2(-1.0 / 6.0);
        const double hi = centre * std::exp2(1.0 / 6.0);
        double power = 0;
        for (size_t k = static_cast<size_t>(std::max(1.0, std::floor(lo / df)));
             k * 2 < n && static_cast<double>(k) * df <= hi + df; ++k) {
            const double f = static_cast<double>(k) * df;
            const double overlap = std::min(hi, f + df / 2) - std::max(lo, f - df / 2);
            if (overlap > 0)
                power += 2 * std::norm(spectrum[k]) * overlap / df;
        }
        levels.push_back(10.0 * std::log10(power / (static_cast<double>(n) * static_cast<double>(n))));
    }
    return levels;
}

// The bands from their mean, "centre:dB ..." for a failure's message.
inline std::string describeBands(const std::vector<double>& levels, double mean)
{
    std::ostringstream out;
    for (size_t i = 0; i < levels.size(); ++i)
        out << (i ? " " : "") << std::lround(1000.0 * std::exp2((kLowestBand + static_cast<int>(i)) / 3.0)) << ":"
            << levels[i] - mean;
    return out.str();
}

inline double meanOf(const std::vector<double>& values)
{
    double sum = 0;
    for (const double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

// The largest step between neighbours within the loop, and the step from its
// last sample back to its first.
struct LoopSteps {
    double largestWithin = 0;
    double p999Within = 0;
    double join = 0;
};
inline LoopSteps loopSteps(const std::vector<double>& period)
{
    std::vector<double> steps;
    for (size_t i = 0; i + 1 < period.size(); ++i)
        steps.push_back(std::fabs(period[i + 1] - period[i]));
    std::sort(steps.begin(), steps.end());
    return {steps.back(), steps[static_cast<size_t>(0.999 * static_cast<double>(steps.size() - 1))],
            std::fabs(period.front() - period.back())};
}

}  // namespace zv::test
