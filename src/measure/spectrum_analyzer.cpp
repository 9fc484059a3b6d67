// SPDX-License-Identifier: GPL-3.0-or-later
// The live spectrum: a Hann-windowed transform of the last 2^K frames every
// hop, each band the power of the bins it covers (a bin straddling an edge
// split between its two bands by how much of its width lies in each).
#include "measure/spectrum_analyzer.h"
#include "measure/real_fft.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zv::measure {

// Defined here so that the header needs only a forward declaration and does not pull in FFTW. The
// destructor is defaulted further down for the same reason: unique_ptr needs the complete type to
// delete it.
struct SpectrumAnalyzer::Fft {
    explicit Fft(int64_t size) : fft(size) {}
    RealFft fft;
};

namespace {

// The width of a nominal third-octave band, as a share of its centre.
const double kThirdOctaveWidth = std::pow(10.0, 0.05) - std::pow(10.0, -0.05);

// Bands lie on a grid through 1 kHz, each edge half a step from its centre on the log scale, so
// neighbours share an edge and leave no gap. The top band is the last whose upper edge is below
// nyquist.
std::vector<RtaBand> fractionalBands(int perDecade, double lowest, double nyquist)
{
    std::vector<RtaBand> bands;
    const double half = std::pow(10.0, 0.5 / perDecade);
    // The lowest centre whose lower edge is not below lowest; the 1e-9 keeps rounding from
    // skipping a band that fits exactly. With lowest at 5.86 Hz and 10 per decade, the logarithm
    // gives -21.8, so i starts at -21: centre 7.94 Hz, lower edge 7.08 Hz.
    const auto first = static_cast<int>(std::ceil(perDecade * std::log10(lowest * half / 1000.0) - 1e-9));
    for (int i = first;; ++i) {
        const double centre = 1000.0 * std::pow(10.0, static_cast<double>(i) / perDecade);
        if (centre * half >= nyquist)
            break;
        bands.push_back({centre, centre / half, centre * half});
    }
    return bands;
}

}  // namespace

SpectrumAnalyzer::SpectrumAnalyzer(int32_t rate, int fftLengthK, const RtaOptions& options)
    : m_rate(rate), m_length(int64_t{1} << std::clamp(fftLengthK, 10, 20)), m_options(options)
{
    m_hop = options.hopFrames;
    if (m_hop <= 0) {
        m_hop = m_length / 2;
        // At 48 kHz with 16384 frames, 8192 exceeds the 4800 frames of a tenth of a second, so the
        // hop becomes 4096.
        while (m_hop > 1 && m_hop > rate / 10)
            m_hop /= 2;
    }
    m_fft = std::make_unique<Fft>(m_length);
    m_ring.assign(static_cast<size_t>(m_length), 0.0f);
    m_window.resize(static_cast<size_t>(m_length));
    double sumSquares = 0;
    for (int64_t i = 0; i < m_length; ++i) {
        // The periodic Hann window: it divides by the length, not the length less one. sumSquares
        // feeds the scale below, so another window shape would still read its level correctly.
        const double w =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(m_length));
        m_window[static_cast<size_t>(i)] = w;
        sumSquares += w * w;
    }

    const double binHz = static_cast<double>(rate) / static_cast<double>(m_length);
    const double nyquist = 0.5 * rate;
    switch (options.bands) {
    case RtaBands::Octave3: m_bands = fractionalBands(10, 2 * binHz, nyquist); break;
    case RtaBands::Octave6: m_bands = fractionalBands(20, 2 * binHz, nyquist); break;
    case RtaBands::Bins:
        for (int64_t k = 1; k < m_length / 2; ++k) {
            const double f = static_cast<double>(k) * binHz;
            m_bands.push_back({f, f - 0.5 * binHz, f + 0.5 * binHz});
        }
        break;
    }

    // A sine of amplitude A puts A^2 N sum(w^2) / 4 into the bins about it:
    // scaled to read A^2.
    const double scale = 4.0 / (static_cast<double>(m_length) * sumSquares);
    for (const RtaBand& band : m_bands) {
        // Bin k covers half a bin width either side of k * binHz, hence the rounding. With bins 10
        // Hz wide, a band from 44 to 57 Hz runs from bin 4 to bin 6 with shares 0.1, 1 and 0.2,
        // which add up to its 13 Hz.
        const auto first = static_cast<int64_t>(std::floor(band.lowHz / binHz + 0.5));
        const auto last = std::min(m_length / 2, static_cast<int64_t>(std::floor(band.highHz / binHz + 0.5)));
        std::vector<double> shares;
        for (int64_t k = first; k <= last; ++k) {
            const double from = std::max(band.lowHz, (static_cast<double>(k) - 0.5) * binHz);
            const double to = std::min(band.highHz, (static_cast<double>(k) + 0.5) * binHz);
            // In the Bins view a band's upper edge touches the next bin, whose share is zero but
            // for rounding; the maximum keeps it from going negative.
            shares.push_back(std::max(0.0, to - from) / binHz);
        }
        m_firstBin.push_back(first);
        m_binShare.push_back(std::move(shares));
        // Power is scaled by the width of a third-octave band here over the band's own width: a
        // bin 10 Hz wide at 1 kHz is weighted by 230.8 / 10, about 23.
        const double pink =
            options.pinkWeighting ? kThirdOctaveWidth * band.centreHz / (band.highHz - band.lowHz) : 1.0;
        m_weights.push_back(scale * pink);
    }
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;

