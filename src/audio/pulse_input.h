// SPDX-License-Identifier: GPL-3.0-or-later
// The real input device: a source of the sound server recorded through its
// client library (PulseAudio's asynchronous API, which PipeWire serves too).
//
// A recording is one record stream in 32-bit float at the rate asked for,
// at the source's own channels and channel map, so that nothing is mixed on
// the way: Mono keeps the first of them. The server hands over what it has
// recorded every few milliseconds (Options::fragment); each handful goes to
// the owner as a Frames event. The stream is bound to its source: when the
// source goes away the recording ends with InputLost, never moving on to
// another source without a word.
//
// The clock: the device asks the server for the stream's timing every
// Options::timingInterval, and turns each answer dated on the system clock
// into a clock point: the server's write index, plus what the source has
// recorded and not yet handed on (its latency), less what a monitor's
// output has not yet played (a monitor hands over what its output renders,
// ahead of the speaker by the output's latency). A monitor's frames thus
// count at the moment their output plays them, as a microphone's do.
//
// Threads: the owner makes every call; the library's thread runs every
// callback and the timer, with the connection's loop lock held, which
// guards the state below.
#pragma once

#include "audio/input_device.h"
#include "audio/pulse_connection.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct pa_channel_map;
struct pa_stream;
struct pa_time_event;

namespace zv::audio {

class PulseInput final : public InputDevice {
public:
    struct Options {
        // What the server hands over at a time.
        std::chrono::milliseconds fragment{10};
        // How often the device asks the server for the stream's timing.
        std::chrono::milliseconds timingInterval{100};
        // How long an open waits for the server to answer.
        std::chrono::milliseconds answerLimit{1000};
        std::chrono::milliseconds silentLimit{200};
        // Server address; empty: the library's default (PULSE_SERVER).
        std::string server;
    };

    explicit PulseInput(InputQueue& queue) : PulseInput(queue, Options{}) {}
    PulseInput(InputQueue& queue, Options options);
    ~PulseInput() override;
    PulseInput(const PulseInput&) = delete;
    PulseInput& operator=(const PulseInput&) = delete;

    InputList listInputs() override;
    uint32_t open(const std::string& name, int32_t rate, InputChannels channels) override;
    uint32_t close() override;
    bool isOpen() const override;
    std::string openFailureReason() const override;
    uint32_t channels() const override;
    int32_t rate() const override;
    uint64_t recordingId() const override;
    std::optional<ClockPoint> clockPoint() const override;

    // The library's callbacks; public for their C trampolines only.
    void readable(pa_stream* stream);
    void streamStateChanged(pa_stream* stream);
    void timingAnswered(pa_stream* stream, int success);
    void tick();

private:
    // The source of this name (empty: the default), as the server answers
    // within the limit, with its channel map; nothing with m_reason set
    // otherwise.
    std::optional<Input> askForSourceLocked(const std::string& name, pa_channel_map& map);
    void askTimingLocked();
    void dropStreamLocked();
    // The recording ends by itself: `kind` posted with `text`.
    void endLocked(InputEventKind kind, std::string text);
    void serverGoneLocked(std::string text);
    void postLocked(InputEvent event);

    InputQueue& m_queue;
    const Options m_options;
    PulseConnection m_connection;
    pa_stream* m_stream = nullptr;
    pa_time_event* m_timer = nullptr;
    bool m_open = false;
    std::string m_reason;
    Input m_input;  // what the present (or last) recording records
    int32_t m_rate = kFramesPerSecond;
    InputChannels m_channelChoice = InputChannels::Mono;
    uint32_t m_sourceChannels = 1;  // in the stream
    uint64_t m_recording = 0;
    uint64_t m_recorded = 0;  // frames handed over since the open
    FrameClock m_clock{kFramesPerSecond, PeriodCount::Behind};
};

}  // namespace zv::audio
