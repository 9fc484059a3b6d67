// SPDX-License-Identifier: GPL-3.0-or-later
// Where the speaker is in a stream, from the sound server's answers about it.
//
// Each answer says which frame the server counts as played at a moment.
// PulseAudio's count is exact. PipeWire's moves a whole period at a time:
// it counts a period as played as soon as its graph has taken it, so its
// count runs up to a period ahead of the speaker, and never behind. Carried
// forward at the sample rate, every answer is then an upper bound on where
// the speaker is; the lowest of the recent answers' bounds is the estimate,
// within a period's share of the answers' spread over it of the speaker
// (exact when they are exact). Answers to questions asked at times that do
// not keep step with the server's period tighten it quickly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zv::audio {

class ServerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit ServerClock(uint32_t rate) : m_rate(rate) {}

    // Forgets every answer (a new stream).
    void reset();
    // An answer: at `at` the server counted `played` frames as heard
    // (negative: the first frame is that far from being heard yet), and its
    // clock was `running` or stood still. A clock that stops or starts
    // again begins a new run: earlier answers no longer bound it.
    void answer(TimePoint at, int64_t played, bool running);

    // Whether any answer came since the reset.
    bool known() const { return m_count > 0 || m_stopped; }
    bool running() const { return m_count > 0 && !m_stopped; }
    // Answers in the present run of the clock, kept or not. The kept ones
    // are the first m_count of m_answers, which fill from the start of a
    // run and then round.
    size_t runAnswers() const { return m_runAnswers; }

    // Frames heard by `now`; 0 before any answer.
    uint64_t heardBy(TimePoint now) const;
    // The moment the speaker reaches frame `frame` (heardBy() is `frame` or
    // more from then on), as the present answers tell; only meaningful
    // while the clock runs.
    TimePoint heardAt(uint64_t frame) const;

private:
    // Enough answers to cover the phases of the server's period, few enough
    // that the drift between its clock and ours stays well below a frame
    // per millisecond over them.
    static constexpr size_t kKept = 8;
    struct Answer {
        TimePoint at;
        int64_t played;
    };

    uint32_t m_rate;
    Answer m_answers[kKept]{};
    size_t m_next = 0;   // where the next answer goes
    size_t m_count = 0;  // answers kept, in the present run
    size_t m_runAnswers = 0;
    bool m_stopped = false;
    int64_t m_stoppedAt = 0;  // frames heard when the clock stood still
};

}  // namespace zv::audio
