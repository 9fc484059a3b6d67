// SPDX-License-Identifier: GPL-3.0-or-later
// The signal engine: what a playback or a save renders from, and its renderers.
//
// A SignalEngine renders its owner's settings (what the user chose) with the
// step factors, the gain-scaled sine tables and their oscillator phases, the
// white-noise sequence and the pink-noise source, into buffers it is given
// or, for a save, its own render buffer. Where a playback stands, and the
// blocks it hands the device, belong to the playback controller.
//
// Threading: everything here runs on the thread that owns the engine (the
// UI thread in the window program). Nothing locks.
//
// Memory: buffers and tables come from an Allocator and may be
// missing after a failed allocation; every renderer then does nothing rather
// than touch the missing block.
#pragma once

#include "engine/numeric.h"
#include "engine/render_limits.h"
#include "engine/sample_writer.h"
#include "engine/signal_choices.h"
#include "engine/signal_settings.h"
#include "format/pcm_format.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zv {

namespace riff {
class File;
}

inline constexpr int32_t kSineTableLength = 32768;
inline constexpr uint32_t kPhaseMask = 0x3FFFFFFF;  // 30-bit phase accumulator

// What the engine asks of whoever owns it: messages to the user and the
// busy cursor during a long render.
class EngineHost {
public:
    virtual ~EngineHost() = default;
    // A plain message with one OK button.
    virtual void showMessage(const std::string& text) = 0;
    // The hourglass cursor on (true) or back to the default (false).
    virtual void setBusy(bool busy) = 0;
};

// Source of the engine's memory blocks. Allocate returns zero-filled
// memory or null.
class Allocator {
public:
    virtual ~Allocator() = default;
    virtual void* allocate(size_t bytes) = 0;
    virtual void free(void* block) = 0;
};
Allocator& defaultAllocator();

// Number of the half-octave that f lies in: Trunc(Log10(f) * 6.64385618977431).
int32_t halfOctaveIndex(long double f);
// Frequency of a manual-frequency bar at `position` in max..min: position max
// gives F1, min gives F2, evenly spaced in hertz (linear) or in log frequency.
// A bar whose max is not above min stands at F1.
long double manualBarFrequency(int32_t f1, int32_t f2, SweepLaw law, int32_t max, int32_t min, int32_t position);
// The position of such a bar nearest to frequency f, held to max..min: where
// a bar stands for a tone stepped off its last position.
int32_t manualBarPosition(int32_t f1, int32_t f2, SweepLaw law, int32_t max, int32_t min, long double f);
// Fills table (kSineTableLength samples) with one sine period scaled by
// gain, quarter-wave symmetric.
void buildSineTable(int16_t* table, long double gain);

// Which side of the stereo pair a channel's samples take.
enum class Channel { Left, Right };

// The two oscillators' phase accumulators.
struct Phases {
    uint32_t left = 0;
    uint32_t right = 0;
    bool operator==(const Phases&) const = default;
};

// How a stepped signal moves from one step to the next: the log law's
// factors up and down, the linear law's hertz.
struct StepFactors {
    long double logUp = 0;
    long double logDown = 0;
    long double linear = 0;
};

// A channel's sine table: whether it matches the gain it was last built
// with, and that gain (-1 before the first build).
struct TableState {
    bool valid = false;
    long double gain = 0;
};

class SignalEngine {
public:
    // Start-up: allocates its render buffer and the sine tables (reporting a
    // failure through the host and going on) and points the settings'
    // pink-noise source at "pink.wav" beside the executable. The engine
    // renders what settings hold whenever it renders; their owner keeps them
    // alive.
    SignalEngine(SignalSettings& settings, EngineHost& host, Allocator& allocator = defaultAllocator());
    // Shutdown: gives back every block allocated, the pink-noise source too.
    ~SignalEngine();
    SignalEngine(const SignalEngine&) = delete;
    SignalEngine& operator=(const SignalEngine&) = delete;

    // The level check one second after a level change: marks a table stale
    // when its gain changed. True when either did (the output must restart).
    bool markStaleTables();
    // Both tables are rebuilt before their next use, whatever their gains.
    void markTablesStale();
    // Rebuild a table only while it is stale.
    void ensureLeftTable();
    void ensureRightTable();
    void ensureTables();
    TableState tableState(Channel channel) const;
    // The channel's sine table (kSineTableLength samples), null when its
    // memory is missing.
    const int16_t* sineTable(Channel channel) const;

