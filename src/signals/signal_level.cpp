// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals/signal_level.h"

#include <cmath>
#include <cstdio>

namespace zv::signals {

namespace {

// Ratios here are of amplitudes, hence the factor 20: a ratio of 0.5 gives about -6.0.
double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// The figure a level of `measure` is measured against.
double reference(LevelMeasure measure, const LevelFigures& figures)
{
    return measure == LevelMeasure::Rms ? figures.rms : figures.peak;
}

std::string dbText(double db)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", db);
    // "-0.0" reads as 0.
    return std::string(text) == "-0.0" ? "0.0" : text;
}

const char* measureName(LevelMeasure measure) { return measure == LevelMeasure::Rms ? "RMS" : "peak"; }

}  // namespace

double gainFor(Level level, const LevelFigures& figures)
{
    const double ref = reference(level.measure, figures);
    // At -20 dBFS RMS with an rms of 0.2, the gain is 0.1 / 0.2 = 0.5. A zero reference gives a
    // gain of 0 instead of a division by zero.
    return ref > 0 ? std::pow(10.0, level.dbfs / 20.0) / ref : 0.0;
}

double highestLevel(LevelMeasure measure, const LevelFigures& figures)
{
    if (figures.samplePeak <= 0)
        return 0.0;
    // In tenths, rounded down, so that the level named never clips.
    const double highest = decibels(reference(measure, figures) / figures.samplePeak);
    // An RMS of 0.2 under a sample peak of 1 gives -13.98 dB, floored to -14.0. The 1e-9 keeps a
    // value a rounding error below a whole tenth from losing that tenth.
    return std::floor(highest * 10.0 + 1e-9) / 10.0;
}

std::string levelProblem(Level level, const LevelFigures& figures)
{
    const double tenths = level.dbfs * 10.0;
    // Written as a negated range so that a NaN level is refused too. Tenths are compared with a
    // tolerance because most have no exact binary form; -20.05 is off by half a step and fails.
    if (!(level.dbfs <= 0.0 && level.dbfs >= kLowestLevelDbfs) || std::fabs(tenths - std::round(tenths)) > 1e-6)
        return "The level must be between 0 and " + dbText(kLowestLevelDbfs) + " dBFS, in steps of 0.1 dB";
    const double highest = highestLevel(level.measure, figures);
    if (level.dbfs > highest + 1e-9)
        return "A level of " + dbText(level.dbfs) + " dBFS " + measureName(level.measure) +
               " would clip: the highest possible is " + dbText(highest) + " dBFS " + measureName(level.measure);
    return "";
}

std::string levelNote(Level level, SampleFormat sample)
{
    if (sample == SampleFormat::S16 && level.dbfs < -90.0)
        return "16-bit samples cannot resolve a level below -90 dBFS: choose 24-bit or float";
    return "";
}

std::string levelText(Level level, const LevelFigures& figures)
{
    const double gain = gainFor(level, figures);
    // The peak shown comes from samplePeak, the same bound highestLevel() uses, not from the
    // reference figure peak.
    if (level.measure == LevelMeasure::Rms)
        return dbText(level.dbfs) + " dBFS RMS (peak " + dbText(decibels(gain * figures.samplePeak)) + " dBFS)";
    return dbText(level.dbfs) + " dBFS peak (RMS " + dbText(decibels(gain * figures.rms)) + " dBFS)";
}

}  // namespace zv::signals
