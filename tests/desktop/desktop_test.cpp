// SPDX-License-Identifier: GPL-3.0-or-later
// The real program, zarvotone, on a private virtual X display with no window
// manager, worked from the keyboard as a user would and heard at the sink of
// the tests' sound server: Start, the start-up sweep on both channels (the
// very signal the render tool saves), Stop, silence, Exit, exit status 0. On
// the way it keeps a picture of the window at start-up in the build tree
// (zarvotone-window.png).
//
// ctest starts the sound server (the pulse_server fixture) and points
// PULSE_SERVER at it; the display is started here.

#include "audio/fade.h"
#include "support/child_process.h"
#include "support/monitor_recorder.h"
#include "start_up_sweep.h"
#include "x_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::test::endOfSound;
using zv::test::fileText;
using zv::test::firstSound;
using zv::test::frames;
using zv::test::kNoSound;
using zv::test::MonitorRecorder;
using zv::test::peakDb;
using zv::test::periodFrequencies;
using zv::test::Program;
using zv::test::recordUntil;
using zv::test::seconds;
using zv::test::startUpSignal;
using zv::test::VirtualDisplay;
using zv::test::XClient;
using zv::test::XWindow;

constexpr int kRate = zv::test::kSinkRate;
const std::string kTitle = "Zarvotone - V" ZV_VERSION;
const std::filesystem::path kOut = ZV_DESKTOP_OUT_DIR;

TEST(Desktop, StartStopAndExitFromTheKeyboard)
{
    std::filesystem::create_directories(kOut);
    const std::filesystem::path programLog = kOut / "zarvotone.log";
    const std::vector<int16_t> expected = startUpSignal(kOut / "start-up.wav");
    ASSERT_FALSE(expected.empty());

    VirtualDisplay display(kOut / "xvfb.log");
    ASSERT_EQ(display.error(), "");
    XClient x(display.name());
    ASSERT_TRUE(x.connected()) << "cannot connect to the virtual display " << display.name();
    ASSERT_TRUE(x.canType()) << "the virtual display has no XTest extension";

    // Recording from before the program starts: nothing it plays is missed.
    MonitorRecorder recorder;
    ASSERT_EQ(recorder.start(), "") << "cannot record the test sink (is PULSE_SERVER set by ctest?)";

    Program::Options options;
    options.env = zv::test::qtOn(display.name());
    options.log = programLog;
    const auto launched = Clock::now();
    Program program({ZV_PROGRAM}, options);
    ASSERT_EQ(program.error(), "");
    const auto dump = [&programLog] { return "\nits output:\n" + fileText(programLog); };

    const XWindow window = x.waitForWindow(kTitle, 10s);
    ASSERT_NE(window, 0u) << "no window titled \"" << kTitle << "\" within 10 s" << dump();
    const double toWindow = seconds(Clock::now() - launched);
    // The keyboard goes to the window, as a window manager would see to; the
    // picture then shows the focused control as a desktop does.
    x.focus(window);
    const QImage shot = x.grabSettled(window, 5s);
    ASSERT_FALSE(shot.isNull()) << "the window did not finish painting within 5 s";
    const double toPainted = seconds(Clock::now() - launched);
    const std::filesystem::path picture = kOut / "zarvotone-window.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(picture.string()), "PNG")) << "cannot write " << picture;
    // The client area, 456 x 391, with the menu bar above it.
    EXPECT_EQ(shot.width(), 456);
    EXPECT_GT(shot.height(), 391);

    // Nothing plays before Start.
    const size_t beforeStart = recorder.frames();
    EXPECT_EQ(firstSound(recorder.samples()), kNoSound) << "sound before Start was pressed";

    // Start has the focus at start-up: Enter presses it.
    const auto pressedStart = Clock::now();
    ASSERT_TRUE(x.type("Return"));
    size_t first = kNoSound;
    while (first == kNoSound && Clock::now() < pressedStart + 5s) {
        std::this_thread::sleep_for(20ms);
        first = firstSound(recorder.samples(), beforeStart);
    }
    ASSERT_NE(first, kNoSound) << "no sound within 5 s of pressing Enter on Start" << dump();

    // More than one pass of the sweep (1.3 s), then Space on the button, now
    // reading STOP and still focused.
    const size_t played = first + frames(1600ms);
    ASSERT_TRUE(recordUntil(recorder, played, 5s)) << "the recording stalled: " << recorder.error();
    const auto pressedStop = Clock::now();
    ASSERT_TRUE(x.type("space"));
    ASSERT_TRUE(recordUntil(recorder, recorder.frames() + frames(1500ms), 5s))
        << "the recording stalled: " << recorder.error();
    recorder.stop();
    const std::vector<int16_t> samples = recorder.samples();
    const size_t end = endOfSound(samples);

    // What played, frame by frame: the start-up signal over and over from
    // its first sound on, until Stop, and then the signal faded out.
    ASSERT_GT(end, played) << "the sound ended before Stop";
    const size_t loop = expected.size() / 2;
    const size_t lead = firstSound(expected);
    ASSERT_NE(lead, kNoSound) << "the start-up signal is silent";
    const auto want = [&](size_t f, size_t channel) { return expected[2 * ((f - first + lead) % loop) + channel]; };
    size_t firstWrong = end;
    for (size_t f = first; f < end && firstWrong == end; ++f)
        if (samples[2 * f] != want(f, 0) || samples[2 * f + 1] != want(f, 1))
            firstWrong = f;
    ASSERT_LT(firstWrong, end) << "the sound ended without a fade-out";
    ASSERT_GT(firstWrong, played) << "frames unlike the start-up signal "
                                  << static_cast<double>(firstWrong - first) / kRate << " s into the sound";
    // The fade's first frames may round to the signal itself: it may begin a
    // little before the first frame that differs. Some fade of the lengths
    // the device plays must account for every frame from there to the end.
    const auto fadeFits = [&](size_t from, uint32_t length) {
        if (end > from + length)
            return false;
        for (size_t f = from; f < from + length; ++f)
            for (size_t c = 0; c < 2; ++c)
                if (samples[2 * f + c] != zv::audio::fadedSample(want(f, c), static_cast<uint32_t>(f - from), length))
                    return false;
        return true;
    };
    bool faded = false;
    for (size_t from = firstWrong; from + 32 > firstWrong && !faded; --from)
        for (uint32_t length = zv::audio::kShortestFadeFrames; length <= zv::audio::kFadeFrames && !faded; ++length)
            faded = fadeFits(from, length);
    EXPECT_TRUE(faded) << "the sound after Stop is not the signal faded out, from "
                       << static_cast<double>(firstWrong - first) / kRate << " s into the sound";
    // The signal opens with its pause: the output began that much earlier.
    const double startToOutput = seconds(recorder.timeOf(first) - pressedStart) - static_cast<double>(lead) / kRate;

    // And what that is: a sweep over 300 Hz to 3 kHz at -12 dB on both
    // channels, in phase, with a pause between sweeps.
    double peaks[2] = {}, lowest = 1e9, highest = 0;
    for (int channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel == 0 ? "left" : "right");
        peaks[channel] = peakDb(samples, first, played, channel);
        EXPECT_NEAR(peaks[channel], -12.0, 0.5);
        const std::vector<double> frequencies = periodFrequencies(samples, first, played, channel);
        ASSERT_FALSE(frequencies.empty());
        const auto [low, high] = std::minmax_element(frequencies.begin(), frequencies.end());
        EXPECT_GE(*low, 295.0);
        EXPECT_LE(*high, 3050.0);
        EXPECT_LT(*low, 320.0) << "the sweep never comes near 300 Hz";
        EXPECT_GT(*high, 2950.0) << "the sweep never comes near 3 kHz";
        lowest = std::min(lowest, *low);
        highest = std::max(highest, *high);
    }
    size_t differing = 0;
    for (size_t i = first; i < played; ++i)
        differing += samples[2 * i] != samples[2 * i + 1];
    EXPECT_EQ(differing, 0u) << "frames where left and right differ";

    // Silence soon after Stop, to the end of the recording.
    const double stopToSilence = seconds(recorder.timeOf(end) - pressedStop);
    EXPECT_LT(stopToSilence, 1.0) << "sound went on after Stop";
    EXPECT_GE(samples.size() / 2 - end, frames(500ms)) << "too little silence after Stop";
    EXPECT_TRUE(program.running()) << "the program ended before Exit" << dump();

    // Alt+X presses Exit, which closes the window; the program then ends.
    const auto pressedExit = Clock::now();
    ASSERT_TRUE(x.type("x", {"Alt_L"}));
    const auto status = program.wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after Alt+X" << dump();
    EXPECT_EQ(*status, 0) << dump();
    const double exitTime = seconds(Clock::now() - pressedExit);

    std::cout << "window after " << toWindow << " s, painted after " << toPainted << " s; output " << startToOutput
              << " s after Start, silence " << stopToSilence << " s after Stop; exit " << exitTime
              << " s after Alt+X\npeaks " << peaks[0] << " / " << peaks[1] << " dB, periods from " << lowest << " to "
              << highest << " Hz" << std::endl;
    const std::string output = fileText(programLog);
    if (!output.empty())
        std::cout << "the program's output:\n" << output << std::endl;
}

