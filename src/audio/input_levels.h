// SPDX-License-Identifier: GPL-3.0-or-later
// The input's level while measuring: peak and RMS over the last 100 ms or
// so, in dBFS, and whether it clipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::audio {

class InputLevels {
public:
    // A sample this loud or louder counts as clipped: past it the input is
    // at or within a hair of its full scale, and what it recorded is not
    // to be trusted.
    static constexpr double kClipDbfs = -0.1;

    explicit InputLevels(int32_t rate, std::chrono::milliseconds window = std::chrono::milliseconds(100));

    // Forgets what was added, the clip since then among it.
    void reset();
    // `frames` frames of `channels` samples each, interleaved, at unit
    // full scale.
    void add(const float* samples, size_t frames, uint32_t channels);

    // The largest magnitude in the window, in dB of full scale (-infinity
    // for silence or nothing added).
    double peakDbfs() const;
    // The root of the mean square of every sample in the window, in dB of
    // full scale: a full-scale sine reads -3.01 dBFS.
    double rmsDbfs() const;
    // A sample in the window reached kClipDbfs; and one since the reset.
    bool clipped() const;
    bool clippedSinceReset() const { return m_clippedEver; }
    // Frames in the window so far (it fills over its first 100 ms).
    size_t frames() const { return m_filled; }

private:
    struct Frame {
        float peak = 0;         // the loudest channel's magnitude
        double meanSquare = 0;  // over the frame's channels
    };
    std::vector<Frame> m_window;
    size_t m_next = 0;
    size_t m_filled = 0;
    bool m_clippedEver = false;
};

}  // namespace zv::audio
