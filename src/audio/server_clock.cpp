// SPDX-License-Identifier: GPL-3.0-or-later
#include "audio/server_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::audio {

void ServerClock::reset()
{
    m_next = 0;
    m_count = 0;
    m_runAnswers = 0;
    m_stopped = false;
    m_stoppedAt = 0;
}

void ServerClock::answer(TimePoint at, int64_t played, bool running)
{
    if (!running) {
        m_next = 0;
        m_count = 0;
        m_runAnswers = 0;
        m_stopped = true;
        m_stoppedAt = played;
        return;
    }
    if (m_stopped) {
        m_stopped = false;
        m_next = 0;
        m_count = 0;
        m_runAnswers = 0;
    }
    m_answers[m_next] = {at, played};
    // The ninth answer of a run overwrites the first slot: m_count stays at 8 while m_runAnswers
    // goes on to 9.
    m_next = (m_next + 1) % kKept;
    m_count = std::min(m_count + 1, kKept);
    ++m_runAnswers;
}

// At 48000 Hz, with 4800 frames answered at 0 ms and 5760 at 10 ms, the bounds at 20 ms are 5760
// and 6240, so 5760 is returned. A negative estimate gives 0.
uint64_t ServerClock::heardBy(TimePoint now) const
{
    if (m_stopped)
        return static_cast<uint64_t>(std::max<int64_t>(m_stoppedAt, 0));
    if (m_count == 0)
        return 0;
    double lowest = std::numeric_limits<double>::max();
    for (size_t i = 0; i < m_count; ++i) {
        const Answer& a = m_answers[i];
        const double since = std::chrono::duration<double>(now - a.at).count();
        lowest = std::min(lowest, static_cast<double>(a.played) + since * m_rate);
    }
    return lowest > 0 ? static_cast<uint64_t>(std::floor(lowest)) : 0;
}

// The inverse of heardBy(): in that example frame 5760 is reached at 20 ms by the first answer and
// at 10 ms by the second, so the later moment counts. Without a running clock the result is
// TimePoint::min().
ServerClock::TimePoint ServerClock::heardAt(uint64_t frame) const
{
    // The lowest bound reaches the frame when the last of them does.
    TimePoint latest = TimePoint::min();
    for (size_t i = 0; i < m_count && !m_stopped; ++i) {
        const Answer& a = m_answers[i];
        // Both counts become doubles before the subtraction, so a frame already passed gives a
        // negative wait and a moment before the answer.
        const double ahead = (static_cast<double>(frame) - static_cast<double>(a.played)) / m_rate;
        // Rounded up, and a microsecond more: by then the frame is surely
        // reached, whatever the rounding in heardBy().
        const auto wait = std::chrono::microseconds(static_cast<int64_t>(std::ceil(ahead * 1e6)) + 1);
        latest = std::max(latest, a.at + std::chrono::duration_cast<TimePoint::duration>(wait));
    }
    return latest;
}

}  // namespace zv::audio
