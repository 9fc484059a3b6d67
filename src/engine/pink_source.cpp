// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/pink_source.h"

#include "engine/render_limits.h"

#include "base/program_folder.h"

#include <dlfcn.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace zv {

std::string builtInPinkSourceName(int32_t rate)
{
    return rate == kFramesPerSecond ? "pink.wav" : "pink-" + std::to_string(rate) + ".wav";
}

std::string pinkSourcePathAt(const std::string& path, int32_t rate)
{
    const std::string folder = programFolder();
    if (path == folder + builtInPinkSourceName(kFramesPerSecond))
        return folder + builtInPinkSourceName(rate);
    return path;
}

namespace {

// The resampling library, loaded at the first conversion: most runs never
// convert, and linking it (with the OpenMP runtime it brings) would cost
// every start-up, a save's included. Null when it cannot be loaded.
struct Resampler {
    decltype(&soxr_oneshot) oneshot = nullptr;
    decltype(&soxr_io_spec) ioSpec = nullptr;
    decltype(&soxr_quality_spec) qualitySpec = nullptr;
};
const Resampler* resampler()
{
    static const Resampler* const loaded = []() -> const Resampler* {
        void* library = dlopen("libsoxr.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return nullptr;
        static Resampler r;
        r.oneshot = reinterpret_cast<decltype(&soxr_oneshot)>(dlsym(library, "soxr_oneshot"));
        r.ioSpec = reinterpret_cast<decltype(&soxr_io_spec)>(dlsym(library, "soxr_io_spec"));
        r.qualitySpec = reinterpret_cast<decltype(&soxr_quality_spec)>(dlsym(library, "soxr_quality_spec"));
        return r.oneshot && r.ioSpec && r.qualitySpec ? &r : nullptr;
    }();
    return loaded;
}

}  // namespace

bool convertPinkLoop(const int16_t* from, int32_t fromRate, int16_t* to, int32_t toRate)
{
    const Resampler* soxr = resampler();
    if (!soxr)
        return false;
    // The periods at both rates last exactly 1.3 s, so the converted
    // repetition is periodic in toFrames; the resampler's filter, far
    // shorter than a period, has settled on the middle one from both sides.
    const auto fromFrames = static_cast<size_t>(bufferFrames(fromRate));
    const auto toFrames = static_cast<size_t>(bufferFrames(toRate));
    std::vector<double> in(3 * fromFrames);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = from[i % fromFrames] / 32768.0;
    std::vector<double> out(3 * toFrames);
    size_t done = 0;
    const soxr_io_spec_t io = soxr->ioSpec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr->qualitySpec(SOXR_HQ, 0);
    const soxr_error_t error = soxr->oneshot(fromRate, toRate, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                                             &done, &io, &quality, nullptr);
    if (error || done != out.size())
        return false;
    for (size_t i = 0; i < toFrames; ++i) {
        const double v = std::round(out[toFrames + i] * 32768.0);
        to[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return true;
}

}  // namespace zv
