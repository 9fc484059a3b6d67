// SPDX-License-Identifier: GPL-3.0-or-later
// The two blocks a playback hands the output device, and their sample
// buffers: a stepped signal alternates between them, a looping one plays the
// first.
#pragma once

#include "audio/stream_block.h"
#include "engine/signal_engine.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zv {

class DeviceBlocks {
public:
    // Allocates both blocks and both buffers of kMaxBufferBytes (a loop or a
    // block of any format at any rate),
    // zero-filled; any of them may be missing after a failed allocation.
    explicit DeviceBlocks(Allocator& allocator = defaultAllocator());
    ~DeviceBlocks();
    DeviceBlocks(const DeviceBlocks&) = delete;
    DeviceBlocks& operator=(const DeviceBlocks&) = delete;

    // Every block and buffer is there.
    bool complete() const;
    // Block i (0 or 1), with its buffer; null when missing.
    audio::StreamBlock* block(size_t i) const { return m_blocks[i]; }
    uint8_t* samples(size_t i) const { return m_samples[i]; }
    // Both blocks cleared, each pointing at its own buffer, played once.
    void reset();

private:
    Allocator& m_allocator;
    std::array<audio::StreamBlock*, 2> m_blocks{};
    std::array<uint8_t*, 2> m_samples{};
};

}  // namespace zv
