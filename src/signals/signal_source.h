// SPDX-License-Identifier: GPL-3.0-or-later
// A test signal of one family, rendered as plain numbers at unit scale.
//
// A source renders one channel of doubles whose ideal form peaks at 1.0 (a
// square's +-1, a sine's amplitude 1); the renderer scales them to the level
// asked for, stores them in the sample format of the stream and sends the
// same samples to both channels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace zv::signals {

// What a level refers to, of the unit signal a source renders.
struct LevelFigures {
    // What a peak level is measured against: the ideal form's peak (1.0 for
    // the waveforms, tones and sweeps) or, for a noise, its largest sample
    // over the stretch measured.
    double peak = 1.0;
    // The RMS over one period, or over 10 s of a random noise.
    double rms = 1.0;
    // The largest magnitude of any sample rendered (a band-limited square's
    // overshoot included): what the check against clipping uses.
    double samplePeak = 1.0;
};

class SignalSource {
public:
    virtual ~SignalSource() = default;

    // Writes the next `frames` samples into out and returns how many it
    // wrote: `frames`, or fewer once a signal of a length of its own ends.
    virtual int64_t render(double* out, int64_t frames) = 0;
    // The frames of a signal with a length of its own (a sweep and its
    // trailing silence, say), or nothing for one that goes on until stopped.
    virtual std::optional<uint64_t> lengthFrames() const { return std::nullopt; }
    // The figures a level is set by. Worked out when the source is made
    // (analytically, or by rendering a copy), not from where it stands.
    virtual LevelFigures levelFigures() const = 0;
    // While playing: takes new frequencies from the next sample, the phase
    // running on without a jump. f2 is the second frequency of the families
    // that have one (ignored by the others). False, and nothing changed,
    // where the family has no frequency to change or the frequencies are not
    // allowed (the caller checks them first).
    virtual bool setFrequencies(double f1, double f2)
    {
        static_cast<void>(f1);
        static_cast<void>(f2);
        return false;
    }
    // A copy standing where this one stands: what renders a stretch again.
    virtual std::unique_ptr<SignalSource> clone() const = 0;
    // For an endless signal whose samples repeat exactly every so many
    // frames from wherever it stands (until its frequencies change): those
    // frames, so that the renderer may store one stretch of whole periods
    // and repeat its bytes. 0 for any other signal.
    virtual int64_t periodFrames() const { return 0; }
};

// The figures of `source` over its next `frames` samples, from a copy (the
// source itself does not move): the RMS and the largest magnitude, both as
// peak and samplePeak.
LevelFigures measureFigures(const SignalSource& source, int64_t frames);

}  // namespace zv::signals
