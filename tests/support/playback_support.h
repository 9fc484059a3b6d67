// SPDX-License-Identifier: GPL-3.0-or-later
// Fixtures for the playback tests: a window stand-in that records what the
// playback code shows, and pumps device events while a stop waits.
#pragma once

#include "audio/output_device.h"
#include "playback_controller.h"
#include "playback_view.h"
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

    std::string f1_text = "300";
    std::string f2_text = "3000";
    bool octave_marker = false;
    bool last_marker_enabled = false;
    char decimal_separator = '.';

    std::map<Control, bool> enabled;  // last state set per control
    std::string start_caption = "&Start";
    std::string now_caption;
    bool now_visible = false;
    std::vector<std::string> now_captions;  // every caption set, in order
    std::string last_marker;
    std::vector<std::string> last_markers;
    LampState led = LampState::Idle;
    std::vector<std::string> warnings;
    std::vector<std::string> messages;
    std::optional<long double> manualLeft;
    std::optional<long double> manualRight;
    int manualCalls = 0;
    std::vector<std::pair<long double, long double>> manualShown;  // every step's frequencies shown, in order
    int passes = 0;
    // A pass that found nothing to do more often than this means the wait
    // would never end: the test fails instead of hanging.
    int idle_pass_limit = 1000;
    int wait_ms = 0;  // how long one pass waits for an event (real devices)
    // Run at each pass of a stop's wait: what the user does meanwhile.
    std::function<void()> on_pass;

    std::string startFrequencyText() override { return f1_text; }
    std::string endFrequencyText() override { return f2_text; }
    bool halfOctaveMarkersWanted() override { return octave_marker; }
    bool lastMarkerLabelEnabled() override { return last_marker_enabled; }
    char decimalSeparator() override { return decimal_separator; }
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
    void setStartButtonText(const std::string& s) override { start_caption = s; }
    void setNowPlayingText(const std::string& s) override
    {
        now_caption = s;
        now_captions.push_back(s);
    }
    void setNowPlayingVisible(bool v) override { now_visible = v; }
    void setLastMarkerText(const std::string& s) override
    {
        last_marker = s;
        last_markers.push_back(s);
    }
    void showManualFrequencies(long double left, long double right) override { manualShown.emplace_back(left, right); }
    void setLampState(LampState c) override { led = c; }
    void showWarning(const std::string& s) override { warnings.push_back(s); }
    void showMessage(const std::string& s) override { messages.push_back(s); }

    void waitForNextEvent() override
    {
        ++passes;
        if (on_pass)
            on_pass();
        if (!pump(wait_ms) && ++m_idle > idle_pass_limit)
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
    SignalEngine g{settings, host};
    audio::EventQueue queue;
    audio::ScriptedDevice dev{queue};
    RecordingView view{queue};
    PlaybackController control{g, dev, view};

    ScriptedPlayback() { view.control = &control; }
};

}  // namespace zv::test
