// SPDX-License-Identifier: GPL-3.0-or-later
// soak: a long run of real use. Plays slow sweeps and looping signals (fast
// sweeps, fixed and manual tones, white and pink noise) through the real
// output device with the window's playback control, stopping or restarting
// every few seconds with new settings, into a private sound server
// (scripts/pulse-server.sh, or scripts/pipewire-server.sh with --server
// pipewire) whose sink is recorded all along.
//
// What it checks, and prints at the end:
//   memory    resident set once every kind has played (the start figure) and
//             at the end: the process's own memory must grow by 1 MiB at
//             most; memory shared with the sound server (the pool samples
//             are handed over in, resident up to the most it held at once)
//             is shown beside it;
//   gaps      the recording holds exactly what the control wrote, sample for
//             sample and back to back, from each playback's first sound until
//             it is stopped: a stretch of silence (or anything else) inside a
//             playing signal that the written blocks do not hold is a gap.
//             The designed silences (the fast stepped sweep's silent lead,
//             slow-sweep markers) are in the written blocks, so they match.
//             A stopped playback ends with the device's fade-out, matched
//             as the device says it wrote it (from which frame, how long).
//             A playback the driver stopped must have been heard until no
//             more than 200 ms before the stop (sound that ends early is a
//             gap too), one that ended by itself must have been heard whole;
//             between playbacks the sink must be silent. A gap is the
//             program's when the device ran dry before a block came (it
//             counts those late blocks); a gap while the device still had
//             sound queued is the system's (the audio thread or the server
//             did not get the processor in time): counted and shown, but it
//             does not fail the run. A fade whose first frames were heard
//             as the signal was, unfaded (the server read them before the
//             fade reached it), is counted apart and fails the run;
//   underflow the underflows the sound server reported for the output
//             stream.
// It also prints how long a stop() took, how long a restart's start()
// took, and how soon after it the new playback reached the sink (a restart
// is to be heard within 100 ms of its cause; counted, not failed).
//
// Usage: soak [--seconds N] [--seed S] [--stall-ms M] [--server pulse|pipewire]
//   default: 3600 s, a random seed, PulseAudio. --stall-ms proves that the checks bite:
//   once in every stepped playback the driver stops handling events for M
//   ms, so a block comes back late and the device runs dry (M = 400 gives
//   late blocks and gaps).
// Exit status 0 when every check passed, 1 otherwise, 2 for bad options.

#include "engine/signal_choices.h"
#include "engine/signal_engine.h"
#include "audio/device_result.h"
#include "audio/fade.h"
#include "support/monitor_recorder.h"
#include "playback/playback_controller.h"
#include "support/playback_support.h"
#include "audio/pulse_device.h"
#include "support/sound_server.h"
#include "support/test_support.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zv::audio::OutputDevice;
using zv::audio::PulseDevice;
using zv::test::residentBytes;

constexpr int kRate = zv::test::kSinkRate;
// A playback stopped by the driver may fall silent this long before the stop
// was asked for: the time from its first write to its first sound.
constexpr double kStartAllowance = 0.2;
constexpr size_t kProblemsShown = 20;
// A restart is heard within this much of its cause.
constexpr double kRestartLimit = 0.1;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

Clock::duration duration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The 1-minute load average, as /proc/loadavg gives it.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// Bytes of the heap in use, all arenas: tells a leak (this grows) from a
// heap that only spreads out (the resident set grows, this does not).
size_t heapInUse() { return mallinfo2().uordblks; }

