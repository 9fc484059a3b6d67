// SPDX-License-Identifier: GPL-3.0-or-later
// The real output device: the sound server's default output, or the one
// chosen, through the server's own client library (PulseAudio's asynchronous
// API, which PipeWire serves as well).
//
// A written block waits in the device until the server asks for samples;
// once all of it has been handed to the server the block comes back (BlockReturned)
// and its buffer may be refilled, long before it is heard. The server keeps
// up to two seconds ahead of the speaker, so the program may stall for a
// second without a gap. What the speaker will not reach for a while yet can
// be taken back and written anew: the new samples go to the server at the
// place of the old, which they replace. A block is heard when the speaker
// passes its first frame (BlockHeard), as the server's answers about its
// clock tell (see ServerClock); after drain(), Drained follows once the
// clock has passed the last frame written. A stop fades out (fadeOut()): the
// device keeps a copy of the last seconds it handed over, and writes the
// fade over what the server holds from just beyond the frame it reads,
// silence after it, on the library's thread as soon as a timing answer
// says where that is; once the fade has been heard the rest is dropped and
// the stream may close. A reset flushes what the server holds, so it is
// silent at once however deep the buffering. While a close waits for its
// fade, the server makes a spare stream for a playback that may follow at
// once (a restart), which the next open takes if it goes to the same output.
//
// The parts: the connection to the server (PulseConnection), the state of
// the present playback (DevicePlayback) with what the server's timing
// answers say of it (StreamTiming), the copy of what was handed over
// (SampleHistory), and where a fade or a take-back goes (placement.h). This
// file (pulse_device.cpp) opens, closes and ends playbacks over the stream;
// pulse_stream.cpp feeds it, follows its clock, takes back and fades.
//
// Threads: the owner thread makes every call. The library's own thread runs
// every callback and the device's timer. All state below is guarded by the
// library's loop lock; no call made with it held waits for the server, so a
// sound server that stops answering never blocks the owner: an open waits
// for it only so long, and a playback whose server has not answered for a
// while ends with a Failed event. A server that goes away ends the playback
// the same way, with its reason.
#pragma once

#include "audio/output_device.h"
#include "audio/placement.h"
#include "audio/device_playback.h"
#include "audio/pulse_connection.h"
#include "audio/sample_history.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pa_stream;
struct pa_time_event;
struct pa_operation;

namespace zv::audio {

class PulseDevice final : public OutputDevice {
public:
    struct Options {
        // What the server holds ahead of the speaker.
        std::chrono::milliseconds buffer{2000};
        // How much the server asks for at a time. The server sizes its own
        // output latency by what the buffer holds beyond two requests, so a
        // large request keeps that latency small.
        std::chrono::milliseconds request{960};
        // Blocks that start at least this far ahead of the speaker may be
        // taken back: well beyond what the server has already passed on to
        // its output, and beyond the error of its clock. On a server seen to
        // read whole periods ahead, also beyond the furthest it has read.
        // See docs/investigations/2026-12-stop-cut-short-on-pipewire.md.
        std::chrono::milliseconds takeBackLead{150};
        // A fade begins this far beyond the frame the server reads at a
        // fresh answer: time for the write to reach it first.
        std::chrono::milliseconds fadeLead{5};
        // And, on a server that reads just ahead of the speaker (never
        // further than this), at least this far ahead of the speaker. Such a
        // server (PulseAudio) reads as it plays, so the write must reach it
        // before the speaker nears the fade, even when the machine is slow
        // to schedule the threads it passes through.
        // A server that reads whole periods ahead (PipeWire) plays what it
        // has read as it was; its fade starts beyond that read already.
        // Until it is seen to, this also keeps the fade beyond what a graph
        // of 1024-frame periods (a desktop's usual, 23 ms) may have taken.
        // See docs/investigations/2026-12-fade-on-a-busy-machine.md.
        std::chrono::milliseconds fadeAhead{25};
        // A stop is silent within this much of the speaker: a fade that
        // would end later is shortened, to no less than kShortestFadeFrames.
        // See docs/investigations/2026-12-fade-out-at-stop.md.
        std::chrono::milliseconds stopLimit{40};
        // Samples the server waits for before it starts to play: more than
        // its first read takes at once, so a playback does not run dry while
        // its first blocks are still on their way. They follow one another
        // within a millisecond or so; the start waits on this only when the
        // program is held up.
        // See docs/investigations/2026-12-fade-out-at-stop.md.
        std::chrono::milliseconds prebuffer{100};
        // How long an open waits for the server to answer, and a stop.
        std::chrono::milliseconds answerLimit{1000};
        std::chrono::milliseconds resetLimit{300};
        // How long an open waits for a server that stopped answering before.
        std::chrono::milliseconds silentLimit{200};
        // A playback whose server has not answered for this long ends.
        std::chrono::milliseconds silenceLimit{1500};
        // How often the device asks the server where its clock stands once
        // the clock has settled (it asks often until then).
        // See docs/investigations/2026-12-output-latency-rounds.md.
        std::chrono::milliseconds timingInterval{500};
        // Server address; empty: the library's default (PULSE_SERVER, the
        // user's session).
        std::string server;
    };

