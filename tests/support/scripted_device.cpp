// SPDX-License-Identifier: GPL-3.0-or-later
#include "scripted_device.h"

#include "audio/device_result.h"

#include <algorithm>
#include <cstring>

namespace zv::audio {

// Plays nothing: it keeps a queue of blocks whose front counts as the one playing, and turns each
// change of that queue into events posted under the current playback number. An open must come
// first, then prepare and write for each block; blocks leave the queue through a completion, a
// take-back or a reset, and close is refused while one remains. Every outcome of these calls,
// refusals included, passes through one helper that logs it and returns the result unchanged, so
// the log shows failed calls beside successful ones.
uint32_t ScriptedDevice::record(const char* op, StreamBlock* block, uint32_t result)
{
    calls.push_back({op, block, result});
    return result;
}

void ScriptedDevice::post(EventKind kind, StreamBlock* block) { m_queue.post(DeviceEvent(kind, m_playback, block)); }

// Reads the front of the queue, so callers make sure it is not empty.
void ScriptedDevice::postHeard()
{
    m_queue.post(DeviceEvent(EventKind::BlockHeard, m_playback, nullptr, queued.front()->id()));
}

uint32_t ScriptedDevice::open(const PcmFormat& wanted)
{
    if (isOpen)
        return record("open", nullptr, kAllocated);
    if (openResult != kNoError)
        return record("open", nullptr, openResult);
    format = wanted;
    const bool listed =
        std::any_of(outputs.begin(), outputs.end(), [this](const Output& o) { return o.name == chosen.name; });
    missing.reset();
    openedTo = chosen;
    if (!chosen.name.empty() && !listed) {
        missing = chosen;
        openedTo = {};
    }
    isOpen = true;
    m_draining = false;
    m_outputLost = false;
    m_completionsToSkip = 0;
    // Raised before Opened is posted, so that event already carries the new playback's number.
    ++m_playback;
    post(EventKind::Opened, nullptr);
    return record("open", nullptr, kNoError);
}

uint32_t ScriptedDevice::prepare(StreamBlock* block)
{
    if (!isOpen)
        return record("prepare", block, kInvalidHandle);
    block->set(BlockFlag::Prepared);
    return record("prepare", block, kNoError);
}

uint32_t ScriptedDevice::write(StreamBlock* block)
{
    if (!isOpen)
        return record("write", block, kInvalidHandle);
    if (!block->has(BlockFlag::Prepared))
        return record("write", block, kUnprepared);
    if (m_outputLost)
        return record("write", block, kNoDriver);
    // Counted down only by writes that passed the checks above; a write refused for another reason
    // does not use one up.
    if (refuseWrites > 0) {
        --refuseWrites;
        return record("write", block, kUnspecifiedError);
    }
    Block written;
    written.block = block;
    // Copied before markQueued below, so the entry shows the block as the caller handed it over.
    written.flags = block->flags();
    written.loops = block->loopCount();
    if (block->samples() && keepSamples) {
        // Samples are two bytes each: 882 bytes give 441 samples.
        written.samples.resize(block->byteCount() / 2);
        std::memcpy(written.samples.data(), block->samples(), written.samples.size() * 2);
    }
    blocks.push_back(std::move(written));
    block->markQueued();
    queued.push_back(block);
    // A block written to an empty queue is heard at once; one behind others is announced by
    // completeNext when it reaches the front.
    if (queued.size() == 1)
        postHeard();
    if (defer)
        defer([this] {
            // Each write scheduled one call, and taking a block back cannot cancel its call. With
            // A, B and C written and B and C taken back, the count is 2: the first two calls do
            // nothing and the third completes A.
            if (m_completionsToSkip > 0) {
                --m_completionsToSkip;
                return;
            }
            if (!queued.empty() && !queued.front()->loops())
                completeNext();
        });
    return record("write", block, kNoError);
}

bool ScriptedDevice::completeNext()
{
    if (queued.empty())
        return false;
    StreamBlock* block = queued.front();
    queued.pop_front();
    block->markReturned();
    // The return is posted before the next block's BlockHeard or the final Drained, so a listener
    // sees them in playing order.
    post(EventKind::BlockReturned, block);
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
    if (!isOpen || queued.size() < 2) {
        record("takeBack", nullptr, kUnspecifiedError);
        return std::nullopt;
    }
    // Read before the loop erases the entry; the front block keeps playing and is not part of what
    // comes back.
    const uintptr_t first = queued[1]->id();
    // Back in the order written, as the device hands blocks back.
    while (queued.size() > 1) {
        StreamBlock* block = queued[1];
        queued.erase(queued.begin() + 1);
        block->markReturned();
        post(EventKind::BlockReturned, block);
        if (defer)
            ++m_completionsToSkip;
    }
    record("takeBack", nullptr, kNoError);
    return first;
}

std::optional<OutputDevice::TakeBack> ScriptedDevice::takeBackFrom(std::chrono::milliseconds lead)
{
    if (takeBackKeepFrames == 0)
        return OutputDevice::takeBackFrom(lead);
    if (!isOpen || queued.empty()) {
        record("takeBack", nullptr, kUnspecifiedError);
        return std::nullopt;
    }
    // Worked out before the loop shrinks the queue. With five blocks written, two played and three
    // queued, 5 - 3 = 2 is the index of the one playing.
    cuts.emplace_back(blocks.size() - queued.size(), takeBackKeepFrames);
    while (queued.size() > 1) {
        StreamBlock* block = queued[1];
        queued.erase(queued.begin() + 1);
        block->markReturned();
        post(EventKind::BlockReturned, block);
        if (defer)
            ++m_completionsToSkip;
    }
    record("takeBack", nullptr, kNoError);
    return TakeBack{queued.front()->id(), takeBackKeepFrames};
}

uint32_t ScriptedDevice::drain()
{
    if (!isOpen)
        return record("drain", nullptr, kInvalidHandle);
    if (queued.empty())
        post(EventKind::Drained, nullptr);
    else
        m_draining = true;
    return record("drain", nullptr, kNoError);
}

uint32_t ScriptedDevice::fadeOut(uint64_t notBefore)
{
    const uint32_t result = reset();
    // The entry reset just logged is renamed, so a fade-out counts as "fadeOut" and not as
    // "reset".
    calls.back().op = "fadeOut";
    calls.back().frame = notBefore;
    return result;
}

uint32_t ScriptedDevice::reset()
{
    if (!isOpen)
        return record("reset", nullptr, kInvalidHandle);
    // Cleared first, so a drain cut short by a reset posts no Drained.
    m_draining = false;
    // Nothing more plays: the blocks come back without being heard.
    while (!queued.empty()) {
        StreamBlock* block = queued.front();
        queued.pop_front();
        block->markReturned();
        post(EventKind::BlockReturned, block);
    }
    return record("reset", nullptr, kNoError);
}

uint32_t ScriptedDevice::close()
{
    if (!isOpen)
        return record("close", nullptr, kInvalidHandle);
    if (!queued.empty())
        return record("close", nullptr, kStillPlaying);
    isOpen = false;
    post(EventKind::Closed, nullptr);
    return record("close", nullptr, kNoError);
}

uint32_t ScriptedDevice::unprepare(StreamBlock* block)
{
    if (block->has(BlockFlag::Queued))
        return record("unprepare", block, kStillPlaying);
    block->clear(BlockFlag::Prepared);
    return record("unprepare", block, kNoError);
}

void ScriptedDevice::fail(const std::string& text)
{
    m_queue.post(DeviceEvent(EventKind::Failed, m_playback, nullptr, 0, text));
}

void ScriptedDevice::loseOutput(const std::string& text)
{
    // Stays set through a reset; only a successful open clears it.
    m_outputLost = true;
    m_queue.post(DeviceEvent(EventKind::OutputLost, m_playback, nullptr, 0, text));
}

void ScriptedDevice::postStale(EventKind kind, StreamBlock* block)
{
    // After the second open the current number is 2, so the event carries 1.
    m_queue.post(DeviceEvent(kind, m_playback - 1, block));
}

int ScriptedDevice::count(const std::string& op) const
{
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op; }));
}

int ScriptedDevice::succeeded(const std::string& op) const
{
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op && c.result == kNoError; }));
}

}  // namespace zv::audio
