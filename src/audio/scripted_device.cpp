/*
 * Stands in for an output device without making sound: calls are logged with their results, and
 * events go straight to the queue. Written blocks wait in order, the front one counting as the
 * block being heard, until CompleteNext() hands it back, called directly or by the callback that
 * write() gives to defer. Events are stamped with the playback number that open() advances.
 */
#include "scripted_device.h"

#include "mm_error.h"

#include <algorithm>

namespace zv::audio {

uint32_t ScriptedDevice::record(const char* op, StreamBlock* header, uint32_t result)
{
    calls.push_back({op, header, result});
    return result;
}

void ScriptedDevice::post(EventKind kind, StreamBlock* header)
{
    DeviceEvent event;
    event.kind = kind;
    event.header = header;
    event.playbackId = m_playback;
    m_queue.post(std::move(event));
}

void ScriptedDevice::postHeard()
{
    DeviceEvent event;
    event.kind = EventKind::BlockHeard;
    event.block = queued.front()->id;
    event.playbackId = m_playback;
    m_queue.post(std::move(event));
}

uint32_t ScriptedDevice::open(const PcmFormat& wanted)
{
    if (is_open)
        return record("open", nullptr, kAllocated);
    if (open_result != kNoError)
        return record("open", nullptr, open_result);
    format = wanted;
    is_open = true;
    m_draining = false;
    m_completionsToSkip = 0;
    // Advanced only by a successful open and left alone by close(), so the Closed event still
    // carries the number of the playback it ends.
    ++m_playback;
    post(EventKind::Opened, nullptr);
    return record("open", nullptr, kNoError);
}

uint32_t ScriptedDevice::prepare(StreamBlock* header)
{
    if (!is_open)
        return record("prepare", header, kInvalidHandle);
    header->set(BlockFlag::Prepared);
    return record("prepare", header, kNoError);
}

uint32_t ScriptedDevice::write(StreamBlock* header)
{
    if (!is_open)
        return record("write", header, kInvalidHandle);
    if (!header->has(BlockFlag::Prepared))
        return record("write", header, kUnprepared);
    if (refuse_writes > 0) {
        --refuse_writes;
        return record("write", header, kUnspecifiedError);
    }
    Block block;
    block.header = header;
    // Copied before markQueued() changes them, so the record shows the flags as the writer passed
    // them.
    block.flags = header->flags;
    block.loops = header->loopCount;
    // byteCount is in bytes and a sample takes two: 4096 bytes give 2048 samples.
    if (header->samples && keep_samples)
        block.samples.assign(header->samples, header->samples + header->byteCount / 2);
    blocks.push_back(std::move(block));
    header->markQueued();
    queued.push_back(header);
    // A block written to an empty queue is heard at once; a later one is announced when
    // CompleteNext() brings it to the front.
    if (queued.size() == 1)
        postHeard();
    // The callback completes whichever block is in front when it runs, not necessarily this one,
    // and leaves a looping block in place. It captures the device, which must still exist by then.
    if (defer)
        defer([this] {
            if (m_completionsToSkip > 0) {
                --m_completionsToSkip;
                return;
            }
            if (!queued.empty() && !queued.front()->loops())
                CompleteNext();
        });
    return record("write", header, kNoError);
}

// The returned block is posted before the next one's BlockHeard, or before Drained when a pending
// drain runs out of blocks.
bool ScriptedDevice::CompleteNext()
{
    if (queued.empty())
        return false;
    StreamBlock* header = queued.front();
    queued.pop_front();
    header->markReturned();
    post(EventKind::BlockReturned, header);
    if (!queued.empty())
        postHeard();
    else if (m_draining) {
        m_draining = false;
        post(EventKind::Drained, nullptr);
    }
    return true;
}

std::optional<uintptr_t> ScriptedDevice::takeBackUnheard()
{
    if (!is_open || queued.size() < 2) {
        record("takeBack", nullptr, kUnspecifiedError);
        return std::nullopt;
    }
    // Read before the loop erases this entry. With ids 7, 8 and 9 queued, 8 and 9 come back, 8 is
    // returned and 7 stays in front.
    const uintptr_t first = queued[1]->id;
    // Back in the order written, as the device hands blocks back.
    while (queued.size() > 1) {
        StreamBlock* header = queued[1];
        queued.erase(queued.begin() + 1);
        header->markReturned();
        post(EventKind::BlockReturned, header);
        // This block's write handed out a completion too, which would now finish some other block
        // early. With three blocks written and no completion run yet, taking back two makes the
        // next two completions do nothing and the third finish the front block.
        if (defer)
            ++m_completionsToSkip;
    }
    record("takeBack", nullptr, kNoError);
    return first;
}

uint32_t ScriptedDevice::drain()
{
    if (!is_open)
        return record("drain", nullptr, kInvalidHandle);
    if (queued.empty())
        post(EventKind::Drained, nullptr);
    else
        m_draining = true;
    return record("drain", nullptr, kNoError);
}

uint32_t ScriptedDevice::reset()
{
    if (!is_open)
        return record("reset", nullptr, kInvalidHandle);
    m_draining = false;
    // Nothing more plays: the blocks come back without being heard.
    while (!queued.empty()) {
        StreamBlock* header = queued.front();
        queued.pop_front();
        header->markReturned();
        post(EventKind::BlockReturned, header);
    }
    return record("reset", nullptr, kNoError);
}

uint32_t ScriptedDevice::close()
{
    if (!is_open)
        return record("close", nullptr, kInvalidHandle);
    if (!queued.empty())
        return record("close", nullptr, kStillPlaying);
    is_open = false;
    post(EventKind::Closed, nullptr);
    return record("close", nullptr, kNoError);
}

uint32_t ScriptedDevice::unprepare(StreamBlock* header)
{
    if (header->has(BlockFlag::Queued))
        return record("unprepare", header, kStillPlaying);
    header->clear(BlockFlag::Prepared);
    return record("unprepare", header, kNoError);
}

// Only posts the event: the device stays open and keeps its blocks until reset() and close().
void ScriptedDevice::Fail(const std::string& text)
{
    DeviceEvent event;
    event.kind = EventKind::Failed;
    event.playbackId = m_playback;
    event.text = text;
    m_queue.post(std::move(event));
}

void ScriptedDevice::PostStale(EventKind kind, StreamBlock* header)
{
    DeviceEvent event;
    event.kind = kind;
    event.header = header;
    event.playbackId = m_playback - 1;
    m_queue.post(std::move(event));
}

// Refused calls count as well; Succeeded() leaves them out.
int ScriptedDevice::Count(const std::string& op) const
{
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op; }));
}

} // namespace zv::audio

namespace zv::audio {

int ScriptedDevice::Succeeded(const std::string& op) const
{
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op && c.result == kNoError; }));
}

} // namespace zv::audio
