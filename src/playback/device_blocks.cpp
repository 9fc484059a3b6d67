// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/device_blocks.h"

namespace zv {

// A failed allocation is not reported here: complete() tells, and must be true before reset(),
// which writes through the pointers unchecked.
DeviceBlocks::DeviceBlocks(Allocator& allocator) : m_allocator(allocator)
{
    for (audio::StreamBlock*& block : m_blocks)
        block = static_cast<audio::StreamBlock*>(m_allocator.allocate(sizeof(audio::StreamBlock)));
    for (uint8_t*& buffer : m_samples)
        buffer = static_cast<uint8_t*>(m_allocator.allocate(kMaxBufferBytes));
}

DeviceBlocks::~DeviceBlocks()
{
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        m_allocator.free(m_blocks[i]);
        m_allocator.free(m_samples[i]);
    }
}

bool DeviceBlocks::complete() const { return m_blocks[0] && m_blocks[1] && m_samples[0] && m_samples[1]; }

// Gives the blocks their first values, as the constructor only allocates them. The assignment
// replaces the whole block, so samples and loop count are set after it; the sample bytes stay
// untouched.
void DeviceBlocks::reset()
{
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        *m_blocks[i] = audio::StreamBlock{};
        m_blocks[i]->setSamples(m_samples[i]);
        m_blocks[i]->setLoopCount(1);
    }
}

}  // namespace zv