double miB(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// How a playback ended, as the device's tap saw it.
struct Ending {
    bool stopped = false;        // by the driver (else it ended by itself)
    double playedSeconds = 0;    // from its first write to the stop request
    uint64_t writtenFrames = 0;  // every block once
    uint64_t lateBlocks = 0;     // written after the device had run dry
};

// What the control wrote, followed against what the sink played.
//
// The tap adds each block as it is written (before the device can play it)
// and the playback's ending at its close; the recording thread consumes the
// recorded frames. Samples wait in a ring allocated once, so the listener's
// own memory does not move the resident-set figures.
class Listener {
public:
    explicit Listener(size_t ringSamples) : m_ring(ringSamples, 0) { m_starts.reserve(kStartsKept); }

    // --- The owner thread. ---

    // False when the ring is full (the listener fell behind: the run is void).
    bool add(uint64_t playback, uintptr_t block, const int16_t* samples, size_t frames, bool loop)
    {
        std::lock_guard lock(m_mutex);
        size_t at = 0;
        if (!allocate(2 * frames, at)) {
            m_overflow = true;
            return false;
        }
        if (samples)
            std::memcpy(&m_ring[at], samples, 4 * frames);
        else
            std::fill_n(&m_ring[at], 2 * frames, int16_t{0});
        m_pieces.push_back({loop ? Piece::Loop : Piece::Block, playback, block, at, frames, {}});
        return true;
    }

    // The device took back the playback's blocks from `block` on: they will
    // not be heard. A block already begun at the sink stays, so that a
    // take-back of what was playing shows as a difference. Returns the
    // frames dropped.
    size_t takeBack(uint64_t playback, uintptr_t block)
    {
        std::lock_guard lock(m_mutex);
        size_t dropped = 0;
        while (!m_pieces.empty()) {
            const Piece& p = m_pieces.back();
            const bool begun = m_pieces.size() == 1 && m_offset > 0;
            if (p.kind != Piece::Block || p.playback != playback || p.block < block || begun)
                break;
            dropped += p.frames;
            m_write = p.at;
            m_pieces.pop_back();
        }
        return dropped;
    }

    // A new playback, named for the messages.
    void begin(uint64_t playback, std::string name)
    {
        std::lock_guard lock(m_mutex);
        m_names.emplace_back(playback, std::move(name));
    }

    // The playback fades out over `frames` frames from its frame `first`.
    void fade(uint64_t playback, uint64_t first, uint32_t frames)
    {
        std::lock_guard lock(m_mutex);
        m_fades.push_back({playback, first, frames});
    }

    void end(uint64_t playback, Ending ending)
    {
        std::lock_guard lock(m_mutex);
        m_pieces.push_back({Piece::End, playback, 0, 0, 0, std::move(ending)});
    }

    // --- The recording thread. ---

    void consume(const int16_t* samples, size_t frames)
    {
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < frames; ++i, ++m_frame)
            frame(samples[2 * i], samples[2 * i + 1]);
    }

    // After the recording ended: judges the last playback.
    void finish()
    {
        std::lock_guard lock(m_mutex);
        if (m_current && judge())
            dropCurrent();
    }

    struct Results {
        uint64_t playbacks = 0;     // judged
        uint64_t silent = 0;        // wrote nothing to hear: passed over
        uint64_t heardFrames = 0;   // matched, all playbacks
        uint64_t gaps = 0;          // silences inside a signal that then went on
        uint64_t programGaps = 0;   // of those, in playbacks with a late block
        uint64_t lateBlocks = 0;    // the device ran dry before them
        uint64_t unfadedFades = 0;  // fades that began late: some frames played unfaded
        uint64_t unfadedFrames = 0;
        uint64_t others = 0;        // failed checks other than gaps, late blocks and fades
        double worstShortfall = 0;  // seconds a stopped playback fell silent before its stop
        bool overflow = false;
        std::vector<std::string> shown;
    };
    Results take()
    {
        std::lock_guard lock(m_mutex);
        Results r = m_results;
        r.overflow = m_overflow;
        return r;
    }

    // Each playback heard, with the recorded frame its first frame reached
    // the sink at (the first kStartsKept).
    struct Start {
        uint64_t playback;
        uint64_t frame;
    };
    std::vector<Start> starts()
    {
        std::lock_guard lock(m_mutex);
        return m_starts;
    }

private:
    struct Piece {
        enum Kind { Block, Loop, End } kind;
        uint64_t playback;
        uintptr_t block;  // the header's id when written
        size_t at;        // first sample in the ring
        size_t frames;
        Ending ending;  // End only
    };
    enum class State { Silence, Playing, Lost };

    // A contiguous stretch of the ring; pieces leave it in the order they came.
    bool allocate(size_t samples, size_t& at)
    {
        const auto live = std::find_if(m_pieces.begin(), m_pieces.end(), [](const Piece& p) { return p.frames > 0; });
        if (live == m_pieces.end())
            m_write = 0;
        const size_t tail = live == m_pieces.end() ? 0 : live->at;
        const size_t capacity = m_ring.size();
        if (live == m_pieces.end() || m_write > tail) {
            if (capacity - m_write >= samples) {
                at = m_write;
                m_write += samples;
                return true;
            }
            if (tail > samples) {
                at = 0;
                m_write = samples;
                return true;
            }
            return false;
        }
        if (tail - m_write > samples) {
            at = m_write;
            m_write += samples;
            return true;
        }
        return false;
    }

    // A failed check; gaps and late blocks are counted apart (`other` false).
    void problem(const std::string& what, bool other = true)
    {
        if (other)
            ++m_results.others;
        if (m_results.shown.size() < kProblemsShown) {
            char at[64];
            std::snprintf(at, sizeof at, "at %.3f s, playback %" PRIu64 " (", static_cast<double>(m_frame) / kRate,
                          m_current);
            m_results.shown.push_back(at + name(m_current) + "): " + what);
        }
    }

    std::string name(uint64_t playback) const
    {
        for (const auto& [number, name] : m_names)
            if (number == playback)
                return name;
        return "?";
    }

    // The current playback's pieces are at the front of m_pieces, its End
    // last; the next playback's follow.
    const Piece* front() const { return m_pieces.empty() ? nullptr : &m_pieces.front(); }

    // The expected frame at the current position, or null past the written data.
    const int16_t* expected() const
    {
        const Piece* p = front();
        if (!p || p->playback != m_current || p->kind == Piece::End)
            return nullptr;
        return &m_ring[p->at + 2 * m_offset];
    }

    void advance()
    {
        Piece& p = m_pieces.front();
        if (++m_offset < p.frames)
            return;
        m_offset = 0;
        if (p.kind == Piece::Block)
            m_pieces.pop_front();
    }

    static bool sound(const int16_t* frame) { return frame[0] != 0 || frame[1] != 0; }

    void frame(int16_t left, int16_t right)
    {
        const bool sound = left != 0 || right != 0;
        if (m_state == State::Playing && fadeEnds()) {
            // Faded out: silence follows, or the next playback.
            m_state = State::Silence;
            m_resumable = false;
            m_silent = 0;
        }
        if (m_state == State::Playing) {
            const int16_t* e = expected();
            int16_t want[2] = {e ? e[0] : int16_t{0}, e ? e[1] : int16_t{0}};
            const Fade* f = currentFade();
            const bool inFade = e && f && m_heard >= f->first;
            if (inFade) {
                const auto i = static_cast<uint32_t>(m_heard - f->first);
                want[0] = zv::audio::fadedSample(e[0], i, f->frames);
                want[1] = zv::audio::fadedSample(e[1], i, f->frames);
            }
            if (e && want[0] == left && want[1] == right) {
                advance();
                ++m_heard;
                if (m_probation > 0)
                    --m_probation;
                return;
            }
            // Inside the fade, the signal as it was before the fade: the
            // server read these frames before the fade reached it.
            if (inFade && e[0] == left && e[1] == right) {
                ++m_unfadedCurrent;
                advance();
                ++m_heard;
                return;
            }
            if (m_probation > 0) {
                problem("the sound after its first frame is not what was written");
                lose();
                return;
            }
            // The signal ended here: stopped, ended, or a gap (its next
            // block may still come).
            m_state = State::Silence;
            m_resumable = true;
            m_silent = 0;
        }
        if (m_state == State::Silence) {
            if (!sound) {
                ++m_silent;
                return;
            }
            if (startNext(left, right) || (m_resumable && resume(left, right)))
                return;
            problem(m_current ? "sound after the signal that is neither its continuation nor the next start"
                              : "sound that no playback wrote");
            lose();
            return;
        }
        // Lost: listens for the next start after a tenth of a second of silence.
        m_silent = sound ? 0 : m_silent + 1;
        if (m_silent >= kRate / 10) {
            m_state = State::Silence;
            m_resumable = false;
        }
    }

    void lose()
    {
        m_state = State::Lost;
        m_silent = 0;
    }

    // The first sound of the playback after the current one, if its pieces
    // are waiting and this frame is that sound: the current one is judged and
    // the new one followed.
    bool startNext(int16_t left, int16_t right)
    {
        size_t afterCurrent = 0;
        if (m_current) {
            while (afterCurrent < m_pieces.size() && m_pieces[afterCurrent].playback == m_current &&
                   m_pieces[afterCurrent].kind != Piece::End)
                ++afterCurrent;
            if (afterCurrent == m_pieces.size() || m_pieces[afterCurrent].playback != m_current)
                return false;  // still playing: no next one yet
            ++afterCurrent;    // past its End
        }
        // The first frame with sound of the playbacks that follow; one that
        // wrote nothing or only silence (an End reached first) is passed over.
        size_t piece = afterCurrent, offset = 0;
        uint64_t lead = 0, silentOnes = 0;
        while (piece < m_pieces.size() &&
               (m_pieces[piece].kind == Piece::End || !sound(&m_ring[m_pieces[piece].at + 2 * offset]))) {
            if (m_pieces[piece].kind == Piece::End) {
                ++piece;
                offset = 0;
                lead = 0;
                ++silentOnes;
                continue;
            }
            ++lead;
            if (++offset == m_pieces[piece].frames) {
                offset = 0;
                ++piece;
            }
        }
        if (piece == m_pieces.size())
            return false;
        const uint64_t next = m_pieces[piece].playback;
        const int16_t* e = &m_ring[m_pieces[piece].at + 2 * offset];
        if (e[0] != left || e[1] != right)
            return false;

        if (m_current) {
            judge();
            dropCurrent();
            piece -= afterCurrent;
        }
        // Silent playbacks and blocks of pure lead were heard as silence.
        for (size_t i = 0; i < piece; ++i)
            m_pieces.pop_front();
        m_results.silent += silentOnes;
        m_current = next;
        // Kept in room reserved at the start: the listener's memory stays put.
        if (m_starts.size() < kStartsKept)
            m_starts.push_back({next, m_frame - lead});
        m_gapsCurrent = 0;
        m_unfadedCurrent = 0;
        m_offset = offset;
        m_heard = lead;
        m_state = State::Playing;
        advance();
        ++m_heard;
        m_probation = 64;
        return true;
    }

    // The current signal goes on after a silence that it does not hold: a gap.
    bool resume(int16_t left, int16_t right)
    {
        size_t piece = 0, offset = m_offset;
        uint64_t skipped = 0;
        while (piece < m_pieces.size() && m_pieces[piece].playback == m_current && m_pieces[piece].kind != Piece::End &&
               !sound(&m_ring[m_pieces[piece].at + 2 * offset]) && skipped <= m_silent) {
            ++skipped;
            if (++offset == m_pieces[piece].frames) {
                offset = 0;
                if (m_pieces[piece].kind == Piece::Block)
                    ++piece;
            }
        }
        if (piece == m_pieces.size() || m_pieces[piece].playback != m_current || m_pieces[piece].kind == Piece::End ||
            skipped > m_silent)
            return false;
        const int16_t* e = &m_ring[m_pieces[piece].at + 2 * offset];
        if (e[0] != left || e[1] != right)
            return false;
        ++m_results.gaps;
        ++m_gapsCurrent;
        char text[96];
        std::snprintf(text, sizeof text, "a gap of %.1f ms inside the signal, %.3f s after its start",
                      1000.0 * static_cast<double>(m_silent - skipped) / kRate, static_cast<double>(m_heard) / kRate);
        problem(text, false);
        for (size_t i = 0; i < piece; ++i)
            m_pieces.pop_front();
        m_offset = offset;
        m_heard += skipped;
        m_state = State::Playing;
        advance();
        ++m_heard;
        return true;
    }

    // Judges the current playback once its End has come; false before.
    bool judge()
    {
        const auto end = std::find_if(m_pieces.begin(), m_pieces.end(), [this](const Piece& p) {
            return p.playback == m_current && p.kind == Piece::End;
        });
        if (end == m_pieces.end())
            return false;
        const Ending& e = end->ending;
        ++m_results.playbacks;
        m_results.lateBlocks += e.lateBlocks;
        if (e.lateBlocks > 0) {
            m_results.programGaps += m_gapsCurrent;
            char late[96];
            std::snprintf(late, sizeof late, "%" PRIu64 " blocks came too late", e.lateBlocks);
            problem(late, false);
        }
        m_results.heardFrames += m_heard;
        if (m_unfadedCurrent > 0) {
            ++m_results.unfadedFades;
            m_results.unfadedFrames += m_unfadedCurrent;
            char unfaded[96];
            std::snprintf(unfaded, sizeof unfaded, "%" PRIu64 " frames of its fade played as they were, unfaded",
                          m_unfadedCurrent);
            problem(unfaded, false);
        }
        const double heard = static_cast<double>(m_heard) / kRate;
        char text[160];
        if (!e.stopped) {
            if (m_heard != e.writtenFrames) {
                std::snprintf(text, sizeof text, "ended by itself after %.3f s of its %.3f s", heard,
                              static_cast<double>(e.writtenFrames) / kRate);
                problem(text);
            }
        } else {
            const double shortfall = e.playedSeconds - heard;
            m_results.worstShortfall = std::max(m_results.worstShortfall, shortfall);
            if (shortfall > kStartAllowance) {
                std::snprintf(text, sizeof text, "heard for %.3f s of the %.3f s before its stop", heard,
                              e.playedSeconds);
                problem(text);
            }
        }
        return true;
    }

    struct Fade {
        uint64_t playback;
        uint64_t first;
        uint32_t frames;
    };
    const Fade* currentFade() const
    {
        for (const Fade& f : m_fades)
            if (f.playback == m_current)
                return &f;
        return nullptr;
    }
    // The current playback has played its fade to the end.
    bool fadeEnds() const
    {
        const Fade* f = currentFade();
        return f && m_heard >= f->first + f->frames;
    }

    // Forgets the current playback's pieces, its End included.
    void dropCurrent()
    {
        while (!m_pieces.empty() && m_pieces.front().playback == m_current) {
            const bool end = m_pieces.front().kind == Piece::End;
            m_pieces.pop_front();
            if (end)
                break;
        }
        while (!m_names.empty() && m_names.front().first <= m_current)
            m_names.pop_front();
        while (!m_fades.empty() && m_fades.front().playback <= m_current)
            m_fades.pop_front();
        m_offset = 0;
    }

    std::mutex m_mutex;
    std::vector<int16_t> m_ring;
    size_t m_write = 0;
    std::deque<Piece> m_pieces;
    std::deque<std::pair<uint64_t, std::string>> m_names;  // of playbacks not yet forgotten
    std::deque<Fade> m_fades;                              // of playbacks not yet forgotten
    bool m_overflow = false;

    State m_state = State::Silence;
    uint64_t m_current = 0;  // the playback followed, 0 before the first
    size_t m_offset = 0;     // frames into the front piece
    uint64_t m_heard = 0;    // frames of the current playback matched
    uint64_t m_gapsCurrent = 0;
    uint64_t m_unfadedCurrent = 0;  // frames of the current fade heard unfaded
    uint64_t m_silent = 0;          // silent frames since the signal ended
    bool m_resumable = false;
    int m_probation = 0;   // frames after a start that must match
    uint64_t m_frame = 0;  // recorded frames so far
    Results m_results;
    static constexpr size_t kStartsKept = size_t{1} << 14;  // an hour holds about a thousand
    std::vector<Start> m_starts;
};

