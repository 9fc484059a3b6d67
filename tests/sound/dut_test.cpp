// SPDX-License-Identifier: GPL-3.0-or-later
// The devices under test of the private PipeWire (pipewire-server.sh dut):
// a periodic white noise played into a filter-chain of PipeWire's builtin
// biquads and delays, recorded at the monitor of the null sink it plays
// into, measures as the analytic model of tests/support/biquad_model.h
// says, band by band from 30 Hz to 18 kHz, and a delay node holds the sound
// back by its whole frames. The measuring tests compare their figures with
// the same model, so these prove the yardstick.
//
// The fixture's server (the one PULSE_SERVER names, in the folder of its
// socket) runs its graph at 44.1, 48 or 96 kHz; each case adds the device it
// measures and removes it after.
#include "biquad_model.h"
#include "device_under_test.h"
#include "monitor_recorder.h"

#include "signals/fft_planner.h"
#include "signals/signal_request.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using zv::test::DeviceChain;
using zv::test::Stage;
using zv::test::StageKind;
using Spectrum = std::vector<std::complex<double>>;

// The rate of the server's graph, as it reports its default sample format
// ("float32le 2ch 48000Hz"); 0 when it does not answer.
int graphRate()
{
    static const int rate = [] {
        FILE* info = popen("pactl info", "r");
        if (info == nullptr)
            return 0;
        char line[256];
        int found = 0;
        while (std::fgets(line, sizeof line, info) != nullptr) {
            const std::string text = line;
            // The default sample format's line ("float32le 2ch 48000Hz"), as pactl prints it.
            const size_t ch = text.find("ch ");
            if (text.starts_with("Default Sample ") && ch != std::string::npos)
                found = std::atoi(text.c_str() + ch + 3);
        }
        pclose(info);
        return found;
    }();
    return rate;
}

// A device of the fixture's server, for as long as it lives.
zv::test::DeviceUnderTest deviceUnderTest(const std::string& name, const DeviceChain& chain)
{
    return {ZV_PIPEWIRE_SERVER_SCRIPT, name, chain};
}

// The period of 2^k frames, about 0.7 s, of a periodic white noise at
// -20 dBFS peak.
std::vector<double> noisePeriod(int rate)
{
    zv::signals::SignalRequest request;
    request.family = zv::signals::Family::Noise;
    request.colour = zv::signals::NoiseColour::White;
    request.periodicK = rate > 48000 ? 16 : 15;
    auto source = zv::signals::makeSource(request, rate);
    std::vector<double> period(size_t{1} << request.periodicK);
    source->render(period.data(), static_cast<int64_t>(period.size()));
    for (double& x : period)
        x *= 0.1;
    return period;
}

Spectrum spectrumOf(const double* samples, size_t n)
{
    auto in = zv::signals::realArray(static_cast<int64_t>(n));
    auto out = zv::signals::complexArray(static_cast<int64_t>(n / 2 + 1));
    std::copy(samples, samples + n, in.get());
    fftw_plan plan = nullptr;
    {
        const std::lock_guard lock(zv::signals::fftPlannerLock());
        plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
    }
    fftw_execute(plan);
    {
        const std::lock_guard lock(zv::signals::fftPlannerLock());
        fftw_destroy_plan(plan);
    }
    Spectrum bins(n / 2 + 1);
    for (size_t k = 0; k < bins.size(); ++k)
        bins[k] = {out[k][0], out[k][1]};
    return bins;
}

struct Heard {
    Spectrum left, right;  // each channel's spectrum, averaged over whole periods
    std::string error;     // why nothing was measured, or ""
};

