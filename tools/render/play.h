// Playing the engine's present signal through the sound output, with the
// window's own playback control, from a terminal.
#pragma once

#include "signal_engine.h"

namespace zv::tool {

struct PlayOptions {
    bool markers = false;  // half-octave markers of a slow sweep
    double seconds = -1;   // stop after this long; negative: no limit
};

// Plays until the signal ends by itself, `seconds` pass, or SIGINT/SIGTERM
// arrives; the device is closed on return. Prints the frequency now playing
// at each block on standard output, and on standard error every message and,
// once the first block is heard, that it plays.
// False when the playback could not start or ended with a device failure.
bool play(SignalEngine& engine, const PlayOptions& options);

}  // namespace zv::tool
