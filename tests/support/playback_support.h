// SPDX-License-Identifier: GPL-3.0-or-later
// Fixtures for the playback tests: a window stand-in that records what the
// playback code shows, and pumps device events while a stop waits.
#pragma once

#include "audio/output_device.h"
#include "playback/playback_controller.h"
#include "playback/playback_view.h"
#include "scripted_device.h"
#include "test_support.h"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zv::test {

class RecordingView : public PlaybackView {
public:
    explicit RecordingView(audio::EventQueue& queue) : m_queue(queue) {}

    // The control whose handleDeviceEvent receives the pumped events.
    PlaybackController* control = nullptr;

    std::string f1Text = "300";
    std::string f2Text = "3000";
    bool octaveMarker = false;
    bool lastMarkerEnabled = false;
    char decimalMark = '.';

    std::map<Control, bool> enabled;  // last state set per control
    std::string startCaption = "&Start";
    std::string nowCaption;
    bool nowVisible = false;
    std::vector<std::string> nowCaptions;  // every caption set, in order
    std::string lastMarker;
    std::vector<std::string> lastMarkers;
    LampState led = LampState::Idle;
    std::vector<std::string> warnings;
    std::vector<std::string> messages;
    std::string formatNotice;  // the status line's conversion notice
    std::optional<long double> manualLeft;
    std::optional<long double> manualRight;
    int manualCalls = 0;
    std::vector<std::pair<long double, long double>> manualShown;  // every step's frequencies shown, in order
    int passes = 0;
    // A pass that found nothing to do more often than this means the wait
    // would never end: the test fails instead of hanging.
    int idlePassLimit = 1000;
    int passWaitMs = 0;  // how long one pass waits for an event (real devices)
    // Run at each pass of a stop's wait: what the user does meanwhile.
    std::function<void()> onPass;

    std::string startFrequencyText() override { return f1Text; }
    std::string endFrequencyText() override { return f2Text; }
    bool halfOctaveMarkersWanted() override { return octaveMarker; }
    bool lastMarkerLabelEnabled() override { return lastMarkerEnabled; }
    char decimalSeparator() override { return decimalMark; }
    // The manual bars stand at manualLeft and manualRight; where none is
    // set, the tone starts at F1.
    void applyManualFrequencies() override
    {
        ++manualCalls;
        if (control && manualLeft)
            control->setManualFrequency(Channel::Left, *manualLeft);
        if (control && manualRight)
            control->setManualFrequency(Channel::Right, *manualRight);
    }
    void setControlEnabled(Control c, bool on) override { enabled[c] = on; }
    void setStartButtonText(const std::string& s) override { startCaption = s; }
    void setNowPlayingText(const std::string& s) override
    {
        nowCaption = s;
        nowCaptions.push_back(s);
    }
    void setNowPlayingVisible(bool v) override { nowVisible = v; }
    void setLastMarkerText(const std::string& s) override
    {
        lastMarker = s;
        lastMarkers.push_back(s);
    }
    void showManualFrequencies(long double left, long double right) override { manualShown.emplace_back(left, right); }
    void setLampState(LampState c) override { led = c; }
    void showWarning(const std::string& s) override { warnings.push_back(s); }
    void showMessage(const std::string& s) override { messages.push_back(s); }
    void setFormatNotice(const std::string& s) override { formatNotice = s; }

    void waitForNextEvent() override
    {
        ++passes;
        if (onPass)
            onPass();
        if (!pump(passWaitMs) && ++m_idle > idlePassLimit)
            throw std::runtime_error("the stop waits for an event that never comes");
    }

    // Hands every pending event to the control; true if there was one.
    bool pump(int waitMs = 0)
    {
        audio::DeviceEvent event;
        bool any = false;
        while (any ? m_queue.tryTake(event) : m_queue.waitTake(event, waitMs)) {
            any = true;
            m_idle = 0;
            if (control)
                control->handleDeviceEvent(event);
        }
        return any;
    }

    bool isEnabled(Control c) const
    {
        auto it = enabled.find(c);
        return it == enabled.end() || it->second;
    }

private:
    audio::EventQueue& m_queue;
    int m_idle = 0;
};

// A generator with the playback around it: a scripted device and a window
// stand-in whose event pump the test turns.
struct ScriptedPlayback {
    RecordingHost host;
    SignalSettings settings;
    SignalEngine engine{settings, host};
    audio::EventQueue queue;
    audio::ScriptedDevice dev{queue};
    RecordingView view{queue};
    PlaybackController control{engine, dev, view};

    ScriptedPlayback() { view.control = &control; }
};

}  // namespace zv::test
