// SPDX-License-Identifier: GPL-3.0-or-later
// Where a stream stands on the system clock, and how a recording lines up
// with a playback.
//
// The sound server dates each timing answer with its own reading of the
// system clock (CLOCK_REALTIME, in microseconds), taken just after it
// counted. An output's answer says which of its frames the speaker plays at
// that moment; an input's, which recorded frame holds the sound that reaches
// the input then. Both are dated on the one clock, so a frame of the one
// stream maps to a frame of the other through the time between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zv::audio {

// At `systemMicros` (CLOCK_REALTIME, microseconds) the stream stood at
// `frame` (fractional: the moment falls between two frames).
struct ClockPoint {
    int64_t systemMicros = 0;
    double frame = 0;
};

// Which way a server that counts whole periods is off: a playback's count
// runs ahead of the speaker (a period counts as played once the graph has
// taken it), a recording's behind the input (a period counts once it has
// been handed over).
enum class PeriodCount { Ahead, Behind };

// The recent clock points of one stream at one rate, and the steady line
// through them. A server that counts frame by frame (PulseAudio) gives
// points that agree within a frame or two, each off by the few microseconds
// it took between its count and its reading of the clock: the line is the
// median of them. One that counts whole periods (PipeWire's graph) gives
// points spread over a period, each a bound on the stream: the line is the
// tightest of them, the lowest for a count that runs ahead, the highest for
// one that lags, within the part of a period the points' phases leave
// uncovered.
class FrameClock {
public:
    // Points whose middle half spreads wider than this come from a server
    // that counts whole periods.
    static constexpr double kExactSpread = 32;

    explicit FrameClock(int32_t rate = 48000, PeriodCount count = PeriodCount::Ahead) : m_rate(rate), m_count(count) {}

    // Forgets every point (a new stream), at this rate from now on.
    void reset(int32_t rate);
    void add(ClockPoint point);
    bool known() const { return m_kept > 0; }
    int32_t rate() const { return m_rate; }
    size_t points() const { return m_kept; }
    // Whether the points kept come from a server that counts whole periods.
    bool countsPeriods() const;

    // The line at the latest point's moment; nothing before any point.
    std::optional<ClockPoint> estimate() const;

private:
    static constexpr size_t kKept = 15;
    // The kept points carried to the latest moment, lowest first.
    size_t sortedFrames(double* out) const;

    int32_t m_rate;
    PeriodCount m_count;
    ClockPoint m_points[kKept]{};
    size_t m_next = 0;
    size_t m_kept = 0;
    int64_t m_latestMicros = 0;
};

// The frame the stream stands at, at `systemMicros`, on the line through `point`.
double frameAt(const ClockPoint& point, int32_t rate, int64_t systemMicros);

// The recorded frame that holds what the speaker plays as output frame
// `outputFrame`: `output` a point of the playback's clock, `input` one of
// the recording's, both at `rate`; rounded to the nearest frame.
// Accuracy, with the points of the devices' clocks: on PulseAudio, which
// counts frame by frame, the frame itself, within one either way (a
// one-frame click through a null sink, recorded at its monitor, at 44.1,
// 48 and 96 kHz). On PipeWire, whose graph counts whole periods, a bound:
// the frame is at or after it, by less than a period (170 to 270 frames
// at 48 kHz with 2048-frame periods); the exact delay is then to be taken
// from the recording itself.
int64_t recordedFrameAtOutputFrame(const ClockPoint& output, const ClockPoint& input, int32_t rate,
                                   uint64_t outputFrame);

}  // namespace zv::audio
