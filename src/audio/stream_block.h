// SPDX-License-Identifier: GPL-3.0-or-later
// One block of samples handed to an output device, and the device's flags on it.
#pragma once

#include <cstdint>

namespace zv::audio {

// The state of a block as the device keeps it on a StreamBlock.
enum class BlockFlag : uint32_t {
    Returned = 1,   // came back from the device
    Prepared = 2,   // ready to be written
    LoopStart = 4,  // first block of a loop
    LoopEnd = 8,    // last block of a loop
    Queued = 16,    // waiting or playing
};

// A set of BlockFlag bits.
using BlockFlags = uint32_t;

constexpr BlockFlags operator|(BlockFlag a, BlockFlag b)
{
    return static_cast<BlockFlags>(a) | static_cast<BlockFlags>(b);
}

// One sample buffer handed to the output device. The block does not own its
// samples: the writer attaches a buffer and says how many bytes of it play.
class StreamBlock {
public:
    uint8_t* samples() const { return m_samples; }
    void setSamples(uint8_t* samples) { m_samples = samples; }
    // Bytes to play from samples().
    uint32_t byteCount() const { return m_byteCount; }
    void setByteCount(uint32_t bytes) { m_byteCount = bytes; }

    // Set by the writer before each write; the device names the block by it
    // in its BlockHeard events and in takeBackUnheard().
    uintptr_t id() const { return m_id; }
    void setId(uintptr_t id) { m_id = id; }

    // Plays of a block with both loop flags.
    uint32_t loopCount() const { return m_loopCount; }
    void setLoopCount(uint32_t plays) { m_loopCount = plays; }

    // All the BlockFlag bits at once, for a record of the block.
    BlockFlags flags() const { return m_flags; }
    bool has(BlockFlag flag) const { return (m_flags & static_cast<BlockFlags>(flag)) != 0; }
    void set(BlockFlag flag) { m_flags |= static_cast<BlockFlags>(flag); }
    void clear(BlockFlag flag) { m_flags &= ~static_cast<BlockFlags>(flag); }
    // Both loop flags: the block plays loopCount() times before it comes back.
    bool loops() const { return has(BlockFlag::LoopStart) && has(BlockFlag::LoopEnd); }

    // Written: queued, no longer returned.
    void markQueued()
    {
        clear(BlockFlag::Returned);
        set(BlockFlag::Queued);
    }
    // Handed back by the device: no longer queued, returned.
    void markReturned()
    {
        clear(BlockFlag::Queued);
        set(BlockFlag::Returned);
    }

private:
    uint8_t* m_samples = nullptr;
    uint32_t m_byteCount = 0;
    uintptr_t m_id = 0;
    BlockFlags m_flags = 0;
    uint32_t m_loopCount = 0;
};

}  // namespace zv::audio
