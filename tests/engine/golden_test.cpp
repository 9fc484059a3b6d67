// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own output, pinned by value: the data size and a digest of
// the files saves write, for every kind of signal and the settings that shape
// it, and a digest of the blocks playbacks hand the output device. The other
// full comparisons in the suite set one renderer against another, so a change
// that moves both sides passes them; these values were recorded once and hold
// whatever the code that produces them becomes.
//
// A value here changes only when a saved or played byte is meant to change,
// and the commit that changes one says which rows and why. To see what the
// present build gives, in the table's own form, run
//     ZV_GOLDEN_PRINT=1 build/bin/golden_tests
// which prints one line per row (its values, then what it pins), ready to
// paste over the row's old values ({count, digest}); the checks run as usual.
//
// The pink-noise rows read pink.wav as the build writes it; pink_source_tests
// pins that file itself.

#include "engine/signal_engine.h"
#include "playback/playback_controller.h"
#include "support/playback_support.h"
#include "engine/programmed_steps.h"
#include "support/scripted_device.h"
#include "support/test_support.h"
#include "engine/wave_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#ifndef ZV_BIN_DIR
#error "ZV_BIN_DIR must name the folder where the build writes pink.wav"
#endif

namespace {

using namespace zv;
using audio::ScriptedDevice;
using audio::StreamBlock;
using zv::test::le32;
using zv::test::readFileBytes;
using zv::test::RecordingHost;
using zv::test::RecordingView;
using zv::test::TempDir;

const std::string kDate = "2024-03-02";
const std::string kPinkPath = std::string(ZV_BIN_DIR) + "/pink.wav";

// 64-bit FNV-1a over bytes in the order given; numbers go in little-endian.
class Digest {
public:
    void add(uint8_t byte) { m_value = (m_value ^ byte) * 0x100000001B3ULL; }
    void add(const std::vector<uint8_t>& bytes)
    {
        for (uint8_t b : bytes)
            add(b);
    }
    void add16(uint16_t v)
    {
        add(static_cast<uint8_t>(v));
        add(static_cast<uint8_t>(v >> 8));
    }
    void add32(uint32_t v)
    {
        add16(static_cast<uint16_t>(v));
        add16(static_cast<uint16_t>(v >> 16));
    }
    uint64_t value() const { return m_value; }

private:
    uint64_t m_value = 0xCBF29CE484222325ULL;
};

bool printRequested()
{
    const char* v = std::getenv("ZV_GOLDEN_PRINT");
    return v && *v && std::string(v) != "0";
}

std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64 "ULL", v);
    return text;
}

// A generator with the playback around it: a scripted device and a window
// stand-in, as the playback tests set them up.
struct Rig : zv::test::ScriptedPlayback {
    // Blocks (indices into dev.blocks) that a Page key took back unheard.
    std::set<size_t> takenBack;

    // Starts with the generator's own F1 and F2 in the edit boxes, and lets
    // the device report that it is open.
    void start()
    {
        view.f1Text = std::to_string(engine.settings().startHz);
        view.f2Text = std::to_string(engine.settings().endHz);
        control.start();
        view.pump();
    }
    // The oldest queued blocks have played.
    void complete(int blocks)
    {
        for (int i = 0; i < blocks; ++i) {
            ASSERT_TRUE(dev.completeNext());
            view.pump();
        }
    }
    void playToTheEnd()
    {
        while (dev.isOpen && dev.completeNext())
            view.pump();
    }
    // A Page key, noting the blocks it takes back: those queued behind the
    // one playing, each the last block written through its block.
    void pressKey(ManualStep key)
    {
        std::vector<StreamBlock*> behind;
        if (dev.queued.size() > 1)
            behind.assign(dev.queued.begin() + 1, dev.queued.end());
        const int before = dev.succeeded("takeBack");
        control.requestManualStep(key);
        if (dev.succeeded("takeBack") == before)
            return;
        for (StreamBlock* taken : behind)
            for (size_t i = dev.blocks.size(); i-- > 0;)
                if (dev.blocks[i].block == taken) {
                    takenBack.insert(i);
                    break;
                }
    }
};

