#include "scripted_device.h"

#include "mm_error.h"

#include <algorithm>

namespace zv::audio {

namespace {

bool IsLoopBlock(const WaveHeader& header)
{
    return (header.dwFlags & kHeaderBeginLoop) && (header.dwFlags & kHeaderEndLoop);
}

} // namespace

uint32_t ScriptedDevice::Record(const char* op, WaveHeader* header, uint32_t result)
{
    calls.push_back({op, header, result});
    return result;
}

void ScriptedDevice::Post(EventKind kind, WaveHeader* header)
{
    DeviceEvent event;
    event.kind = kind;
    event.header = header;
    event.playback = m_playback;
    m_queue.Post(std::move(event));
}

void ScriptedDevice::PostHeard()
{
    DeviceEvent event;
    event.kind = EventKind::Heard;
    event.block = queued.front()->dwUser;
    event.playback = m_playback;
    m_queue.Post(std::move(event));
}

uint32_t ScriptedDevice::Open(const WaveFormat& wanted)
{
    if (is_open)
        return Record("open", nullptr, kAllocated);
    if (open_result != kNoError)
        return Record("open", nullptr, open_result);
    format = wanted;
    is_open = true;
    m_draining = false;
    ++m_playback;
    Post(EventKind::Open, nullptr);
    return Record("open", nullptr, kNoError);
}

uint32_t ScriptedDevice::Prepare(WaveHeader* header)
{
    if (!is_open)
        return Record("prepare", header, kInvalidHandle);
    header->dwFlags |= kHeaderPrepared;
    return Record("prepare", header, kNoError);
}

uint32_t ScriptedDevice::Write(WaveHeader* header)
{
    if (!is_open)
        return Record("write", header, kInvalidHandle);
    if (!(header->dwFlags & kHeaderPrepared))
        return Record("write", header, kUnprepared);
    if (refuse_writes > 0) {
        --refuse_writes;
        return Record("write", header, kUnspecifiedError);
    }
    Block block;
    block.header = header;
    block.flags = header->dwFlags;
    block.loops = header->dwLoops;
    if (header->lpData && keep_samples)
        block.samples.assign(header->lpData, header->lpData + header->dwBufferLength / 2);
    blocks.push_back(std::move(block));
    header->dwFlags = (header->dwFlags & ~kHeaderDone) | kHeaderInQueue;
    queued.push_back(header);
    if (queued.size() == 1)
        PostHeard();
    if (defer)
        defer([this] {
            if (!queued.empty() && !IsLoopBlock(*queued.front()))
                CompleteNext();
        });
    return Record("write", header, kNoError);
}

bool ScriptedDevice::CompleteNext()
{
    if (queued.empty())
        return false;
    WaveHeader* header = queued.front();
    queued.pop_front();
    MarkHeaderDone(header);
    Post(EventKind::Done, header);
    if (!queued.empty())
        PostHeard();
    else if (m_draining) {
        m_draining = false;
        Post(EventKind::Drained, nullptr);
    }
    return true;
}

uint32_t ScriptedDevice::Drain()
{
    if (!is_open)
        return Record("drain", nullptr, kInvalidHandle);
    if (queued.empty())
        Post(EventKind::Drained, nullptr);
    else
        m_draining = true;
    return Record("drain", nullptr, kNoError);
}

uint32_t ScriptedDevice::Reset()
{
    if (!is_open)
        return Record("reset", nullptr, kInvalidHandle);
    m_draining = false;
    // Nothing more plays: the blocks come back without being heard.
    while (!queued.empty()) {
        WaveHeader* header = queued.front();
        queued.pop_front();
        MarkHeaderDone(header);
        Post(EventKind::Done, header);
    }
    return Record("reset", nullptr, kNoError);
}

uint32_t ScriptedDevice::Close()
{
    if (!is_open)
        return Record("close", nullptr, kInvalidHandle);
    if (!queued.empty())
        return Record("close", nullptr, kStillPlaying);
    is_open = false;
    Post(EventKind::Close, nullptr);
    return Record("close", nullptr, kNoError);
}

uint32_t ScriptedDevice::Unprepare(WaveHeader* header)
{
    if (header->dwFlags & kHeaderInQueue)
        return Record("unprepare", header, kStillPlaying);
    header->dwFlags &= ~kHeaderPrepared;
    return Record("unprepare", header, kNoError);
}

void ScriptedDevice::Fail(const std::string& text)
{
    DeviceEvent event;
    event.kind = EventKind::Failure;
    event.playback = m_playback;
    event.text = text;
    m_queue.Post(std::move(event));
}

void ScriptedDevice::PostStale(EventKind kind, WaveHeader* header)
{
    DeviceEvent event;
    event.kind = kind;
    event.header = header;
    event.playback = m_playback - 1;
    m_queue.Post(std::move(event));
}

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
