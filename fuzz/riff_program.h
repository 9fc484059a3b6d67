// SPDX-License-Identifier: GPL-3.0-or-later
// The input of the RIFF harness: a short program of chunk operations, then
// the bytes of the stream they run on.
//
//   byte 0              count of operations, taken modulo kMaxOps + 1
//   2 bytes each        operation code (modulo kOpCount) and its argument
//   the rest            the stream
//
// An input too short for its program runs the operations it holds whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::fuzz {

inline constexpr size_t kMaxOps = 24;

enum Op : uint8_t {
    kOpFindRiff,   // RIFF of form kIds[arg]; from the top of the stack if arg & 0x80
    kOpFindChunk,  // chunk kIds[arg] within the innermost entered chunk (whole stream if arg & 0x80)
    kOpFindList,   // LIST of type kIds[arg] within the innermost entered chunk
    kOpEnterHere,  // the chunk at the position
    kOpRead,       // arg bytes
    kOpReadLarge,  // arg * 4096 bytes; 0xFF reads a negative count
    kOpLeave,      // leaves the innermost entered chunk
    kOpWrite,      // a write or a chunk creation, which a reader must refuse
    kOpCount
};

inline constexpr std::array<const char*, 16> kIds = {
    "RIFF", "LIST", "WAVE", "fmt ", "data", "INFO", "junk", "fact",
    "AVI ", "ICMT", "JUNK", "odd ", "big ", "    ", "riff", "\x01\x02\x03\x04",
};

struct Step {
    Op op;
    uint8_t arg;
};

// The input bytes for steps followed by stream.
inline std::vector<uint8_t> Program(const std::vector<Step>& steps, const std::vector<uint8_t>& stream)
{
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(steps.size()));
    for (const Step& s : steps) {
        bytes.push_back(static_cast<uint8_t>(s.op));
        bytes.push_back(s.arg);
    }
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

}  // namespace zv::fuzz
