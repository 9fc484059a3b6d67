// SPDX-License-Identifier: GPL-3.0-or-later
// Saving the present signal as a RIFF WAVE file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zv {

class SignalEngine;

// The software tag of saved files, with its terminating NUL: 21 bytes.
inline constexpr char kSoftwareTag[] = "Created by Zarvotone";
inline constexpr int kSoftwareTagBytes = sizeof kSoftwareTag;

// The most frames a save can hold: one more and the RIFF size (the file's
// length - 8) would pass 32 bits.
inline constexpr uint64_t kMaxSavedFrames = (0xFFFFFFFFull - 98u) / 4;

struct SaveResult {
    bool saved = false;
    std::string message;  // why not, naming the path, when saved is false
};

// The local date now as "yyyy-mm-dd".
std::string localDateText();

// Writes the signal that `engine` is set up for into a WAVE file at path:
// RIFF/WAVE with "fmt " (16-bit stereo PCM, 44100 frames/s), "data" rendered
// by prepareSweep, and LIST/INFO with ICRD (the date given, "yyyy-mm-dd")
// and ISFT (kSoftwareTag). The file is written beside path and replaces it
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
// length, and no save more than kMaxSavedFrames; either is refused before
// anything is opened.
SaveResult saveWaveFile(SignalEngine& engine, const std::string& path, const std::string& date,
                        std::optional<uint64_t> frames = std::nullopt);

// Writes the same file straight to descriptor fd, a pipe say, from its first
// byte to its last without ever going back: every size is worked out before
// the first sample. `name` names the output in messages. A failed write ends
// the save with a message (a reader that has gone away raises SIGPIPE, as it
// does for any program writing to it).
SaveResult writeWaveStream(SignalEngine& engine, int fd, const std::string& name, const std::string& date,
                           std::optional<uint64_t> frames = std::nullopt);

}  // namespace zv
