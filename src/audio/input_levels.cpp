// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/input_levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::audio {

namespace {

// About 0.9886 of full scale; worked out once, so that samples are compared as magnitudes, with no
// logarithm for each.
const double kClipMagnitude = std::pow(10.0, InputLevels::kClipDbfs / 20);

double decibels(double magnitude)
{
    return magnitude > 0 ? 20 * std::log10(magnitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace

// At 44100 frames/s, 100 ms gives 4410 slots. At least one is kept, since add() takes its index
// modulo the size.
InputLevels::InputLevels(int32_t rate, std::chrono::milliseconds window)
    : m_window(std::max<size_t>(1, static_cast<size_t>(static_cast<int64_t>(rate) * window.count() / 1000)))
{
}

void InputLevels::reset()
{
    std::fill(m_window.begin(), m_window.end(), Frame{});
    m_next = 0;
    m_filled = 0;
    m_clippedEver = false;
}

void InputLevels::add(const float* samples, size_t frames, uint32_t channels)
{
    // Without channels the mean below would be 0/0, and that NaN would spoil rmsDbfs() until it
    // left the window.
    if (channels == 0)
        return;
    for (size_t f = 0; f < frames; ++f) {
        Frame frame;
        for (uint32_t c = 0; c < channels; ++c) {
            const float s = samples[f * channels + c];
            frame.peak = std::max(frame.peak, std::fabs(s));
            frame.meanSquare += static_cast<double>(s) * s;
        }
        frame.meanSquare /= channels;
        m_clippedEver = m_clippedEver || frame.peak >= kClipMagnitude;
        m_window[m_next] = frame;
        // Once the ring is full, this slot holds the oldest frame, the next to be overwritten.
        m_next = (m_next + 1) % m_window.size();
        m_filled = std::min(m_filled + 1, m_window.size());
    }
}

double InputLevels::peakDbfs() const
{
    float peak = 0;
    // Filling starts at slot 0, so the first m_filled slots are the ones written; their order does
    // not matter to a maximum.
    for (size_t i = 0; i < m_filled; ++i)
        peak = std::max(peak, m_window[i].peak);
    return decibels(peak);
}

double InputLevels::rmsDbfs() const
{
    // Summed afresh each time: a running sum would drift over a long run.
    double sum = 0;
    for (size_t i = 0; i < m_filled; ++i)
        sum += m_window[i].meanSquare;
    // Frames weigh equally: one stereo frame of 1.0 and 0 has mean square 0.5, so -3.01 dBFS.
    return m_filled ? decibels(std::sqrt(sum / static_cast<double>(m_filled))) : decibels(0);
}

bool InputLevels::clipped() const
{
    for (size_t i = 0; i < m_filled; ++i)
        if (m_window[i].peak >= kClipMagnitude)
            return true;
    return false;
}

}  // namespace zv::audio
