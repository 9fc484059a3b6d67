// SPDX-License-Identifier: GPL-3.0-or-later
// Little-endian integers in byte buffers, as RIFF files store them.
#pragma once

#include <cstdint>

namespace zv::riff {

inline uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t loadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void storeLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void storeLe32(uint8_t* p, uint32_t v)
{
    storeLe16(p, static_cast<uint16_t>(v));
    storeLe16(p + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace zv::riff
