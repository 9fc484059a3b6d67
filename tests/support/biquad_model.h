// SPDX-License-Identifier: GPL-3.0-or-later
// The analytic response of a device under test on the private PipeWire
// (scripts/pipewire-server.sh dut): a chain of PipeWire's builtin biquads
// and delays, as the measuring tests expect to find it.
//
// PipeWire's bq_peaking, bq_lowshelf and bq_highshelf are the audio-EQ
// cookbook's peaking and shelving filters, their frequency in hertz and
// their gain in dB (A = 10^(dB/40), w0 = 2 pi f / rate). The peak takes its
// Q as the cookbook's (alpha = sin(w0) / 2Q); PipeWire 0.3.65's shelves
// ignore theirs and keep the cookbook's steepest slope, S = 1 (alpha =
// sin(w0) / sqrt(2), as a Q of 0.707 would give). dut_test measures them
// against this model, a shelf of Q 2 among them. Its bq_lowpass and
// bq_highpass take Q in another form, so they are not modelled. The builtin
// delay holds the sound back by whole frames: seconds times the rate,
// rounded down.
//
// PipeWire filters in single precision. Its rounding, periodic as a periodic
// noise is, stays within 0.025 dB per sixth of an octave for the chains of
// dut_test, but grows for a narrow filter far below the rate: a Q 4 cut at
// 60 Hz measured 0.12 dB off the formulas at 96 kHz.
//
// A chain is written as the script takes it: "bq_peaking:1000:1:6,delay:0.0125".
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zv::test {

enum class StageKind { Peaking, LowShelf, HighShelf, Delay, Copy };

struct Stage {
    StageKind kind = StageKind::Copy;
    double hz = 0.0;       // the biquads' centre or corner frequency
    double q = 0.0;        // the peak's Q (the shelves pass theirs to PipeWire, which ignores it)
    double gainDb = 0.0;   // the biquads' gain
    double seconds = 0.0;  // the delay's length
};

// A biquad's coefficients, normalised so that a0 is 1.
struct BiquadCoefficients {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

inline BiquadCoefficients biquadCoefficients(const Stage& stage, double rate)
{
    const double a = std::pow(10.0, stage.gainDb / 40.0);
    const double w0 = 2.0 * M_PI * stage.hz / rate;
    const double cosW0 = std::cos(w0);
    const double alpha =
        stage.kind == StageKind::Peaking ? std::sin(w0) / (2.0 * stage.q) : std::sin(w0) / std::sqrt(2.0);
    const double twoRootAAlpha = 2.0 * std::sqrt(a) * alpha;
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (stage.kind) {
    case StageKind::Peaking:
        b0 = 1.0 + alpha * a;
        b1 = -2.0 * cosW0;
        b2 = 1.0 - alpha * a;
        a0 = 1.0 + alpha / a;
        a1 = -2.0 * cosW0;
        a2 = 1.0 - alpha / a;
        break;
    case StageKind::LowShelf:
        b0 = a * ((a + 1.0) - (a - 1.0) * cosW0 + twoRootAAlpha);
        b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cosW0);
        b2 = a * ((a + 1.0) - (a - 1.0) * cosW0 - twoRootAAlpha);
        a0 = (a + 1.0) + (a - 1.0) * cosW0 + twoRootAAlpha;
        a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cosW0);
        a2 = (a + 1.0) + (a - 1.0) * cosW0 - twoRootAAlpha;
        break;
    case StageKind::HighShelf:
        b0 = a * ((a + 1.0) + (a - 1.0) * cosW0 + twoRootAAlpha);
        b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cosW0);
        b2 = a * ((a + 1.0) + (a - 1.0) * cosW0 - twoRootAAlpha);
        a0 = (a + 1.0) - (a - 1.0) * cosW0 + twoRootAAlpha;
        a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cosW0);
        a2 = (a + 1.0) - (a - 1.0) * cosW0 - twoRootAAlpha;
        break;
    case StageKind::Delay:
    case StageKind::Copy: break;
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// The delay stage's length in frames at `rate`.
inline int64_t delayFrames(const Stage& stage, double rate)
{
    // A hair above, so that 0.0125 s at 48000 Hz is 600 frames, not 599.
    return static_cast<int64_t>(std::floor(stage.seconds * rate + 1e-9));
}

