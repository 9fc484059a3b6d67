// SPDX-License-Identifier: GPL-3.0-or-later
#include "play.h"

#include "audio/output_device.h"
#include "base/line_breaks.h"
#include "playback/playback_controller.h"
#include "playback/playback_view.h"
#include "audio/output_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace zv::tool {

namespace {

std::string oneLine(const std::string& text) { return withLineBreaks(text, ' '); }

// The window's labels as lines on a terminal; events are pumped from the
// device's queue.
class ConsoleView final : public PlaybackView {
public:
    ConsoleView(SignalEngine& engine, audio::EventQueue& queue, const PlayOptions& options)
        : m_engine(engine), m_queue(queue), m_options(options)
    {
    }

    PlaybackController* control = nullptr;
    uint64_t playback = 0;  // the device's number for this playback
    bool failed = false;

    std::string startFrequencyText() override { return std::to_string(m_engine.settings().startHz); }
    std::string endFrequencyText() override { return std::to_string(m_engine.settings().endHz); }
    bool halfOctaveMarkersWanted() override { return m_options.markers; }
    bool lastMarkerLabelEnabled() override { return m_engine.settings().kind == SignalKind::Slow; }
    char decimalSeparator() override { return '.'; }
    // The manual bars stand at F1, as they do right after Manual is chosen.
    void applyManualFrequencies() override
    {
        const int32_t max = m_engine.settings().steps.count;
        const long double f = manualBarFrequency(m_engine.settings().startHz, m_engine.settings().endHz,
                                                 m_engine.settings().law, max, 1, max);
        control->setManualFrequency(Channel::Left, f);
        control->setManualFrequency(Channel::Right, f);
    }
    void setControlEnabled(Control, bool) override {}
    void setStartButtonText(const std::string&) override {}
    void setNowPlayingText(const std::string& caption) override { std::cout << caption << std::endl; }
    void setNowPlayingVisible(bool) override {}
    void setLastMarkerText(const std::string& caption) override
    {
        if (caption != "Last at:")
            std::cout << oneLine(caption) << std::endl;
    }
    // No bars here: a step shows in the now-playing line once it is heard.
    void showManualFrequencies(long double, long double) override {}
    void setLampState(LampState) override {}
    void showWarning(const std::string& text) override
    {
        std::cerr << "zarvotone-render: " << oneLine(text) << std::endl;
        failed = true;
    }
    void showMessage(const std::string& text) override
    {
        std::cerr << "zarvotone-render: " << oneLine(text) << std::endl;
        failed = true;
    }
    void setFormatNotice(const std::string& text) override
    {
        if (!text.empty())
            std::cerr << "zarvotone-render: " << text << std::endl;
    }
    void waitForNextEvent() override { pump(-1); }

    // Hands the next event (waiting up to timeoutMs) and any that follow it
    // to the playback control.
    void pump(int timeoutMs)
    {
        audio::DeviceEvent event;
        if (!m_queue.waitTake(event, timeoutMs))
            return;
        do {
            control->handleDeviceEvent(event);
            if (event.kind == audio::EventKind::BlockHeard)
                announceSound(event.playbackId);
        } while (m_queue.tryTake(event));
    }

private:
    // Once the first block reaches the speaker the sound has started, and
    // only then does the tool say that it plays.
    void announceSound(uint64_t heardIn)
    {
        if (m_announced || heardIn != playback || !control->isPlaying())
            return;
        m_announced = true;
        std::cerr << "zarvotone-render: playing; Ctrl+C stops" << std::endl;
    }

    SignalEngine& m_engine;
    audio::EventQueue& m_queue;
    const PlayOptions& m_options;
    bool m_announced = false;
};

std::atomic<bool> g_interrupted{false};
// The queue that a signal wakes, while Play runs.
std::mutex g_wakeMutex;
audio::EventQueue* g_wake = nullptr;

// Wakes the playing loop, if one runs, when SIGINT or SIGTERM arrives.
void waitForSignals(sigset_t signals)
{
    int signal = 0;
    sigwait(&signals, &signal);
    g_interrupted = true;
    std::lock_guard lock(g_wakeMutex);
    if (g_wake)
        g_wake->interrupt();
}

// The sound output of this run: the listing that checks an --output name
// and the playback that follows share one device, so the module is set up
// and the server connected once.
struct SoundSession {
    audio::EventQueue queue;
    std::unique_ptr<audio::OutputDevice> device = audio::makeSoundServerDevice(queue);
};
std::unique_ptr<SoundSession> g_session;

// SIGINT and SIGTERM, which the playing loop takes on a thread of its own.
sigset_t stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

std::optional<std::vector<audio::Output>> soundOutputs()
{
    if (!g_session)
        g_session = std::make_unique<SoundSession>();
    // The sound library's thread starts here, at the module's load, and
    // keeps this mask: a playback that follows takes these signals on a
    // thread of its own, and none of them may reach the library's.
    const sigset_t signals = stopSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    audio::OutputList list = g_session->device->listOutputs();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!list.error.empty()) {
        std::cerr << "zarvotone-render: cannot list the sound outputs: " << oneLine(list.error) << std::endl;
        return std::nullopt;
    }
    return std::move(list.outputs);
}

bool play(SignalEngine& engine, const PlayOptions& options)
{
    // SIGINT and SIGTERM are taken by a thread of ours, so every other
    // thread (the audio library's included) is spared them.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The device of a listing before, or a new one; it goes with this
    // playback.
    const std::unique_ptr<SoundSession> session = g_session ? std::move(g_session) : std::make_unique<SoundSession>();
    audio::EventQueue& queue = session->queue;
    {
        std::lock_guard lock(g_wakeMutex);
        g_wake = &queue;
    }
    // A signal after this function returns must not reach the gone queue.
    struct Forget {
        ~Forget()
        {
            std::lock_guard lock(g_wakeMutex);
            g_wake = nullptr;
        }
    } forget;
    std::thread(waitForSignals, signals).detach();

    audio::OutputDevice* device = session->device.get();
    device->chooseOutput(options.output);
    ConsoleView view(engine, queue, options);
    PlaybackController control(engine, *device, view);
    view.control = &control;
    control.setFixedFormat(options.format);

    // A test signal plays at the format the playback chooses for it, the
    // engine's signal at the one its start sets.
    StreamFormat played;
    if (options.signal) {
        played = control.chooseSignalFormat();
        control.startSignal(options.signal(played));
    } else {
        control.start();
        played = engine.settings().format;
    }
    if (!control.isPlaying())
        return false;
    view.playback = device->playbackId();

    // After `seconds` the sound fades out from exactly that frame: the stop
    // is asked for a little before, while the frame is still ahead of the
    // speaker (which started after the start, not before).
    using Clock = std::chrono::steady_clock;
    constexpr auto kFadeAskedAhead = std::chrono::milliseconds(250);
    const auto timeLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    const auto deadline = options.seconds < 0 ? Clock::time_point::max()
                                              : Clock::now() + std::max(timeLimit - kFadeAskedAhead, Clock::duration{});
    const uint64_t fadeFrame =
        options.seconds < 0 ? 0 : static_cast<uint64_t>(std::llround(options.seconds * played.rate));
    while (!control.isClosed()) {
        if (g_interrupted) {
            control.stop();
            break;
        }
        if (Clock::now() >= deadline) {
            control.stop(fadeFrame);
            break;
        }
        int timeoutMs = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count() + 1, 0));
        }
        view.pump(timeoutMs);
    }
    return !view.failed;
}

}  // namespace zv::tool