// The real device, with every block written and every close told to the
// listener.
class TapDevice : public OutputDevice {
public:
    TapDevice(PulseDevice& inner, Listener& listener) : m_inner(inner), m_listener(listener) {}

    // Named before each start; the stop request marks the time.
    std::string kind;
    void stopAsked()
    {
        if (!m_stopAsked)
            m_stopAsked = Clock::now();
    }
    uint64_t refused = 0;

    uint32_t open(const zv::PcmFormat& format) override
    {
        const uint32_t result = m_inner.open(format);
        if (result == zv::audio::kNoError) {
            m_firstWrite.reset();
            m_stopAsked.reset();
            m_written = 0;
            m_listener.begin(m_inner.playbackId(), kind);
        }
        return result;
    }
    uint32_t prepare(zv::audio::StreamBlock* header) override { return m_inner.prepare(header); }
    uint32_t write(zv::audio::StreamBlock* header) override
    {
        if (!m_firstWrite)
            m_firstWrite = Clock::now();
        const bool loop = header->loops();
        const size_t frames = header->byteCount() / 4;
        // Told before the device can play it.
        if (!m_listener.add(m_inner.playbackId(), header->id(), reinterpret_cast<const int16_t*>(header->samples()),
                            frames, loop))
            ++refused;
        const uint32_t result = m_inner.write(header);
        if (result != zv::audio::kNoError)
            ++refused;
        else
            m_written += frames;
        return result;
    }
    uint32_t reset() override { return m_inner.reset(); }
    uint32_t fadeOut(uint64_t notBefore) override
    {
        const uint32_t result = m_inner.fadeOut(notBefore);
        if (const auto fade = m_inner.lastFade())
            m_listener.fade(m_inner.playbackId(), fade->firstFrame, fade->frames);
        return result;
    }
    uint32_t close() override
    {
        const uint32_t result = m_inner.close();
        if (result == zv::audio::kNoError) {
            Ending e;
            e.stopped = m_stopAsked.has_value();
            if (m_stopAsked && m_firstWrite)
                e.playedSeconds = secondsBetween(*m_firstWrite, *m_stopAsked);
            e.writtenFrames = m_written;
            e.lateBlocks = m_inner.playbackUnderflows();
            m_listener.end(m_inner.playbackId(), std::move(e));
        }
        return result;
    }
    uint32_t unprepare(zv::audio::StreamBlock* header) override { return m_inner.unprepare(header); }
    uint32_t drain() override { return m_inner.drain(); }
    std::optional<uintptr_t> takeBackUnheard() override
    {
        const std::optional<uintptr_t> first = m_inner.takeBackUnheard();
        if (first)
            m_written -= m_listener.takeBack(m_inner.playbackId(), *first);
        return first;
    }
    uint64_t playbackId() const override { return m_inner.playbackId(); }

private:
    PulseDevice& m_inner;
    Listener& m_listener;
    std::optional<Clock::time_point> m_firstWrite;
    std::optional<Clock::time_point> m_stopAsked;
    uint64_t m_written = 0;
};

