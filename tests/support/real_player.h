// SPDX-License-Identifier: GPL-3.0-or-later
// The generator, the real sound device and the playback control, with a
// stand-in window whose event pump the test turns: what the sound tests
// play through. Only for programs that link the real device.
#pragma once

#include "audio/event_queue.h"
#include "audio/pulse_device.h"
#include "engine/signal_engine.h"
#include "format/pcm_format.h"
#include "playback/playback_controller.h"
#include "support/playback_support.h"
#include "support/test_support.h"

#include <chrono>
#include <optional>

namespace zv::test {

struct RealPlayer {
    using Clock = std::chrono::steady_clock;

    RecordingHost host;
    SignalSettings settings;
    SignalEngine engine{settings, host};
    audio::EventQueue queue;
    audio::PulseDevice device{queue};
    RecordingView view{queue};
    PlaybackController control{engine, device, view};

    // `fixed`: the format every playback takes; nothing: the output's own.
    explicit RealPlayer(std::optional<StreamFormat> fixed = std::nullopt)
    {
        view.control = &control;
        view.passWaitMs = 10;  // a stop's wait blocks on the queue instead of spinning
        control.setFixedFormat(fixed);
    }

    // Hands device events to the control for `time`.
    void pumpFor(Clock::duration time)
    {
        const auto end = Clock::now() + time;
        while (Clock::now() < end)
            view.pump(10);
    }

    // Pumps until the device has closed, for at most `limit`; true if it did.
    bool pumpUntilClosed(Clock::duration limit)
    {
        const auto end = Clock::now() + limit;
        while (!control.isClosed() && Clock::now() < end)
            view.pump(10);
        return control.isClosed();
    }
};

}  // namespace zv::test