    explicit PulseDevice(EventQueue& queue) : PulseDevice(queue, Options{}) {}
    PulseDevice(EventQueue& queue, Options options);
    ~PulseDevice() override;
    PulseDevice(const PulseDevice&) = delete;
    PulseDevice& operator=(const PulseDevice&) = delete;

    uint32_t open(const PcmFormat& format) override;
    uint32_t prepare(StreamBlock* block) override;
    uint32_t write(StreamBlock* block) override;
    uint32_t reset() override;
    uint32_t fadeOut(uint64_t notBefore) override;
    uint32_t close() override;
    uint32_t unprepare(StreamBlock* block) override;
    uint32_t drain() override;
    uint64_t playbackId() const override;
    std::optional<uintptr_t> takeBackUnheard() override;
    std::optional<TakeBack> takeBackFrom(std::chrono::milliseconds lead) override;
    std::string openFailureReason() const override;
    uint64_t playbackUnderflows() const override;
    std::optional<ClockPoint> speakerClock() const override;
    void chooseOutput(const Output& output) override;
    Output chosenOutput() const override;
    std::optional<Output> missingOutput() const override;
    std::optional<StreamFormat> outputFormat() override;
    OutputList listOutputs() override;

    // Underflows over the device's life.
    uint64_t totalUnderflows() const;
    // Frames the server held ahead of the speaker at the last timing answer.
    uint64_t bufferedFrames() const;
    // The device's last fade-out: its first frame (since the open of its
    // playback) and its length in frames; nothing when the last fadeOut()
    // reset instead.
    struct Fade {
        uint64_t firstFrame = 0;
        uint32_t frames = 0;
    };
    std::optional<Fade> lastFade() const;

    // The library's callbacks; public for their C trampolines only. Each
    // runs on the library's thread with the loop lock held.
    void streamStateChanged(pa_stream* stream);
    void writable(pa_stream* stream);
    void underflowed(pa_stream* stream);
    void tick();
    void feedDue();
    void outboxDue();
    void fadeWaitOver();
    void spareExpired();
    void timingAnswered(pa_stream* stream, int success);
    void flushed();
    void drainAnswered(pa_stream* stream, int success);
    void streamMoved(pa_stream* stream);
    void movedCheckAnswered(bool outputThere);

private:
    using Queued = DevicePlayback::Queued;
    using Pending = DevicePlayback::Pending;
    using FadeRequest = DevicePlayback::FadeRequest;
    // Samples gathered in a buffer of the library's, not yet handed over.
    struct Staged {
        uint8_t* data = nullptr;
        size_t capacity = 0;
        size_t filled = 0;
        bool seek = false;        // they go back to firstFrame (a take-back)
        uint64_t firstFrame = 0;  // where they go, in frames since the open
    };

