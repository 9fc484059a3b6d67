// SPDX-License-Identifier: GPL-3.0-or-later
// The sound server's output device, kept in a module of its own that is
// loaded at the first open: a save, --help or --version never load the sound
// server's client library and the libraries it pulls in.
#pragma once

#include "audio/input_device.h"
#include "audio/output_device.h"

#include <memory>
#include <string>

namespace zv::audio {

// The module file, looked for in this folder beside the running program (a
// folder of its own, so that the package's library folder holds programs
// only and needs no linker cache).
inline constexpr const char* kOutputModuleName = "modules/zarvotone-pulse.so";
// The function the module exports: a new device posting to `queue`.
inline constexpr const char* kOutputModuleEntry = "zv_make_output_device";
using MakeOutputDevice = OutputDevice* (*)(EventQueue* queue);
// And the one that makes its input device, posting to `queue`.
inline constexpr const char* kInputModuleEntry = "zv_make_input_device";
using MakeInputDevice = InputDevice* (*)(InputQueue* queue);

// A device that loads `modulePath` (default: the module beside the running
// program) at its first open and passes every call on to the device it makes.
std::unique_ptr<OutputDevice> makeSoundServerDevice(EventQueue& queue, std::string modulePath = {});
// The same for the sound server's input device: the module is loaded at the
// first listing or open.
std::unique_ptr<InputDevice> makeSoundServerInput(InputQueue& queue, std::string modulePath = {});

}  // namespace zv::audio