// The stage's complex response at `hz`.
inline std::complex<double> stageResponse(const Stage& stage, double hz, double rate)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / rate);  // z^-1
    switch (stage.kind) {
    case StageKind::Delay: return std::pow(z1, static_cast<double>(delayFrames(stage, rate)));
    case StageKind::Copy: return 1.0;
    default: break;
    }
    const BiquadCoefficients c = biquadCoefficients(stage, rate);
    return (c.b0 + z1 * (c.b1 + z1 * c.b2)) / (1.0 + z1 * (c.a1 + z1 * c.a2));
}

struct DeviceChain {
    std::vector<Stage> stages;
    // The right channel bypasses the chain: a reference for the left.
    bool reference = false;

    std::complex<double> response(double hz, double rate) const
    {
        std::complex<double> h = 1.0;
        for (const Stage& stage : stages)
            h *= stageResponse(stage, hz, rate);
        return h;
    }
    double magnitudeDb(double hz, double rate) const { return 20.0 * std::log10(std::abs(response(hz, rate))); }
    // The phase in degrees, -180 to 180.
    double phaseDegrees(double hz, double rate) const { return std::arg(response(hz, rate)) * 180.0 / M_PI; }
    // The whole delay stages hold back, in frames.
    int64_t delayFrames(double rate) const
    {
        int64_t frames = 0;
        for (const Stage& stage : stages)
            if (stage.kind == StageKind::Delay)
                frames += zv::test::delayFrames(stage, rate);
        return frames;
    }

    // The chain as pipewire-server.sh takes it.
    std::string text() const
    {
        std::ostringstream out;
        out.precision(10);
        const char* comma = "";
        for (const Stage& stage : stages) {
            out << comma;
            comma = ",";
            switch (stage.kind) {
            case StageKind::Peaking: out << "bq_peaking:"; break;
            case StageKind::LowShelf: out << "bq_lowshelf:"; break;
            case StageKind::HighShelf: out << "bq_highshelf:"; break;
            case StageKind::Delay: out << "delay:" << stage.seconds; continue;
            case StageKind::Copy: out << "copy"; continue;
            }
            out << stage.hz << ':' << stage.q << ':' << stage.gainDb;
        }
        if (reference)
            out << comma << "reference";
        return out.str();
    }
};

// A chain from the script's form, or nothing when `text` is not one.
inline std::optional<DeviceChain> parseChain(std::string_view text)
{
    DeviceChain chain;
    std::istringstream elements{std::string(text)};
    std::string element;
    while (std::getline(elements, element, ',')) {
        if (element == "reference") {
            chain.reference = true;
            continue;
        }
        if (element == "copy") {
            chain.stages.push_back({});
            continue;
        }
        std::istringstream fields(element);
        std::string kind;
        std::getline(fields, kind, ':');
        Stage stage;
        char colon1 = 0, colon2 = 0;
        if (kind == "delay") {
            stage.kind = StageKind::Delay;
            if (!(fields >> stage.seconds) || !fields.eof() || stage.seconds < 0.0 || stage.seconds > 1.0)
                return std::nullopt;
        } else {
            if (kind == "bq_peaking")
                stage.kind = StageKind::Peaking;
            else if (kind == "bq_lowshelf")
                stage.kind = StageKind::LowShelf;
            else if (kind == "bq_highshelf")
                stage.kind = StageKind::HighShelf;
            else
                return std::nullopt;
            if (!(fields >> stage.hz >> colon1 >> stage.q >> colon2 >> stage.gainDb) || colon1 != ':' ||
                colon2 != ':' || !fields.eof() || stage.hz <= 0.0 || stage.q <= 0.0)
                return std::nullopt;
        }
        chain.stages.push_back(stage);
    }
    if (chain.stages.empty())
        return std::nullopt;
    return chain;
}

}  // namespace zv::test
