// SPDX-License-Identifier: GPL-3.0-or-later
// What the window plays at start-up, as the render tool saves it, and the
// measures the desktop tests take of a recording of it at the test sink.
#pragma once

#include "support/monitor_recorder.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zv::test {

// Frames at the sink's rate in `d`.
inline size_t frames(MonitorRecorder::Clock::duration d) { return static_cast<size_t>(seconds(d) * kSinkRate); }

// A whole text file; empty when it cannot be read.
std::string fileText(const std::filesystem::path& path);

// Waits until the recorder holds at least `frames` frames, for up to `limit`.
bool recordUntil(const MonitorRecorder& recorder, size_t frames, MonitorRecorder::Clock::duration limit);

// Peak of one channel over frames [from, to), in dB below full scale.
double peakDb(const std::vector<int16_t>& samples, size_t from, size_t to, int channel);

// Whether both channels are zero on two frames in a row in [from, to): a
// sine at these levels never rests on zero that long, silence does.
bool hasSilence(const std::vector<int16_t>& samples, size_t from, size_t to);

// What the window plays at start-up, one loop period, as the render tool
// saves it into `path` with no options; empty (with a test failure) when
// that failed.
std::vector<int16_t> startUpSignal(const std::filesystem::path& path);

// The frequency of one channel in each of its periods over frames
// [from, to), from one upward zero crossing to the next, each crossing placed
// between its two samples; periods with silence in them are left out.
std::vector<double> periodFrequencies(const std::vector<int16_t>& samples, size_t from, size_t to, int channel);

}  // namespace zv::test
