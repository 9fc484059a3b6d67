// SPDX-License-Identifier: GPL-3.0-or-later
// The live spectrum (RTA): one channel's frames pushed in as they come, its
// spectrum in third- or sixth-octave bands or in the FFT's bins, updated
// every hop. Plain C++; FFTW's plan is made once, at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zv::measure {

enum class RtaBands : uint8_t { Octave3, Octave6, Bins };
enum class RtaAveraging : uint8_t {
    None,         // each update the last window's spectrum alone
    Exponential,  // each update moves 1/averages of the way to the last window's power
    Linear,       // the mean power of every window since the last reset
};

struct RtaOptions {
    RtaBands bands = RtaBands::Octave3;
    RtaAveraging averaging = RtaAveraging::Exponential;
    int averages = 8;  // the exponential averaging's length, in updates
    // Each reading scaled to the power a third of an octave at its
    // frequency would hold at the same density, so that pink noise reads
    // flat, and alike in every view: bins rise 3 dB per octave, sixth-octave
    // bands gain 3 dB, third-octave bands stay as they are.
    bool pinkWeighting = false;
    // Frames between updates; 0 for the default: the longest share of the
    // FFT's length by a power of two, from a half down, that lasts no more
    // than a tenth of a second. Whole shares of the length let the average
    // of a periodic noise matched to it run over whole periods.
    int64_t hopFrames = 0;
};

struct RtaBand {
    double centreHz = 0;
    double lowHz = 0;
    double highHz = 0;
};

class SpectrumAnalyzer {
public:
    // An FFT of 2^fftLengthK frames (10 to 20), Hann-windowed, at `rate`.
    SpectrumAnalyzer(int32_t rate, int fftLengthK, const RtaOptions& options = {});
    ~SpectrumAnalyzer();
    SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
    SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;

    // The bands read: the nominal base-ten third- or sixth-octave bands
    // (1 kHz * 10^(i/10) or 10^(i/20)) from the lowest whose lower edge lies
    // above two bins up to the highest below the Nyquist frequency; for
    // Bins every bin from 1 to the one below the Nyquist frequency.
    const std::vector<RtaBand>& bands() const { return m_bands; }
    int64_t fftLength() const { return m_length; }
    int64_t hopFrames() const { return m_hop; }

    // Takes frames in; returns how many updates they completed (the first
    // once a whole FFT length has come in, then one per hop).
    int push(std::span<const float> frames);
    // Each band's level in dBFS (a full-scale sine reads 0 in the band that
    // holds it), averaged as asked, after the last update; -inf for none.
    // Empty before the first update.
    const std::vector<double>& levels() const { return m_levels; }
    int updates() const { return m_updates; }
    // Forgets every frame and the averages.
    void reset();

private:
    struct Fft;
    void update();

    int32_t m_rate;
    int64_t m_length;
    int64_t m_hop;
    RtaOptions m_options;
    std::vector<RtaBand> m_bands;
    std::unique_ptr<Fft> m_fft;
    std::vector<float> m_ring;  // the last m_length frames, oldest at m_ringAt
    int64_t m_ringAt = 0;
    int64_t m_filled = 0;
    int64_t m_sinceUpdate = 0;
    std::vector<double> m_window;
    std::vector<double> m_power;  // the averaged power per band
    std::vector<double> m_weights;
    // Per band: its first bin and the share of each bin from there it takes.
    std::vector<int64_t> m_firstBin;
    std::vector<std::vector<double>> m_binShare;
    std::vector<double> m_levels;
    int m_updates = 0;
};

}  // namespace zv::measure