// Plays `periods` + 2 periods of `period` on both channels of `sink` in
// float and records `monitor`; the spectra of the `periods` periods after
// the first one heard, which lets the filters settle.
Heard playAndRecord(const std::string& sink, const std::string& monitor, const std::vector<double>& period, int periods)
{
    const int rate = graphRate();
    const zv::StreamFormat format{rate, zv::SampleFormat::F32};
    zv::test::MonitorRecorder recorder(monitor, 1024, format);
    Heard heard;
    if (heard.error = recorder.start(); !heard.error.empty())
        return heard;

    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), 2};
    int error = 0;
    pa_simple* player = pa_simple_new(nullptr, "dut_tests", PA_STREAM_PLAYBACK, sink.c_str(), "noise", &sampleFormat,
                                      nullptr, nullptr, &error);
    if (player == nullptr) {
        heard.error = std::string("cannot play to ") + sink + ": " + pa_strerror(error);
        return heard;
    }
    std::vector<float> block(period.size() * 2);
    for (size_t i = 0; i < period.size(); ++i)
        block[2 * i] = block[2 * i + 1] = static_cast<float>(period[i]);
    for (int i = 0; i < periods + 2; ++i)
        pa_simple_write(player, block.data(), block.size() * sizeof(float), &error);
    pa_simple_drain(player, &error);
    pa_simple_free(player);
    // What the graph still holds after the drain: a few cycles of 2048 frames.
    const size_t wanted = recorder.frames() + static_cast<size_t>(rate) / 2;
    while (recorder.frames() < wanted && recorder.error().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    recorder.stop();

    const std::vector<uint8_t> bytes = recorder.bytes();
    const size_t n = period.size();
    const size_t first = zv::test::firstSound(bytes, format);
    const size_t frames = bytes.size() / static_cast<size_t>(format.bytesPerFrame());
    if (first == zv::test::kNoSound || first + (static_cast<size_t>(periods) + 1) * n > frames) {
        heard.error =
            "the monitor heard too little: " + std::to_string(frames) + " frames, sound from " + std::to_string(first);
        return heard;
    }
    heard.left.assign(n / 2 + 1, 0.0);
    heard.right.assign(n / 2 + 1, 0.0);
    std::vector<double> left(n), right(n);
    for (int p = 1; p <= periods; ++p) {
        const size_t start = first + static_cast<size_t>(p) * n;
        for (size_t i = 0; i < n; ++i) {
            left[i] = zv::test::sampleAt(bytes, format.sample, 2 * (start + i));
            right[i] = zv::test::sampleAt(bytes, format.sample, 2 * (start + i) + 1);
        }
        const Spectrum l = spectrumOf(left.data(), n), r = spectrumOf(right.data(), n);
        for (size_t k = 0; k < l.size(); ++k) {
            heard.left[k] += l[k] / static_cast<double>(periods);
            heard.right[k] += r[k] / static_cast<double>(periods);
        }
    }
    return heard;
}

struct BandError {
    double hz = 0.0;  // the band's centre
    double db = 0.0;  // measured minus the model
};

// The worst of the 1/6-octave bands from 30 Hz to 18 kHz: the power of
// `measured` (a response, bin by bin) against the model's over the band's
// bins.
BandError worstBand(const Spectrum& measured, const DeviceChain& chain, int rate, size_t n)
{
    BandError worst;
    const double binHz = static_cast<double>(rate) / static_cast<double>(n);
    for (double centre = 30.0; centre <= 18000.0; centre *= std::pow(2.0, 1.0 / 6.0)) {
        const auto low = static_cast<size_t>(std::ceil(centre * std::pow(2.0, -1.0 / 12.0) / binHz));
        const auto high = static_cast<size_t>(std::floor(centre * std::pow(2.0, 1.0 / 12.0) / binHz));
        double heard = 0.0, expected = 0.0;
        for (size_t k = low; k <= high; ++k) {
            heard += std::norm(measured[k]);
            expected += std::norm(chain.response(static_cast<double>(k) * binHz, rate));
        }
        const double db = 10.0 * std::log10(heard / expected);
        if (std::fabs(db) > std::fabs(worst.db))
            worst = {centre, db};
    }
    return worst;
}

// The circular lag, in frames, at which `late` best matches `early`.
long lagOf(const Spectrum& late, const Spectrum& early)
{
    const size_t n = 2 * (late.size() - 1);
    auto cross = zv::signals::complexArray(static_cast<int64_t>(late.size()));
    auto out = zv::signals::realArray(static_cast<int64_t>(n));
    for (size_t k = 0; k < late.size(); ++k) {
        const std::complex<double> c = late[k] * std::conj(early[k]);
        cross[k][0] = c.real();
        cross[k][1] = c.imag();
    }
    fftw_plan plan = nullptr;
    {
        const std::lock_guard lock(zv::signals::fftPlannerLock());
        plan = fftw_plan_dft_c2r_1d(static_cast<int>(n), cross.get(), out.get(), FFTW_ESTIMATE);
    }
    fftw_execute(plan);
    {
        const std::lock_guard lock(zv::signals::fftPlannerLock());
        fftw_destroy_plan(plan);
    }
    const auto best = static_cast<long>(std::max_element(out.get(), out.get() + n) - out.get());
    return best > static_cast<long>(n / 2) ? best - static_cast<long>(n) : best;
}

Stage peaking(double hz, double q, double db) { return {StageKind::Peaking, hz, q, db, 0.0}; }
Stage lowShelf(double hz, double q, double db) { return {StageKind::LowShelf, hz, q, db, 0.0}; }
Stage highShelf(double hz, double q, double db) { return {StageKind::HighShelf, hz, q, db, 0.0}; }
Stage delay(double seconds) { return {StageKind::Delay, 0.0, 0.0, 0.0, seconds}; }

