// SPDX-License-Identifier: GPL-3.0-or-later
// A test signal in the samples of a stream: a source at a level, with its
// polarity, stored in a sample format, the same samples in both channels.
//
// While playing, the level and the polarity change through a short linear
// ramp of the gain (kRampSeconds), so that no sample steps; a frequency
// change is the source's, phase-continuous.
#pragma once

#include "engine/sample_writer.h"
#include "format/pcm_format.h"
#include "signals/signal_request.h"
#include "signals/signal_source.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zv::signals {

// How long a change of level or polarity takes to ramp in.
inline constexpr double kRampSeconds = 0.01;

class SignalRenderer {
public:
    // Renders source (whose figures set the level) in `format`, integer
    // samples dithered when `dither` is set. The level is taken as given:
    // check it with levelProblem first.
    SignalRenderer(std::unique_ptr<SignalSource> source, StreamFormat format, Level level, bool dither = false);
    SignalRenderer(const SignalRenderer& other);
    SignalRenderer& operator=(const SignalRenderer&) = delete;

    // The next `frames` stereo frames into out (frames * bytesPerFrame
    // bytes); returns the frames written, fewer once a signal of a length of
    // its own ends.
    int64_t render(uint8_t* out, int64_t frames);

    // Live changes, from the next frame rendered; before the first frame,
    // with nothing to ramp from, they hold from it.
    void setLevel(Level level);
    void setInverted(bool inverted);
    // False where the source has no frequency to change.
    bool setFrequencies(double f1, double f2);

    StreamFormat format() const { return m_format; }
    Level level() const { return m_level; }
    bool inverted() const { return m_inverted; }
    const LevelFigures& figures() const { return m_figures; }
    std::optional<uint64_t> lengthFrames() const { return m_source->lengthFrames(); }
    // Samples that passed full scale so far (held to it in integer formats).
    uint64_t clippedSamples() const { return m_clipped; }

private:
    double targetGain() const;
    // Renders frames one by one from the source (ramps, dither, clipping).
    int64_t renderFromSource(uint8_t* out, int64_t frames);
    // A stretch of whole periods of a periodic source at the present gain,
    // as stored bytes, or null where the source has no period, the
    // stretch would be too long, a ramp runs, dither is on or a sample
    // clips.
    void makeRepeat();
    // Before a change: the source brought to where the repeat stands, and
    // the repeat dropped.
    void leaveRepeat();

    std::unique_ptr<SignalSource> m_source;
    StreamFormat m_format;
    Level m_level;
    bool m_inverted = false;
    bool m_rendered = false;  // a frame has been rendered: changes ramp
    LevelFigures m_figures;
    double m_gain = 0;       // now
    double m_target = 0;     // where a ramp goes
    double m_rampStep = 0;   // per frame, while a ramp runs
    int64_t m_rampLeft = 0;  // frames of it left
    bool m_dither = false;
    Dither m_ditherState;
    uint64_t m_clipped = 0;
    // The repeated stretch (shared by copies: it never changes), its frames,
    // and how far into it the next frame stands; the source stays where
    // the stretch began, and m_repeatServed frames have come from it since.
    std::shared_ptr<const std::vector<uint8_t>> m_repeat;
    int64_t m_repeatFrames = 0;
    int64_t m_repeatAt = 0;
    uint64_t m_repeatServed = 0;
    bool m_repeatTried = false;  // since the last change: none is made again
};

}  // namespace zv::signals
