// SPDX-License-Identifier: GPL-3.0-or-later
// Saving a test signal as a WAVE file, laid out as every saved file is.
#pragma once

#include "engine/wave_writer.h"
#include "signals/signal_renderer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zv::signals {

// Writes `frames` frames of renderer's signal (without `frames`, its own
// length; a signal without one needs `frames`) into a WAVE file at path, in
// the renderer's format, dated `date` ("yyyy-mm-dd"). As saveWaveFile: the
// file replaces path only when complete, anything at path but a regular file
// is refused, and a save too long for the file is refused (or with
// LargeSave::Rf64 written as RF64) before anything is opened. A signal that
// ends before `frames` is followed by silence.
SaveResult saveSignalFile(SignalRenderer& renderer, const std::string& path, const std::string& date,
                          std::optional<uint64_t> frames = std::nullopt, LargeSave large = LargeSave::Refuse);
// The same file straight to descriptor fd (a pipe), never going back;
// `name` names it in messages.
SaveResult writeSignalStream(SignalRenderer& renderer, int fd, const std::string& name, const std::string& date,
                             std::optional<uint64_t> frames = std::nullopt, LargeSave large = LargeSave::Refuse);

}  // namespace zv::signals
