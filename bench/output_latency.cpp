// SPDX-License-Identifier: GPL-3.0-or-later
// output_latency: how soon the sound output answers what the user does.
//
// Starts a private sound server (scripts/pulse-server.sh for PulseAudio,
// scripts/pipewire-server.sh for PipeWire, or each in turn), records its
// sink's monitor, and plays in this process with the real device and the
// window's playback control. RUNS times each, it reads off the recording
//
//   start    from the start() call to the first sound at the sink, and
//   stop     from the stop() call to the end of the last sound, for a
//            stepped signal (a fixed 1 kHz tone) and a looping one (white
//            noise), each stopped half a second after its start;
//   step     from a Page Up on a manual tone (300 Hz, three steps to
//            3000 Hz: the step goes to 949 Hz) half a second into it, to the
//            first frame at the sink of the first block at the new frequency;
//   restart  from a start() while a fixed 1 kHz tone plays (what a range
//            or level change does), the tone now set to 2 kHz, to the first
//            frame of the new playback at the sink;
//   readout  for a slow sweep of 20 steps of 100 ms (300 Hz to 3000 Hz), the
//            time each block's frequency is shown (setNowPlayingText) less the
//            time its first frame reaches the sink; negative: shown before it
//            is heard. The first block's caption is set at the start and is
//            not counted.
//
// Blocks are found in the recording by their samples, as written to the
// device, so a gap or a late start cannot shift them; a readout block not
// found (sound the server lost) is counted and left out. Each recorded
// frame is placed on the steady clock by the recorder (see
// monitor_recorder.h) to within about one of its reads, 1.5 ms here, or one
// period of the server's graph where it delivers a period at a time
// (PipeWire: the frames of a period are placed in the period before it
// reached the recorder). Prints every run, then the median, least and
// greatest of each.
// Targets: the medians of start and stop within 50 ms, of step within
// 300 ms and of restart within 100 ms; every readout within 20 ms either way.
//
// Usage: output_latency [--server pulse|pipewire|both] [RUNS]
//        (default: both, 10 runs)

#include "engine/signal_choices.h"
#include "engine/signal_engine.h"
#include "audio/device_result.h"
#include "support/monitor_recorder.h"
#include "engine/numeric.h"
#include "playback/playback_controller.h"
#include "support/playback_support.h"
#include "audio/pulse_device.h"
#include "support/sound_server.h"
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zv::test::MonitorRecorder;

// 1.5 ms reads: the sink then renders in steps about that long, which bounds
// how far the recorder's time stamps can be off.
constexpr size_t kReadFrames = 64;
// A block is recognised by its first 10 ms. The sink passes our samples on
// unchanged (PulseAudio) or through a float mix (PipeWire), so allow a few
// steps of difference; a misplaced block differs by hundreds.
constexpr size_t kMatchFrames = 441;
constexpr int kTolerance = 16;

double toMs(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double startMs = -1;
    double stopMs = -1;
};

void pumpFor(zv::test::RecordingView& view, Clock::duration time)
{
    const auto end = Clock::now() + time;
    while (Clock::now() < end)
        view.pump(5);
}

// One playback of `speed`, listened to. False when it could not be measured.
bool measureOnce(zv::SignalKind speed, Figures& figures, std::string& problem)
{
    zv::test::RecordingHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine(settings, host);
    zv::audio::EventQueue queue;
    zv::audio::PulseDevice device(queue);
    zv::test::RecordingView view(queue);
    zv::PlaybackController control(engine, device, view);
    view.control = &control;
    view.passWaitMs = 5;
    engine.settings().kind = speed;
    view.f1Text = "1000";

    MonitorRecorder recorder("zv.monitor", kReadFrames);
    problem = recorder.start();
    if (!problem.empty())
        return false;
    std::this_thread::sleep_for(100ms);  // some silence before

    const auto startAt = Clock::now();
    control.start();
    if (!control.isPlaying()) {
        problem = view.warnings.empty() ? "the playback did not start" : view.warnings[0];
        return false;
    }
    pumpFor(view, 500ms);
    const auto stopAt = Clock::now();
    control.stop();
    pumpFor(view, 200ms);
    recorder.stop();

    const std::vector<int16_t> heard = recorder.samples();
    const size_t first = zv::test::firstSound(heard);
    const size_t end = zv::test::endOfSound(heard);
    if (first == zv::test::kNoSound) {
        problem = "nothing was heard";
        return false;
    }
    figures.startMs = toMs(recorder.timeOf(first) - startAt);
    figures.stopMs = toMs(recorder.timeOf(end) - stopAt);
    return true;
}