// The window's choices for a save. Steps and step length left at 0 keep the
// start-up values (180 steps of 250 ms); a programmed sweep's come from its
// total duration and step count through the programming dialog's checks.
struct Settings {
    SignalKind kind = SignalKind::FastSmooth;
    SweepLaw law = SweepLaw::Log;
    FrequencyRange range = FrequencyRange::Speech;
    int32_t f1 = 0;  // 0: the range's own F1 and F2
    int32_t f2 = 0;
    ChannelMode channels = ChannelMode::InPhase;
    ChannelLevel left{};
    ChannelLevel right{};
    int32_t steps = 0;
    int32_t stepMs = 0;
    int32_t totalMs = 0;  // programmed only
};

void apply(SignalEngine& engine, const Settings& s)
{
    engine.settings().kind = s.kind;
    engine.settings().law = s.law;
    engine.settings().range = s.range;
    engine.settings().startHz = s.f1 ? s.f1 : rangeInfo(s.range).startHz;
    engine.settings().endHz = s.f2 ? s.f2 : rangeInfo(s.range).endHz;
    engine.settings().channelMode = s.channels;
    engine.settings().setLevels(s.left, s.right);
    engine.settings().pinkSourcePath = kPinkPath;
    if (s.kind == SignalKind::Programmed) {
        const ProgrammedSteps plan = planProgrammedSteps(s.totalMs, s.steps);
        engine.settings().steps.totalMs = plan.totalMs;
        engine.settings().steps.count = plan.stepCount;
        engine.settings().steps.stepMs = plan.stepMs;
    } else {
        if (s.steps)
            engine.settings().steps.count = s.steps;
        if (s.stepMs)
            engine.settings().steps.stepMs = s.stepMs;
    }
}

// What comes before the save whose file a row pins.
enum class Before {
    Nothing,
    SameSave,  // a save of the same signal
    Playback,  // a playback of it, half-octave markers on, stopped once five blocks have come back
};

std::vector<uint8_t> save(SignalEngine& engine, const std::string& path)
{
    const SaveResult r = saveWaveFile(engine, path, kDate);
    EXPECT_TRUE(r.saved) << r.message;
    return readFileBytes(path);
}

constexpr ChannelLevel level(int32_t dB) { return {true, dB}; }
constexpr ChannelLevel kOff{false, 12};

// What a row pins: a count (the data chunk's bytes for a save, the blocks
// written for a playback) and a digest.
struct Pinned {
    uint64_t count;
    uint64_t digest;
};

// Checks a row's values; with printing asked for, also adds its line to
// `printed`: the values in the table's form, then what the row pins.
void expectPinned(const Pinned& actual, const Pinned& expected, const char* what, std::string* printed)
{
    if (printed) {
        char values[64];
        std::snprintf(values, sizeof values, "{%" PRIu64 ", %s}", actual.count, hex(actual.digest).c_str());
        *printed += std::string(values) + "  " + what + "\n";
    }
    EXPECT_EQ(actual.count, expected.count);
    EXPECT_EQ(hex(actual.digest), hex(expected.digest));
}

