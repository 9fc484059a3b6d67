// The PCM format and the block descriptor shared by the generator, the
// output device and the file writer.
#pragma once

#include <cstdint>

namespace zv {

// PCM format of everything the generator produces; its first 16 bytes, in
// this order and little-endian, are the body of a saved file's "fmt " chunk.
struct WaveFormat {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;
};

// Flags of a WaveHeader as the device keeps them.
inline constexpr uint32_t kHeaderDone = 1;       // came back from the device
inline constexpr uint32_t kHeaderPrepared = 2;   // ready to be written
inline constexpr uint32_t kHeaderBeginLoop = 4;  // first block of a loop
inline constexpr uint32_t kHeaderEndLoop = 8;    // last block of a loop
inline constexpr uint32_t kHeaderInQueue = 16;   // waiting or playing

// Describes one sample buffer handed to the output device.
struct WaveHeader {
    int16_t* lpData = nullptr;
    uint32_t dwBufferLength = 0;  // bytes to play
    uint32_t dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    uint32_t dwFlags = 0;
    uint32_t dwLoops = 0;
};

// A header the device hands back: no longer queued, done.
inline void MarkHeaderDone(WaveHeader* header)
{
    header->dwFlags = (header->dwFlags & ~kHeaderInQueue) | kHeaderDone;
}

} // namespace zv