// The real device, keeping a copy of every block written with the frequency
// it was rendered at and the time it was written.
class TapDevice final : public zv::audio::OutputDevice {
public:
    struct Block {
        uint64_t playback;
        uintptr_t number;
        long double frequency;
        Clock::time_point written;
        std::vector<int16_t> samples;
    };

    TapDevice(zv::audio::PulseDevice& inner) : m_inner(inner) {}
    // The playback whose cursor tells the frequency of each block written.
    const zv::PlaybackController* control = nullptr;

    std::vector<Block> blocks;

    uint32_t open(const zv::PcmFormat& format) override { return m_inner.open(format); }
    uint32_t prepare(zv::audio::StreamBlock* header) override { return m_inner.prepare(header); }
    uint32_t write(zv::audio::StreamBlock* header) override
    {
        Block b{m_inner.playbackId(), header->id(), control->cursor().queuedHz, Clock::now(), {}};
        if (header->samples()) {
            b.samples.resize(header->byteCount() / 2);
            std::memcpy(b.samples.data(), header->samples(), b.samples.size() * 2);
        }
        const uint32_t result = m_inner.write(header);
        if (result == zv::audio::kNoError)
            blocks.push_back(std::move(b));
        return result;
    }
    uint32_t reset() override { return m_inner.reset(); }
    uint32_t fadeOut(uint64_t notBefore) override { return m_inner.fadeOut(notBefore); }
    uint32_t close() override { return m_inner.close(); }
    uint32_t unprepare(zv::audio::StreamBlock* header) override { return m_inner.unprepare(header); }
    uint32_t drain() override { return m_inner.drain(); }
    std::optional<uintptr_t> takeBackUnheard() override { return m_inner.takeBackUnheard(); }
    std::string openFailureReason() const override { return m_inner.openFailureReason(); }
    uint64_t playbackUnderflows() const override { return m_inner.playbackUnderflows(); }
    uint64_t playbackId() const override { return m_inner.playbackId(); }

private:
    zv::audio::PulseDevice& m_inner;
};

// The window stand-in, noting when each "now playing" caption was set.
class TimedView final : public zv::test::RecordingView {
public:
    using RecordingView::RecordingView;
    std::vector<std::pair<std::string, Clock::time_point>> shown;
    void setNowPlayingText(const std::string& s) override
    {
        shown.emplace_back(s, Clock::now());
        RecordingView::setNowPlayingText(s);
    }
};

// The generator, the device and the control of one measured playback, with
// the sink's monitor recording from before the start.
struct Rig {
    zv::test::RecordingHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine{settings, host};
    zv::audio::EventQueue queue;
    zv::audio::PulseDevice device{queue};
    TapDevice tap{device};
    TimedView view{queue};
    zv::PlaybackController control{engine, tap, view};
    MonitorRecorder recorder{"zv.monitor", kReadFrames};

    Rig()
    {
        view.control = &control;
        tap.control = &control;
        view.passWaitMs = 5;
    }

    std::string listen()
    {
        std::string problem = recorder.start();
        if (problem.empty())
            std::this_thread::sleep_for(100ms);  // some silence before
        return problem;
    }

    std::string start()
    {
        control.start();
        if (control.isPlaying())
            return "";
        return view.warnings.empty() ? "the playback did not start" : view.warnings[0];
    }

    // Stops the playback, if any, and the recording a moment later.
    void finish()
    {
        control.stop();
        pumpFor(view, 100ms);
        recorder.stop();
    }

    // The recorded frame that left the sink at `t` (0 for any time before
    // the first).
    size_t frameAt(Clock::time_point t) const
    {
        const double s = std::chrono::duration<double>(t - recorder.timeOf(0)).count();
        return s > 0 ? static_cast<size_t>(s * zv::test::kSinkRate) : 0;
    }
};

