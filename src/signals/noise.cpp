// SPDX-License-Identifier: GPL-3.0-or-later
// The noise colours: white (uniform or Gaussian), pink, brown, blue and
// violet, random (never repeating) or periodic, optionally band-limited.
//
// A periodic noise is one inverse transform of 2^K frames whose bins hold
// exactly the colour's slope with seeded random phases, tiled. A random
// noise other than the plain uniform white is made the same way block by
// block: each block a fresh set of random phases on the same magnitudes,
// neighbours crossfaded with a power-complementary window, so that every
// band of the spectrum carries its share of the power far more steadily
// than filtered random draws do over the same stretch.
#include "signals/families.h"
#include "signals/fft_planner.h"

#include "engine/render_limits.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv::signals {

namespace {

constexpr int kLowestK = 12;
constexpr int kHighestK = 20;
// Below this a pink or brown random noise stays flat, so that it does not
// wander off slowly.
constexpr double kShelfHz = 10.0;
// The RMS at unit scale of a random block noise, and the bound its samples
// are held within: 5 sigma of its near-Gaussian samples (about 6 samples in
// 10 million reach it).
constexpr double kBlockRms = 0.2;
constexpr double kBlockBound = 5.0 * kBlockRms;
// How often a block is drawn again before its samples are held to the bound.
constexpr int kDrawsPerBlock = 32;
// The stretch a random noise's figures are measured over.
constexpr double kFigureSeconds = 10.0;
// Phases of a random block come from a table of this many steps.
constexpr int kPhaseBits = 12;

// xoshiro256**: a period of 2^256 - 1, seeded through splitmix64.
class Xoshiro256 {
public:
    explicit Xoshiro256(uint64_t seed)
    {
        for (uint64_t& s : m_state) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            s = z ^ (z >> 31);
        }
    }
    uint64_t next()
    {
        const uint64_t result = rotl(m_state[1] * 5, 7) * 9;
        const uint64_t t = m_state[1] << 17;
        m_state[2] ^= m_state[0];
        m_state[3] ^= m_state[1];
        m_state[1] ^= m_state[2];
        m_state[0] ^= m_state[3];
        m_state[2] ^= t;
        m_state[3] = rotl(m_state[3], 45);
        return result;
    }
    // In [0, 1), in steps of 2^-53.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::array<uint64_t, 4> m_state{};
};

// An inverse real transform of n frames from `in` (n / 2 + 1 bins, taken
// apart by the transform) into `out`.
class InversePlan {
public:
    InversePlan(int64_t n, fftw_complex* in, double* out)
    {
        std::lock_guard lock(fftPlannerLock());
        m_plan = fftw_plan_dft_c2r_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
    }
    ~InversePlan()
    {
        std::lock_guard lock(fftPlannerLock());
        fftw_destroy_plan(m_plan);
    }
    InversePlan(const InversePlan&) = delete;
    InversePlan& operator=(const InversePlan&) = delete;
    void run(fftw_complex* in, double* out) const { fftw_execute_dft_c2r(m_plan, in, out); }

private:
    fftw_plan m_plan = nullptr;
};

// The colour's power density goes as f to this power.
double powerExponent(NoiseColour colour)
{
    switch (colour) {
    case NoiseColour::Pink: return -1.0;
    case NoiseColour::Brown: return -2.0;
    case NoiseColour::Blue: return 1.0;
    case NoiseColour::Violet: return 2.0;
    case NoiseColour::White:
    case NoiseColour::Gaussian: break;
    }
    return 0.0;
}

// The magnitudes of bins 0 .. n / 2 of a transform of n frames at rate: the
// colour's slope (flat below shelfHz), nothing at DC and at half the rate,
// nothing outside F1..F2 when band-limited.
std::vector<double> binMagnitudes(const SignalRequest& request, int32_t rate, int64_t n, double shelfHz)
{
    const double exponent = powerExponent(request.colour) / 2.0;
    const double df = static_cast<double>(rate) / static_cast<double>(n);
    std::vector<double> mags(static_cast<size_t>(n / 2 + 1), 0.0);
    for (int64_t k = 1; k < n / 2; ++k) {
        const double f = static_cast<double>(k) * df;
        if (request.bandLimited && (f < request.f1 || f > request.f2))
            continue;
        // Relative to 1 kHz, so that neither end of a steep slope goes out
        // of range.
        mags[static_cast<size_t>(k)] = exponent == 0.0 ? 1.0 : std::pow(std::max(f, shelfHz) / 1000.0, exponent);
    }
    return mags;
}

// The frames of a random block at rate: bins no wider than 0.75 Hz, so that
// even the lowest third-octave band holds several.
int64_t blockFrames(int32_t rate)
{
    int64_t n = 1 << 16;
    while (static_cast<double>(rate) / static_cast<double>(n) > 0.75)
        n *= 2;
    return n;
}