struct Kind {
    const char* name;
    zv::SignalKind kind;
    int weight;
};
constexpr Kind kKinds[] = {
    {"slow sweep", zv::SignalKind::Slow, 30},
    {"fast smooth sweep", zv::SignalKind::FastSmooth, 12},
    {"fast stepped sweep", zv::SignalKind::FastStepped, 12},
    {"fixed tone", zv::SignalKind::FixedTone, 12},
    {"manual tone", zv::SignalKind::Manual, 10},
    {"white noise", zv::SignalKind::WhiteNoise, 12},
    {"pink noise", zv::SignalKind::PinkNoise, 12},
};

struct Options {
    double seconds = 3600;
    std::optional<uint64_t> seed;
    int stallMs = 0;
    bool pipewire = false;
};

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        char* end = nullptr;
        if (arg == "--seconds") {
            options.seconds = std::strtod(argv[++i], &end);
            if (*end || options.seconds < 10)
                return false;
        } else if (arg == "--stall-ms") {
            options.stallMs = static_cast<int>(std::strtol(argv[++i], &end, 10));
            if (*end || options.stallMs < 0)
                return false;
        } else if (arg == "--seed") {
            options.seed = std::strtoull(argv[++i], &end, 10);
            if (*end)
                return false;
        } else if (arg == "--server") {
            const std::string server = argv[++i];
            if (server != "pulse" && server != "pipewire")
                return false;
            options.pipewire = server == "pipewire";
        } else {
            return false;
        }
    }
    return true;
}