// First frame at or after `from` where the recording holds the first
// kMatchFrames frames of `block`; kNoSound when nowhere.
size_t findBlock(const std::vector<int16_t>& recording, size_t from, const std::vector<int16_t>& block)
{
    const size_t frames = std::min(kMatchFrames, block.size() / 2);
    const size_t total = recording.size() / 2;
    if (frames == 0)
        return zv::test::kNoSound;
    for (size_t p = from; p + frames <= total; ++p) {
        const int16_t* r = recording.data() + 2 * p;
        size_t k = 0;
        while (k < 2 * frames && std::abs(r[k] - block[k]) <= kTolerance)
            ++k;
        if (k == 2 * frames)
            return p;
    }
    return zv::test::kNoSound;
}

struct StepFigures {
    double stepMs = -1;
    double writtenMs = -1;  // from the key to the write of the new block
    double captionMs = -1;  // caption less heard, for the new block
};

bool measureStep(StepFigures& figures, std::string& problem)
{
    Rig rig;
    rig.engine.settings().kind = zv::SignalKind::Manual;
    rig.engine.settings().law = zv::SweepLaw::Log;
    rig.engine.settings().steps.count = 3;
    rig.view.f1Text = "300";
    rig.view.f2Text = "3000";
    rig.view.manualLeft = rig.view.manualRight = 300;
    if (!(problem = rig.listen()).empty() || !(problem = rig.start()).empty())
        return false;
    pumpFor(rig.view, 500ms);
    const auto keyAt = Clock::now();
    rig.control.requestManualStep(zv::ManualStep::Up);
    pumpFor(rig.view, 600ms);
    rig.finish();

    const auto stepped = std::find_if(rig.tap.blocks.begin(), rig.tap.blocks.end(),
                                      [](const TapDevice::Block& b) { return b.frequency > 301; });
    if (stepped == rig.tap.blocks.end()) {
        problem = "no block at the new frequency was written";
        return false;
    }
    const std::vector<int16_t> heard = rig.recorder.samples();
    const size_t at = findBlock(heard, rig.frameAt(keyAt - 100ms), stepped->samples);
    if (at == zv::test::kNoSound) {
        problem = "the new frequency was not heard";
        return false;
    }
    const auto heardAt = rig.recorder.timeOf(at);
    figures.stepMs = toMs(heardAt - keyAt);
    figures.writtenMs = toMs(stepped->written - keyAt);
    const std::string caption = zv::formatFixed0(stepped->frequency) + " Hz";
    for (const auto& [text, when] : rig.view.shown)
        if (text == caption)
            figures.captionMs = toMs(when - heardAt);
    return true;
}

struct RestartFigures {
    double restartMs = -1;
    double callMs = -1;  // how long the start() call took
};

bool measureRestart(RestartFigures& figures, std::string& problem)
{
    Rig rig;
    rig.engine.settings().kind = zv::SignalKind::FixedTone;
    rig.view.f1Text = "1000";
    if (!(problem = rig.listen()).empty() || !(problem = rig.start()).empty())
        return false;
    const uint64_t first = rig.tap.playbackId();
    pumpFor(rig.view, 500ms);
    rig.view.f1Text = "2000";
    const auto restartAt = Clock::now();
    if (!(problem = rig.start()).empty())
        return false;
    figures.callMs = toMs(Clock::now() - restartAt);
    pumpFor(rig.view, 500ms);
    rig.finish();

    const auto renewed = std::find_if(rig.tap.blocks.begin(), rig.tap.blocks.end(),
                                      [first](const TapDevice::Block& b) { return b.playback != first; });
    if (renewed == rig.tap.blocks.end()) {
        problem = "the new playback wrote nothing";
        return false;
    }
    const std::vector<int16_t> heard = rig.recorder.samples();
    const size_t at = findBlock(heard, rig.frameAt(restartAt - 100ms), renewed->samples);
    if (at == zv::test::kNoSound) {
        problem = "the new playback was not heard";
        return false;
    }
    figures.restartMs = toMs(rig.recorder.timeOf(at) - restartAt);
    return true;
}

constexpr int kReadoutSteps = 20;

