// SPDX-License-Identifier: GPL-3.0-or-later
// sweep_start [--child STEPS]
//
// A slow sweep played through the window's playback control: the time from
// Start to the first block handed to the device, and the peak memory of the
// whole playback, for step counts from 20 to 10^8.
//
//   sweep_start              runs each count in a process of its own and
//                            prints a table, then PASS or MISS per target;
//   sweep_start --child N    one playback of N steps of 250 ms; prints
//                            "start_us T blocks B" on standard output.
//
// The device takes every block and reports it played and heard at once, so
// the sweep runs as fast as its blocks can be refilled; a sweep longer than
// 20000 blocks is stopped there. Each child is a fresh program (fork and
// exec), and its peak resident set is ru_maxrss from wait4, so nothing of
// the parent is counted.
//
// Targets: the peak of 20000 steps within 1 MiB of the peak of 20 steps, and
// 10^8 steps from Start to the first block within 100 ms.

#include "engine/signal_choices.h"
#include "audio/output_device.h"
#include "engine/signal_engine.h"
#include "audio/device_result.h"
#include "playback/playback_controller.h"
#include "playback/playback_view.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxBlocks = 20000;

class QuietHost final : public zv::EngineHost {
public:
    void showMessage(const std::string& text) override { std::fprintf(stderr, "message: %s\n", text.c_str()); }
    void setBusy(bool) override {}
};

// Shows nothing and keeps nothing; hands the device's events to the control.
class QuietView final : public zv::PlaybackView {
public:
    explicit QuietView(zv::audio::EventQueue& queue) : m_queue(queue) {}

    zv::PlaybackController* control = nullptr;

    std::string startFrequencyText() override { return "300"; }
    std::string endFrequencyText() override { return "3000"; }
    bool halfOctaveMarkersWanted() override { return false; }
    bool lastMarkerLabelEnabled() override { return true; }
    char decimalSeparator() override { return '.'; }
    void applyManualFrequencies() override {}
    void setControlEnabled(zv::Control, bool) override {}
    void setStartButtonText(const std::string&) override {}
    void setNowPlayingText(const std::string&) override {}
    void setNowPlayingVisible(bool) override {}
    void setLastMarkerText(const std::string&) override {}
    void showManualFrequencies(long double, long double) override {}
    void setLampState(zv::LampState) override {}
    void showWarning(const std::string& text) override { std::fprintf(stderr, "warning: %s\n", text.c_str()); }
    void showMessage(const std::string& text) override { std::fprintf(stderr, "message: %s\n", text.c_str()); }
    void waitForNextEvent() override { pump(); }

    // Hands the next pending event to the control; false when none was.
    bool pump()
    {
        zv::audio::DeviceEvent event;
        if (!m_queue.tryTake(event))
            return false;
        control->handleDeviceEvent(event);
        return true;
    }

private:
    zv::audio::EventQueue& m_queue;
};

// Plays each block the moment it is written: returned and heard at once.
class InstantDevice final : public zv::audio::OutputDevice {
public:
    explicit InstantDevice(zv::audio::EventQueue& queue) : m_queue(queue) {}

    uint32_t open(const zv::PcmFormat&) override
    {
        ++m_playback;
        m_open = true;
        post(zv::audio::EventKind::Opened);
        return zv::audio::kNoError;
    }
    uint32_t prepare(zv::audio::StreamBlock*) override { return zv::audio::kNoError; }
    uint32_t write(zv::audio::StreamBlock* header) override
    {
        if (writes++ == 0)
            firstWrite = Clock::now();
        post(zv::audio::EventKind::BlockReturned, header);
        post(zv::audio::EventKind::BlockHeard, nullptr, header->id());
        return zv::audio::kNoError;
    }
    uint32_t reset() override { return m_open ? zv::audio::kNoError : zv::audio::kInvalidHandle; }
    uint32_t close() override
    {
        if (!m_open)
            return zv::audio::kInvalidHandle;
        m_open = false;
        post(zv::audio::EventKind::Closed);
        return zv::audio::kNoError;
    }
    uint32_t unprepare(zv::audio::StreamBlock*) override { return zv::audio::kNoError; }
    uint32_t drain() override
    {
        post(zv::audio::EventKind::Drained);
        return zv::audio::kNoError;
    }
    uint64_t playbackId() const override { return m_playback; }