bool anyBin(const std::vector<double>& mags)
{
    return std::any_of(mags.begin(), mags.end(), [](double m) { return m > 0; });
}

// White noise as the engine's: uniform in [-1, 1), one draw a sample.
class UniformWhite final : public SignalSource {
public:
    explicit UniformWhite(uint64_t seed) : m_random(seed) {}

    int64_t render(double* out, int64_t frames) override
    {
        for (int64_t i = 0; i < frames; ++i)
            out[i] = static_cast<double>(static_cast<int64_t>(m_random.next()) >> 11) * 0x1p-52;
        return frames;
    }
    LevelFigures levelFigures() const override { return m_figures; }
    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<UniformWhite>(*this); }
    void setFigures(const LevelFigures& figures) { m_figures = figures; }

private:
    Xoshiro256 m_random;
    LevelFigures m_figures;
};

// One period, repeated.
class PeriodicNoise final : public SignalSource {
public:
    PeriodicNoise(std::vector<double> period, const LevelFigures& figures)
        : m_period(std::make_shared<const std::vector<double>>(std::move(period))), m_figures(figures)
    {
    }

    int64_t render(double* out, int64_t frames) override
    {
        const auto size = static_cast<int64_t>(m_period->size());
        int64_t done = 0;
        while (done < frames) {
            const int64_t n = std::min(frames - done, size - m_at);
            std::memcpy(out + done, m_period->data() + m_at, static_cast<size_t>(n) * sizeof(double));
            done += n;
            m_at = (m_at + n) % size;
        }
        return frames;
    }
    LevelFigures levelFigures() const override { return m_figures; }
    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<PeriodicNoise>(*this); }
    int64_t periodFrames() const override { return static_cast<int64_t>(m_period->size()); }

private:
    std::shared_ptr<const std::vector<double>> m_period;  // the same for every copy
    LevelFigures m_figures;
    int64_t m_at = 0;
};

// The unit phasors of the phase table.
const std::array<std::array<double, 2>, 1 << kPhaseBits>& phasors()
{
    static const auto table = [] {
        std::array<std::array<double, 2>, 1 << kPhaseBits> t{};
        for (size_t i = 0; i < t.size(); ++i) {
            const double phase = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(t.size());
            t[i] = {std::cos(phase), std::sin(phase)};
        }
        return t;
    }();
    return table;
}

// Random noise of any spectrum, block by block: each block of n frames the
// inverse transform of the fixed magnitudes with fresh random phases; the
// blocks follow each other every n - fade frames, each fading out over
// `fade` frames while the next fades in (the squares of the two gains sum
// to 1, so the power holds steady across the join).
class BlockNoise final : public SignalSource {
public:
    BlockNoise(std::vector<double> mags, int64_t n, uint64_t seed)
        : m_n(n),
          m_fade(n / 8),
          m_random(seed),
          m_mags(std::make_shared<const std::vector<double>>(std::move(mags))),
          m_rise(riseOf(m_fade)),
          m_work(std::make_shared<Workspace>(n))
    {
        // A first block's fading half stands before the start, so that the
        // noise is steady from its first sample.
        for (int attempt = 0; attempt < kDrawsPerBlock; ++attempt) {
            synthesize();
            if (largestOfTail() <= kBlockBound)
                break;
        }
        keepTail();
        nextSegment();
    }

    // A copy shares the blocks already made (they never change) and the
    // workspace the next block is made in: cheap, as the playback keeps a
    // copy for every block it hands the device. Copies are used on one
    // thread, as every renderer is.
    BlockNoise(const BlockNoise& other) = default;
    BlockNoise& operator=(const BlockNoise&) = delete;

    int64_t render(double* out, int64_t frames) override
    {
        const auto size = m_n - m_fade;
        int64_t done = 0;
        while (done < frames) {
            if (m_at == size)
                nextSegment();
            const int64_t n = std::min(frames - done, size - m_at);
            std::memcpy(out + done, m_segment->data() + m_at, static_cast<size_t>(n) * sizeof(double));
            done += n;
            m_at += n;
        }
        return frames;
    }
    LevelFigures levelFigures() const override { return m_figures; }
    std::unique_ptr<SignalSource> clone() const override { return std::make_unique<BlockNoise>(*this); }
    void setFigures(const LevelFigures& figures) { m_figures = figures; }

private:
    // The fade-in's gains, sin(pi/2 sin^2(.)): smooth at both ends, and its
    // mirror image is the fade-out's, whose squares sum with it to 1.
    static std::shared_ptr<const std::vector<double>> riseOf(int64_t fade)
    {
        std::vector<double> rise(static_cast<size_t>(fade));
        for (int64_t i = 0; i < fade; ++i) {
            const double s = std::sin(M_PI * (static_cast<double>(i) + 0.5) / (2.0 * static_cast<double>(fade)));
            rise[static_cast<size_t>(i)] = std::sin(M_PI / 2.0 * s * s);
        }
        return std::make_shared<const std::vector<double>>(std::move(rise));
    }

