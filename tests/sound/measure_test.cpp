// SPDX-License-Identifier: GPL-3.0-or-later
// The render tool's --measure on real servers, against devices of known
// response: PipeWire's biquads measured as their model at the graph's rate,
// the plain loopback flat with its delay steady, a delay node's frames added
// to the loopback's; the live spectrum of a periodic pink noise played
// through the loopback flat band by band; and, with no server, --analyze of
// a recording made here through a known nonlinearity, the tool's refusals of
// bad options and of silent and clipped recordings.
//
// ctest runs MeasureDevice.* on the PipeWires of the devices under test (at
// 44.1, 48 and 96 kHz: the model's case at each, the rest at 48 kHz) with
// MeasureLoopback.*, that again on PulseAudio, and MeasureAnalyze.* and
// MeasureOptions.* in the unit tier.

#include "audio/input_device.h"
#include "audio/pulse_input.h"
#include "measure/response_files.h"
#include "measure/spectrum_analyzer.h"
#include "playback/measurement_session.h"
#include "signals/signal_level.h"
#include "signals/sweeps.h"
#include "support/child_process.h"
#include "support/device_under_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTool = ZV_RENDER_TOOL;

// A folder of the test's own, removed after.
struct Scratch {
    fs::path dir;
    Scratch()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir =
            fs::temp_directory_path() / ("zv-measure-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

zv::test::ChildResult tool(std::vector<std::string> args)
{
    args.insert(args.begin(), kTool);
    zv::test::ChildOptions options;
    options.limit = 40s;
    return zv::test::runChild(args, options);
}

// A response file read back: its rate (from its comment lines) and its
// points.
struct Response {
    int rate = 0;
    std::vector<double> hz, db, degrees;
};

Response readResponse(const std::string& path)
{
    Response r;
    std::ifstream in(path);
    std::string line;
    const std::regex rate(R"(, (\d+) Hz$)");
    while (std::getline(in, line)) {
        if (line.starts_with("*")) {
            std::smatch m;
            if (std::regex_search(line, m, rate))
                r.rate = std::stoi(m[1]);
            continue;
        }
        std::istringstream fields(line);
        double hz = 0, db = 0, degrees = 0;
        if (fields >> hz >> db >> degrees) {
            r.hz.push_back(hz);
            r.db.push_back(db);
            r.degrees.push_back(degrees);
        }
    }
    return r;
}

std::optional<int64_t> delayOf(const std::string& out)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"((^|\n)delay (-?\d+) frames \((-?[0-9.]+) ms\)\n)")))
        return std::nullopt;
    return std::stoll(m[2]);
}

// The largest departure of the response from `expected(hz)` in lowHz..highHz.
template <typename Expected>
double worstDeparture(const Response& r, double lowHz, double highHz, Expected expected, double* where = nullptr)
{
    double worst = 0;
    for (size_t i = 0; i < r.hz.size(); ++i)
        if (r.hz[i] >= lowHz && r.hz[i] <= highHz && std::fabs(r.db[i] - expected(r.hz[i])) > std::fabs(worst)) {
            worst = r.db[i] - expected(r.hz[i]);
            if (where)
                *where = r.hz[i];
        }
    return worst;
}

// The clocks' bound on the server under test: PipeWire's graph counts whole
// periods, so that a recording lines up with a playback within one (the
// delay is known to the frame only on a server that counts frame by frame).
// The test servers' PipeWires run 2048 frames a period.
int64_t clockPeriod()
{
    const auto info = zv::test::runChild({"pactl", "info"});
    return info.out.find("PipeWire") != std::string::npos ? 2048 : 0;
}

// Measures what `input` records of `output` with a 2 s sweep; the response
// read back, the delay from the tool's output.
struct Measured {
    Response response;
    int64_t delay = 0;
};