class Soak {
public:
    Soak(uint64_t seed, Listener& listener) : randomness(seed), tap(device, listener)
    {
        view.control = &control;
        view.passWaitMs = 10;
        for (const Kind& k : kKinds)
            weights.push_back(k.kind == zv::SignalKind::PinkNoise && !pinkSourceFound() ? 0 : k.weight);
    }

    zv::test::RecordingHost host;
    zv::SignalSettings settings;
    zv::SignalEngine engine{settings, host};
    zv::audio::EventQueue queue;
    PulseDevice device{queue};
    zv::test::RecordingView view{queue};
    std::mt19937_64 randomness;
    TapDevice tap;
    zv::PlaybackController control{engine, tap, view};

    std::vector<double> stops;     // stop(), seconds
    std::vector<double> restarts;  // start() over a playing one: stop and open
    // The playback each restart opened, and when its start() was called.
    struct RestartCause {
        uint64_t playback;
        Clock::time_point calledAt;
    };
    std::vector<RestartCause> restartCauses;
    int stallMs = 0;  // see --stall-ms
    uint64_t naturalEnds = 0;
    uint64_t failedStarts = 0;
    std::vector<uint64_t> played = std::vector<uint64_t>(std::size(kKinds), 0);
    std::vector<int> weights;  // of kKinds, 0 for a kind left out