    int64_t writes = 0;
    Clock::time_point firstWrite;

private:
    void post(zv::audio::EventKind kind, zv::audio::StreamBlock* block = nullptr, uintptr_t blockId = 0)
    {
        m_queue.post(zv::audio::DeviceEvent(kind, m_playback, block, blockId));
    }

    zv::audio::EventQueue& m_queue;
    uint64_t m_playback = 0;
    bool m_open = false;
};

int runChild(int32_t steps)
{
    QuietHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine(settings, host);
    zv::audio::EventQueue queue;
    InstantDevice device(queue);
    QuietView view(queue);
    zv::PlaybackController control(engine, device, view);
    view.control = &control;

    engine.settings().kind = zv::SignalKind::Slow;
    engine.settings().steps.count = steps;
    engine.settings().steps.stepMs = 250;
    const Clock::time_point start = Clock::now();
    control.start();
    while (!control.isClosed() && device.writes < kMaxBlocks && view.pump()) {
    }
    if (!control.isClosed())
        control.stop();
    if (device.writes == 0)
        return 1;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(device.firstWrite - start).count();
    std::printf("start_us %lld blocks %lld\n", static_cast<long long>(us), static_cast<long long>(device.writes));
    return 0;
}

struct ChildFigures {
    bool ok = false;
    long long startUs = 0;
    long long blocks = 0;
    long peakKib = 0;
};

ChildFigures measure(const char* self, int32_t steps)
{
    ChildFigures figures;
    int out[2];
    if (::pipe(out) != 0)
        return figures;
    const std::string count = std::to_string(steps);
    const pid_t pid = ::fork();
    if (pid < 0)
        return figures;
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(self, self, "--child", count.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    figures.peakKib = usage.ru_maxrss;
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 std::sscanf(text.c_str(), "start_us %lld blocks %lld", &figures.startUs, &figures.blocks) == 2;
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return runChild(static_cast<int32_t>(std::strtol(argv[2], nullptr, 10)));
    if (argc != 1) {
        std::fprintf(stderr, "Usage: sweep_start\n");
        return 2;
    }
    const char* self = "/proc/self/exe";
    const int32_t counts[] = {20, 20000, 1000000, 100000000, INT32_MAX};
    std::vector<ChildFigures> results;
    std::printf("%12s  %22s  %14s  %14s\n", "steps", "Start to first block", "blocks played", "peak RSS");
    bool failed = false;
    for (const int32_t steps : counts) {
        const ChildFigures f = measure(self, steps);
        results.push_back(f);
        if (!f.ok) {
            std::printf("%12" PRId32 "  the playback did not start\n", steps);
            failed = true;
            continue;
        }
        std::printf("%12" PRId32 "  %19.3f ms  %14lld  %10ld KiB\n", steps, static_cast<double>(f.startUs) / 1000.0,
                    f.blocks, f.peakKib);
    }
    if (failed)
        return 1;
    const long difference = results[1].peakKib - results[0].peakKib;
    std::printf("peak RSS, 20000 steps minus 20 steps: %ld KiB (target within 1024 KiB): %s\n", difference,
                std::labs(difference) <= 1024 ? "PASS" : "MISS");
    std::printf("10^8 steps, Start to the first block: %.3f ms (target within 100 ms): %s\n",
                static_cast<double>(results[3].startUs) / 1000.0, results[3].startUs <= 100000 ? "PASS" : "MISS");
    return 0;
}
