// SPDX-License-Identifier: GPL-3.0-or-later
// What an output device tells the thread that owns the playback, and the
// queue that carries it there.
#pragma once

#include "audio/stream_block.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace zv::audio {

// OutputLost: the output chosen for the playback went away (or the server
// moved the playback elsewhere), and the device plays no more; its text says
// which output and what happened.
enum class EventKind { Opened, BlockReturned, BlockHeard, Drained, Closed, Failed, OutputLost };

struct DeviceEvent {
    DeviceEvent() = default;
    DeviceEvent(EventKind eventKind, uint64_t playback, StreamBlock* returned = nullptr, uintptr_t heard = 0,
                std::string failure = {})
        : kind(eventKind), block(returned), blockId(heard), playbackId(playback), text(std::move(failure))
    {
    }

    EventKind kind = EventKind::Opened;
    StreamBlock* block = nullptr;  // BlockReturned only
    uintptr_t blockId = 0;         // BlockHeard only: the block's id when it was written
    uint64_t playbackId = 0;       // the open it belongs to, see OutputDevice::playbackId
    std::string text;              // Failed and OutputLost only
};

// Thread-safe first-in first-out queue of device events. Any thread may post;
// one thread takes. Posting never waits for the taker.
class EventQueue {
public:
    void post(DeviceEvent event);
    // The next event, if any, without waiting.
    bool tryTake(DeviceEvent& event);
    // Waits until an event is posted, interrupt() is called or `timeoutMs`
    // passes (negative: no limit); then behaves as tryTake().
    bool waitTake(DeviceEvent& event, int timeoutMs);
    // Wakes a waitTake() without an event (from any ordinary thread).
    void interrupt();
    size_t size() const;
    // Called after every post, on the posting thread, outside the queue's
    // lock: lets an event loop schedule a drain on its own thread.
    void setWakeup(std::function<void()> wakeup);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<DeviceEvent> m_events;
    bool m_interrupted = false;
    std::function<void()> m_wakeup;
};

}  // namespace zv::audio