    // Pink noise needs its source beside the program; without it the kind
    // is left out (it would only play silence).
    bool pinkSourceFound() const { return std::filesystem::exists(engine.settings().pinkSourcePath); }

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(randomness); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(randomness) < p; }

    size_t pickKind()
    {
        int total = 0;
        for (int w : weights)
            total += w;
        int pick = uniform(0, total - 1);
        for (size_t i = 0; i < weights.size(); ++i) {
            if (pick < weights[i])
                return i;
            pick -= weights[i];
        }
        return 0;
    }

    // New settings, as a user would choose them between playbacks.
    void choose(size_t kind)
    {
        engine.settings().kind = kKinds[kind].kind;
        engine.settings().range = static_cast<zv::FrequencyRange>(uniform(0, 3));
        const zv::RangeInfo range = zv::rangeInfo(engine.settings().range);
        view.f1Text = std::to_string(range.startHz);
        view.f2Text = std::to_string(range.endHz);
        engine.settings().law = chance(0.5) ? zv::SweepLaw::Log : zv::SweepLaw::Linear;
        engine.settings().steps.count = uniform(6, 40);
        static constexpr int32_t kStepMs[] = {100, 250, 400};
        engine.settings().steps.stepMs = kStepMs[uniform(0, 2)];
        view.lastMarkerEnabled = engine.settings().kind == zv::SignalKind::Slow;
        view.octaveMarker = view.lastMarkerEnabled && chance(0.5);
        const auto mode = static_cast<zv::ChannelMode>(uniform(0, 2));
        if (mode != engine.settings().channelMode) {
            engine.settings().channelMode = mode;
            engine.markTablesStale();
        }
        // One channel at least stays on: a silent playback cannot be followed.
        zv::ChannelLevel left{chance(0.9), uniform(0, 24)};
        zv::ChannelLevel right{chance(0.9), uniform(0, 24)};
        if (!left.on && !right.on)
            left.on = true;
        engine.settings().setLevels(left, right);
        engine.markStaleTables();
        tap.kind = kKinds[kind].name;
        if (zv::isStepped(engine.settings().kind))
            tap.kind += " of " + std::to_string(engine.settings().steps.stepMs) + " ms blocks";
    }

    // Starts `kind` (restarting a running playback) and lets it play for
    // `seconds` or until it ends by itself.
    void play(size_t kind, double seconds)
    {
        const bool restart = control.isPlaying();
        if (restart)
            tap.stopAsked();
        // The stand-in window keeps every caption it was given: forgotten
        // here, or they would be counted as the program's memory.
        view.nowCaptions.clear();
        view.lastMarkers.clear();
        choose(kind);
        const auto t0 = Clock::now();
        control.start();
        if (restart)
            restarts.push_back(secondsBetween(t0, Clock::now()));
        if (!control.isPlaying()) {
            ++failedStarts;
            return;
        }
        if (restart)
            restartCauses.push_back({device.playbackId(), t0});
        ++played[kind];
        const auto until = Clock::now() + duration(seconds);
        auto nextKey = Clock::now() + 300ms;
        bool stalled = stallMs == 0 || !zv::isStepped(engine.settings().kind);
        while (Clock::now() < until) {
            if (!stalled && Clock::now() >= nextKey) {
                std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
                stalled = true;
            }
            view.pump(10);
            if (!control.isPlaying() && control.isClosed()) {
                ++naturalEnds;
                return;
            }
            if (engine.settings().kind == zv::SignalKind::Manual && Clock::now() >= nextKey) {
                control.requestManualStep(chance(0.5) ? zv::ManualStep::Up : zv::ManualStep::Down);
                nextKey = Clock::now() + 300ms;
            }
        }
    }

    void stop()
    {
        if (!control.isPlaying())
            return;
        tap.stopAsked();
        const auto t0 = Clock::now();
        control.stop();
        stops.push_back(secondsBetween(t0, Clock::now()));
    }

    void idle(double seconds)
    {
        const auto until = Clock::now() + duration(seconds);
        while (Clock::now() < until)
            view.pump(10);
    }
};