Measured measureDevice(const Scratch& scratch, const std::string& output, const std::string& input,
                       const std::vector<std::string>& more = {})
{
    const std::string file = scratch.path("response.txt");
    std::vector<std::string> args{"--measure", "--output", output, "--input", input, "--seconds", "2"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(file);
    const auto run = tool(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::optional<int64_t> delay = delayOf(run.out);
    EXPECT_TRUE(delay) << run.out;
    EXPECT_NE(run.out.find("response "), std::string::npos) << run.out;
    return {readResponse(file), delay.value_or(0)};
}

// Shelves and a peak: the magnitude measured equals the cookbook's within
// 0.1 dB from 30 Hz to 18 kHz, at the graph's rate. The recording saved
// beside it, analysed again, gives the same delay and response.
TEST(MeasureDevice, ShelvesAndPeakMeasureAsTheirModel)
{
    const auto chain = zv::test::parseChain("bq_lowshelf:100:0.7:-4,bq_peaking:1000:1:6,bq_highshelf:8000:0.7:3");
    ASSERT_TRUE(chain);
    zv::test::DeviceUnderTest device(ZV_PIPEWIRE_SERVER_SCRIPT, "zv_shelves", *chain);
    ASSERT_TRUE(device.started());
    Scratch scratch;
    const std::string recording = scratch.path("recording.wav");
    const Measured m = measureDevice(scratch, device.sink(), device.monitor(), {"--recording", recording});
    ASSERT_GT(m.response.rate, 0);
    const std::string again = scratch.path("again.txt");
    const auto analysed = tool({"--analyze", recording, "--seconds", "2", again});
    ASSERT_EQ(analysed.exitCode, 0) << analysed.err;
    EXPECT_EQ(delayOf(analysed.out), m.delay) << analysed.out;
    const Response r = readResponse(again);
    ASSERT_EQ(r.db.size(), m.response.db.size());
    for (size_t i = 0; i < r.db.size(); ++i)
        ASSERT_NEAR(r.db[i], m.response.db[i], 1e-3) << r.hz[i] << " Hz";
    double at = 0;
    const double worst = worstDeparture(
        m.response, 30, 18000, [&](double hz) { return chain->magnitudeDb(hz, m.response.rate); }, &at);
    EXPECT_LT(std::fabs(worst), 0.1) << worst << " dB off the model at " << at << " Hz, " << m.response.rate << " Hz";
}

// The output's own monitor: listed among the inputs, the default first;
// flat within 0.02 dB from 20 Hz to 20 kHz, and the same delay in three
// runs (within the clocks' period on PipeWire). An input or output the
// server lacks is refused, naming those it has.
TEST(MeasureLoopback, IsFlatAndItsDelaySteady)
{
    Scratch scratch;
    const auto listed = tool({"--list-inputs"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("zv.monitor\t"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.substr(0, listed.out.find('\n')).find("\tdefault"), std::string::npos) << listed.out;
    const std::string untouched = scratch.path("untouched.txt");
    const auto noInput = tool({"--measure", "--output", "zv", "--input", "nowhere", untouched});
    EXPECT_EQ(noInput.exitCode, 2);
    EXPECT_NE(noInput.err.find("no input named 'nowhere' (its inputs: "), std::string::npos) << noInput.err;
    EXPECT_NE(noInput.err.find("zv.monitor"), std::string::npos) << noInput.err;
    const auto noOutput = tool({"--measure", "--output", "nowhere", "--input", "zv.monitor", untouched});
    EXPECT_EQ(noOutput.exitCode, 2);
    EXPECT_NE(noOutput.err.find("no output named 'nowhere' (its outputs: "), std::string::npos) << noOutput.err;
    EXPECT_FALSE(fs::exists(untouched));
    std::vector<int64_t> delays;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const Measured m = measureDevice(scratch, "zv", "zv.monitor");
        ASSERT_FALSE(m.response.hz.empty());
        EXPECT_LE(m.response.hz.front(), 20.5);
        EXPECT_GE(m.response.hz.back(), 19000);
        double at = 0;
        const double worst = worstDeparture(
            m.response, 20, 20000, [](double) { return 0.0; }, &at);
        EXPECT_LT(std::fabs(worst), 0.02) << worst << " dB at " << at << " Hz";
        delays.push_back(m.delay);
    }
    const auto [low, high] = std::minmax_element(delays.begin(), delays.end());
    if (clockPeriod() == 0)
        EXPECT_EQ(*low, *high) << "delays " << delays[0] << ", " << delays[1] << ", " << delays[2];
    else
        EXPECT_LT(*high - *low, clockPeriod()) << "delays " << delays[0] << ", " << delays[1] << ", " << delays[2];
}

// A delay node of 12.5 ms adds its frames to what the loopback takes.
TEST(MeasureDevice, DelayNodeAddsItsFrames)
{
    const auto chain = zv::test::parseChain("delay:0.0125");
    ASSERT_TRUE(chain);
    zv::test::DeviceUnderTest device(ZV_PIPEWIRE_SERVER_SCRIPT, "zv_late", *chain);
    ASSERT_TRUE(device.started());
    Scratch scratch;
    const Measured plain = measureDevice(scratch, "zv", "zv.monitor");
    const Measured late = measureDevice(scratch, device.sink(), device.monitor());
    const int64_t node = chain->delayFrames(late.response.rate);
    ASSERT_GT(node, 0);
    const int64_t added = late.delay - plain.delay;
    if (clockPeriod() == 0)
        EXPECT_NEAR(static_cast<double>(added), static_cast<double>(node), 1.0);
    else
        EXPECT_LT(std::abs(added - node), clockPeriod()) << "the delays " << plain.delay << " and " << late.delay;
    // Whatever the clocks, the node's delay is a delay: flat, as the loopback.
    EXPECT_LT(std::fabs(worstDeparture(late.response, 20, 20000, [](double) { return 0.0; })), 0.02);
}

// A periodic pink noise played by the tool through the loopback, read by
// the live spectrum in third-octave bands with the pink weighting: flat
// within 0.1 dB band by band after 2 s of it.
TEST(MeasureDevice, LiveSpectrumOfPeriodicPinkNoiseIsFlat)
{
    constexpr int kPeriodK = 15;
    std::optional<zv::test::ChildResult> played;
    std::thread player([&] {
        played =
            tool({"--signal", "noise", "--colour", "pink", "--periodic", std::to_string(kPeriodK), "--level", "-20",
                  "--rms", "--play", "--output", "zv", "--rate", "48000", "--format", "f32", "--seconds", "4"});
    });
    // Once the noise plays, its periods repeat whole.
    std::this_thread::sleep_for(1200ms);
    zv::audio::InputQueue queue;
    zv::audio::PulseInput input(queue);
    zv::LiveSpectrum rta(input);
    zv::measure::RtaOptions options;
    options.bands = zv::measure::RtaBands::Octave3;
    options.averaging = zv::measure::RtaAveraging::Linear;
    options.pinkWeighting = true;
    const std::string started = rta.start("zv.monitor", 48000, kPeriodK, options);
    EXPECT_EQ(started, "");
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (started.empty() && std::chrono::steady_clock::now() < end) {
        zv::audio::InputEvent event;
        if (queue.waitTake(event, 10))
            rta.handleInputEvent(event);
    }
    rta.stop();
    player.join();
    ASSERT_TRUE(played);
    EXPECT_EQ(played->exitCode, 0) << played->err;
    ASSERT_GE(rta.analyzer().updates(), 10) << "updates in 2 s";
    const auto& bands = rta.analyzer().bands();
    const auto& levels = rta.analyzer().levels();
    std::vector<double> kept;
    for (size_t b = 0; b < bands.size(); ++b)
        if (bands[b].centreHz >= 25 && bands[b].centreHz <= 16000)
            kept.push_back(levels[b]);
    ASSERT_GT(kept.size(), 25u);
    double mean = 0;
    for (const double level : kept)
        mean += level / static_cast<double>(kept.size());
    for (size_t b = 0; b < kept.size(); ++b)
        EXPECT_NEAR(kept[b], mean, 0.1) << "band " << b << " of those from 25 Hz";
}

// A sweep recorded here through y = x + b x^2 + c x^3, 100 frames late, and
// saved as float, 24-bit and 16-bit WAVE files: --analyze reads H2 and H3 at
// 1 kHz within 0.5 dB of the amounts a sine at the sweep's level makes.
TEST(MeasureAnalyze, FindsAKnownNonlinearitysHarmonics)
{
    constexpr int32_t kRate = 48000;
    constexpr double kB = 0.04, kC = 0.05;
    zv::signals::SignalRequest sweep;
    sweep.family = zv::signals::Family::ExpSweep;
    sweep.f1 = 20;
    sweep.f2 = 20000;
    sweep.seconds = 2;
    sweep.level = {-6.0, zv::signals::LevelMeasure::Peak};
    const zv::signals::SweepShape shape = *zv::signals::sweepShape(sweep, kRate);
    const double gain = zv::signals::gainFor(sweep.level, zv::signals::sweepFigures(shape));
    const std::vector<double> x = zv::signals::sweepSamples(shape);
    std::vector<float> recording(100 + shape.lengthFrames(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = gain * x[i];
        recording[100 + i] = static_cast<float>(v + kB * v * v + kC * v * v * v);
    }
    // A sine of amplitude a: H2 of b a^2 / 2 and H3 of c a^3 / 4 beside a
    // fundamental of a + 3 c a^3 / 4.
    const double a = gain;
    const double fundamental = a + 0.75 * kC * a * a * a;
    const double h2 = 20 * std::log10(kB * a * a / 2 / fundamental);
    const double h3 = 20 * std::log10(kC * a * a * a / 4 / fundamental);

    Scratch scratch;
    const std::string floatFile = scratch.path("float.wav");
    ASSERT_TRUE(zv::measure::saveFloatWave(floatFile, recording, kRate, "2027-01-04").saved);
    struct Case {
        const char* name;
        std::vector<std::string> sox;  // how sox makes it from the float file
    };
    const Case cases[] = {{"float", {}}, {"24-bit", {"-b", "24"}}, {"16-bit", {"-b", "16"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = floatFile;
        if (!c.sox.empty()) {
            file = scratch.path(std::string(c.name) + ".wav");
            std::vector<std::string> args{"sox", "-D", floatFile};
            args.insert(args.end(), c.sox.begin(), c.sox.end());
            args.push_back(file);
            ASSERT_EQ(zv::test::runChild(args).exitCode, 0);
        }
        const std::string response = scratch.path(std::string(c.name) + ".txt");
        const auto run = tool({"--analyze", file, "--f1", "20", "--f2", "20000", "--seconds", "2", "--level", "-6",
                               "--ir", scratch.path("ir.wav"), response});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(delayOf(run.out), 100) << run.out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(run.out, m, std::regex(R"(H2 (-?[0-9.]+) dB, H3 (-?[0-9.]+) dB at 1 kHz)")))
            << run.out;
        EXPECT_NEAR(std::stod(m[1]), h2, 0.5);
        EXPECT_NEAR(std::stod(m[2]), h3, 0.5);
        const Response r = readResponse(response);
        EXPECT_EQ(r.rate, kRate);
        EXPECT_GT(r.hz.size(), 400u) << "48 points an octave over ten octaves";
        EXPECT_TRUE(fs::is_regular_file(scratch.path("ir.wav")));
    }
}

// Silent and clipped recordings: the message, exit status 1, no response
// file.
TEST(MeasureAnalyze, RefusesSilentAndClippedRecordings)
{
    Scratch scratch;
    struct Case {
        const char* name;
        float value;
        const char* message;
    };
    const Case cases[] = {{"silent", 0.0f, "The input is silent"}, {"clipped", 1.0f, "The input clipped"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples(48000 * 4, 0.0f);
        for (size_t i = 0; i < samples.size(); i += 7)
            samples[i] = c.value;
        const std::string file = scratch.path(std::string(c.name) + ".wav");
        ASSERT_TRUE(zv::measure::saveFloatWave(file, samples, 48000, "2027-01-04").saved);
        const std::string response = scratch.path("r.txt");
        const auto run = tool({"--analyze", file, "--seconds", "2", response});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(response));
    }
}

// Bad options: exit status 2, a message naming what is allowed, and the
// response file already there left as it was.
TEST(MeasureOptions, BadOnesAreRefusedTouchingNothing)
{
    Scratch scratch;
    const std::string response = scratch.path("r.txt");
    std::ofstream(response) << "before\n";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--measure"}, "--measure needs the response's file"},
        {{"--measure", response, "other.txt"}, "takes one response file"},
        {{"--measure", "--repeats", "0", response}, "expected an integer from 1 to 64"},
        {{"--measure", "--smooth", "5", response}, "expected 1, 2, 3, 6, 12, 24 or 48"},
        {{"--measure", "--duty", "30", response}, "--duty"},
        {{"--measure", "--signal", "square", response}, "plays its own exp-sweep"},
        {{"--measure", "--play", response}, "--play"},
        {{"--measure", "--speed", "slow", response}, "its sweep takes --f1, --f2, --seconds, --level"},
        {{"--measure", "--f2", "30000", "--rate", "48000", response}, "23999"},
        {{"--measure", "--ir", response, response}, "named for two files"},
        {{"--measure", "-"}, "not to standard output"},
        {{"--analyze", "x.wav", "--input", "zv.monitor", response}, "--analyze takes a recording made elsewhere"},
        {{"--analyze", "x.wav", "--measure", response}, "go apart"},
        {{"--input", "zv.monitor", "sweep.wav"}, "--input applies to --measure or --analyze only"},
        {{"--measure", "--ir", scratch.dir.string() + "/", response}, "names a folder"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const auto run = tool(c.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    std::ifstream in(response);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "before");
    EXPECT_FALSE(fs::exists("sweep.wav"));
}

}  // namespace
