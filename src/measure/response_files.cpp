// SPDX-License-Identifier: GPL-3.0-or-later
// Numbers are written with std::to_chars, which ignores the locale: a
// window's locale may well write a decimal comma, which no importer reads.
#include "measure/response_files.h"

#include "riff/riff.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zv::measure {

namespace {

// Appends in fixed notation, never with an exponent. NaN fails the test for above zero and is
// written as -999 just like -inf, while +inf becomes 999.
void appendNumber(std::string& out, double value, int decimals)
{
    char buffer[64];
    // A level of nothing (-inf) as -999, so that every line stays three
    // numbers.
    if (!std::isfinite(value))
        value = value > 0 ? 999.0 : -999.0;
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

// Harmonics carry no phase, so their degrees are empty; the 0 keeps the third column filled.
double phaseAt(const Curve& curve, size_t i) { return i < curve.degrees.size() ? curve.degrees[i] : 0.0; }

}  // namespace

std::string responseText(const Curve& curve, const std::vector<std::string>& comments)
{
    std::string out;
    // Each comment must be a single line: a line break inside one would put its remainder on a
    // line without the "* " mark, where an importer expects numbers.
    for (const std::string& line : comments) {
        out += "* ";
        out += line;
        out += '\n';
    }
    for (size_t i = 0; i < curve.size(); ++i) {
        // A point at 1 kHz and -3.5 dB without phase becomes "1000.0000 -3.5000 0.000".
        appendNumber(out, curve.hz[i], 4);
        out += ' ';
        appendNumber(out, curve.db[i], 4);
        out += ' ';
        appendNumber(out, phaseAt(curve, i), 3);
        out += '\n';
    }
    return out;
}

std::string responseCsv(const Curve& curve)
{
    std::string out = "frequency_hz,magnitude_db,phase_deg\n";
    for (size_t i = 0; i < curve.size(); ++i) {
        appendNumber(out, curve.hz[i], 4);
        out += ',';
        appendNumber(out, curve.db[i], 4);
        out += ',';
        appendNumber(out, phaseAt(curve, i), 3);
        out += '\n';
    }
    return out;
}

SaveResult saveText(const std::string& path, const std::string& text)
{
    int err = 0;
    auto file = riff::openForReplacing(path, err);
    if (!file)
        return {false, "Cannot create file (" + path + "): " + riff::openFailureCause(path, err)};
    // Written in pieces of at most 1 MiB, so that each count fits the int32_t it is cast to,
    // however long the text is.
    constexpr size_t kBatch = 1 << 20;
    bool written = true;
    // The first short write ends the loop. An empty text skips it and goes straight to the close.
    for (size_t at = 0; at < text.size() && written; at += kBatch) {
        const auto bytes = static_cast<int32_t>(std::min(kBatch, text.size() - at));
        written = riff::write(file.get(), text.data() + at, bytes) == bytes;
    }
    // The close runs after a short write too, and its own error counts as a failure even when
    // every piece was written.
    err = riff::close(file.get());
    if (err != 0 || !written)
        return {false, "Error writing file (" + path + "): " + riff::openFailureCause(path, err)};
    return {true, ""};
}

// Saves the whole unwindowed response. impulseZero is not passed on, so the index where the delay
// lands has to be kept elsewhere if it is needed.
SaveResult saveImpulse(const std::string& path, const Measurement& measurement, const std::string& date)
{
    return saveFloatWave(path, measurement.impulse, measurement.rate, date);
}

}  // namespace zv::measure
