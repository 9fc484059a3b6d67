// SPDX-License-Identifier: GPL-3.0-or-later
#include "start_up_sweep.h"

#include "support/child_process.h"
#include "riff/riff.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zv::test {

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    // When the file did not open, this inserts no characters and only sets the fail state of text,
    // so the result is an empty string.
    text << in.rdbuf();
    return text.str();
}

bool recordUntil(const MonitorRecorder& recorder, size_t frames, MonitorRecorder::Clock::duration limit)
{
    const auto end = MonitorRecorder::Clock::now() + limit;
    // The frame count is tested before the time limit and the recorder's error, so a recording
    // that is already long enough succeeds even with a limit of zero.
    while (recorder.frames() < frames) {
        if (MonitorRecorder::Clock::now() >= end || !recorder.error().empty())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

double peakDb(const std::vector<int16_t>& samples, size_t from, size_t to, int channel)
{
    int peak = 0;
    for (size_t i = from; i < to; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(samples[2 * i + channel])));
    // Digital silence gets a fixed -200, because the logarithm of zero is minus infinity. A peak
    // of 8192 is a quarter of full scale and gives about -12.04 dB.
    return peak == 0 ? -200.0 : 20.0 * std::log10(peak / 32768.0);
}

bool hasSilence(const std::vector<int16_t>& samples, size_t from, size_t to)
{
    // Stops one frame early so that the pair i, i + 1 stays inside the range; a range shorter than
    // two frames gives false.
    for (size_t i = from; i + 1 < to; ++i)
        if (samples[2 * i] == 0 && samples[2 * i + 1] == 0 && samples[2 * i + 2] == 0 && samples[2 * i + 3] == 0)
            return true;
    return false;
}

std::vector<int16_t> startUpSignal(const std::filesystem::path& path)
{
    ChildOptions options;
    options.limit = std::chrono::seconds(10);
    const ChildResult saved = runChild({ZV_RENDER_TOOL, path.string()}, options);
    if (saved.exitCode != 0) {
        // ADD_FAILURE records the failure and lets the function return a value, which the ASSERT
        // macros cannot do here. Callers must check for an empty result themselves.
        ADD_FAILURE() << "the render tool failed (" << saved.exitCode << "): " << saved.err;
        return {};
    }
    int error = 0;
    const auto file = zv::riff::openForReading(path.string(), error);
    zv::riff::Chunk form;
    form.type = zv::riff::fourCC("WAVE");
    zv::riff::Chunk data;
    data.id = zv::riff::fourCC("data");
    // The WAVE form has to be found first, because the search for the data chunk takes it as its
    // parent. The read below then relies on the file standing at the start of the data.
    if (!file ||
        zv::riff::findChunk(file.get(), form, nullptr, zv::riff::ChunkSearch::RiffForm) != zv::riff::ChunkResult::Ok ||
        zv::riff::findChunk(file.get(), data, &form, zv::riff::ChunkSearch::ById) != zv::riff::ChunkResult::Ok) {
        ADD_FAILURE() << "no data chunk in " << path;
        return {};
    }
    std::vector<int16_t> samples(data.size / 2);
    const auto bytes = static_cast<int32_t>(samples.size() * 2);
    if (zv::riff::read(file.get(), samples.data(), bytes) != bytes) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return samples;
}

std::vector<double> periodFrequencies(const std::vector<int16_t>& samples, size_t from, size_t to, int channel)
{
    std::vector<double> frequencies;
    double last = -1;
    for (size_t i = from; i + 1 < to; ++i) {
        const double a = samples[2 * i + channel];
        const double b = samples[2 * (i + 1) + channel];
        if (a < 0 && b >= 0) {
            // Straight-line interpolation between the two samples: a = -300 and b = 100 place the
            // crossing at i + 0.75. The divisor cannot be zero, as a is below zero and b is not.
            const double t = static_cast<double>(i) + a / (a - b);
            // The frame after the crossing too: silence breaking off a
            // negative half-wave looks like a crossing.
            const size_t past = std::min(i + 3, samples.size() / 2);
            // The first crossing only sets the starting point.
            if (last >= 0 && !hasSilence(samples, static_cast<size_t>(last), past))
                frequencies.push_back(kSinkRate / (t - last));
            // Moves on even when the period was left out, so the next one is measured from this
            // crossing and does not span the silence.
            last = t;
        }
    }
    return frequencies;
}

}  // namespace zv::test
