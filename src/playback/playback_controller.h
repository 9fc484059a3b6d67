// SPDX-License-Identifier: GPL-3.0-or-later
// Starting, feeding and stopping the output device for the engine's
// present signal.
//
// A playback lasts from a successful open of the device to its close event.
// Looping signals (fast sweeps, noises) queue one buffer that the device
// repeats until a stop. Stepped signals stream one block per step through
// the controller's two blocks: each block that comes back from the device is
// refilled with the next step, so the device may hold the steps well ahead
// of the speaker. A manual tone's step replaces what the device holds that
// the speaker has not yet reached, so it is heard soon however deep the
// buffering. What the window shows for a block (the frequency now playing,
// the last half-octave marker) changes when the device reports the block
// heard. A slow or programmed sweep ends by itself once its last block
// has been heard.
//
// A test signal (a SignalRenderer, startSignal) streams in blocks of about
// 20 ms through the same two blocks, a copy of the renderer kept for each
// block written and not yet heard: a live change (changeSignal) takes back
// what the speaker has not reached and renders it anew from the copy of
// the first block taken back, with the change.
//
// Everything runs on the thread that owns the engine. Device events reach
// handleDeviceEvent one at a time, from the owner's event loop.
#pragma once

#include "audio/output_device.h"
#include "engine/signal_engine.h"
#include "playback/device_blocks.h"
#include "playback/playback_view.h"
#include "signals/signal_renderer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zv {

// Where a stepped playback stands: the frequencies the next block takes, the
// blocks queued and come back, a manual step not yet taken, and the
// half-octave markers of a slow sweep.
struct PlaybackCursor {
    long double leftHz = 0;
    long double rightHz = 0;
    long double queuedHz = 0;  // the left frequency of the block queued last
    int32_t blocksWritten = 0;
    int32_t blocksReturned = 0;
    bool allStepsQueued = false;
    ManualStep pendingManualStep = ManualStep::None;
    int32_t lastMarkedHalfOctave = 0;
    int32_t nextHalfOctave = 0;
};

// Where a playback stands, from a start to the device's close.
enum class PlaybackState : uint8_t {
    Idle,      // nothing started yet (or every start refused)
    Opening,   // the device opened; its Opened event not yet handled
    Playing,   // blocks written, refilled as they come back
    Draining,  // every step written and back; waiting for the last to be heard
    Stopping,  // a stop, an end or a failure: nothing more is queued
    Closed,    // the device of the last playback has closed
};

class PlaybackController {
public:
    // The two device blocks come from allocator; a start is refused while
    // any of them is missing.
    PlaybackController(SignalEngine& engine, audio::OutputDevice& device, PlaybackView& view,
                       Allocator& allocator = defaultAllocator());

    // Starts a playback of the present signal, stopping a running one first.
    void start();
    // Starts a playback of a test signal, stopping a running one first, in
    // the renderer's format (make it at chooseSignalFormat()). A signal of a
    // length of its own ends by itself once its last frame has been heard;
    // an endless one plays until stop(). Refused with a warning, as start()
    // refuses, when the device cannot open or the blocks are missing.
    void startSignal(std::unique_ptr<signals::SignalRenderer> renderer);
    // A live change of the test signal playing (its level, polarity or
    // frequencies through the renderer's setters); nothing when none plays.
    // Heard from the first block the speaker has not reached that the device
    // can take back (at once on a device that holds little ahead): those
    // blocks are rendered anew from where they began, with the change. The
    // renderer's gain ramps keep a level or polarity change click-free. Once
    // the end of a signal of a length of its own is all written, a change
    // is kept but nothing more is rendered.
    void changeSignal(const std::function<void(signals::SignalRenderer&)>& change);
    // A test signal plays (from startSignal to a stop or its end).
    bool isPlayingSignal() const { return isPlaying() && m_signal != nullptr; }
    // The format a test signal's playback renders at if started now: the
    // fixed one (setFixedFormat), else the output's own as the device tells
    // it, else 44100 Hz 16-bit; the choice start() makes.
    StreamFormat chooseSignalFormat();
    // Stops the running playback and returns once the device has closed,
    // handling events meanwhile. Nothing when nothing plays. The sound
    // fades out from what is heard, or from frame `fadeFrom` of the
    // playback when that is later; what plays before the fade is untouched.
    void stop(uint64_t fadeFrom = 0);
    // Starts again if a playback runs: a setting changed and must be heard.
    // Nothing while a test signal plays: its changes go through changeSignal.
    void restartIfPlaying();
    // The Start button: stop when playing, else start.
    void startOrStop();
    // Page Up / Page Down on the Start button: a manual tone steps up or down.
    void requestManualStep(ManualStep step);
    // Forgets a manual step asked for and not yet taken.
    void cancelManualStep() { m_cursor.pendingManualStep = ManualStep::None; }
    // A manual-frequency bar moved: a manual tone takes it from its next block.
    void setManualFrequency(Channel channel, long double hz);
    // Stops for good as the owner closes: no later event queues anything.
    void stopBeforeClosing();
    // What the playbacks render at, taken at each start: a fixed rate and
    // sample format, or nothing for the output's own (as the device tells
    // it at the start; 44100 Hz 16-bit when it says nothing).
    void setFixedFormat(std::optional<StreamFormat> format) { m_fixedFormat = format; }
    std::optional<StreamFormat> fixedFormat() const { return m_fixedFormat; }

    // A device event, from the owner's event loop. Events of an earlier
    // playback are dropped.
    void handleDeviceEvent(const audio::DeviceEvent& event);

    // The device's notifications.
    void deviceOpened();
    void blockReturned(audio::StreamBlock* block);
    void blockHeard(uintptr_t block);
    void deviceClosed();
    // Fills the block's buffer with the next step, queues it, advances.
    void queueNextStep(audio::StreamBlock* block);

