// SPDX-License-Identifier: GPL-3.0-or-later
// The input device as a measurement sees it: the sound server's sources
// (microphones, line inputs, and the monitors of outputs, for a loopback),
// listed, and one of them recorded in float at a chosen rate.
//
// As the output device does, it answers through a queue: Opened once the
// recording runs, Frames as the server delivers them (in order, each with
// the recorded index of its first frame, counted from the open), Closed
// after close(), and Failed (the server went away or refused the stream) or
// InputLost (the source went away) when the recording ends by itself. The
// events are posted from the library's thread and taken on the owner's, one
// at a time, in the order posted; none inside the call that caused it.
//
// The recording's clock (clockPoint()) places its frames on the system
// clock, as the output's speakerClock() places the playback's: see
// frame_clock.h for how a frame played maps to the frame recorded.
#pragma once

#include "audio/frame_clock.h"
#include "audio/output_device.h"
#include "format/pcm_format.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::audio {

// One of the sound server's inputs (a source).
struct Input {
    std::string name;         // the server's name for it, stable between runs
    std::string description;  // what the user knows it by
    bool isDefault = false;   // the server's default input
    // The output it is the monitor of (its name), for a loopback; empty
    // for a microphone or line input.
    std::string monitorOf;
    // Its own rate and sample format, as Output::format; its channels.
    std::optional<StreamFormat> format;
    uint32_t channels = 0;

    bool isMonitor() const { return !monitorOf.empty(); }
};

// The server's inputs, its default first; or, when they could not be asked
// for, why not.
struct InputList {
    std::vector<Input> inputs;
    std::string error;
};

// Mono takes the source's first channel; All, every channel it has,
// interleaved.
enum class InputChannels { Mono, All };

enum class InputEventKind { Opened, Frames, Closed, Failed, InputLost };

struct InputEvent {
    InputEventKind kind = InputEventKind::Opened;
    uint64_t recordingId = 0;  // the open it belongs to, see InputDevice::recordingId
    // Frames: the recorded index of the first frame, and the samples,
    // interleaved, channels() a frame. A stretch the server lost arrives
    // as silence in its place, so the indexes run on without a gap.
    uint64_t firstFrame = 0;
    std::vector<float> samples;
    std::string text;  // Failed and InputLost: what happened, in plain words
};

// Thread-safe first-in first-out queue of input events: any thread posts,
// one takes; posting never waits for the taker.
class InputQueue {
public:
    void post(InputEvent event)
    {
        std::function<void()> wakeup;
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
            wakeup = m_wakeup;
        }
        m_posted.notify_one();
        if (wakeup)
            wakeup();
    }
    bool tryTake(InputEvent& event)
    {
        std::lock_guard lock(m_mutex);
        return takeLocked(event);
    }
    // Waits up to `timeoutMs` (negative: no limit) for an event.
    bool waitTake(InputEvent& event, int timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        const auto ready = [this] { return !m_events.empty(); };
        if (timeoutMs < 0)
            m_posted.wait(lock, ready);
        else
            m_posted.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        return takeLocked(event);
    }
    size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    // Called after every post, on the posting thread, outside the lock.
    void setWakeup(std::function<void()> wakeup)
    {
        std::lock_guard lock(m_mutex);
        m_wakeup = std::move(wakeup);
    }

private:
    bool takeLocked(InputEvent& event)
    {
        if (m_events.empty())
            return false;
        event = std::move(m_events.front());
        m_events.pop_front();
        return true;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<InputEvent> m_events;
    std::function<void()> m_wakeup;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;

    // Asks the server for its inputs, connecting first when need be.
    virtual InputList listInputs() = 0;

    // Starts recording the input of this name (empty: the server's default)
    // in 32-bit float at `rate` (one of kFrameRates: the playback's), the
    // server converting from the source's own format. 0: recording, an
    // Opened event follows; kBadFormat: the rate is refused; anything else
    // an error code, with openFailureReason() saying why. Opening while a
    // recording runs is refused (kAllocated).
    virtual uint32_t open(const std::string& name, int32_t rate, InputChannels channels) = 0;
    // Stops recording; Closed follows, and no Frames after it. Fails without
    // effect (kInvalidHandle) when nothing records.
    virtual uint32_t close() = 0;
    virtual bool isOpen() const = 0;
    virtual std::string openFailureReason() const = 0;

    // The present (or last) recording's channels a frame and rate.
    virtual uint32_t channels() const = 0;
    virtual int32_t rate() const = 0;
    // Number of the present (or last) open; every event carries it.
    virtual uint64_t recordingId() const = 0;

    // Where the present recording stands on the system clock (see
    // frame_clock.h): the recorded frame that holds what reached the input
    // at that moment; nothing until the server has answered about it.
    virtual std::optional<ClockPoint> clockPoint() const = 0;
};

// The recorded frame of `input`'s present recording that holds what the
// speaker plays as frame `outputFrame` of `output`'s present playback (see
// recordedFrameAtOutputFrame in frame_clock.h for its accuracy), the
// recording at the playback's rate; nothing until the server has answered
// about both clocks.
inline std::optional<int64_t> recordedFrameAtOutputFrame(const OutputDevice& output, const InputDevice& input,
                                                         uint64_t outputFrame)
{
    const std::optional<ClockPoint> played = output.speakerClock();
    const std::optional<ClockPoint> recorded = input.clockPoint();
    if (!played || !recorded)
        return std::nullopt;
    return recordedFrameAtOutputFrame(*played, *recorded, input.rate(), outputFrame);
}

}  // namespace zv::audio
