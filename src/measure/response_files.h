// SPDX-License-Identifier: GPL-3.0-or-later
// A measurement's files: the response as plain columns of text (comment
// lines starting with '*', then "hertz dB degrees" per line, as measurement
// programs import) and as CSV, the impulse response and the recording as
// 32-bit float WAVE files.
#pragma once

#include "engine/wave_writer.h"
#include "measure/measurement.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zv::measure {

// The text form: each of `comments` on a line of its own after "* ", then one
// line per frequency: hertz, dB and degrees (0 where the curve has no
// phase), separated by single blanks. A level of nothing (-inf dB) is
// written as -999, so that every line holds three numbers.
std::string responseText(const Curve& curve, const std::vector<std::string>& comments);
// The CSV form: the header line "frequency_hz,magnitude_db,phase_deg", then
// one line per frequency.
std::string responseCsv(const Curve& curve);

// Writes `text` to path, replacing it only once complete; saved false and a
// message naming the path when it cannot.
SaveResult saveText(const std::string& path, const std::string& text);
// The recording and the impulse response are saved as the engine saves a
// float WAVE file (engine/wave_writer.h).
using zv::saveFloatWave;
// The measurement's impulse response, as saveFloatWave.
SaveResult saveImpulse(const std::string& path, const Measurement& measurement, const std::string& date);

}  // namespace zv::measure
