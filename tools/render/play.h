// SPDX-License-Identifier: GPL-3.0-or-later
// Playing the engine's present signal through the sound output, with the
// window's own playback control, from a terminal.
#pragma once

#include "audio/output_device.h"
#include "engine/signal_engine.h"
#include "signals/signal_renderer.h"

#include <functional>
#include <memory>

#include <optional>
#include <vector>

namespace zv::tool {

struct PlayOptions {
    bool markers = false;  // half-octave markers of a slow sweep
    double seconds = -1;   // stop after this long; negative: no limit
    audio::Output output;  // where to play; no name: the server's default
    // A fixed rate and sample format to play at; nothing: the output's own.
    std::optional<StreamFormat> format;
    // A test signal to play instead of the engine's, made at the format the
    // playback chooses (null: nothing plays).
    std::function<std::unique_ptr<signals::SignalRenderer>(StreamFormat)> signal;
};

// The sound server's outputs, its default first; nothing, after a message
// on standard error, when the server cannot be asked.
std::optional<std::vector<audio::Output>> soundOutputs();

// Plays until the signal ends by itself, `seconds` pass, or SIGINT/SIGTERM
// arrives; the device is closed on return. It plays at options.format, or
// at the output's own rate and sample format. Prints the frequency now playing
// at each block on standard output, and on standard error every message,
// that the sound server converts the playback when it does, and, once the
// first block is heard, that it plays.
// False when the playback could not start or ended with a device failure.
bool play(SignalEngine& engine, const PlayOptions& options);

}  // namespace zv::tool
