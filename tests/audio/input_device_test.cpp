// SPDX-License-Identifier: GPL-3.0-or-later
// The input device without a server: the scripted input the measurement's
// tests record from, and the sound module's input as the programs load it.

#include "audio/device_result.h"
#include "audio/output_module.h"
#include "support/scoped_env.h"
#include "support/scripted_device.h"
#include "support/scripted_input.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using zv::audio::InputChannels;
using zv::audio::InputEvent;
using zv::audio::InputEventKind;
using zv::audio::InputQueue;
using zv::audio::ScriptedInput;

// Empties the queue without waiting: the loop ends at the first tryTake that finds nothing. Tests
// that count the result call it after their last action on the input.
std::vector<InputEvent> takeAll(InputQueue& queue)
{
    std::vector<InputEvent> events;
    InputEvent event;
    while (queue.tryTake(event))
        events.push_back(event);
    return events;
}

// A stereo source of six frames: left 1..6, right -1..-6.
ScriptedInput& stereoSource(ScriptedInput& input)
{
    // The one listed input has the id "mic" and runs at 48000. Later tests get their refusals by
    // asking for another id or another rate.
    input.inputs = {{"mic", "Microphone", true, "", zv::StreamFormat{48000, zv::SampleFormat::S24}, 2}};
    input.sourceChannels = 2;
    // Frames are interleaved, left then right. The two channels have opposite signs, so a swapped
    // channel or a mix of both shows at once. Small whole numbers are exact in a float, so the
    // tests can compare with ==.
    for (int f = 1; f <= 6; ++f)
        input.source.insert(input.source.end(), {static_cast<float>(f), static_cast<float>(-f)});
    return input;
}

TEST(ScriptedInput, DeliversTheVectorInOrderThenSilence)
{
    struct Case {
        InputChannels channels;
        std::vector<float> first;   // the first delivery, 4 frames
        std::vector<float> second;  // the next, 4 frames: two of the source, two past its end
    };
    // Mono expects the left channel alone; averaging f and -f would give 0 throughout.
    const Case cases[] = {
        {InputChannels::Mono, {1, 2, 3, 4}, {5, 6, 0, 0}},
        {InputChannels::All, {1, -1, 2, -2, 3, -3, 4, -4}, {5, -5, 6, -6, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        InputQueue queue;
        ScriptedInput input(queue);
        stereoSource(input);
        // An empty id opens too, although the list holds only "mic".
        ASSERT_EQ(input.open("", 48000, c.channels), 0u);
        EXPECT_EQ(input.channels(), c.channels == InputChannels::Mono ? 1u : 2u);
        EXPECT_TRUE(input.deliver(4));
        // Two deliveries of 4 ask for 8 frames of a source that has 6. The second still succeeds,
        // and its last two frames are zeros.
        EXPECT_TRUE(input.deliver(4));
        EXPECT_EQ(input.close(), 0u);
        // After close a delivery is refused and posts nothing, which is why exactly four events
        // are expected below.
        EXPECT_FALSE(input.deliver(1));
        const std::vector<InputEvent> events = takeAll(queue);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].kind, InputEventKind::Opened);
        EXPECT_EQ(events[1].kind, InputEventKind::Frames);
        EXPECT_EQ(events[1].firstFrame, 0u);
        EXPECT_EQ(events[1].samples, c.first);
        // firstFrame counts frames, not samples: it is 4 in the stereo case as well, where the
        // first delivery held 8 samples.
        EXPECT_EQ(events[2].firstFrame, 4u);
        EXPECT_EQ(events[2].samples, c.second);
        EXPECT_EQ(events[3].kind, InputEventKind::Closed);
        for (const InputEvent& e : events)
            EXPECT_EQ(e.recordingId, 1u);
    }
}

