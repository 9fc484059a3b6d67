// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/frame_clock.h"

#include <algorithm>
#include <cmath>

namespace zv::audio {

void FrameClock::reset(int32_t rate)
{
    m_rate = rate;
    m_next = 0;
    m_kept = 0;
}

void FrameClock::add(ClockPoint point)
{
    m_points[m_next] = point;
    m_next = (m_next + 1) % kKept;
    m_kept = std::min(m_kept + 1, kKept);
    m_latestMicros = point.systemMicros;
}

double frameAt(const ClockPoint& point, int32_t rate, int64_t systemMicros)
{
    // The difference first: the clock's microseconds since 1970 would lose
    // a frame's fraction in a double.
    return point.frame + static_cast<double>(systemMicros - point.systemMicros) * rate / 1e6;
}

size_t FrameClock::sortedFrames(double* out) const
{
    for (size_t i = 0; i < m_kept; ++i)
        out[i] = frameAt(m_points[i], m_rate, m_latestMicros);
    std::sort(out, out + m_kept);
    return m_kept;
}

bool FrameClock::countsPeriods() const
{
    double at[kKept];
    const size_t n = sortedFrames(at);
    // The middle half: an answer or two held up on the way is no period.
    return n >= 4 && at[n - 1 - n / 4] - at[n / 4] > kExactSpread;
}

std::optional<ClockPoint> FrameClock::estimate() const
{
    if (m_kept == 0)
        return std::nullopt;
    double at[kKept];
    const size_t n = sortedFrames(at);
    if (countsPeriods())
        return ClockPoint{m_latestMicros, m_count == PeriodCount::Ahead ? at[0] : at[n - 1]};
    const double median = n % 2 ? at[n / 2] : (at[n / 2 - 1] + at[n / 2]) / 2;
    return ClockPoint{m_latestMicros, median};
}

int64_t recordedFrameAtOutputFrame(const ClockPoint& output, const ClockPoint& input, int32_t rate,
                                   uint64_t outputFrame)
{
    // The moment the speaker plays the frame, as microseconds after the
    // output's point, then the input's frame at that moment.
    const double ahead = (static_cast<double>(outputFrame) - output.frame) / rate;
    const double sinceInput = static_cast<double>(output.systemMicros - input.systemMicros) / 1e6 + ahead;
    return std::llround(input.frame + sinceInput * rate);
}

}  // namespace zv::audio