TEST(Golden, SavedFiles)
{
    const struct Row {
        const char* what;
        Settings signal;
        Before before;
        Pinned pinned;  // the data chunk's size, the whole file's digest
    } rows[] = {
        {"fast smooth sweep, log, Speech, in phase at -12: the start-up file",
         {.kind = SignalKind::FastSmooth,
          .law = SweepLaw::Log,
          .range = FrequencyRange::Speech,
          .left = level(12),
          .right = level(12)},
         Before::Nothing,
         {229276, 0xA8B1E992E9C8C208ULL}},
        {"fast smooth sweep, linear, Wide, anti-phase at -3",
         {.kind = SignalKind::FastSmooth,
          .law = SweepLaw::Linear,
          .range = FrequencyRange::Wide,
          .channels = ChannelMode::AntiPhase,
          .left = level(3),
          .right = level(3)},
         Before::Nothing,
         {229276, 0x9DC110F0FCB87201ULL}},
        {"fast smooth sweep, log, down from F1 22049 Hz to F2 1 Hz, independent at -0 and -26",
         {.kind = SignalKind::FastSmooth,
          .law = SweepLaw::Log,
          .range = FrequencyRange::Wide,
          .f1 = 22049,
          .f2 = 1,
          .channels = ChannelMode::Independent,
          .left = level(0),
          .right = level(26)},
         Before::Nothing,
         {229276, 0x5BF331294BD55FF8ULL}},
        {"fast stepped sweep, log, LF, independent at -6 with the right channel Off",
         {.kind = SignalKind::FastStepped,
          .law = SweepLaw::Log,
          .range = FrequencyRange::Low,
          .channels = ChannelMode::Independent,
          .left = level(6),
          .right = kOff},
         Before::Nothing,
         {229320, 0x3977DB1D81D23093ULL}},
        {"fast stepped sweep, linear, HF, in phase at -9 with the left channel Off",
         {.kind = SignalKind::FastStepped,
          .law = SweepLaw::Linear,
          .range = FrequencyRange::High,
          .channels = ChannelMode::InPhase,
          .left = kOff,
          .right = level(9)},
         Before::Nothing,
         {229320, 0x5101289ED572BA15ULL}},
        {"white noise, anti-phase at -6",
         {.kind = SignalKind::WhiteNoise, .channels = ChannelMode::AntiPhase, .left = level(6), .right = level(6)},
         Before::Nothing,
         {229320, 0x3FCC4EA2E61FD637ULL}},
        {"white noise, independent at -0 and -20, saved after a save of the same: its random sequence carries on",
         {.kind = SignalKind::WhiteNoise, .channels = ChannelMode::Independent, .left = level(0), .right = level(20)},
         Before::SameSave,
         {229320, 0x824178423EC41553ULL}},
        {"pink noise, in phase at -12",
         {.kind = SignalKind::PinkNoise, .channels = ChannelMode::InPhase, .left = level(12), .right = level(12)},
         Before::Nothing,
         {229320, 0xD4DB454583ED1675ULL}},
        {"pink noise, anti-phase at -0: the source at full scale, negated on the right",
         {.kind = SignalKind::PinkNoise, .channels = ChannelMode::AntiPhase, .left = level(0), .right = level(0)},
         Before::Nothing,
         {229320, 0xE77F39DAB1C6AF95ULL}},
        {"slow sweep, log, Speech, in phase at -12, 180 steps of 250 ms: the start-up settings",
         {.kind = SignalKind::Slow,
          .law = SweepLaw::Log,
          .range = FrequencyRange::Speech,
          .left = level(12),
          .right = level(12),
          .steps = 180,
          .stepMs = 250},
         Before::Nothing,
         {7938000, 0xD918DBB62B860CD1ULL}},
        {"slow sweep, linear, up from F1 1 Hz to F2 22049 Hz, independent at -26 and -0, 40 steps of 20 ms",
         {.kind = SignalKind::Slow,
          .law = SweepLaw::Linear,
          .range = FrequencyRange::Wide,
          .f1 = 1,
          .f2 = 22049,
          .channels = ChannelMode::Independent,
          .left = level(26),
          .right = level(0),
          .steps = 40,
          .stepMs = 20},
         Before::Nothing,
         {141120, 0xAE55F2F6376D68B2ULL}},
        {"slow sweep, log, LF, anti-phase at -6, 30 steps of 37 ms (1631 frames each)",
         {.kind = SignalKind::Slow,
          .law = SweepLaw::Log,
          .range = FrequencyRange::Low,
          .channels = ChannelMode::AntiPhase,
          .left = level(6),
          .right = level(6),
          .steps = 30,
          .stepMs = 37},
         Before::Nothing,
         {195720, 0x72CA3209EDCB9CDFULL}},
        {"the same slow sweep saved after a save of it: the phases carry on from where the first ended",
         {.kind = SignalKind::Slow,
          .law = SweepLaw::Log,
          .range = FrequencyRange::Low,
          .channels = ChannelMode::AntiPhase,
          .left = level(6),
          .right = level(6),
          .steps = 30,
          .stepMs = 37},
         Before::SameSave,
         {195720, 0x7C9DC5CB7104978AULL}},
        {"slow sweep, log, Speech, in phase at -3 with the right channel Off, 50 steps of 100 ms, saved after a "
         "playback stopped at its fifth block, a half-octave marker among them: the phases it left carry on",
         {.kind = SignalKind::Slow,
          .law = SweepLaw::Log,
          .range = FrequencyRange::Speech,
          .channels = ChannelMode::InPhase,
          .left = level(3),
          .right = kOff,
          .steps = 50,
          .stepMs = 100},
         Before::Playback,
         {882000, 0xC1884C17F3BC226BULL}},
        {"programmed sweep, log, Wide, independent at -0 with the left channel Off, 30000 ms in 10 steps: "
         "steps of 3000 ms cut to 1300 ms, 23 of them",
         {.kind = SignalKind::Programmed,
          .law = SweepLaw::Log,
          .range = FrequencyRange::Wide,
          .channels = ChannelMode::Independent,
          .left = kOff,
          .right = level(0),
          .steps = 10,
          .totalMs = 30000},
         Before::Nothing,
         {5274360, 0x97C40B4FC78F0006ULL}},
        {"programmed sweep, linear, HF, anti-phase at -12, 2000 ms in 40 steps: steps of 50 ms, kept",
         {.kind = SignalKind::Programmed,
          .law = SweepLaw::Linear,
          .range = FrequencyRange::High,
          .channels = ChannelMode::AntiPhase,
          .left = level(12),
          .right = level(12),
          .steps = 40,
          .totalMs = 2000},
         Before::Nothing,
         {352800, 0x0949EC96D4788802ULL}},
        {"manual tone, linear, LF, independent at -6 and -18: the header, an empty data chunk and the tags",
         {.kind = SignalKind::Manual,
          .law = SweepLaw::Linear,
          .range = FrequencyRange::Low,
          .channels = ChannelMode::Independent,
          .left = level(6),
          .right = level(18)},
         Before::Nothing,
         {0, 0xCD79DA25CA148130ULL}},
        {"fixed tone (no sweep), log, F1 22049 Hz, in phase at -12: the header, an empty data chunk and the tags",
         {.kind = SignalKind::FixedTone, .law = SweepLaw::Log, .range = FrequencyRange::Wide, .f1 = 22049},
         Before::Nothing,
         {0, 0xCD79DA25CA148130ULL}},
    };

    std::string printed;
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        apply(rig.engine, row.signal);
        // A manual tone starts where its bars stand: both at F1 here.
        rig.view.manualLeft = rig.view.manualRight = rig.engine.settings().startHz;
        ASSERT_EQ(rig.engine.renderProblem(), "");
        if (row.before == Before::SameSave) {
            save(rig.engine, dir / "first.wav");
        } else if (row.before == Before::Playback) {
            rig.view.octaveMarker = true;
            rig.view.lastMarkerEnabled = row.signal.kind == SignalKind::Slow;
            rig.start();
            rig.complete(5);
            rig.control.stop();
            ASSERT_TRUE(rig.control.isClosed());
            ASSERT_EQ(rig.dev.blocks.size(), 7u);
            // A silent block among them: the phases stood still through it.
            EXPECT_TRUE(std::any_of(rig.dev.blocks.begin(), rig.dev.blocks.end(), [](const ScriptedDevice::Block& b) {
                return std::all_of(b.samples.begin(), b.samples.end(), [](int16_t s) { return s == 0; });
            }));
        }
        const std::vector<uint8_t> bytes = save(rig.engine, dir / "golden.wav");
        ASSERT_GE(bytes.size(), 44u);
        const uint32_t dataBytes = le32(bytes, 40);
        Digest digest;
        digest.add(bytes);
        expectPinned({dataBytes, digest.value()}, row.pinned, row.what, printRequested() ? &printed : nullptr);
        EXPECT_EQ(bytes.size(), 106u + dataBytes);
        EXPECT_TRUE(rig.host.messages.empty());
        EXPECT_TRUE(rig.view.messages.empty());
        EXPECT_TRUE(rig.view.warnings.empty());
    }
    std::fputs(printed.c_str(), stdout);
}

