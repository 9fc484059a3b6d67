// SPDX-License-Identifier: GPL-3.0-or-later
// The render tool's options of the test-signal families (--signal and what
// goes with it), read into a request and a level: no files, no sound.
#pragma once

#include "signals/signal_request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::tool {

struct SignalOptions {
    // --signal named a family; without it only --level, --rms and --peak
    // are taken (for the engine's own kinds).
    bool signalGiven = false;
    signals::SignalRequest request;  // its level is `level`
    bool levelGiven = false;         // --level, --rms or --peak
    std::optional<std::string> inverse;
    // The options given, each once, in the order given.
    std::vector<std::string> given;
    // --f1 and --f2 as given: how high they may go depends on the rate.
    std::optional<std::string> f1Text, f2Text;

    bool has(std::string_view option) const;
};

// Whether `name` ("--duty") is one of the options read here, and whether it
// takes a value. --f1, --f2 and --seconds are read here too for a --signal;
// the tool reads them itself for its own kinds.
enum class SignalArg : uint8_t { None, Flag, Value };
SignalArg signalArg(std::string_view name);

struct SignalParse {
    SignalOptions options;
    std::string problem;  // "" when the options were read
};

// Reads `args` ("--name value", "--name=value" or a flag), none but the
// options signalArg knows. Checks each value, which options go together and
// which apply to the family named, and fills in the family's defaults. The
// frequencies are read at `rate`, and must lie below half of it.
SignalParse parseSignalOptions(const std::vector<std::string>& args, int32_t rate);

}  // namespace zv::tool
