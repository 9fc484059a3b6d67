// SPDX-License-Identifier: GPL-3.0-or-later
// Square, triangle and sawtooth waves.
//
// A band-limited form is the sum of its ideal form's harmonics k * f below
// half the rate, at unit peak, without the DC of a square whose duty cycle is
// not 50 % (no test signal should push a speaker's cone off centre):
//
//   square, duty D:  2 sin(2 pi k D) / (pi k) cos + 4 sin^2(pi k D) / (pi k) sin
//   triangle:        (-1)^((k-1)/2) 8 / (pi^2 k^2) sin, odd k
//   sawtooth:        (-1)^(k+1) 2 / (pi k) sin
//
// (each of 2 pi k phase, the phase in cycles from the start of the ideal
// form's rise or its high part). The sum is not evaluated harmonic by
// harmonic at each frame: a table holds the form and its first derivatives at
// N points of a cycle (made by an inverse FFT each, FFTW's), and a frame takes the Taylor
// polynomial of its nearest point, of a degree and N chosen so that what is
// left out stays below 1e-9 of full scale. A frequency whose period is a
// whole number of frames (up to kLongestTileFrames) is rendered over one
// period from the table and repeated.
#include "signals/waveform.h"

#include "engine/render_limits.h"
#include "format/pcm_format.h"
#include "signals/families.h"
#include "signals/fft_planner.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <numeric>
#include <vector>

