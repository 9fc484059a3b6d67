// What the playback code asks of the window that shows it.
//
// The window implements this; tests record it. Controls are named as the
// window names them.
#pragma once

#include <string>

namespace zv {

enum class Control {
    grpChannels,
    grpOctaveMarkers,
    chkOctaveMarker,
    edtF1,
    edtF2,
    tkbLeftLevel,
    tkbRightLevel,
    lblLeftLevel,
    lblRightLevel,
    chkLeft,
    chkRight,
    grpFrequencyRange,
    grpSweepMode,
    grpSweepSpeed,
};

// The lamp: dim green while idle, bright lime while playing.
enum class LedColour { Green, Lime };

class PlaybackView {
public:
    virtual ~PlaybackView() = default;

    // --- Read at each start. ---
    virtual std::string F1Text() = 0;
    virtual std::string F2Text() = 0;
    virtual bool OctaveMarkerChecked() = 0;
    // The "Last at:" label is enabled exactly when the sweep speed is slow.
    virtual bool LastMarkerEnabled() = 0;
    virtual char DecimalSeparator() = 0;

    // --- Shown. ---
    virtual void SetEnabled(Control control, bool enabled) = 0;
    virtual void SetStartCaption(const std::string& caption) = 0;
    virtual void SetNowCaption(const std::string& caption) = 0;  // lblFnow
    virtual void SetNowVisible(bool visible) = 0;
    virtual void SetLastMarkerCaption(const std::string& caption) = 0;  // lblLastMarker
    virtual void SetLedColour(LedColour colour) = 0;
    // A warning dialog with one OK button.
    virtual void ShowWarning(const std::string& text) = 0;
    // A plain message box with one OK button.
    virtual void ShowMessage(const std::string& text) = 0;

    // One pass of the owner's event loop while a stop waits for the device to
    // close: handles every kind of pending event, the device's included, and
    // may block until the next one arrives.
    virtual void ProcessMessages() = 0;
};

} // namespace zv