TEST(ScriptedInput, RefusesAsTheRealOneDoes)
{
    InputQueue queue;
    ScriptedInput input(queue);
    stereoSource(input);
    // The id is right here and only the rate differs from the input's 48000, so the answer is
    // about the format.
    EXPECT_EQ(input.open("mic", 22050, InputChannels::Mono), zv::audio::kBadFormat);
    EXPECT_EQ(input.open("line", 48000, InputChannels::Mono), zv::audio::kBadDeviceId);
    // The reason quotes the id that was asked for, so a message can name the missing input.
    EXPECT_NE(input.openFailureReason().find("\"line\""), std::string::npos);
    // A refused open leaves nothing to close and puts no event in the queue, not even a failure
    // event.
    EXPECT_EQ(input.close(), zv::audio::kInvalidHandle);
    EXPECT_TRUE(takeAll(queue).empty());
    ASSERT_EQ(input.open("mic", 48000, InputChannels::Mono), 0u);
    // A second open while the first still holds the input is refused, even for the same id and
    // format.
    EXPECT_EQ(input.open("mic", 48000, InputChannels::Mono), zv::audio::kAllocated);
    // Refused attempts are recorded too: wrong rate, unknown id, the one success and the repeat
    // make 4.
    EXPECT_EQ(input.opens.size(), 4u);
}

TEST(ScriptedInput, ALostInputEndsTheRecordingAndANewOneCountsAfresh)
{
    InputQueue queue;
    ScriptedInput input(queue);
    stereoSource(input);
    // Setting the clock is not enough for clockPoint to answer: it has a value while the input is
    // open and none once the input is lost.
    input.clock = zv::audio::ClockPoint{1799100000000000, 12.5};
    ASSERT_EQ(input.open("mic", 48000, InputChannels::Mono), 0u);
    EXPECT_TRUE(input.clockPoint());
    input.deliver(3);
    input.loseInput("The sound input \"Microphone\" (mic) went away. The recording stopped.");
    EXPECT_FALSE(input.isOpen());
    EXPECT_FALSE(input.clockPoint());
    // Losing the input already ended the recording, so close finds nothing open. It also adds no
    // Closed event to the six counted below.
    EXPECT_EQ(input.close(), zv::audio::kInvalidHandle);
    // A new open works directly after the loss, with no successful close in between.
    ASSERT_EQ(input.open("mic", 48000, InputChannels::Mono), 0u);
    input.deliver(2);
    input.failServer("the sound server went away (Connection terminated).");
    const std::vector<InputEvent> events = takeAll(queue);
    // In order: Opened, Frames, InputLost for the first recording, then Opened, Frames, Failed for
    // the second.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[2].kind, InputEventKind::InputLost);
    EXPECT_EQ(events[2].recordingId, 1u);
    EXPECT_NE(events[2].text.find("went away"), std::string::npos);
    // The second recording starts again at its first frame, from the start
    // of the source.
    EXPECT_EQ(events[3].recordingId, 2u);
    EXPECT_EQ(events[4].firstFrame, 0u);
    EXPECT_EQ(events[4].samples, (std::vector<float>{1, 2}));
    EXPECT_EQ(events[5].kind, InputEventKind::Failed);
}

// A scripted output whose speaker stands where the test says.
class ClockedDevice : public zv::audio::ScriptedDevice {
public:
    using ScriptedDevice::ScriptedDevice;
    // Empty until a test sets the member, which stands for a speaker position that is not known
    // yet.
    std::optional<zv::audio::ClockPoint> speakerClock() const override { return clock; }
    std::optional<zv::audio::ClockPoint> clock;
};

TEST(ScriptedInput, LinesUpWithAPlaybackOnceBothClocksAreKnown)
{
    zv::audio::EventQueue events;
    ClockedDevice output(events);
    InputQueue queue;
    ScriptedInput input(queue);
    stereoSource(input);
    ASSERT_EQ(input.open("mic", 48000, InputChannels::Mono), 0u);
    EXPECT_FALSE(zv::audio::recordedFrameAtOutputFrame(output, input, 0));
    // The first value is in microseconds and the second in frames. The input's point below is
    // 10000 later, which is 10 ms or 480 frames at 48000.
    output.clock = zv::audio::ClockPoint{1799100000000000, 1000};
    EXPECT_FALSE(zv::audio::recordedFrameAtOutputFrame(output, input, 0)) << "the input's clock is not known yet";
    // The recording's point 10 ms after the playback's, at the recording's
    // rate: output frame 1000 was played 480 frames before recorded 2480.
    input.clock = zv::audio::ClockPoint{1799100000010000, 2480};
    // Output frame 1000 sounded 480 frames before the recording reached 2480, so it lines up with
    // 2480 - 480 = 2000. With both sides at one rate, 48 frames later on one is 48 later on the
    // other.
    EXPECT_EQ(zv::audio::recordedFrameAtOutputFrame(output, input, 1000), 2000);
    EXPECT_EQ(zv::audio::recordedFrameAtOutputFrame(output, input, 1048), 2048);
    // The clock member keeps its value across close; the missing result comes from the input no
    // longer being open.
    input.close();
    EXPECT_FALSE(zv::audio::recordedFrameAtOutputFrame(output, input, 1000)) << "no recording, no clock";
}