    PlaybackState state() const { return m_state; }
    // From a start to a stop, or to the end of a sweep or a failure.
    bool isPlaying() const
    {
        return m_state == PlaybackState::Opening || m_state == PlaybackState::Playing ||
               m_state == PlaybackState::Draining;
    }
    // A stop or an end is under way, or done: nothing more is queued.
    bool isStopping() const { return m_state == PlaybackState::Stopping || m_state == PlaybackState::Closed; }
    // The device of the last playback has closed.
    bool isClosed() const { return m_state == PlaybackState::Closed; }
    const PlaybackCursor& cursor() const { return m_cursor; }
    // A stop is waiting for the device to close.
    bool isStopPending() const { return m_stopPending; }
    // Blocks written in this playback whose done event is not yet handled.
    int blocksInFlight() const { return m_blocksInFlight; }
    // From a successful open of the device to its close event.
    bool isDeviceOpen() const { return isPlaying() || m_state == PlaybackState::Stopping; }
    // The blocks handed to the device (0 or 1); null when missing.
    audio::StreamBlock* block(size_t i) const { return m_blocks.block(i); }
    // Gaps the device reported in the present (or last) playback.
    uint64_t underflows() const { return m_device.playbackUnderflows(); }

private:
    // A block written and not yet heard: what the window shows once it is,
    // and the oscillator as it stood when the block began, to render it
    // anew should it be taken back.
    struct WrittenBlock {
        uintptr_t block;
        long double frequency;
        bool marker;  // a silent half-octave marker
        long double rightFrequency;
        Phases phases;
        // The frequencies before the manual step this block took (its own
        // when it took none): where a take-back puts the oscillator.
        long double leftBeforeStep;
        long double rightBeforeStep;
    };

    // Ends the playback without waiting: no further block is queued, the
    // device is reset, and closed at once when nothing is left to come back.
    void endPlayback();
    void setSignalControlsEnabled(bool enabled);
    // A manual step while the device holds the tone well ahead: the blocks
    // it has not played are taken back, and rendered anew with the step.
    void stepAtOnce();
    // The format the starting playback renders at, into the settings, and
    // whether the sound server will convert it (shown once it opens).
    void chooseFormat();
    // The format chosen now, and the output's own when the device tells it.
    std::pair<StreamFormat, std::optional<StreamFormat>> formatChoice();
    // The first blocks of a test signal, once the device has opened.
    void startSignalBlocks();
    // Renders the test signal's next block into `block` and queues it.
    void queueSignalBlock(audio::StreamBlock* block);
    // Renders `frames` of signal and drops them.
    static void skipSignalFrames(signals::SignalRenderer& signal, int64_t frames);
    // Drops the live changes no block held by the device needs again.
    void forgetSignalChangesHeard();

    SignalEngine& m_engine;
    audio::OutputDevice& m_device;
    PlaybackView& m_view;
    DeviceBlocks m_blocks;
    PlaybackCursor m_cursor;
    PlaybackState m_state = PlaybackState::Idle;
    uint64_t m_playbackId = 0;  // the device's number of this playback
    int m_blocksInFlight = 0;
    bool m_stopPending = false;
    bool m_failureShown = false;
    uintptr_t m_nextBlock = 0;  // number of the next block written, its StreamBlock::id()
    std::deque<WrittenBlock> m_unheard;
    std::string m_lastNowText;  // the manual tone's caption last shown

    // A test signal written and not yet heard: its block's number, the
    // renderer as it stood when the block began, and how many live changes
    // had been made by then.
    struct SignalBlock {
        uintptr_t block;
        std::unique_ptr<signals::SignalRenderer> before;
        uint64_t changesBefore;
    };
    std::unique_ptr<signals::SignalRenderer> m_signal;  // the test signal playing; null for the old kinds
    std::deque<SignalBlock> m_signalUnheard;
    bool m_signalEnded = false;  // its last frame is written
    // The live changes still needed to render a block held by the device
    // anew: change number m_signalChangesBase + i is m_signalChanges[i].
    std::deque<std::function<void(signals::SignalRenderer&)>> m_signalChanges;
    uint64_t m_signalChangesBase = 0;

    std::optional<StreamFormat> m_fixedFormat;  // nothing: the output's own
    std::string m_formatNotice;                 // of the playback starting
};

// The message for a failed open of the output device, with the device's
// reason on a line of its own.
// A refused format names the one asked for (`format`).
std::string openFailureText(uint32_t code, char decimalSeparator, const std::string& reason = {},
                            StreamFormat format = {});
// Why the F1 and F2 texts cannot be taken for a signal of `kind`, or "" when
// they can: each box the signal takes must hold a whole number of hertz
// (parseDecimal); whether it is in range is the engine's renderProblem. The
// message names the highest tone of `rate`.
std::string frequencyTextProblem(SignalKind kind, const std::string& startText, const std::string& endText,
                                 int32_t rate = kFramesPerSecond);
// A stream format as the user reads it: "48000 Hz 24-bit".
std::string streamFormatText(StreamFormat format);
// What the sound server does to a playback at `played` on an output that
// runs at `own`, in plain words: it converts the rate when the two differ,
// and the samples when the output's are narrower; "" when it converts
// nothing.
std::string formatConversionText(StreamFormat played, StreamFormat own);
// The message for a chosen output that was not there at a start, so that the
// default output plays instead.
std::string outputFallbackText(const audio::Output& missing);
// The message for a playback ended because the output chosen for it went
// away (the device's reason: which output, and what happened).
std::string outputLostText(const std::string& reason);

}  // namespace zv
