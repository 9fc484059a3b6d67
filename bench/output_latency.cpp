// output_latency: how soon the sound output answers a start and a stop.
//
// Starts a private sound server (scripts/pulse-server.sh), then, RUNS times
// for a stepped signal (a fixed 1 kHz tone) and for a looping one (white
// noise): records the sink's monitor, starts the playback in this process
// with the real device and the window's playback control, stops it half a
// second later, and reads off the recording
//
//   start  from the StartOutput call to the first sound at the sink;
//   stop   from the StopOutput call to the end of the last sound at the sink.
//
// Each recorded frame is placed on the steady clock by the recorder (see
// monitor_recorder.h) to within about one of its reads, 1.5 ms here. Prints
// every run, then the median, least and greatest of each.
// Target: both medians within 50 ms.
//
// Usage: output_latency [RUNS]   (default 10)

#include "codes.h"
#include "generator.h"
#include "monitor_recorder.h"
#include "playback_control.h"
#include "playback_support.h"
#include "pulse_device.h"
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zv::test::MonitorRecorder;

// 1.5 ms reads: the sink then renders in steps about that long, which bounds
// how far the recorder's time stamps can be off.
constexpr size_t kReadFrames = 64;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double startMs = -1;
    double stopMs = -1;
};

void PumpFor(zv::test::RecordingView& view, Clock::duration time)
{
    const auto end = Clock::now() + time;
    while (Clock::now() < end)
        view.Pump(5);
}

// One playback of `speed`, listened to. False when it could not be measured.
bool MeasureOnce(uint8_t speed, Figures& figures, std::string& problem)
{
    zv::test::RecordingHost host;
    zv::Generator gen(host);
    zv::audio::EventQueue queue;
    zv::audio::PulseDevice device(queue);
    zv::test::RecordingView view(queue);
    zv::PlaybackControl control(gen, device, view);
    view.control = &control;
    view.wait_ms = 5;
    gen.sweep_speed = speed;
    view.f1_text = "1000";

    MonitorRecorder recorder("zv.monitor", kReadFrames);
    problem = recorder.Start();
    if (!problem.empty())
        return false;
    std::this_thread::sleep_for(100ms);  // some silence before

    const auto startAt = Clock::now();
    control.StartOutput();
    if (!gen.playing) {
        problem = view.warnings.empty() ? "the playback did not start" : view.warnings[0];
        return false;
    }
    PumpFor(view, 500ms);
    const auto stopAt = Clock::now();
    control.StopOutput();
    PumpFor(view, 200ms);
    recorder.Stop();

    const std::vector<int16_t> heard = recorder.Samples();
    const size_t first = zv::test::FirstSound(heard);
    const size_t end = zv::test::EndOfSound(heard);
    if (first == zv::test::kNoSound) {
        problem = "nothing was heard";
        return false;
    }
    figures.startMs = Ms(recorder.TimeOf(first) - startAt);
    figures.stopMs = Ms(recorder.TimeOf(end) - stopAt);
    return true;
}

void Summary(const char* name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("  %-6s median %6.1f ms   least %6.1f   greatest %6.1f   %s\n", name, median, values.front(),
                values.back(), median <= 50 ? "PASS (<= 50 ms)" : "MISS (> 50 ms)");
}

int RunScript(const std::string& action, const std::string& dir)
{
    const std::string command = "bash '" ZV_PULSE_SERVER_SCRIPT "' " + action + " '" + dir + "' >/dev/null";
    return std::system(command.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs < 1) {
        std::fprintf(stderr, "usage: output_latency [RUNS]\n");
        return 2;
    }

    zv::test::TempDir dir;
    const std::string serverDir = dir / "pulse";
    if (RunScript("start", serverDir) != 0) {
        std::fprintf(stderr, "output_latency: the sound server did not start\n");
        return 1;
    }
    ::setenv("PULSE_SERVER", ("unix:" + serverDir + "/native").c_str(), 1);

    int status = 0;
    const struct {
        const char* name;
        uint8_t speed;
    } kinds[] = {{"fixed tone (stepped)", zv::ssNoSweep}, {"white noise (looping)", zv::ssWhiteNoise}};
    for (const auto& kind : kinds) {
        std::printf("%s, %d runs\n", kind.name, runs);
        std::vector<double> starts, stops;
        for (int i = 0; i < runs; ++i) {
            Figures f;
            std::string problem;
            if (!MeasureOnce(kind.speed, f, problem)) {
                std::fprintf(stderr, "output_latency: run %d: %s\n", i + 1, problem.c_str());
                status = 1;
                continue;
            }
            std::printf("  run %2d: start %6.1f ms   stop %6.1f ms\n", i + 1, f.startMs, f.stopMs);
            starts.push_back(f.startMs);
            stops.push_back(f.stopMs);
        }
        if (!starts.empty()) {
            Summary("start", starts);
            Summary("stop", stops);
        }
    }
    RunScript("stop", serverDir);
    return status;
}