TEST(InputQueue, CarriesEventsInOrderAcrossThreadsAndWakesOutsideItsLock)
{
    InputQueue queue;
    size_t seenAtWakeup = 0;
    // The wake-up may look at the queue: it is called outside its lock.
    queue.setWakeup([&queue, &seenAtWakeup] { seenAtWakeup = std::max(seenAtWakeup, queue.size()); });
    std::thread poster([&queue] {
        // Each event carries its index twice, so a lost, repeated or reordered one shows: event 7
        // has first frame 70 and the sample 7.
        for (uint64_t i = 0; i < 100; ++i)
            queue.post({InputEventKind::Frames, 1, i * 10, {static_cast<float>(i)}, {}});
    });
    for (uint64_t i = 0; i < 100; ++i) {
        InputEvent event;
        ASSERT_TRUE(queue.waitTake(event, 2000));
        EXPECT_EQ(event.firstFrame, i * 10);
        EXPECT_EQ(event.samples, std::vector<float>{static_cast<float>(i)});
    }
    poster.join();
    InputEvent none;
    // With all 100 events taken and the poster joined, the wait must run out and return false
    // instead of blocking.
    EXPECT_FALSE(queue.waitTake(none, 10));
    // Read after the join, because the wake-up writes this plain variable without a lock. How many
    // events were waiting depends on thread timing, so only a lower bound is checked.
    EXPECT_GE(seenAtWakeup, 1u);
}

TEST(ModuleInput, SaysWhyWhenTheModuleIsMissing)
{
    zv::test::TempDir dir;
    InputQueue queue;
    // The temporary folder has no such module. The factory still returns a usable object, and the
    // failure appears when that object is opened or asked for its list.
    const auto input = zv::audio::makeSoundServerInput(queue, dir / "modules/zarvotone-pulse.so");
    EXPECT_FALSE(input->isOpen());
    EXPECT_EQ(input->open("", 48000, InputChannels::Mono), zv::audio::kNotEnabled);
    EXPECT_NE(input->openFailureReason().find("cannot be loaded"), std::string::npos) << input->openFailureReason();
    // Listing reports its failure in the result's own error field, separate from
    // openFailureReason, so both paths are checked.
    const zv::audio::InputList list = input->listInputs();
    EXPECT_TRUE(list.inputs.empty());
    EXPECT_NE(list.error.find("cannot be loaded"), std::string::npos) << list.error;
}

TEST(ModuleInput, TheModulesInputReachesForTheServer)
{
    // The real module, with no server where it looks: the answer comes
    // from the sound library, so the module made its input device.
    zv::test::TempDir dir;
    // Set before the input is made, so the sound library looks at a socket path that does not
    // exist and not at a server running on the machine. Declared after dir, it is undone before
    // the folder goes.
    zv::test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "missing"));
    InputQueue queue;
    const auto input = zv::audio::makeSoundServerInput(queue, ZV_OUTPUT_MODULE);
    const zv::audio::InputList list = input->listInputs();
    EXPECT_TRUE(list.inputs.empty());
    EXPECT_NE(list.error.find(zv::audio::kNoSoundServer), std::string::npos) << list.error;
    // A different code from the missing module's kNotEnabled, so callers can tell a module that
    // did not load from a server that did not answer.
    EXPECT_EQ(input->open("", 48000, InputChannels::Mono), zv::audio::kNoDriver);
    EXPECT_NE(input->openFailureReason().find(zv::audio::kNoSoundServer), std::string::npos)
        << input->openFailureReason();
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
