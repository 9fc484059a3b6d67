// SPDX-License-Identifier: GPL-3.0-or-later
// A copy of the last frames handed to the server, for a fade that must
// render them again once the blocks' buffers hold other samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace zv::audio {

class SampleHistory {
public:
    // Frames kept at 44100 frames/s: well over what the server holds ahead
    // of the speaker (two seconds), about 6 s.
    static constexpr uint64_t kFrames = uint64_t{1} << 18;
    // As many seconds at `rate` frames/s.
    static constexpr uint64_t framesFor(uint32_t rate) { return (kFrames * rate + 44099) / 44100; }

    explicit SampleHistory(size_t frameBytes, uint64_t frames = kFrames);

    size_t frameBytes() const { return m_frameBytes; }
    uint64_t frames() const { return m_frames; }
    // Keeps `bytes` bytes (whole frames) handed over from frame `first` on.
    void keep(uint64_t first, const uint8_t* data, size_t bytes);
    // Copies frame `frame` into `out`; the caller sees that it is among the
    // last frames() kept.
    void copyFrame(uint64_t frame, uint8_t* out) const;

private:
    size_t m_frameBytes;
    uint64_t m_frames;
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    // Frame f at f % m_frames. Zeroed by calloc, which for a block this size
    // maps pages the kernel zeroes as they are first touched: a history of
    // seconds at 192 kHz float costs no memory until it is written.
    std::unique_ptr<uint8_t, Free> m_samples;
};

}  // namespace zv::audio