// Caption less heard, in ms, for every block after the first; `missing`
// counts blocks not found at the sink (a cycle the server lost).
bool measureReadout(std::vector<double>& lags, int& missing, std::string& problem)
{
    Rig rig;
    rig.engine.settings().kind = zv::SignalKind::Slow;
    rig.engine.settings().law = zv::SweepLaw::Log;
    rig.engine.settings().steps.count = kReadoutSteps;
    rig.engine.settings().steps.stepMs = 100;
    rig.view.f1Text = "300";
    rig.view.f2Text = "3000";
    const auto startAt = Clock::now();
    if (!(problem = rig.listen()).empty() || !(problem = rig.start()).empty())
        return false;
    // It ends by itself once its last block has been heard.
    const auto limit = Clock::now() + 5s;
    while (!rig.control.isClosed() && Clock::now() < limit)
        rig.view.pump(5);
    const bool ended = rig.control.isClosed();
    rig.finish();
    if (!ended) {
        problem = "the sweep did not end by itself";
        return false;
    }
    if (rig.tap.blocks.size() != kReadoutSteps) {
        problem = std::to_string(rig.tap.blocks.size()) + " blocks written";
        return false;
    }

    const std::vector<int16_t> heard = rig.recorder.samples();
    size_t from = rig.frameAt(startAt);
    size_t next = 1;  // the caption of the next block after the first
    for (const TapDevice::Block& b : rig.tap.blocks) {
        const size_t at = findBlock(heard, from, b.samples);
        if (at == zv::test::kNoSound) {
            ++missing;
            continue;
        }
        from = at + 1;
        if (b.number == 0)
            continue;
        const std::string caption = zv::formatFixed0(b.frequency) + " Hz";
        while (next < rig.view.shown.size() && rig.view.shown[next].first != caption)
            ++next;
        if (next >= rig.view.shown.size()) {
            problem = "no caption for block " + std::to_string(b.number) + " (" + caption + ")";
            return false;
        }
        lags.push_back(toMs(rig.view.shown[next].second - rig.recorder.timeOf(at)));
        ++next;
    }
    return true;
}