struct ChainCase {
    const char* name;
    DeviceChain chain;
};

const ChainCase kChains[] = {
    // The filter chain with a plain copy: the path itself adds nothing.
    {"Copy", {{Stage{}}, false}},
    {"PeakingAt1kHz", {{peaking(1000, 1, 6)}, false}},
    {"ShelvesAndPeak", {{lowShelf(100, 0.7, -3), peaking(1000, 1, 6), highShelf(8000, 0.7, 4)}, false}},
    // Shelves of Q 2, which would overshoot if PipeWire took their Q (it
    // keeps a slope of 1); a narrow cut low in the band. (Narrower and lower
    // still, a Q 4 cut at 60 Hz, PipeWire's single-precision biquad departs
    // from the formulas by 0.12 dB at 96 kHz: its rounding, periodic as the
    // noise, which averaging does not take away.)
    {"SteepShelvesAndNarrowCut", {{peaking(150, 4, -9), lowShelf(250, 2, 6), highShelf(5000, 2, -6)}, false}},
    // Left through the chain, right as it is: the left's delay comes out
    // of the ratio of the two as the delay's phase.
    {"DelayedPeakAgainstReference", {{highShelf(3000, 0.7, -4), delay(0.0125)}, true}},
};

std::ostream& operator<<(std::ostream& out, const ChainCase& c) { return out << c.name; }

class DeviceResponse : public testing::TestWithParam<ChainCase> {};

TEST_P(DeviceResponse, MeasuresAsTheModelBandByBand)
{
    const int rate = graphRate();
    ASSERT_GT(rate, 0) << "no rate from the server";
    const DeviceChain& chain = GetParam().chain;
    const auto device = deviceUnderTest("dut", chain);
    ASSERT_TRUE(device.started()) << chain.text();

    const std::vector<double> period = noisePeriod(rate);
    const Heard heard = playAndRecord(device.sink(), device.monitor(), period, 3);
    ASSERT_EQ(heard.error, "");
    const Spectrum sent = spectrumOf(period.data(), period.size());

    // Each channel against what was sent: magnitudes only, the stream's
    // own latency turning the phase.
    const DeviceChain flat{{Stage{}}, false};
    for (const bool left : {true, false}) {
        const Spectrum& channel = left ? heard.left : heard.right;
        Spectrum response(channel.size());
        for (size_t k = 1; k < channel.size(); ++k)
            response[k] = channel[k] / sent[k];
        const DeviceChain& expected = left || !chain.reference ? chain : flat;
        const BandError worst = worstBand(response, expected, rate, period.size());
        EXPECT_LT(std::fabs(worst.db), 0.05) << (left ? "left" : "right") << " channel of " << chain.text() << " at "
                                             << rate << " Hz: " << worst.db << " dB at " << worst.hz << " Hz";
    }
    if (!chain.reference)
        return;
    // Left over right: the chain's own response, phase and all.
    double worstPhase = 0.0, worstPhaseHz = 0.0;
    const double binHz = static_cast<double>(rate) / static_cast<double>(period.size());
    for (size_t k = 1; k < heard.left.size(); ++k) {
        const double hz = static_cast<double>(k) * binHz;
        if (hz < 30.0 || hz > 18000.0)
            continue;
        const std::complex<double> ratio = heard.left[k] / heard.right[k] / chain.response(hz, rate);
        const double degrees = std::arg(ratio) * 180.0 / M_PI;
        if (std::fabs(degrees) > std::fabs(worstPhase)) {
            worstPhase = degrees;
            worstPhaseHz = hz;
        }
    }
    EXPECT_LT(std::fabs(worstPhase), 0.05) << chain.text() << " at " << rate << " Hz: phase off by " << worstPhase
                                           << " degrees at " << worstPhaseHz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Chains, DeviceResponse, testing::ValuesIn(kChains),
                         [](const testing::TestParamInfo<ChainCase>& param) { return std::string(param.param.name); });

// The delay node holds the left channel back by its whole frames (600 at
// 48 kHz for 12.5 ms), found by cross-correlating it with the reference.
TEST(DeviceDelay, HoldsTheSoundBackByItsWholeFrames)
{
    const int rate = graphRate();
    ASSERT_GT(rate, 0) << "no rate from the server";
    for (const double seconds : {0.0125, 0.1}) {
        const DeviceChain chain{{delay(seconds)}, true};
        const auto device = deviceUnderTest("dut_delay", chain);
        ASSERT_TRUE(device.started()) << chain.text();
        const Heard heard = playAndRecord(device.sink(), device.monitor(), noisePeriod(rate), 1);
        ASSERT_EQ(heard.error, "");
        EXPECT_EQ(lagOf(heard.left, heard.right), chain.delayFrames(rate)) << seconds << " s at " << rate << " Hz";
        if (rate == 48000 && seconds == 0.0125) {
            EXPECT_EQ(chain.delayFrames(rate), 600);
        }
    }
}

