// SPDX-License-Identifier: GPL-3.0-or-later
// Where the pink-noise source of a frame rate comes from: the built-in
// source the build writes for each rate, or a user's own source converted
// from its rate to the one in use.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

// The file name of the built-in source at rate: "pink.wav" at 44100,
// "pink-48000.wav" and so on at the others.
std::string builtInPinkSourceName(int32_t rate);
// The file a pink noise at rate reads for the settings' source path: the
// built-in source of that rate when path names the built-in one ("pink.wav"
// beside the program), path itself otherwise.
std::string pinkSourcePathAt(const std::string& path, int32_t rate);

// Converts one loop period at fromRate (bufferFrames(fromRate) samples) into
// one period at toRate (bufferFrames(toRate) samples) that loops as
// seamlessly: the period three times over through the resampler, at high
// quality, and the middle one kept, which has no start or end of its own.
// Rounded to 16 bits, held to their range. False when the resampler fails.
bool convertPinkLoop(const int16_t* from, int32_t fromRate, int16_t* to, int32_t toRate);

}  // namespace zv
