// SPDX-License-Identifier: GPL-3.0-or-later
// The render tool's measurements: --measure (play the exponential sweep on
// an output while recording an input, and save the response), --analyze (a
// recording made elsewhere), and --list-inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::tool {

struct MeasureOptions {
    // The sweep's options as given (--f1, --f2, --seconds, --level, --rms,
    // --peak), read as an exp-sweep's once the rate is known.
    std::vector<std::string> sweepArgs;
    std::optional<int32_t> rate;             // --rate; nothing: the output's own (or the recording's)
    std::optional<std::string> soundOutput;  // --output
    std::optional<std::string> input;        // --input
    int repeats = 1;                         // --repeats
    int smooth = 0;                          // --smooth N: 1/N octave; 0: none
    std::optional<std::string> ir;           // --ir FILE.wav
    std::optional<std::string> recording;    // --recording FILE.wav
    std::optional<std::string> analyze;      // --analyze RECORDING.wav
    std::string responseFile;                // response.txt or response.csv
};

// Why the measuring options cannot go together, naming what is allowed, or
// "" (before anything is touched).
std::string measureProblem(const MeasureOptions& options);

// The exit statuses: 0 measured and saved; 1 no server, a failed input or
// output, a silent, clipped or too quiet input, or a file not saved; 2 bad
// options (an output or input the server lacks, a sweep the rate refuses).
int measure(const MeasureOptions& options);
int analyzeRecording(const MeasureOptions& options);
// Prints the inputs, one a line: name, a tab, description, and a tab and
// "default" for the default one (listed first). 1 when the server cannot be
// asked.
int listInputs();

}  // namespace zv::tool
