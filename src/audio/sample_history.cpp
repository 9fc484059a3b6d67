// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/sample_history.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zv::audio {

SampleHistory::SampleHistory(size_t frameBytes, uint64_t frames)
    : m_frameBytes(frameBytes),
      m_frames(frames),
      m_samples(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(frames), frameBytes)))
{
    if (!m_samples && frames != 0 && frameBytes != 0)
        throw std::bad_alloc();
}

void SampleHistory::keep(uint64_t first, const uint8_t* data, size_t bytes)
{
    for (size_t done = 0; done < bytes;) {
        const size_t at = (first + done / m_frameBytes) % m_frames;
        const size_t part = std::min(bytes - done, (m_frames - at) * m_frameBytes);
        std::memcpy(m_samples.get() + at * m_frameBytes, data + done, part);
        done += part;
    }
}

void SampleHistory::copyFrame(uint64_t frame, uint8_t* out) const
{
    std::memcpy(out, m_samples.get() + (frame % m_frames) * m_frameBytes, m_frameBytes);
}

}  // namespace zv::audio