    // Where the oscillators stand; a playback starts them at zero, a save
    // runs them on from wherever the last render left them.
    Phases phases() const { return m_phases; }
    void setPhases(Phases phases) { m_phases = phases; }
    void resetPhases() { m_phases = {}; }

    // The renderers write stereo frames of settings().format (its rate and
    // sample format) into byte buffers holding a sample buffer of that rate:
    // bufferFrames(rate) frames, at most kMaxBufferBytes.

    // Writes `frames` samples of one channel into buffer, starting at frame
    // startFrame, advancing `phase` by the frequency's increment per frame:
    // Round((frequency * 2^30) * c), c the 80-bit value nearest to 1/rate.
    // 16-bit samples without dither come from the channel's sine table; the
    // other formats (and dithered 16-bit) from a precise oscillator on the
    // same phases, each sample within 1 least significant bit (24-bit) or
    // 2^-23 (float) of gain * fullScale * sin(2 pi phase / 2^30). Raises the
    // invalid-operation fault for a frequency of twice the rate or more,
    // before writing. Frames past the sample buffer are not written.
    void oscillate(Channel channel, uint8_t* buffer, long double frequency, uint32_t& phase, int32_t startFrame,
                   int32_t frames);
    // One block of a stepped signal: `frames` stereo frames into buffer, the
    // left channel at leftHz and the right at rightHz, the engine's phases
    // running on.
    void renderStep(uint8_t* buffer, int32_t frames, long double leftHz, long double rightHz);

    // Looping renderers: each fills buffer from its start and returns the
    // number of frames in one loop period.
    int32_t fillFastSweep(uint8_t* buffer, int32_t steps);
    int32_t fillWhiteNoise(uint8_t* buffer);
    int32_t fillPinkNoise(uint8_t* buffer);  // 0 when no source can be had

    // The same renderers over 16-bit buffers of kBufferSamples samples, for
    // callers that render the default 44100 Hz 16-bit format; they render
    // nothing (and return 0) in any other format. oscillate's start is a
    // sample index here (an even one: frame start / 2), as the buffer counts
    // samples.
    void oscillate(Channel channel, int16_t* buffer, long double frequency, uint32_t& phase, int32_t start,
                   int32_t frames);
    void renderStep(int16_t* buffer, int32_t frames, long double leftHz, long double rightHz);
    int32_t fillFastSweep(int16_t* buffer, int32_t steps);
    int32_t fillWhiteNoise(int16_t* buffer);
    int32_t fillPinkNoise(int16_t* buffer);

    // Reads the pink-noise source for the rate of settings().format from path,
    // or from the built-in source of that rate when path names pink.wav
    // beside the program, showing one message through the host when the file
    // cannot be used. A source is 16-bit mono at one of kFrameRates holding
    // at least 1.3 s; one at another rate than the one in use is converted.
    void loadPinkNoise(const std::string& path);
    // The same checks, messages and reading over a file already open, on disk
    // or in memory, from its position; path only names it in the messages.
    void loadPinkNoise(riff::File& file, const std::string& path);
    // Gives back the pink-noise source, if one is loaded.
    void dropPinkNoise();
    bool hasPinkSource() const { return m_pinkSource != nullptr; }
    // The loaded source's bufferFrames(pinkSourceRate()) mono samples, or null.
    const int16_t* pinkSource() const { return m_pinkSource; }
    // The rate the loaded source plays at (0 with none): the rate in use when
    // it was loaded.
    int32_t pinkSourceRate() const { return m_pinkRate; }
    // The white-noise sequence's present seed (0 at start-up).
    uint32_t noiseSeed() const { return m_random.seed(); }

    // Prepares the present signal for a playback: the tables made good, the
    // step factors of a stepped signal worked out, and a looping signal's
    // period rendered into loopBuffer (bytes of the format, as the
    // renderers take). Returns the frames of that period for the looping
    // kinds, 0 otherwise.
    int32_t preparePlayback(uint8_t* loopBuffer);
    int32_t preparePlayback(int16_t* loopBuffer);  // the 16-bit view, as above
    // Prepares the present signal for a save and renders it into file, which
    // stands inside an open data chunk (nothing is written with file null):
    // a looping signal's period, through the render buffer, or every step
    // of a slow or programmed sweep. Returns the looping period's frames, 0
    // otherwise.
    int32_t prepareSweep(riff::File* file);
    // The bytes the last save left (kMaxBufferBytes): a looping signal's
    // period after prepareSweep. Null when the render buffer's memory is
    // missing.
    const uint8_t* renderBytes() const { return m_renderBuffer; }
    // The same as 16-bit samples, for the default format.
    const int16_t* renderBuffer() const { return reinterpret_cast<const int16_t*>(m_renderBuffer); }

