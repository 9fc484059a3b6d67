// SPDX-License-Identifier: GPL-3.0-or-later
// What the user chose: the signal, its range and law, the channels and their
// levels, the steps of a stepped sweep. A plain value, copied freely.
#pragma once

#include "engine/levels.h"
#include "engine/signal_choices.h"
#include "format/pcm_format.h"

#include <cstdint>
#include <string>

namespace zv {

struct SignalSettings {
    SignalKind kind = SignalKind::FastSmooth;
    SweepLaw law = SweepLaw::Log;
    FrequencyRange range = FrequencyRange::Speech;
    int32_t startHz = 300;  // F1
    int32_t endHz = 3000;   // F2
    ChannelMode channelMode = ChannelMode::InPhase;
    ChannelLevel left;
    ChannelLevel right;
    // A slow or programmed sweep's steps; a manual tone takes its step size
    // from the count too.
    struct Steps {
        int32_t count = 180;
        int32_t stepMs = 250;
        int32_t totalMs = 45000;
    } steps;
    // A slow sweep plays a silent block at each new half-octave.
    bool halfOctaveMarkers = false;
    // Where pink noise is read from.
    std::string pinkSourcePath;
    // The frame rate and sample format rendered, and whether integer samples
    // take a triangular (TPDF) dither. The defaults are the plain 44100 Hz
    // 16-bit of a saved file.
    StreamFormat format;
    bool dither = false;

    void setLevels(ChannelLevel leftLevel, ChannelLevel rightLevel)
    {
        left = leftLevel;
        right = rightLevel;
    }
    // Gains from the levels: 0 for a channel that is off.
    StereoGains gains() const
    {
        return {left.on ? levelToGain(left.level) : 0.0L, right.on ? levelToGain(right.level) : 0.0L};
    }
};

}  // namespace zv
