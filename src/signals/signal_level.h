// SPDX-License-Identifier: GPL-3.0-or-later
// Levels in dBFS, of the peak or of the RMS, and the gains they take.
#pragma once

#include "format/pcm_format.h"
#include "signals/signal_request.h"
#include "signals/signal_source.h"

#include <string>

namespace zv::signals {

// The gain on a source's unit samples that puts it at `level`: 0 dBFS is
// full scale for a peak level (against figures.peak) and an RMS of full
// scale for an RMS one (against figures.rms).
double gainFor(Level level, const LevelFigures& figures);
// The highest level of `measure`, in whole tenths of a decibel, at which no
// sample passes full scale.
double highestLevel(LevelMeasure measure, const LevelFigures& figures);
// Why `level` cannot be played or saved, or "": outside 0 .. -120 dBFS or
// off the 0.1 dB steps, or a level whose samples would pass full scale
// (the message names the highest level possible).
std::string levelProblem(Level level, const LevelFigures& figures);
// A note for a level below what the sample format can resolve (16-bit below
// -90 dBFS), or "".
std::string levelNote(Level level, SampleFormat sample);
// The level and its other figure, as the window and the tool show them:
// "-20.0 dBFS RMS (peak -8.1 dBFS)", "-6.0 dBFS peak (RMS -9.0 dBFS)".
std::string levelText(Level level, const LevelFigures& figures);

}  // namespace zv::signals