void printTimes(const char* name, std::vector<double> values)
{
    if (values.empty()) {
        std::printf("%-9s none\n", name);
        return;
    }
    std::sort(values.begin(), values.end());
    std::printf("%-9s %zu: least %.1f ms, median %.1f ms, greatest %.1f ms\n", name, values.size(),
                1000 * values.front(), 1000 * values[values.size() / 2], 1000 * values.back());
}

}  // namespace

namespace {

// Ctrl+C or a kill ends the run early, with its figures, and its sound
// server stopped.
std::atomic<bool> g_interrupted{false};
extern "C" void onInterrupt(int) { g_interrupted = true; }

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: soak [--seconds N (at least 10)] [--seed S] [--stall-ms M] [--server pulse|pipewire]\n");
        return 2;
    }
    const uint64_t seed = options.seed ? *options.seed : std::random_device{}();
    std::printf("soak: %.0f s, seed %" PRIu64 ", %s\n", options.seconds, seed,
                options.pipewire ? "PipeWire" : "PulseAudio");
    std::fflush(stdout);

    zv::test::TempDir dir;
    // Stopped on every way out of main, after everything that uses it.
    zv::test::SoundServer sound(options.pipewire ? ZV_PIPEWIRE_SERVER_SCRIPT : ZV_PULSE_SERVER_SCRIPT,
                                dir / (options.pipewire ? "pipewire" : "pulse"), zv::test::SoundServer::Errors::Shown);
    if (!sound.start()) {
        std::fprintf(stderr, "soak: the sound server did not start\n");
        return 1;
    }
    ::setenv("PULSE_SERVER", sound.pulseServer().c_str(), 1);

    int status = 0;
    {
        // 4 Mi samples, 47 s of sound: far more than is ever waiting to be
        // heard (a playback's blocks, and the recording's lag behind them).
        Listener listener(size_t{1} << 22);
        zv::test::MonitorRecorder recorder;
        recorder.setConsumer([&listener](const int16_t* samples, size_t frames) { listener.consume(samples, frames); });
        const std::string problem = recorder.start();
        if (!problem.empty()) {
            std::fprintf(stderr, "soak: %s\n", problem.c_str());
            return 1;
        }

        Soak soak(seed, listener);
        soak.stallMs = options.stallMs;
        const std::string loadAtStart = loadAverage();
        const auto started = Clock::now();
        const size_t launchRss = residentBytes();

        // Warm-up: every kind once, so that every table and the pink-noise
        // source are in memory before the start figure is taken.
        if (!soak.pinkSourceFound())
            std::printf("no pink-noise source at %s: pink noise is left out\n",
                        soak.engine.settings().pinkSourcePath.c_str());
        for (size_t k = 0; k < std::size(kKinds); ++k)
            if (soak.weights[k] > 0)
                soak.play(k, 1.5);
        soak.stop();
        soak.idle(1.0);
        const size_t startRss = residentBytes();
        const zv::test::ResidentMemory startMemory = zv::test::residentMemoryNow();
        const size_t startHeap = heapInUse();
        size_t peakRss = startRss;
        std::printf("resident memory: %.2f MiB at launch, %.2f MiB after the warm-up (the start figure)\n",
                    miB(launchRss), miB(startRss));
        std::fflush(stdout);

        const double report = std::clamp(options.seconds / 12, 10.0, 300.0);
        double nextReport = report;
        double elapsed = 0;
        while ((elapsed = secondsBetween(started, Clock::now())) < options.seconds && !g_interrupted) {
            soak.play(soak.pickKind(), soak.uniform(1500, 6000) / 1000.0);
            // Mostly stop and pause a little; else the next start restarts it.
            if (soak.chance(0.6)) {
                soak.stop();
                soak.idle(soak.uniform(0, 800) / 1000.0);
            }
            peakRss = std::max(peakRss, residentBytes());
            if (elapsed >= nextReport) {
                const Listener::Results r = listener.take();
                std::printf("  %6.0f s: %" PRIu64 " playbacks judged, %.2f MiB resident, %.2f MiB heap in use, %" PRIu64
                            " gaps, %" PRIu64 " late blocks, %" PRIu64 " late fades, %" PRIu64 " other problems\n",
                            elapsed, r.playbacks, miB(residentBytes()), miB(heapInUse()), r.gaps, r.lateBlocks,
                            r.unfadedFades, r.others);
                std::fflush(stdout);
                nextReport += report;
            }
        }
        soak.stop();
        soak.idle(0.5);
        const size_t endRss = residentBytes();
        const zv::test::ResidentMemory endMemory = zv::test::residentMemoryNow();
        const size_t endHeap = heapInUse();
        recorder.stop();
        listener.finish();
        const Listener::Results r = listener.take();

        std::printf("\nplayed for %.0f s: ", secondsBetween(started, Clock::now()));
        for (size_t k = 0; k < std::size(kKinds); ++k)
            std::printf("%s%" PRIu64 " %s", k ? ", " : "", soak.played[k], kKinds[k].name);
        std::printf("\n  %" PRIu64 " ended by themselves, %zu stopped, %zu restarted, %" PRIu64 " failed starts\n",
                    soak.naturalEnds, soak.stops.size(), soak.restarts.size(), soak.failedStarts);
        printTimes("stop", soak.stops);
        printTimes("restart", soak.restarts);
        // A restart's sound: from its start() to the new playback's first
        // frame at the sink, on the recorder's clock (good to about one read).
        std::vector<double> restartToSound;
        size_t unheardRestarts = 0;
        const std::vector<Listener::Start> starts = listener.starts();
        for (const Soak::RestartCause& cause : soak.restartCauses) {
            const auto heard = std::find_if(starts.begin(), starts.end(), [&cause](const Listener::Start& s) {
                return s.playback == cause.playback;
            });
            if (heard == starts.end())
                ++unheardRestarts;
            else
                restartToSound.push_back(secondsBetween(cause.calledAt, recorder.timeOf(heard->frame)));
        }
        printTimes("restart to sound", restartToSound);
        const auto overLimit =
            std::count_if(restartToSound.begin(), restartToSound.end(), [](double s) { return s > kRestartLimit; });
        std::printf("          %td over %.0f ms; %zu not found in the recording\n", overLimit, 1000 * kRestartLimit,
                    unheardRestarts);

        const long growth = static_cast<long>(endMemory.own) - static_cast<long>(startMemory.own);
        const bool memoryOk = growth <= 1024 * 1024;
        std::printf("memory    resident start %.2f MiB, end %.2f MiB, peak %.2f MiB\n", miB(startRss), miB(endRss),
                    miB(peakRss));
        std::printf("          own %.2f MiB at the start, growth %+.0f KiB: %s\n", miB(startMemory.own),
                    static_cast<double>(growth) / 1024, memoryOk ? "PASS (within 1 MiB)" : "FAIL (more than 1 MiB)");
        std::printf("          shared with the sound server %.2f MiB at the start, %.2f MiB at the end\n",
                    miB(startMemory.shared), miB(endMemory.shared));
        std::printf("          heap in use %.2f MiB at the start, %+.0f KiB at the end\n", miB(startHeap),
                    (static_cast<double>(endHeap) - static_cast<double>(startHeap)) / 1024);

        // Gaps while the device had sound queued were the system's: the audio
        // thread or the server did not get the processor in time.
        const uint64_t systemGaps = r.gaps - r.programGaps;
        const bool soundOk = r.lateBlocks == 0 && r.others == 0 && r.unfadedFades == 0 && !r.overflow &&
                             soak.tap.refused == 0 && soak.failedStarts == 0 && r.playbacks > 0;
        std::printf("gaps      %" PRIu64 " playbacks, %.1f s of signal compared sample for sample; %" PRIu64
                    " late blocks, %" PRIu64 " gaps in their playbacks, %" PRIu64 " other problems: %s\n",
                    r.playbacks, static_cast<double>(r.heardFrames) / kRate, r.lateBlocks, r.programGaps, r.others,
                    soundOk ? "PASS" : "FAIL");
        std::printf("          %" PRIu64 " gaps with sound queued at the device (the system's, not the program's); "
                    "latest fall-silent before a stop %.1f ms; load average %s at the start, %s at the end\n",
                    systemGaps, 1000 * std::max(0.0, r.worstShortfall), loadAtStart.c_str(), loadAverage().c_str());
        std::printf("          %" PRIu64 " fades began late, %" PRIu64 " of their frames played unfaded\n",
                    r.unfadedFades, r.unfadedFrames);
        if (r.silent)
            std::printf("  %" PRIu64 " playbacks wrote only silence\n", r.silent);
        for (const std::string& s : r.shown)
            std::printf("  %s\n", s.c_str());
        if (r.overflow)
            std::printf("  the listener fell behind: the comparison is incomplete\n");
        if (soak.tap.refused)
            std::printf("  %" PRIu64 " writes refused by the device\n", soak.tap.refused);
        for (const std::string& m : soak.host.messages)
            std::printf("  the generator said: %s\n", m.c_str());
        if (!soak.view.messages.empty() || !soak.view.warnings.empty())
            std::printf("  messages shown: %zu, warnings: %zu; the first: %s\n", soak.view.messages.size(),
                        soak.view.warnings.size(),
                        (soak.view.messages.empty() ? soak.view.warnings : soak.view.messages)[0].c_str());

        const uint64_t underflows = soak.device.totalUnderflows();
        std::printf("underflow %" PRIu64 " reported by the sound server: %s\n", underflows,
                    underflows == 0 ? "PASS" : "FAIL");
        const bool quiet = soak.view.messages.empty() && soak.view.warnings.empty() && soak.host.messages.empty();
        status = memoryOk && soundOk && underflows == 0 && quiet ? 0 : 1;
        std::printf("%s (seed %" PRIu64 ")\n", status == 0 ? "PASS" : "FAIL", seed);
    }
    return status;
}