struct Spread {
    double median, least, greatest;
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

void summary(const char* name, const std::vector<double>& values, double limitMs = 50)
{
    const Spread s = spreadOf(values);
    char verdict[32];
    std::snprintf(verdict, sizeof verdict, s.median <= limitMs ? "PASS (<= %.0f ms)" : "MISS (> %.0f ms)", limitMs);
    std::printf("  %-6s median %6.1f ms   least %6.1f   greatest %6.1f   %s\n", name, s.median, s.least, s.greatest,
                verdict);
}

constexpr double kReadoutLimitMs = 20;

void readoutSummary(const std::vector<double>& lags)
{
    const Spread s = spreadOf(lags);
    const auto outside =
        std::count_if(lags.begin(), lags.end(), [](double v) { return v < -kReadoutLimitMs || v > kReadoutLimitMs; });
    const auto early = std::count_if(lags.begin(), lags.end(), [](double v) { return v < -kReadoutLimitMs; });
    std::printf("  readout median %+6.1f ms   least %+6.1f   greatest %+6.1f   ", s.median, s.least, s.greatest);
    if (outside == 0)
        std::printf("PASS (all %zu within +-%.0f ms)\n", lags.size(), kReadoutLimitMs);
    else
        std::printf("MISS (%ld of %zu outside +-%.0f ms, %ld of them early)\n", static_cast<long>(outside), lags.size(),
                    kReadoutLimitMs, static_cast<long>(early));
}

struct Server {
    const char* key;  // as --server names it
    const char* name;
    const char* script;
};

// Every measurement, RUNS times, on the server now running; false when a run
// could not be measured.
bool measureAll(int runs)
{
    bool ok = true;
    const auto failed = [&ok](int run, const std::string& problem) {
        std::fprintf(stderr, "output_latency: run %d: %s\n", run, problem.c_str());
        ok = false;
    };

    const struct {
        const char* name;
        zv::SignalKind speed;
    } kinds[] = {{"fixed tone (stepped)", zv::SignalKind::FixedTone},
                 {"white noise (looping)", zv::SignalKind::WhiteNoise}};
    for (const auto& kind : kinds) {
        std::printf("%s, %d runs\n", kind.name, runs);
        std::vector<double> starts, stops;
        for (int i = 0; i < runs; ++i) {
            Figures f;
            std::string problem;
            if (!measureOnce(kind.speed, f, problem)) {
                failed(i + 1, problem);
                continue;
            }
            std::printf("  run %2d: start %6.1f ms   stop %6.1f ms\n", i + 1, f.startMs, f.stopMs);
            starts.push_back(f.startMs);
            stops.push_back(f.stopMs);
        }
        if (!starts.empty()) {
            summary("start", starts);
            summary("stop", stops);
        }
    }

    std::printf("manual step (Page Up, 300 -> 949 Hz), %d runs\n", runs);
    std::vector<double> steps;
    for (int i = 0; i < runs; ++i) {
        StepFigures f;
        std::string problem;
        if (!measureStep(f, problem)) {
            failed(i + 1, problem);
            continue;
        }
        std::printf("  run %2d: step %6.1f ms   (written after %5.1f ms, caption %+6.1f ms from heard)\n", i + 1,
                    f.stepMs, f.writtenMs, f.captionMs);
        steps.push_back(f.stepMs);
    }
    if (!steps.empty())
        summary("step", steps, 300);

    std::printf("restart while playing (fixed tone 1000 -> 2000 Hz), %d runs\n", runs);
    std::vector<double> restarts;
    for (int i = 0; i < runs; ++i) {
        RestartFigures f;
        std::string problem;
        if (!measureRestart(f, problem)) {
            failed(i + 1, problem);
            continue;
        }
        std::printf("  run %2d: restart %6.1f ms   (the call took %5.1f ms)\n", i + 1, f.restartMs, f.callMs);
        restarts.push_back(f.restartMs);
    }
    if (!restarts.empty())
        summary("restart", restarts, 100);

    std::printf("readout, slow sweep of %d steps of 100 ms: caption less heard, %d runs\n", kReadoutSteps, runs);
    std::vector<double> lags;
    for (int i = 0; i < runs; ++i) {
        std::vector<double> run;
        int missing = 0;
        std::string problem;
        if (!measureReadout(run, missing, problem) || run.empty()) {
            failed(i + 1, problem.empty() ? "no block was heard" : problem);
            continue;
        }
        const Spread s = spreadOf(run);
        std::printf("  run %2d: median %+6.1f ms   least %+6.1f   greatest %+6.1f   (%zu blocks", i + 1, s.median,
                    s.least, s.greatest, run.size());
        if (missing > 0)
            std::printf(", %d not found at the sink", missing);
        std::printf(")\n");
        lags.insert(lags.end(), run.begin(), run.end());
    }
    if (!lags.empty())
        readoutSummary(lags);
    return ok;
}

int usage()
{
    std::fprintf(stderr, "usage: output_latency [--server pulse|pipewire|both] [RUNS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 10;
    std::string which = "both";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc)
            which = argv[++i];
        else if (std::strncmp(argv[i], "--server=", 9) == 0)
            which = argv[i] + 9;
        else if (argv[i][0] != '-' && (runs = std::atoi(argv[i])) >= 1)
            continue;
        else
            return usage();
    }
    if (which != "pulse" && which != "pipewire" && which != "both")
        return usage();

    const Server servers[] = {{"pulse", "PulseAudio", ZV_PULSE_SERVER_SCRIPT},
                              {"pipewire", "PipeWire", ZV_PIPEWIRE_SERVER_SCRIPT}};
    zv::test::TempDir dir;
    int status = 0;
    for (const Server& server : servers) {
        if (which != "both" && which != server.key)
            continue;
        // Stopped at the end of this turn of the loop.
        zv::test::SoundServer sound(server.script, dir / server.key, zv::test::SoundServer::Errors::Shown);
        if (!sound.start()) {
            std::fprintf(stderr, "output_latency: the %s server did not start\n", server.name);
            status = 1;
            continue;
        }
        ::setenv("PULSE_SERVER", sound.pulseServer().c_str(), 1);
        std::printf("== %s\n", server.name);
        std::fflush(stdout);
        if (!measureAll(runs))
            status = 1;
        std::fflush(stdout);
    }
    return status;
}
