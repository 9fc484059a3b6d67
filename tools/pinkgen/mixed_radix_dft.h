// SPDX-License-Identifier: GPL-3.0-or-later
// A discrete Fourier transform of any length whose prime factors are small
// (the loop lengths of pink noise: 13 * rate div 10 at every frame rate), in
// plain + - * / arithmetic only, so that every build computes the same bits.
// zarvotone-pinkgen makes its sources with it; the tests measure them with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::pinkgen {

struct Complex {
    double re = 0;
    double im = 0;
};

inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex operator*(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// cos and sin of 2 pi m / n, from a Taylor series after an exact reduction to
// within an eighth of a turn: no library call, whose last bit may vary.
inline Complex unitRoot(int64_t m, int64_t n)
{
    constexpr double kHalfPi = 1.57079632679489661923;
    m %= n;
    if (m < 0)
        m += n;
    const int64_t quadrant = (8 * m + n) / (2 * n);  // nearest quarter turn
    const int64_t rest = 4 * m - quadrant * n;       // in quarter turns * n, |rest| <= n / 2
    const double x = kHalfPi * static_cast<double>(rest) / static_cast<double>(n);
    const double x2 = x * x;
    double s = 0;
    double c = 0;
    double term = x;   // x^(2j+1) / (2j+1)!
    double cterm = 1;  // x^(2j) / (2j)!
    for (int j = 0; j < 12; ++j) {
        s += term;
        c += cterm;
        term = -term * x2 / static_cast<double>((2 * j + 2) * (2 * j + 3));
        cterm = -cterm * x2 / static_cast<double>((2 * j + 1) * (2 * j + 2));
    }
    switch (quadrant % 4) {
    case 0: return {c, s};
    case 1: return {-s, c};
    case 2: return {-c, -s};
    default: return {s, -c};
    }
}

// X[k] = sum over t of x[t] e^(sign 2 pi i k t / n); sign -1 is the forward
// transform. Recursive decimation in time over the smallest prime factor.
class Dft {
public:
    Dft(size_t n, int sign) : m_n(n), m_roots(n)
    {
        for (size_t k = 0; k < n; ++k)
            m_roots[k] = unitRoot(sign * static_cast<int64_t>(k), static_cast<int64_t>(n));
    }

    std::vector<Complex> operator()(const std::vector<Complex>& x) const
    {
        std::vector<Complex> out(m_n);
        if (m_n > 0)
            transform(x.data(), 1, out.data(), m_n);
        return out;
    }

private:
    static size_t smallestFactor(size_t n)
    {
        for (size_t p = 2; p * p <= n; ++p)
            if (n % p == 0)
                return p;
        return n;
    }

    // Root e^(sign 2 pi i e / n) for a sub-transform of length n.
    Complex root(size_t e, size_t n) const { return m_roots[(e % n) * (m_n / n)]; }

    void transform(const Complex* in, size_t stride, Complex* out, size_t n) const
    {
        if (n == 1) {
            out[0] = in[0];
            return;
        }
        const size_t p = smallestFactor(n);
        const size_t m = n / p;
        for (size_t r = 0; r < p; ++r)
            transform(in + r * stride, stride * p, out + r * m, m);
        std::vector<Complex> column(p);
        for (size_t k = 0; k < m; ++k) {
            for (size_t r = 0; r < p; ++r)
                column[r] = out[r * m + k];
            for (size_t q = 0; q < p; ++q) {
                const size_t bin = q * m + k;
                Complex sum = column[0];
                for (size_t r = 1; r < p; ++r)
                    sum = sum + root(r * bin, n) * column[r];
                out[bin] = sum;
            }
        }
    }

    size_t m_n;
    std::vector<Complex> m_roots;
};

}  // namespace zv::pinkgen
