// SPDX-License-Identifier: GPL-3.0-or-later
// The playback's refill of one stepped block, as a device's BlockReturned event asks
// for it: the two channels oscillated into the header's buffer and the block
// queued, through PlaybackController::queueNextStep, with a device that takes every
// block and plays nothing.
//
//   queueNextStep/250   a 250 ms block (11025 frames), the default step;
//   queueNextStep/1300  the longest block, 1.3 s (57330 frames).
//
// Budget: well under 1 ms for the 250 ms block; the device plays it while
// the next one is refilled, so it only has to be small against 250 ms.

#include "engine/signal_choices.h"
#include "audio/output_device.h"
#include "engine/signal_engine.h"
#include "playback/playback_controller.h"
#include "support/playback_support.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// Takes every call, keeps nothing, posts only the open.
class NullDevice final : public zv::audio::OutputDevice {
public:
    explicit NullDevice(zv::audio::EventQueue& queue) : m_queue(queue) {}
    uint32_t open(const zv::PcmFormat&) override
    {
        ++m_playback;
        m_queue.post(zv::audio::DeviceEvent(zv::audio::EventKind::Opened, m_playback));
        return 0;
    }
    uint32_t prepare(zv::audio::StreamBlock*) override { return 0; }
    uint32_t write(zv::audio::StreamBlock*) override { return 0; }
    uint32_t reset() override { return 0; }
    uint32_t close() override { return 0; }
    uint32_t unprepare(zv::audio::StreamBlock*) override { return 0; }
    uint32_t drain() override { return 0; }
    uint64_t playbackId() const override { return m_playback; }

private:
    zv::audio::EventQueue& m_queue;
    uint64_t m_playback = 0;
};

void BM_FillBlock(benchmark::State& state)
{
    zv::test::RecordingHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine(settings, host);
    zv::audio::EventQueue queue;
    NullDevice device(queue);
    zv::test::RecordingView view(queue);
    zv::PlaybackController control(engine, device, view);
    view.control = &control;

    // A fixed tone streams block after block and never ends by itself.
    engine.settings().kind = zv::SignalKind::FixedTone;
    engine.settings().steps.stepMs = static_cast<int32_t>(state.range(0));
    view.f1Text = "1000";
    control.start();
    view.pump();  // the open: both headers filled once
    if (!control.isPlaying()) {
        state.SkipWithError("the playback did not start");
        return;
    }
    const int32_t frames = engine.blockFrames();
    for (auto _ : state) {
        control.queueNextStep(control.block(0));
        benchmark::DoNotOptimize(control.block(0)->samples());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["frames"] = frames;
}
BENCHMARK(BM_FillBlock)->Arg(250)->Arg(1300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
