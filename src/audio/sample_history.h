// SPDX-License-Identifier: GPL-3.0-or-later
// A copy of the last frames handed to the server, for a fade that must
// render them again once the blocks' buffers hold other samples.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv::audio {

class SampleHistory {
public:
    // Holds nothing until made with a size.
    SampleHistory() = default;
    // Room for `frames` frames of `frameBytes` bytes; throws std::bad_alloc
    // when the memory cannot be had.
    SampleHistory(size_t frameBytes, uint64_t frames);
    ~SampleHistory();
    SampleHistory(SampleHistory&& other) noexcept;
    SampleHistory& operator=(SampleHistory&& other) noexcept;
    SampleHistory(const SampleHistory&) = delete;
    SampleHistory& operator=(const SampleHistory&) = delete;

    size_t frameBytes() const { return m_frameBytes; }
    uint64_t frames() const { return m_frames; }
    // Keeps `bytes` bytes (whole frames) handed over from frame `first` on.
    void keep(uint64_t first, const uint8_t* data, size_t bytes);
    // Copies frame `frame` into `out`; the caller sees that it is among the
    // last frames() kept.
    void copyFrame(uint64_t frame, uint8_t* out) const;

private:
    void release();

    size_t m_frameBytes = 0;
    uint64_t m_frames = 0;
    // Frame f at f % m_frames, in pages mapped for it alone: the kernel
    // gives them zeroed at their first touch, so a history of seconds at
    // 192 kHz float costs only what has been written to it. (A block from
    // the heap would be cleared, every page touched, whenever the allocator
    // reuses memory for it.)
    uint8_t* m_samples = nullptr;
    size_t m_bytes = 0;
};

}  // namespace zv::audio
