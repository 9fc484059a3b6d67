// SPDX-License-Identifier: GPL-3.0-or-later
// Result codes of the output device and their texts for the user.
#pragma once

#include <cstdint>

namespace zv::audio {

// Result codes, numbered as the multimedia services number them.
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kUnspecifiedError = 1;
inline constexpr uint32_t kBadDeviceId = 2;
inline constexpr uint32_t kNotEnabled = 3;
inline constexpr uint32_t kAllocated = 4;
inline constexpr uint32_t kInvalidHandle = 5;
inline constexpr uint32_t kNoDriver = 6;
inline constexpr uint32_t kNoMemory = 7;
inline constexpr uint32_t kNotSupported = 8;
inline constexpr uint32_t kInvalidParam = 11;
inline constexpr uint32_t kBadFormat = 32;
inline constexpr uint32_t kStillPlaying = 33;
inline constexpr uint32_t kUnprepared = 34;

// A short English text for a result code. Only the low 16 bits of the code
// count. The text is a constant; nothing is allocated.
const char* deviceResultText(uint32_t code);

}  // namespace zv::audio
