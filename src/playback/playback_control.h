// Starting, feeding and stopping the output device for the generator's
// present signal.
//
// A playback lasts from a successful open of the device to its close event.
// Looping signals (fast sweeps, noises) queue one buffer that the device
// repeats until a stop. Stepped signals stream one block per step through
// the generator's two headers: each block that comes back from the device is
// refilled with the next step, so the device may hold the steps well ahead
// of the speaker. A manual tone's step replaces what the device holds that
// the speaker has not yet reached, so it is heard soon however deep the
// buffering. What the window shows for a block (the frequency now playing,
// the last half-octave marker) changes when the device reports the block
// heard. A slow or programmed sweep ends by itself once its last block
// has been heard.
//
// Everything runs on the thread that owns the generator. Device events reach
// handleDeviceEvent one at a time, from the owner's event loop.
#pragma once

#include "audio/output_device.h"
#include "generator.h"
#include "playback_view.h"

#include <cstdint>
#include <deque>
#include <string>

namespace zv {

inline constexpr int kKeyPageUp = 33;
inline constexpr int kKeyPageDown = 34;

class PlaybackControl {
public:
    PlaybackControl(Generator& generator, audio::OutputDevice& device, PlaybackView& view);

    // Starts a playback of the present signal, stopping a running one first.
    void StartOutput();
    // Stops the running playback and returns once the device has closed,
    // handling events meanwhile. Nothing when nothing plays.
    void StopOutput();
    // StartOutput if a playback runs: a setting changed and must be heard.
    void RestartIfPlaying();
    // The Start button: stop when playing, else start.
    void btnStartClick();
    // A key on the Start button: Page Up / Page Down ask for a manual step.
    void btnStartKeyDown(int key);

    // A device event, from the owner's event loop. Events of an earlier
    // playback are dropped.
    void handleDeviceEvent(const audio::DeviceEvent& event);

    // The device's notifications.
    void deviceOpened();
    void blockReturned(audio::StreamBlock* header);
    void blockHeard(uintptr_t block);
    void deviceClosed();
    // Fills the header's buffer with the next step, queues it, advances.
    void FillBlock(audio::StreamBlock* header);

    // A stop is waiting for the device to close.
    bool StopWaiting() const { return m_stop_waiting; }
    // Blocks written in this playback whose done event is not yet handled.
    int InFlight() const { return m_in_flight; }
    // Gaps the device reported in the present (or last) playback.
    uint64_t Underflows() const { return m_device.playbackUnderflows(); }

private:
    // A block written and not yet heard: what the window shows once it is,
    // and the oscillator as it stood when the block began, to render it
    // anew should it be taken back.
    struct WrittenBlock {
        uintptr_t block;
        long double frequency;
        bool marker;  // a silent half-octave marker
        long double rightFrequency;
        uint32_t phaseLeft;
        uint32_t phaseRight;
    };

    // Ends the playback without waiting: no further block is queued, the
    // device is reset, and closed at once when nothing is left to come back.
    void EndPlayback();
    void SetPlayingControlsEnabled(bool enabled);
    // A manual step while the device holds the tone well ahead: the blocks
    // it has not played are taken back, and rendered anew with the step.
    void StepAtOnce();

    Generator& m_gen;
    audio::OutputDevice& m_device;
    PlaybackView& m_view;
    uint64_t m_playback = 0;  // the device's number of this playback
    int m_in_flight = 0;
    bool m_stop_waiting = false;
    bool m_failure_shown = false;
    bool m_draining = false;     // the last block is written; waiting for it to be heard
    uintptr_t m_next_block = 0;  // number of the next block written, its StreamBlock::id
    std::deque<WrittenBlock> m_unheard;
    std::string m_last_now;  // the manual tone's caption last shown
};

// The message for a failed open of the output device, with the device's
// reason on a line of its own.
std::string OpenFailureText(uint32_t code, char decimalSeparator, const std::string& reason = {});

} // namespace zv