    // The next block into m_block, unwindowed.
    void synthesize()
    {
        const auto& table = phasors();
        const double* mags = m_mags->data();
        fftw_complex* bins = m_work->spectrum.get();
        const int64_t half = m_n / 2;
        constexpr int kPerDraw = 64 / kPhaseBits;
        constexpr uint64_t kMask = (uint64_t{1} << kPhaseBits) - 1;
        bins[0][0] = bins[0][1] = 0.0;
        bins[half][0] = bins[half][1] = 0.0;
        for (int64_t k = 1; k < half;) {
            uint64_t r = m_random.next();
            for (int j = 0; j < kPerDraw && k < half; ++j, ++k, r >>= kPhaseBits) {
                const auto& p = table[r & kMask];
                bins[k][0] = mags[k] * p[0];
                bins[k][1] = mags[k] * p[1];
            }
        }
        m_work->plan.run(bins, m_work->block.get());
    }

    void keepTail()
    {
        const double* rise = m_rise->data();
        const double* block = m_work->block.get() + (m_n - m_fade);
        auto tail = std::make_shared<std::vector<double>>(static_cast<size_t>(m_fade));
        for (int64_t i = 0; i < m_fade; ++i)
            (*tail)[static_cast<size_t>(i)] = block[i] * rise[m_fade - 1 - i];
        m_tail = std::move(tail);
    }

    // The frames from the start of the last block's fade-out to the start of
    // the next one's: the join, then the new block's steady middle. A block
    // that would take a sample past the bound is drawn again (some 4 % of
    // blocks at 5 sigma): holding the samples there by clipping would spread
    // a floor of distortion over the whole spectrum, far above the weakest
    // bands of a violet noise.
    void nextSegment()
    {
        // A new segment of its own: copies that still stand in the last one
        // keep it.
        auto segment = std::make_shared<std::vector<double>>(static_cast<size_t>(m_n - m_fade));
        bool within = false;
        for (int attempt = 0; attempt < kDrawsPerBlock && !within; ++attempt) {
            synthesize();
            joinBlock(*segment);
            within = largestOf(*segment) <= kBlockBound && largestOfTail() <= kBlockBound;
        }
        // Only after every draw failed (never met in practice): held to it.
        if (!within)
            for (double& x : *segment)
                x = std::clamp(x, -kBlockBound, kBlockBound);
        m_segment = std::move(segment);
        keepTail();
        m_at = 0;
    }

    void joinBlock(std::vector<double>& segment) const
    {
        const double* rise = m_rise->data();
        const double* block = m_work->block.get();
        const double* tail = m_tail->data();
        for (int64_t i = 0; i < m_fade; ++i)
            segment[static_cast<size_t>(i)] = tail[i] + block[i] * rise[i];
        std::memcpy(segment.data() + m_fade, block + m_fade, static_cast<size_t>(m_n - 2 * m_fade) * sizeof(double));
    }

    static double largestOf(const std::vector<double>& samples)
    {
        double largest = 0;
        for (const double x : samples)
            largest = std::max(largest, std::fabs(x));
        return largest;
    }

    // The largest of the present block's fade-out (which the next join adds
    // to the next block's fade-in).
    double largestOfTail() const
    {
        const double* rise = m_rise->data();
        const double* block = m_work->block.get() + (m_n - m_fade);
        double largest = 0;
        for (int64_t i = 0; i < m_fade; ++i)
            largest = std::max(largest, std::fabs(block[i] * rise[m_fade - 1 - i]));
        return largest;
    }

    int64_t m_n;
    int64_t m_fade;
    Xoshiro256 m_random;
    std::shared_ptr<const std::vector<double>> m_mags;
    std::shared_ptr<const std::vector<double>> m_rise;
    // Where the next block is made: its bins, its samples and the transform
    // between them.
    struct Workspace {
        explicit Workspace(int64_t n)
            : spectrum(complexArray(n / 2 + 1)), block(realArray(n)), plan(n, spectrum.get(), block.get())
        {
        }
        ComplexArray spectrum;
        RealArray block;
        InversePlan plan;
    };
    std::shared_ptr<Workspace> m_work;
    std::shared_ptr<const std::vector<double>> m_segment;  // the steady stretch now played
    std::shared_ptr<const std::vector<double>> m_tail;     // the last block's fade-out
    int64_t m_at = 0;
    LevelFigures m_figures;
};

