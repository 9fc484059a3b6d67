// SPDX-License-Identifier: GPL-3.0-or-later
// Saving the present signal as a RIFF WAVE file.
#pragma once

#include "format/pcm_format.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

class SignalEngine;

namespace riff {
class File;
}

// The software tag of saved files, with its terminating NUL: 21 bytes.
inline constexpr char kSoftwareTag[] = "Created by Zarvotone";
inline constexpr int kSoftwareTagBytes = sizeof kSoftwareTag;

// The bytes of a file's RIFF size (its length - 8) other than the samples, in
// a plain RIFF file of `format` dated "yyyy-mm-dd": "WAVE", "fmt " (16 bytes
// of PCM for 16-bit, 40 of WAVE_FORMAT_EXTENSIBLE for the wider formats), a
// "fact" chunk for float, the "data" chunk's header and the LIST/INFO chunk.
constexpr uint64_t plainRiffOverhead(StreamFormat format)
{
    const bool extensible = format.sample != SampleFormat::S16;
    const bool fact = sampleFormatTraits(format.sample).formatTag == kFloatFormatTag;
    return 4 + 8 + (extensible ? 40 : 16) + (fact ? 12 : 0) + 8 + 8 + 54;
}

// The most frames a plain RIFF file of `format` holds: one more and its RIFF
// size would pass 32 bits.
constexpr uint64_t maxPlainFrames(StreamFormat format)
{
    return (0xFFFFFFFFull - plainRiffOverhead(format)) / static_cast<uint64_t>(format.bytesPerFrame());
}
// The same for today's 16-bit stereo at 44100 frames/s.
inline constexpr uint64_t kMaxSavedFrames = maxPlainFrames(StreamFormat{});

// The most frames an RF64 file holds here: its length must fit a file offset
// (a signed 64-bit number).
constexpr uint64_t maxRf64Frames(StreamFormat format)
{
    return (0x7FFFFFFFFFFFFFFFull - 4096) / static_cast<uint64_t>(format.bytesPerFrame());
}

// What a save does with more frames than a plain RIFF file holds.
enum class LargeSave {
    Refuse,  // refused before anything is opened
    Rf64,    // written as RF64, with its 64-bit sizes in a "ds64" chunk
};

// Every byte of a saved file but its samples, as one pure function of the
// format and the length: a new format is added here.
struct WaveLayout {
    std::vector<uint8_t> head;  // from "RIFF" (or "RF64") to the "data" chunk's header
    uint64_t dataBytes = 0;     // the samples, which follow head
    std::vector<uint8_t> tail;  // after them: a pad byte after odd data, then LIST/INFO
    bool rf64 = false;
};

// The layout of a file of `frames` stereo frames of `format`, with ICRD the
// first ten characters of `date` and ISFT kSoftwareTag. Up to
// maxPlainFrames(format) it is a plain RIFF file: for 16-bit the PCM "fmt "
// of 16 bytes, for 24-bit and float WAVE_FORMAT_EXTENSIBLE (front left and
// right, the PCM or IEEE-float sub-format), and for float a "fact" chunk of
// the frames. Past it, RF64: the RIFF and data sizes 0xFFFFFFFF and the real
// ones, with the frames, in a "ds64" chunk right after "WAVE". `frames`
// may be up to maxRf64Frames(format).
WaveLayout waveLayout(StreamFormat format, uint64_t frames, std::string_view date);

struct SaveResult {
    bool saved = false;
    std::string message;  // why not, naming the path, when saved is false
};

// The local date now as "yyyy-mm-dd".
std::string localDateText();

// Writes a file at path through `write`, which writes every byte of it and
// returns "" or, when the file took no fault and still came out wrong, why:
// beside path, put in its place only when complete, so that a failure
// leaves any existing file untouched and no partial file behind; anything at
// path that is not a regular file is refused before anything is written.
// The messages name the path: "Cannot create wave file (PATH): ..." and
// "Error writing wave file (PATH): ...".
SaveResult saveReplacing(const std::string& path, const std::function<std::string(riff::File*)>& write);
// The same straight to descriptor fd (a pipe), from the first byte to the
// last; `name` names it in the messages.
SaveResult saveSequentially(int fd, const std::string& name, const std::function<std::string(riff::File*)>& write);

// Writes samples (one channel, full scale 1.0) as a 32-bit float WAVE file
// of `rate` at path, the same samples in both channels, laid out by
// waveLayout and put in place as saveReplacing does.
SaveResult saveFloatWave(const std::string& path, std::span<const float> samples, int32_t rate,
                         const std::string& date);

// Writes the signal that `engine` is set up for into a WAVE file at path:
// laid out by waveLayout for the engine's settings().format, its "data"
// rendered by prepareSweep (or renderTone), then LIST/INFO with ICRD (the
// date given, "yyyy-mm-dd") and ISFT (kSoftwareTag). The file is written beside path and replaces it
// only when complete, so a failure leaves any existing file untouched and no
// partial file behind. Anything at path that is not a regular file (a FIFO,
// a device, a folder) is refused before anything is written. Changes the
// engine state as any file render does. A floating-point fault from the
// render propagates after the partial file has been removed.
//
// Without `frames` the data is the signal's own length: one loop period of a
// fast sweep or a noise, every step of a slow or programmed sweep, and no
// samples at all for a manual or fixed tone. With it, the data holds that
// many frames: a tone rendered on (renderTone), a looping signal's period
// repeated, the last time in part. A slow or programmed sweep takes no
// length. A save of more than maxPlainFrames of the format is refused, or
// with LargeSave::Rf64 written as RF64 up to maxRf64Frames. A refusal comes
// before anything is opened.
SaveResult saveWaveFile(SignalEngine& engine, const std::string& path, const std::string& date,
                        std::optional<uint64_t> frames = std::nullopt, LargeSave large = LargeSave::Refuse);

// Writes the same file straight to descriptor fd, a pipe say, from its first
// byte to its last without ever going back: every size is worked out before
// the first sample. `name` names the output in messages. A failed write ends
// the save with a message (a reader that has gone away raises SIGPIPE, as it
// does for any program writing to it).
SaveResult writeWaveStream(SignalEngine& engine, int fd, const std::string& name, const std::string& date,
                           std::optional<uint64_t> frames = std::nullopt, LargeSave large = LargeSave::Refuse);

}  // namespace zv