    // Renders `frames` frames of a manual or fixed tone at F1 into file
    // (frames * bytesPerFrame bytes of the format), one
    // buffer at a time, the phases running on from block to block as in a
    // playback (and from the last render, as a sweep's do). Stops at a
    // failed write; nothing without a render buffer.
    void renderTone(riff::File* file, uint64_t frames);

    // Why the present settings cannot be rendered, or "" when they can:
    // missing memory, F1 or F2 outside 1 .. highestToneHz(rate) for the kinds
    // that use them, a step length outside 1..1300 ms or a step count below 1.
    std::string renderProblem() const;

    // Frames of a sample buffer at the rate rendered: bufferFrames(rate), or
    // 0 for a rate the engine does not render (then nothing is written).
    int32_t sampleBufferFrames() const
    {
        return isFrameRate(m_settings.format.rate) ? bufferFrames(m_settings.format.rate) : 0;
    }
    // Frames per block of a stepped signal: (step_ms * rate) div 1000, held
    // to a sample buffer of the rate.
    int32_t blockFrames() const;
    // Frames per block of a manual or fixed tone, in a playback and in a
    // save alike, so that both render the same samples: blockFrames(), and
    // for a manual tone at most 40 ms of the rate (a step is heard soon).
    int32_t toneBlockFrames() const;

    // The factors of the present signal, as the last preparation left them.
    StepFactors stepFactors() const { return m_steps; }
    // The frequency of the step after one at f in a slow or programmed
    // sweep: f + linear (linear law) or f * logUp (log law), in the long
    // double arithmetic that a save and a playback share, so both carry each
    // step from the one before to the same bits.
    long double nextStepFrequency(long double f) const;

    // What the user chose, as the engine's owner holds it.
    SignalSettings& settings() { return m_settings; }
    const SignalSettings& settings() const { return m_settings; }

private:
    // One loop period of a looping signal into buffer; its frames.
    int32_t fillLoop(uint8_t* buffer);
    // True when the format is the default one the 16-bit views render.
    bool rendersDefaultFormat() const { return m_settings.format == StreamFormat{}; }
    // The dither of the next integer sample, or null when it is off.
    Dither* dither() { return m_settings.dither ? &m_dither : nullptr; }
    // The tables made good and, for a stepped signal, its step factors.
    void prepare();
    // Every step of a slow or programmed sweep into file, one block each,
    // the phases running on from step to step.
    void renderSteps(riff::File* file);
    // Renders `blocks` blocks (`bytes` in all), render(i, buffer) filling
    // block i into buffer (room for kMaxBufferBytes) and giving its bytes,
    // and writes each into file in order; stops at a write that comes short.
    void writeBlocks(riff::File* file, uint64_t blocks, uint64_t bytes,
                     const std::function<int32_t(uint64_t, uint8_t*)>& render);
    // Noise fills record the gains they rendered with, for the level check.
    void recordNoiseGains();

    // A gain-scaled sine table and what it was built with.
    struct Table {
        int16_t* samples = nullptr;
        bool valid = false;
        long double gain = -1.0L;
        // What the precise oscillator scales by: the gain the table was
        // built with, negated for an anti-phase right channel.
        long double amplitude = 0;
    };

    SignalSettings& m_settings;
    EngineHost& m_host;
    Allocator& m_allocator;
    Phases m_phases;
    Table m_left;
    Table m_right;
    StepFactors m_steps;
    int16_t* m_pinkSource = nullptr;
    int32_t m_pinkRate = 0;
    // What a save renders a loop or a step into, kMaxBufferBytes.
    uint8_t* m_renderBuffer = nullptr;
    // The pseudo-random sequence of white noise, from seed 0 at start-up.
    Random m_random;
    // The dither's own sequence.
    Dither m_dither;
};

}  // namespace zv