// Pieces end exactly where an update falls due, so the results do not depend on how the caller
// splits the frames. With a length of 1024 and a hop of 512, 2100 frames give updates at 1024,
// 1536 and 2048 and leave 52 counted towards the next. After several updates in one call only the
// last one's levels can be read, though the averages include them all.
int SpectrumAnalyzer::push(std::span<const float> frames)
{
    int done = 0;
    size_t at = 0;
    while (at < frames.size()) {
        // Up to the next update, or the ring's end.
        const int64_t due = m_filled < m_length ? m_length - m_filled : m_hop - m_sinceUpdate;
        const int64_t n = std::min({due, static_cast<int64_t>(frames.size() - at), m_length - m_ringAt});
        std::copy_n(frames.begin() + static_cast<ptrdiff_t>(at), n, m_ring.begin() + m_ringAt);
        at += static_cast<size_t>(n);
        m_ringAt = (m_ringAt + n) % m_length;
        // No update runs until the ring is full, so its initial zeros never enter a spectrum.
        if (m_filled < m_length) {
            m_filled += n;
            if (m_filled == m_length) {
                update();
                ++done;
            }
        } else {
            m_sinceUpdate += n;
            if (m_sinceUpdate == m_hop) {
                update();
                ++done;
            }
        }
    }
    return done;
}

void SpectrumAnalyzer::update()
{
    m_sinceUpdate = 0;
    RealFft& fft = m_fft->fft;
    double* in = fft.real();
    // The ring is full here and m_ringAt is its oldest frame, so reading from there puts the
    // frames in time order under the window.
    for (int64_t i = 0; i < m_length; ++i)
        in[i] = m_ring[static_cast<size_t>((m_ringAt + i) % m_length)] * m_window[static_cast<size_t>(i)];
    fft.forward();
    const std::complex<double>* bins = fft.spectrum();

    const size_t count = m_bands.size();
    if (m_power.size() != count)
        m_power.assign(count, 0.0);
    // Counted before the bands are averaged: the first update must see 1, so that the exponential
    // average starts at the measured power instead of climbing from 0, and the linear one divides
    // by 1.
    ++m_updates;
    for (size_t b = 0; b < count; ++b) {
        double power = 0;
        const std::vector<double>& shares = m_binShare[b];
        for (size_t j = 0; j < shares.size(); ++j)
            power += shares[j] * std::norm(bins[m_firstBin[b] + static_cast<int64_t>(j)]);
        power *= m_weights[b];
        double& kept = m_power[b];
        switch (m_options.averaging) {
        case RtaAveraging::None: kept = power; break;
        case RtaAveraging::Exponential:
            kept = m_updates == 1 ? power : kept + (power - kept) / std::max(1, m_options.averages);
            break;
        // A running mean that needs no stored sum: powers 2 and then 4 give 2 + (4 - 2) / 2 = 3.
        case RtaAveraging::Linear: kept += (power - kept) / m_updates; break;
        }
    }
    // Averaging stays in linear power, and decibels are derived afresh from it each time.
    m_levels.resize(count);
    for (size_t b = 0; b < count; ++b)
        m_levels[b] = m_power[b] > 0 ? 10.0 * std::log10(m_power[b]) : -std::numeric_limits<double>::infinity();
}

// The bands, window and plan stay. A whole FFT length must come in again before the next update.
void SpectrumAnalyzer::reset()
{
    std::fill(m_ring.begin(), m_ring.end(), 0.0f);
    m_ringAt = 0;
    m_filled = 0;
    m_sinceUpdate = 0;
    m_power.clear();
    m_levels.clear();
    m_updates = 0;
}

}  // namespace zv::measure
