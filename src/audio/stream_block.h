// SPDX-License-Identifier: GPL-3.0-or-later
// One block of samples handed to an output device, and the device's flags on it.
#pragma once

#include <cstdint>

namespace zv::audio {

// The state of a block as the device keeps it in StreamBlock::flags.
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

// Describes one sample buffer handed to the output device.
struct StreamBlock {
    int16_t* samples = nullptr;
    uint32_t byteCount = 0;  // bytes to play
    // Set by the writer before each write; the device names the block by it
    // in its BlockHeard events and in takeBackUnheard().
    uintptr_t id = 0;
    BlockFlags flags = 0;
    uint32_t loopCount = 0;  // plays of a block with both loop flags

    bool has(BlockFlag flag) const { return (flags & static_cast<BlockFlags>(flag)) != 0; }
    void set(BlockFlag flag) { flags |= static_cast<BlockFlags>(flag); }
    void clear(BlockFlag flag) { flags &= ~static_cast<BlockFlags>(flag); }
    // Both loop flags: the block plays loopCount times before it comes back.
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
};

}  // namespace zv::audio