// The desktop groups the window under its menu entry and shows the entry's
// icon by the window's class; the window also carries every icon size.
TEST(Desktop, WindowMatchesItsMenuEntry)
{
    const std::string entry = fileText(ZV_DESKTOP_ENTRY);
    const auto key = [&entry](const std::string& name) {
        const auto at = entry.find("\n" + name + "=");
        return at == std::string::npos
                   ? std::string()
                   : entry.substr(at + name.size() + 2, entry.find('\n', at + 1) - at - name.size() - 2);
    };
    ASSERT_FALSE(key("StartupWMClass").empty());

    VirtualDisplay display;
    ASSERT_EQ(display.error(), "");
    XClient x(display.name());
    ASSERT_TRUE(x.connected());
    Program::Options options;
    options.env = zv::test::qtOn(display.name());
    Program program({ZV_PROGRAM}, options);
    const XWindow window = x.waitForWindow(kTitle, 10s);
    ASSERT_NE(window, 0u);

    const auto [instance, windowClass] = x.windowClass(window);
    EXPECT_EQ(windowClass, key("StartupWMClass"));
    // X desktops match the window with its menu entry by the class; the
    // instance is the program's name.
    EXPECT_EQ(instance, "zarvotone");
    const auto sizes = x.iconSizes(window);
    for (int n : {16, 22, 24, 32, 48, 64, 128, 256})
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair{n, n}), sizes.end()) << "no " << n << " px icon";
}

}  // namespace
