// SPDX-License-Identifier: GPL-3.0-or-later
// An input device for tests: it records from a vector of samples the test
// gives it, as the source's own interleaved frames, and posts them when the
// test says (deliver()), from the owner's thread, through the queue as the
// real device does. Past the vector's end it records silence. It records
// every open and close, and the test scripts its inputs, its clock and the
// faults that end a recording.
#pragma once

#include "audio/input_device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::audio {

class ScriptedInput : public InputDevice {
public:
    explicit ScriptedInput(InputQueue& queue) : m_queue(queue) {}

    InputList listInputs() override
    {
        ++listings;
        return {inputs, listError};
    }
    // Refuses a rate not among kFrameRates (kBadFormat), a name not among
    // `inputs` (kBadDeviceId; empty: the default, or the first), a second
    // open (kAllocated), and anything when `openResult` says so.
    uint32_t open(const std::string& name, int32_t rate, InputChannels channels) override;
    uint32_t close() override;
    bool isOpen() const override { return m_open; }
    std::string openFailureReason() const override { return m_reason; }
    uint32_t channels() const override;
    int32_t rate() const override { return m_rate; }
    uint64_t recordingId() const override { return m_recording; }
    std::optional<ClockPoint> clockPoint() const override { return m_open ? clock : std::nullopt; }

    // --- What the test sets. ---
    std::vector<Input> inputs;
    std::string listError;
    uint32_t openResult = 0;
    std::string failedOpenReason;
    // The source's frames, interleaved, `sourceChannels` a frame, from the
    // first frame recorded on.
    std::vector<float> source;
    uint32_t sourceChannels = 1;
    std::optional<ClockPoint> clock;

    // --- What the test does. ---
    // Posts the next `frames` frames as one Frames event; false when
    // nothing records.
    bool deliver(size_t frames);
    // The recording ends by itself: the source went away (InputLost), or
    // the server did (Failed).
    void loseInput(const std::string& text);
    void failServer(const std::string& text);

    // --- What the test reads. ---
    struct Open {
        std::string name;  // as asked for
        int32_t rate;
        InputChannels channels;
    };
    std::vector<Open> opens;
    int closes = 0;
    int listings = 0;
    uint64_t recorded() const { return m_recorded; }

private:
    void end(InputEventKind kind, const std::string& text);

    InputQueue& m_queue;
    bool m_open = false;
    std::string m_reason;
    int32_t m_rate = kFramesPerSecond;
    InputChannels m_channels = InputChannels::Mono;
    uint64_t m_recording = 0;
    uint64_t m_recorded = 0;
};

}  // namespace zv::audio