namespace zv::signals {

namespace {

using Complex = std::complex<double>;

constexpr int64_t kMilli = 1000;
// What the Taylor polynomial leaves out, at most, of full scale.
constexpr double kTableError = 1e-9;
// The degrees a table can take, lowest first (each a renderer of its own).
constexpr std::array<int, 6> kTermCounts{4, 6, 8, 10, 12, 16};
// A table's doubles: the first degree whose table fits this (a quarter of a
// megabyte, beside the processor) is taken, and failing that the degree of
// the smallest table, which is also the quickest made.
constexpr int64_t kPreferredTable = int64_t{1} << 15;

bool isWaveform(Family family)
{
    return family == Family::Square || family == Family::Triangle || family == Family::Sawtooth;
}

// The frequency of f in millihertz, or 0 where it is not allowed at rate.
int64_t milliHertz(double f, int32_t rate)
{
    if (!std::isfinite(f) || f < kLowestWaveformHz || f > highestToneHz(rate))
        return 0;
    const double milli = f * static_cast<double>(kMilli);
    const auto whole = static_cast<int64_t>(std::llround(milli));
    return std::fabs(milli - static_cast<double>(whole)) <= 1e-3 ? whole : 0;
}

// The harmonics of the band-limited form, C_k at index k - 1: the form is the
// sum of Re(C_k e^(2 pi i k phase)).
std::vector<Complex> harmonicsOf(Family family, double duty, int64_t count)
{
    std::vector<Complex> c(static_cast<size_t>(count));
    constexpr long double kPi = std::numbers::pi_v<long double>;
    for (int64_t k = 1; k <= count; ++k) {
        const auto kd = static_cast<double>(k);
        double cosine = 0;
        double sine = 0;
        switch (family) {
        case Family::Square: {
            // sin(pi k D) from the fraction of k D, so that a high k loses nothing.
            const long double turns = std::fmod(static_cast<long double>(k) * duty, 1.0L);
            const auto s = static_cast<double>(std::sin(kPi * turns));
            const auto co = static_cast<double>(std::cos(kPi * turns));
            cosine = 4.0 * s * co / (std::numbers::pi * kd);
            sine = 4.0 * s * s / (std::numbers::pi * kd);
            break;
        }
        case Family::Triangle:
            if (k % 2 == 1)
                sine = (k % 4 == 1 ? 8.0 : -8.0) / (std::numbers::pi * std::numbers::pi * kd * kd);
            break;
        default: sine = (k % 2 == 1 ? 2.0 : -2.0) / (std::numbers::pi * kd); break;
        }
        c[static_cast<size_t>(k - 1)] = {cosine, -sine};
    }
    return c;
}

// One inverse transform of n points in place (FFTW's backward one:
// x[j] = sum over k of x[k] e^(2 pi i k j / n)), its plan made once.
class InverseTransform {
public:
    explicit InverseTransform(size_t n) : m_data(fftw_alloc_complex(n))
    {
        const std::lock_guard lock(fftPlannerLock());
        m_plan = fftw_plan_dft_1d(static_cast<int>(n), m_data, m_data, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    ~InverseTransform()
    {
        const std::lock_guard lock(fftPlannerLock());
        fftw_destroy_plan(m_plan);
        fftw_free(m_data);
    }
    InverseTransform(const InverseTransform&) = delete;
    InverseTransform& operator=(const InverseTransform&) = delete;
    fftw_complex* data() { return m_data; }
    void run() { fftw_execute(m_plan); }

private:
    fftw_complex* m_data;
    fftw_plan m_plan = nullptr;
};

// The form and its derivatives at `points` points of a cycle: entry
// j * terms + q is the q-th Taylor coefficient at j / points, in powers of
// u = 2 * points * (phase - j / points), which runs over -1 .. 1.
struct Table {
    int terms = 0;
    int64_t points = 0;
    std::vector<double> values;
};

// The most the Taylor polynomial of `terms` terms leaves out at any phase,
// with `points` points: the sum of |C_k| (pi k / points)^terms / terms!.
// `moment` is the sum of |C_k| k^terms.
double tableError(double moment, int terms, int64_t points)
{
    double error = moment;
    for (int q = 1; q <= terms; ++q)
        error *= std::numbers::pi / static_cast<double>(points) / q;
    return error;
}

Table makeTable(const std::vector<Complex>& c)
{
    const auto pointsFor = [&](int terms) {
        double moment = 0;
        for (size_t i = 0; i < c.size(); ++i)
            moment += std::abs(c[i]) * std::pow(static_cast<double>(i + 1), terms);
        int64_t points = 64;
        while (points <= 2 * static_cast<int64_t>(c.size()) || tableError(moment, terms, points) > kTableError)
            points *= 2;
        return points;
    };
    Table table;
    for (const int terms : kTermCounts) {
        const int64_t points = pointsFor(terms);
        if (table.points == 0 || points * terms < table.points * table.terms) {
            table.terms = terms;
            table.points = points;
        }
        if (points * terms <= kPreferredTable)
            break;
    }
    const int terms = table.terms;
    const auto n = static_cast<size_t>(table.points);
    table.values.assign(n * static_cast<size_t>(terms), 0.0);
    InverseTransform transform(n);
    fftw_complex* x = transform.data();
    // The q-th derivative, per unit of u, has the harmonics C_k (i pi k / N)^q / q!.
    const auto coefficient = [&](size_t i, int q) {
        const double step = std::numbers::pi * static_cast<double>(i + 1) / static_cast<double>(n);
        double size = 1.0;
        for (int p = 1; p <= q; ++p)
            size *= step / p;
        // Times i^q.
        const Complex h = c[i] * size;
        switch (q % 4) {
        case 0: return h;
        case 1: return Complex{-h.imag(), h.real()};
        case 2: return -h;
        default: return Complex{h.imag(), -h.real()};
        }
    };
    // Two real tables from one transform: each spectrum made symmetric (so
    // that its table is real), the second one times i.
    for (int q = 0; q < terms; q += 2) {
        std::memset(x, 0, n * sizeof(fftw_complex));
        for (size_t i = 0; i < c.size(); ++i) {
            const Complex a = coefficient(i, q) / 2.0;
            const Complex b = coefficient(i, q + 1) / 2.0;
            x[i + 1][0] = a.real() - b.imag();
            x[i + 1][1] = a.imag() + b.real();
            x[n - 1 - i][0] = a.real() + b.imag();
            x[n - 1 - i][1] = b.real() - a.imag();
        }
        transform.run();
        for (size_t j = 0; j < n; ++j) {
            table.values[j * static_cast<size_t>(terms) + static_cast<size_t>(q)] = x[j][0];
            table.values[j * static_cast<size_t>(terms) + static_cast<size_t>(q) + 1] = x[j][1];
        }
    }
    return table;
}

// Where a phase stands in a table: the nearest point and the remainder,
// phase * points = point + remainder / cycle, remainder in -cycle/2 .. cycle/2.
struct TablePlace {
    int64_t point = 0;
    int64_t remainder = 0;
};

TablePlace placeOf(int64_t phase, int64_t cycle, int64_t points)
{
    const int64_t scaled = phase * points;
    const int64_t point = (scaled + cycle / 2) / cycle;
    return {point & (points - 1), scaled - point * cycle};
}

template <int Terms>
void sumFromTable(const Table& table, int64_t cycle, int64_t step, TablePlace place, double* out, int64_t frames)
{
    const double* values = table.values.data();
    const int64_t mask = table.points - 1;
    const int64_t advance = step * table.points;
    const int64_t pointStep = advance / cycle;
    const int64_t remainderStep = advance % cycle;
    const int64_t half = cycle / 2;
    const double perUnit = 1.0 / static_cast<double>(half);
    int64_t point = place.point;
    int64_t remainder = place.remainder;
    for (int64_t i = 0; i < frames; ++i) {
        const double* e = values + point * Terms;
        const double u = static_cast<double>(remainder) * perUnit;
        double x = e[Terms - 1];
        for (int q = Terms - 2; q >= 0; --q)
            x = x * u + e[q];
        out[i] = x;
        remainder += remainderStep;
        point += pointStep;
        if (remainder >= half) {
            remainder -= cycle;
            ++point;
        }
        point &= mask;
    }
}

// The band-limited form from `phase` on, `step` units a frame.
void renderFromTable(const Table& table, int64_t cycle, int64_t phase, int64_t step, double* out, int64_t frames)
{
    const TablePlace place = placeOf(phase, cycle, table.points);
    switch (table.terms) {
    case 4: sumFromTable<4>(table, cycle, step, place, out, frames); break;
    case 6: sumFromTable<6>(table, cycle, step, place, out, frames); break;
    case 8: sumFromTable<8>(table, cycle, step, place, out, frames); break;
    case 10: sumFromTable<10>(table, cycle, step, place, out, frames); break;
    case 12: sumFromTable<12>(table, cycle, step, place, out, frames); break;
    default: sumFromTable<16>(table, cycle, step, place, out, frames); break;
    }
}

// The Taylor polynomial of `point` at u, and its first two derivatives.
struct TableValue {
    double x = 0;
    double slope = 0;
    double curve = 0;
};

TableValue tableValue(const Table& table, int64_t point, double u)
{
    const double* e = table.values.data() + point * table.terms;
    TableValue v{e[table.terms - 1], 0, 0};
    for (int q = table.terms - 2; q >= 0; --q) {
        v.curve = v.curve * u + 2 * v.slope;
        v.slope = v.slope * u + v.x;
        v.x = v.x * u + e[q];
    }
    return v;
}

// The largest magnitude of the form at any phase. A cell (u over -1 .. 1
// about a point) can pass what has been found only where the sum of its
// coefficients' magnitudes does; such a cell is searched in steps of 1/32
// and then by Newton's steps to where the slope is 0. The cells beside the
// largest point go first, so that few others are left to search.
double largestOfTable(const Table& table)
{
    const int64_t n = table.points;
    const int64_t mask = n - 1;
    const auto terms = static_cast<size_t>(table.terms);
    int64_t top = 0;
    for (int64_t j = 1; j < n; ++j)
        if (std::fabs(table.values[static_cast<size_t>(j) * terms]) >
            std::fabs(table.values[static_cast<size_t>(top) * terms]))
            top = j;
    double largest = std::fabs(table.values[static_cast<size_t>(top) * terms]);
    constexpr int kSteps = 64;
    const auto search = [&](int64_t cell) {
        double bestU = 0;
        double best = 0;
        for (int s = -kSteps / 2; s <= kSteps / 2; ++s) {
            const double u = 2.0 * s / kSteps;
            const double v = std::fabs(tableValue(table, cell, u).x);
            if (v > best) {
                best = v;
                bestU = u;
            }
        }
        double u = bestU;
        for (int step = 0; step < 8; ++step) {
            const TableValue v = tableValue(table, cell, u);
            if (v.curve == 0)
                break;
            u = std::clamp(u - v.slope / v.curve, -1.0, 1.0);
        }
        largest = std::max({largest, best, std::fabs(tableValue(table, cell, u).x)});
    };
    for (int64_t cell = top - 1; cell <= top + 1; ++cell)
        search(cell & mask);
    for (int64_t j = 0; j < n; ++j) {
        double bound = 0;
        for (size_t q = 0; q < terms; ++q)
            bound += std::fabs(table.values[static_cast<size_t>(j) * terms + q]);
        if (bound > largest)
            search(j);
    }
    return largest;
}

class Waveform final : public SignalSource {
public:
    Waveform(const SignalRequest& request, int32_t rate, int64_t longestTile)
        : m_family(request.family),
          m_digital(request.digital),
          m_duty(request.dutyPercent / 100.0),
          m_longestTile(longestTile),
          m_rate(rate),
          m_cycle(kMilli * rate),
          m_high(std::llround(request.dutyPercent / 100.0 * static_cast<double>(kMilli * rate)))
    {
        prepare(milliHertz(request.f1, rate), 0);
        m_figures = figuresNow();
    }

    int64_t render(double* out, int64_t frames) override
    {
        if (frames <= 0)
            return 0;
        if (m_tile) {
            const auto period = static_cast<int64_t>(m_tile->size());
            for (int64_t done = 0; done < frames;) {
                const int64_t n = std::min(frames - done, period - m_tileAt);
                std::memcpy(out + done, m_tile->data() + m_tileAt, static_cast<size_t>(n) * sizeof(double));
                done += n;
                m_tileAt = (m_tileAt + n) % period;
            }
            return frames;
        }
        if (m_digital)
            renderDigital(m_phase, out, frames);
        else
            renderFromTable(*m_table, m_cycle, m_phase, m_step, out, frames);
        m_phase = advanced(m_phase, frames);
        return frames;
    }

    LevelFigures levelFigures() const override { return m_figures; }

    bool setFrequencies(double f1, double) override
    {
        const int64_t step = milliHertz(f1, m_rate);
        if (step == 0)
            return false;
        prepare(step, phaseNow());
        return true;
    }

    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<Waveform>(*this); }
    // The tile's frames while one is rendered from (a frequency whose period
    // is a whole number of frames).
    int64_t periodFrames() const override { return m_tile ? static_cast<int64_t>(m_tile->size()) : 0; }

private:
    int64_t advanced(int64_t phase, int64_t frames) const { return (phase + frames % m_cycle * m_step) % m_cycle; }

    int64_t phaseNow() const { return m_tile ? advanced(m_tileStart, m_tileAt) : m_phase; }

    void renderDigital(int64_t phase, double* out, int64_t frames) const
    {
        for (int64_t i = 0; i < frames; ++i) {
            out[i] = phase < m_high ? 1.0 : -1.0;
            phase += m_step;
            if (phase >= m_cycle)
                phase -= m_cycle;
        }
    }

    // Takes `step` from `phase` on: the harmonics, the table and the tile.
    void prepare(int64_t step, int64_t phase)
    {
        m_step = step;
        m_phase = phase;
        m_tile.reset();
        m_tileAt = 0;
        if (!m_digital) {
            // Harmonics k with k * f below half the rate.
            const int64_t count = (m_cycle - 1) / (2 * step);
            m_harmonics = std::make_shared<const std::vector<Complex>>(harmonicsOf(m_family, m_duty, count));
            m_table = std::make_shared<const Table>(makeTable(*m_harmonics));
        }
        const int64_t period = m_cycle / std::gcd(step, m_cycle);
        if (period <= m_longestTile) {
            auto tile = std::make_shared<std::vector<double>>(static_cast<size_t>(period));
            if (m_digital)
                renderDigital(phase, tile->data(), period);
            else
                renderFromTable(*m_table, m_cycle, phase, step, tile->data(), period);
            m_tile = std::move(tile);
            m_tileStart = phase;
        }
    }

    LevelFigures figuresNow() const
    {
        if (m_digital)
            return {1.0, 1.0, 1.0};
        double power = 0;
        for (const Complex& c : *m_harmonics)
            power += std::norm(c) / 2;
        double largest = 0;
        if (m_tile) {
            for (const double x : *m_tile)
                largest = std::max(largest, std::fabs(x));
        } else {
            largest = largestOfTable(*m_table);
        }
        return {1.0, std::sqrt(power), largest};
    }

    Family m_family;
    bool m_digital;
    double m_duty;
    int64_t m_longestTile;
    int32_t m_rate;
    int64_t m_cycle;  // phase units in a cycle
    int64_t m_high;   // the digital square is +1 below this phase
    int64_t m_step = 0;
    int64_t m_phase = 0;  // while no tile is used
    // Shared by copies, as the table and the tile are: the playback keeps a
    // copy for every block it hands the device.
    std::shared_ptr<const std::vector<Complex>> m_harmonics;
    std::shared_ptr<const Table> m_table;
    std::shared_ptr<const std::vector<double>> m_tile;
    int64_t m_tileStart = 0;  // the phase at the tile's first frame
    int64_t m_tileAt = 0;
    LevelFigures m_figures;
};

}  // namespace

std::string waveformProblem(const SignalRequest& request, int32_t rate)
{
    if (!isWaveform(request.family))
        return "This family is not a square, triangle or sawtooth wave";
    if (!isFrameRate(rate))
        return "The rate must be one of 44100, 48000, 88200, 96000, 176400 and 192000 Hz";
    if (milliHertz(request.f1, rate) == 0)
        return "The frequency must be between 1 and " + std::to_string(highestToneHz(rate)) +
               " Hz, in steps of 0.001 Hz";
    if (request.family != Family::Square) {
        if (request.digital)
            return "Only the square wave can be digital";
        return "";
    }
    if (!(request.dutyPercent >= kLowestDutyPercent && request.dutyPercent <= kHighestDutyPercent))
        return "The duty cycle must be between 0.1 and 99.9 %";
    return "";
}

std::unique_ptr<SignalSource> makeWaveformSource(const SignalRequest& request, int32_t rate, int64_t longestTile)
{
    if (!waveformProblem(request, rate).empty())
        return nullptr;
    return std::make_unique<Waveform>(request, rate, longestTile);
}

std::unique_ptr<SignalSource> makeWaveform(const SignalRequest& request, int32_t rate)
{
    return makeWaveformSource(request, rate, kLongestTileFrames);
}

}  // namespace zv::signals