std::unique_ptr<SignalSource> makePeriodic(const SignalRequest& request, int32_t rate)
{
    const int64_t n = int64_t{1} << request.periodicK;
    const std::vector<double> mags = binMagnitudes(request, rate, n, 0.0);
    // Random phases at full precision: there is only the one transform.
    Xoshiro256 random(request.seed);
    auto bins = complexArray(n / 2 + 1);
    auto period = realArray(n);
    for (int64_t k = 0; k <= n / 2; ++k) {
        const double phase = 2.0 * M_PI * random.unit();
        bins[k][0] = mags[static_cast<size_t>(k)] * std::cos(phase);
        bins[k][1] = mags[static_cast<size_t>(k)] * std::sin(phase);
    }
    {
        const InversePlan plan(n, bins.get(), period.get());
        plan.run(bins.get(), period.get());
    }
    // Scaled to a largest sample of exactly 1, the peak a level refers to.
    double largest = 0;
    for (int64_t i = 0; i < n; ++i)
        largest = std::max(largest, std::fabs(period[i]));
    std::vector<double> samples(period.get(), period.get() + n);
    long double sumSquares = 0;
    for (double& x : samples) {
        x /= largest;
        sumSquares += static_cast<long double>(x) * x;
    }
    const double rms = static_cast<double>(std::sqrt(sumSquares / static_cast<long double>(n)));
    return std::make_unique<PeriodicNoise>(std::move(samples), LevelFigures{1.0, rms, 1.0});
}

std::string frequencyText(double hz)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", hz);
    std::string s(text);
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

bool onMillihertz(double hz) { return std::fabs(hz * 1000.0 - std::round(hz * 1000.0)) < 1e-6; }

}  // namespace

std::string noiseProblem(const SignalRequest& request, int32_t rate)
{
    if (static_cast<size_t>(request.colour) > static_cast<size_t>(NoiseColour::Violet))
        return "The colour must be white, gaussian, pink, brown, blue or violet";
    if (request.periodicK != 0 && (request.periodicK < kLowestK || request.periodicK > kHighestK))
        return "The period must be 2^K frames with K from " + std::to_string(kLowestK) + " to " +
               std::to_string(kHighestK) + " (or none, for a random noise)";
    if (!request.bandLimited)
        return "";
    const int32_t highest = highestToneHz(rate);
    if (!(request.f1 >= 1.0 && request.f1 <= highest) || !onMillihertz(request.f1))
        return "F1 must be from 1 to " + std::to_string(highest) + " Hz, in steps of 0.001 Hz";
    if (!(request.f2 >= 1.0 && request.f2 <= highest) || !onMillihertz(request.f2))
        return "F2 must be from 1 to " + std::to_string(highest) + " Hz at " + std::to_string(rate) +
               " frames per second, in steps of 0.001 Hz";
    if (request.f1 >= request.f2)
        return "F1 must be below F2 for a band-limited noise";
    const int64_t n = request.periodicK != 0 ? int64_t{1} << request.periodicK : blockFrames(rate);
    if (!anyBin(binMagnitudes(request, rate, n, 0.0))) {
        const std::string spacing = frequencyText(static_cast<double>(rate) / static_cast<double>(n));
        return "The band from " + frequencyText(request.f1) + " to " + frequencyText(request.f2) +
               " Hz holds none of the noise's frequencies (every " + spacing + " Hz): widen it to at least that" +
               (request.periodicK != 0 ? ", or lengthen the period" : "");
    }
    return "";
}

std::unique_ptr<SignalSource> makeNoise(const SignalRequest& request, int32_t rate)
{
    if (!noiseProblem(request, rate).empty())
        return nullptr;
    if (request.periodicK != 0)
        return makePeriodic(request, rate);
    const auto figureFrames = static_cast<int64_t>(kFigureSeconds * rate);
    if (request.colour == NoiseColour::White && !request.bandLimited) {
        auto white = std::make_unique<UniformWhite>(request.seed);
        LevelFigures figures = measureFigures(*white, figureFrames);
        figures.samplePeak = 1.0;  // no draw reaches 1
        white->setFigures(figures);
        return white;
    }
    const int64_t n = blockFrames(rate);
    std::vector<double> mags = binMagnitudes(request, rate, n, kShelfHz);
    // A block's mean square is twice the sum of its bins' squares (those
    // below half the rate): scaled to an RMS of kBlockRms.
    long double sumSquares = 0;
    for (const double m : mags)
        sumSquares += static_cast<long double>(m) * m;
    const double scale = kBlockRms / static_cast<double>(std::sqrt(2.0L * sumSquares));
    for (double& m : mags)
        m *= scale;
    auto noise = std::make_unique<BlockNoise>(std::move(mags), n, request.seed);
    LevelFigures figures = measureFigures(*noise, figureFrames);
    figures.samplePeak = kBlockBound;
    noise->setFigures(figures);
    return noise;
}

}  // namespace zv::signals
