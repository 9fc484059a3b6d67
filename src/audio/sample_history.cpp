// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/sample_history.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace zv::audio {

// Keeps recent audio frames in a ring, so keep() overwrites the oldest and copyFrame() finds a
// frame from its number alone. Nothing records which frames were written. A null m_samples marks
// an empty history, and both methods test it before a modulo by m_frames, which may then be zero.
SampleHistory::SampleHistory(size_t frameBytes, uint64_t frames) : m_frameBytes(frameBytes), m_frames(frames)
{
    if (frames == 0 || frameBytes == 0)
        return;
    m_bytes = static_cast<size_t>(frames) * frameBytes;
    void* mapped = ::mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    m_samples = static_cast<uint8_t*>(mapped);
}

SampleHistory::~SampleHistory() { release(); }

// The source is left null and zero-sized, so its destructor unmaps nothing.
SampleHistory::SampleHistory(SampleHistory&& other) noexcept
    : m_frameBytes(std::exchange(other.m_frameBytes, 0)),
      m_frames(std::exchange(other.m_frames, 0)),
      m_samples(std::exchange(other.m_samples, nullptr)),
      m_bytes(std::exchange(other.m_bytes, 0))
{
}

SampleHistory& SampleHistory::operator=(SampleHistory&& other) noexcept
{
    // Self-assignment would otherwise unmap the very samples being taken over.
    if (this != &other) {
        release();
        m_frameBytes = std::exchange(other.m_frameBytes, 0);
        m_frames = std::exchange(other.m_frames, 0);
        m_samples = std::exchange(other.m_samples, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void SampleHistory::release()
{
    if (m_samples)
        ::munmap(m_samples, m_bytes);
    m_samples = nullptr;
    m_bytes = 0;
}

void SampleHistory::keep(uint64_t first, const uint8_t* data, size_t bytes)
{
    if (!m_samples)
        return;
    // Splits the copy where the ring ends: with 10 frames of room, 5 frames from frame 8 go as 2
    // into slots 8 and 9, then 3 from slot 0.
    for (size_t done = 0; done < bytes;) {
        const size_t at = (first + done / m_frameBytes) % m_frames;
        const size_t part = std::min(bytes - done, (m_frames - at) * m_frameBytes);
        std::memcpy(m_samples + at * m_frameBytes, data + done, part);
        done += part;
    }
}

void SampleHistory::copyFrame(uint64_t frame, uint8_t* out) const
{
    // An empty history yields zero bytes.
    if (m_samples)
        std::memcpy(out, m_samples + (frame % m_frames) * m_frameBytes, m_frameBytes);
    else
        std::memset(out, 0, m_frameBytes);
}

}  // namespace zv::audio