// Every block the device was given, in the order written: for each its
// sample count, whether a Page key took it back, then its samples.
uint64_t blocksDigest(const Rig& rig)
{
    Digest digest;
    for (size_t i = 0; i < rig.dev.blocks.size(); ++i) {
        const std::vector<int16_t>& samples = rig.dev.blocks[i].samples;
        digest.add32(static_cast<uint32_t>(samples.size()));
        digest.add(static_cast<uint8_t>(rig.takenBack.count(i)));
        for (int16_t s : samples)
            digest.add16(static_cast<uint16_t>(s));
    }
    return digest.value();
}

TEST(Golden, PlayedBlocks)
{
    const struct Row {
        const char* what;
        void (*play)(Rig&);
        Pinned pinned;  // the blocks written, their digest
    } rows[] = {
        {"slow sweep, log, 300 to 3000 Hz in 180 steps of 50 ms, half-octave markers on, played to its end",
         [](Rig& r) {
             r.engine.settings().kind = SignalKind::Slow;
             r.engine.settings().steps.count = 180;
             r.engine.settings().steps.stepMs = 50;
             r.view.octaveMarker = true;
             r.view.lastMarkerEnabled = true;
             r.start();
             r.playToTheEnd();
         },
         {180, 0x1F88EAB7BB5FF179ULL}},
        {"manual tone, log, 24 steps over 300 to 3000 Hz, independent at -3 and -9 from 1000 and 1200 Hz: "
         "Page Up, Page Up and Page Down together, Page Down, each between blocks played, then a stop",
         [](Rig& r) {
             r.engine.settings().kind = SignalKind::Manual;
             r.engine.settings().law = SweepLaw::Log;
             r.engine.settings().channelMode = ChannelMode::Independent;
             r.engine.settings().setLevels(level(3), level(9));
             r.engine.settings().steps.count = 24;
             r.view.manualLeft = 1000;
             r.view.manualRight = 1200;
             r.start();
             r.complete(3);
             r.pressKey(ManualStep::Up);
             r.view.pump();
             r.complete(2);
             r.pressKey(ManualStep::Up);
             r.pressKey(ManualStep::Down);
             r.view.pump();
             r.complete(2);
             r.pressKey(ManualStep::Down);
             r.view.pump();
             r.complete(4);
             r.control.stop();
         },
         {16, 0x2AF3C16D69787BF3ULL}},
    };

    std::string printed;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        row.play(rig);
        EXPECT_TRUE(rig.control.isClosed());
        expectPinned({rig.dev.blocks.size(), blocksDigest(rig)}, row.pinned, row.what,
                     printRequested() ? &printed : nullptr);
        EXPECT_TRUE(rig.host.messages.empty());
        EXPECT_TRUE(rig.view.messages.empty());
        EXPECT_TRUE(rig.view.warnings.empty());
    }
    std::fputs(printed.c_str(), stdout);
}

}  // namespace