    // Connects to the server unless connected; false with m_reason set.
    bool connectLocked();
    // A stream to `output` (nullptr: the server's default) in m_format,
    // connected: the spare if it goes there in that format, else a new one;
    // false with m_reason set.
    bool makeStreamLocked(const char* output);
    // Asks the server for a stream to `output` in m_format, and does not
    // wait for it.
    pa_stream* connectStreamLocked(const char* output);
    // The present (or last) playback's rate and frame size.
    uint32_t rate() const { return static_cast<uint32_t>(m_format.rate); }
    uint32_t frameBytes() const { return static_cast<uint32_t>(m_format.bytesPerFrame()); }
    // A spare stream to the output played to, for a playback that follows.
    void makeSpareLocked();
    void dropSpareLocked();
    void dropStreamLocked();
    // Hands the server as much of the queue as it asks for.
    void feedLocked();
    // Takes a buffer of the library's for up to `room` bytes, and hands
    // over what one holds; false (and the playback failed) when the
    // library refuses.
    bool beginStagedLocked(Staged& staged, size_t room);
    bool sendStagedLocked(Staged& staged);
    // Posts BlockHeard and Drained for what the server's clock has passed, and
    // sets the timer for the next moment worth looking again.
    void checkClockLocked();
    // Once the server says it played past the fade: closes, or drops what
    // the server holds after it. False when the stream closed.
    bool settleFadeHeardLocked(std::chrono::steady_clock::time_point now);
    // Hands every queued block back, forgets the blocks not yet heard.
    void returnQueuedLocked();
    // Hands a block back (BlockReturned). The looping block read back for
    // a fade leaves a copy of what it handed over in the history first,
    // while a fade may still follow.
    void returnBlockLocked(StreamBlock* block);
    // The frames the history keeps: what the server holds ahead of the
    // speaker and a request more.
    uint64_t historyFramesLocked() const;
    uint32_t resetLocked();
    // Asks the server where its clock and read index stand; false when the
    // library refuses.
    bool askTimingLocked();
    // Asks for a fade-out from `notBefore` or the first frame the server has
    // not read, and waits until the library's thread has written it; false
    // (nothing written) when that cannot be done.
    bool requestFadeLocked(uint64_t notBefore);
    // On the library's thread, at a timing answer: writes the fade asked
    // for once a fresh answer places the server's read, or asks again.
    void serveFadeRequestLocked();
    void settleFadeRequestLocked(bool written);
    // What places the fade asked for (m_play.fadeRequest) at `now`, from the
    // last timing answer.
    FadePlacementInput fadePlacementLocked(std::chrono::steady_clock::time_point now) const;
    // Writes the fade-out where `placement` puts it; false when the server
    // refuses it.
    bool writeFadeLocked(const FadePlacementInput& placement, std::chrono::steady_clock::time_point now);
    // Copies `frames` frames as they were (or will be) handed over, from
    // frame `first` on, into `out`: from the history and then from the
    // queue; silence for what neither holds.
    void originalFramesLocked(uint64_t first, size_t frames, uint8_t* out) const;
    void closeNowLocked();
    void failLocked(std::string text);
    // The server stopped answering: the playback fails, and the server is
    // marked silent.
    void failSilentLocked();
    // Ends the playback as failLocked() does, posting `kind` with `text`.
    void endLocked(EventKind kind, std::string text);
    // The chosen output played to is gone, or the stream left it: the
    // playback ends with OutputLost.
    void outputLostLocked(std::string text);
    void sinkRemovedLocked(uint32_t index);
    void dropMovedCheckLocked();
    // What OutputLost says: the chosen output gone, or the stream moved off it.
    std::string outputLostText(bool outputThere) const;
    // Posts an event. On the library's thread it waits in m_outbox for a
    // timer due at once, which the library's loop runs only once it has
    // handed what was written to the server: woken sooner, the owner would
    // find the loop's lock held and wait on it, spinning.
    void postLocked(EventKind kind, StreamBlock* block = nullptr, uintptr_t blockId = 0, std::string text = {});
    void postOutboxLocked();

    EventQueue& m_queue;
    const Options m_options;
    PulseConnection m_connection;
    pa_stream* m_stream = nullptr;
    pa_time_event* m_timer = nullptr;
    // Hands a block written to the server on the library's thread: the
    // owner's write returns at once, and the library's thread, woken by the
    // write, does not wait on the lock while the owner copies.
    pa_time_event* m_feedTimer = nullptr;
    std::vector<DeviceEvent> m_outbox;
    pa_time_event* m_outboxTimer = nullptr;
    bool m_flushAnswered = false;

    std::string m_reason;             // of the last failed open
    Output m_output;                  // where opens play to; no name: the default
    std::optional<Output> m_missing;  // chosen, and not there at the last open
    // The server's index of the chosen output the present playback plays
    // to; PA_INVALID_INDEX when it plays to the default. Its stream moved
    // elsewhere, or the output removed, ends the playback.
    uint32_t m_chosenSink = 0xFFFFFFFFu;
    // The question whether the chosen output is still there, after a move.
    pa_operation* m_movedCheck = nullptr;
    bool m_open = false;
    // The format of the present (or last) playback's stream.
    StreamFormat m_format;
    uint64_t m_playback = 0;
    DevicePlayback m_play;
    SampleHistory m_history;
    std::optional<Fade> m_lastFade;
    pa_time_event* m_fadeTimer = nullptr;  // asks again, for a server about to read
    // A stream made while a close waited for its fade, to m_spareOutput (empty:
    // the default); dropped when the next open does not take it, or soon.
    pa_stream* m_spare = nullptr;
    std::string m_spareOutput;
    StreamFormat m_spareFormat;
    pa_time_event* m_spareTimer = nullptr;
    uint64_t m_totalUnderflows = 0;
    // The speaker on the system clock, from the answers the server dated.
    FrameClock m_speakerClock;
};

}  // namespace zv::audio
