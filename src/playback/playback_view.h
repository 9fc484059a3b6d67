// SPDX-License-Identifier: GPL-3.0-or-later
// What the playback code asks of the window that shows it.
//
// The window implements this; tests record it.
#pragma once

#include <string>

namespace zv {

enum class Control {
    ChannelModeGroup,
    HalfOctaveMarkerGroup,
    HalfOctaveMarkerCheck,
    StartFrequency,
    EndFrequency,
    LeftLevel,
    RightLevel,
    LeftLevelReadout,
    RightLevelReadout,
    LeftOn,
    RightOn,
    RangeGroup,
    SweepLawGroup,
    SignalGroup,
};

// The lamp: dim green while idle, bright lime while playing.
enum class LampState { Idle, Playing };

class PlaybackView {
public:
    virtual ~PlaybackView() = default;

    // --- Read at each start. ---
    virtual std::string startFrequencyText() = 0;
    virtual std::string endFrequencyText() = 0;
    virtual bool halfOctaveMarkersWanted() = 0;
    // The "Last at:" label is enabled exactly when the signal is a slow sweep.
    virtual bool lastMarkerLabelEnabled() = 0;
    virtual char decimalSeparator() = 0;
    // A manual tone is starting: hand the manual-frequency bars' frequencies,
    // for the F1 and F2 just taken, to setManualFrequency, exactly as if the
    // left and then the right bar had moved.
    virtual void applyManualFrequencies() = 0;

    // --- Shown. ---
    virtual void setControlEnabled(Control control, bool enabled) = 0;
    virtual void setStartButtonText(const std::string& caption) = 0;
    virtual void setNowPlayingText(const std::string& caption) = 0;
    virtual void setNowPlayingVisible(bool visible) = 0;
    virtual void setLastMarkerText(const std::string& caption) = 0;
    // A Page Up or Page Down was taken into the manual tone: each channel now
    // plays at its frequency here, which the manual bars and their captions
    // show from now on.
    virtual void showManualFrequencies(long double leftHz, long double rightHz) = 0;
    virtual void setLampState(LampState colour) = 0;
    // A warning dialog with one OK button.
    virtual void showWarning(const std::string& text) = 0;
    // A plain message box with one OK button.
    virtual void showMessage(const std::string& text) = 0;
    // The status line: that the sound server converts the playback just
    // started, in plain words; "" when nothing converts it.
    virtual void setFormatNotice(const std::string& text) { static_cast<void>(text); }

    // One pass of the owner's event loop while a stop waits for the device to
    // close: handles every kind of pending event, the device's included, and
    // may block until the next one arrives.
    virtual void waitForNextEvent() = 0;
};

}  // namespace zv