// The sinks the server has, one name a line, from pactl.
std::string sinkNames()
{
    std::string names;
    if (FILE* list = popen("pactl list short sinks | cut -f2", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, list) != nullptr)
            names += line;
        pclose(list);
    }
    return names;
}

// What the model cannot describe (a filter it has no formulas for, a
// malformed or empty chain, a delay longer than the node holds) and a name
// already taken are refused, and leave the server's sinks as they were.
TEST(DeviceScript, RefusesWhatTheModelCannotDescribe)
{
    const auto taken = deviceUnderTest("dut_taken", DeviceChain{{Stage{}}, false});
    ASSERT_TRUE(taken.started());
    const std::string before = sinkNames();
    ASSERT_NE(before.find("dut_taken_out\n"), std::string::npos) << before;
    const std::string dir = zv::test::pipeWireServerDir();
    const struct {
        const char* name;
        const char* text;
    } refused[] = {
        {"dut_bad", "bq_lowpass:1000:0.7:0"},
        {"dut_bad", "bq_peaking:1000:1"},
        {"dut_bad", "bq_peaking:1000:1:6:2"},
        {"dut_bad", "delay:1.5"},
        {"dut_bad", "reference"},
        {"dut_bad", "copy,,copy"},
        {"dut_taken", "copy"},
        {"9dut", "copy"},
    };
    for (const auto& r : refused) {
        const std::string command =
            "bash '" ZV_PIPEWIRE_SERVER_SCRIPT "' dut '" + dir + "' " + r.name + " '" + r.text + "' 2>/dev/null";
        EXPECT_NE(std::system(command.c_str()), 0) << r.name << " " << r.text;
    }
    EXPECT_EQ(sinkNames(), before);
}

// The chains the fixtures and the measuring tests write as text read back
// as the same model, and what is not a chain is refused.
TEST(DeviceChainText, ReadsBackWhatItWritesAndRefusesTheRest)
{
    for (const ChainCase& c : kChains) {
        const auto read = zv::test::parseChain(c.chain.text());
        ASSERT_TRUE(read.has_value()) << c.chain.text();
        EXPECT_EQ(read->text(), c.chain.text());
        EXPECT_EQ(read->reference, c.chain.reference);
        for (const double hz : {31.0, 1000.0, 17000.0})
            EXPECT_EQ(read->response(hz, 48000), c.chain.response(hz, 48000)) << c.chain.text();
    }
    for (const char* bad : {"", "reference", "bq_lowpass:1000:0.7:0", "bq_peaking:1000:1", "bq_peaking:1000:0:6",
                            "bq_peaking:1000:1:6x", "delay:2", "delay:-1", "copy,bq_peaking:-5:1:1"})
        EXPECT_FALSE(zv::test::parseChain(bad).has_value()) << bad;
}

// The model itself, at the points the cookbook pins: a peak's gain at its
// centre, a shelf's full gain far inside it and half its gain at its corner,
// and nothing far outside either.
TEST(DeviceModel, GivesTheCookbookGainsAtTheirPoints)
{
    struct Point {
        Stage stage;
        double hz;
        double db;
    };
    const Point points[] = {
        {peaking(1000, 1, 6), 1000, 6.0},     {peaking(1000, 1, 6), 20, 0.0},      {peaking(60, 4, -9), 60, -9.0},
        {lowShelf(100, 0.7, -3), 5, -3.0},    {lowShelf(100, 0.7, -3), 100, -1.5}, {lowShelf(100, 0.7, -3), 15000, 0.0},
        {highShelf(8000, 0.7, 4), 8000, 2.0}, {highShelf(8000, 2, 4), 8000, 2.0},  {highShelf(8000, 0.7, 4), 20, 0.0},
    };
    for (const Point& p : points) {
        const DeviceChain chain{{p.stage}, false};
        EXPECT_NEAR(chain.magnitudeDb(p.hz, 96000), p.db, 0.02) << chain.text() << " at " << p.hz << " Hz";
    }
    // A delay turns the phase by its frames alone.
    const DeviceChain delayed{{delay(0.0125)}, false};
    EXPECT_NEAR(delayed.magnitudeDb(1000, 48000), 0.0, 1e-9);
    EXPECT_NEAR(std::arg(delayed.response(10.0, 48000)), -2.0 * M_PI * 10.0 * 600.0 / 48000.0, 1e-9);
}

}  // namespace
