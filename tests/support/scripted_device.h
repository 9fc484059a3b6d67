// SPDX-License-Identifier: GPL-3.0-or-later
// An output device for tests: it plays nothing, records every call and every
// block written (with a copy of its samples), and lets the test decide when a
// block comes back, or (automatic mode) hands blocks back by itself.
//
// It models a device that plays the oldest queued block: a block is heard
// when it reaches the front of the queue, and comes back (BlockReturned) once it has
// played; after drain(), Drained follows once the queue is empty. Every
// queued block behind the one playing may be taken back unheard.
#pragma once

#include "audio/output_device.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace zv::audio {

class ScriptedDevice : public OutputDevice {
public:
    explicit ScriptedDevice(EventQueue& queue) : m_queue(queue) {}

    uint32_t open(const PcmFormat& format) override;
    uint32_t prepare(StreamBlock* block) override;
    uint32_t write(StreamBlock* block) override;
    uint32_t reset() override;
    // As reset(): a device that plays nothing has nothing to fade.
    uint32_t fadeOut(uint64_t notBefore) override;
    uint32_t close() override;
    uint32_t unprepare(StreamBlock* block) override;
    uint32_t drain() override;
    uint64_t playbackId() const override { return m_playback; }
    std::optional<uintptr_t> takeBackUnheard() override;
    // With takeBackKeepFrames set: cuts the block playing (the oldest queued)
    // after that many frames, records the cut and hands back every later
    // block. Without it, whole blocks, as takeBackUnheard.
    std::optional<TakeBack> takeBackFrom(std::chrono::milliseconds lead) override;
    std::string openFailureReason() const override { return failedOpenReason; }
    void chooseOutput(const Output& output) override { chosen = output; }
    Output chosenOutput() const override { return chosen; }
    std::optional<Output> missingOutput() const override { return missing; }
    std::optional<StreamFormat> outputFormat() override { return ownFormat; }
    OutputList listOutputs() override
    {
        ++listings;
        return {outputs, listError};
    }

    // --- What the test sets. ---
    uint32_t openResult = 0;       // returned by the next opens
    int refuseWrites = 0;          // the next this many writes fail with kUnspecifiedError
    bool keepSamples = true;       // copy each written block's samples into `blocks`
    std::string failedOpenReason;  // what a failed open says
    // The server's outputs, default first, or why they cannot be listed. An
    // open with a chosen output not among them plays to the default, and
    // says so through missingOutput().
    std::vector<Output> outputs;
    std::string listError;
    // What outputFormat() answers: the output's own format, or nothing.
    std::optional<StreamFormat> ownFormat;

    // Automatic mode, when set: every block written plays by itself, as a
    // device would. Each accepted write hands `defer` a call that the owner's
    // event loop must make a little later (one turn of the loop, say); that
    // call brings the oldest queued block back with its BlockReturned event, unless it
    // is a looping block, which comes back only at a reset. Blocks thus come
    // back in the order written, never inside the call that wrote them. The
    // owner must drop calls still waiting when the device goes away.
    std::function<void(std::function<void()>)> defer;

    // --- What the test reads. ---
    Output chosen;                  // what the next open plays to
    std::optional<Output> missing;  // chosen and not there at the last open
    Output openedTo;                // what the last open played to: no name, the default
    int listings = 0;

    struct Call {
        // "open", "prepare", "write", "reset", "fadeOut", "close", "unprepare", "drain", "takeBack"
        std::string op;
        StreamBlock* block = nullptr;
        uint32_t result = 0;
        uint64_t frame = 0;  // a fade-out's first frame asked for
    };
    struct Block {
        StreamBlock* block = nullptr;
        BlockFlags flags = 0;
        uint32_t loops = 0;
        std::vector<int16_t> samples;  // as they were when written
    };
    std::vector<Call> calls;
    std::vector<Block> blocks;  // accepted writes, in order
    uint64_t takeBackKeepFrames = 0;
    // Each cut of takeBackFrom: the index in blocks of the block cut, and
    // the frames of it kept.
    std::vector<std::pair<size_t, uint64_t>> cuts;
    std::deque<StreamBlock*> queued;
    PcmFormat format;
    bool isOpen = false;

    // The oldest queued block has played: it comes back with a BlockReturned event.
    // False when nothing is queued.
    bool completeNext();
    // The sound server goes away: a Failed event.
    void fail(const std::string& text);
    // The output played to goes away: an OutputLost event, and nothing
    // more plays (writes are refused until the next open), as the real
    // device does.
    void loseOutput(const std::string& text);
    // An event that claims to belong to an earlier playback.
    void postStale(EventKind kind, StreamBlock* block);
    // Calls whose op is `op`.
    int count(const std::string& op) const;
    // Calls whose op is `op` that succeeded.
    int succeeded(const std::string& op) const;

private:
    uint32_t record(const char* op, StreamBlock* block, uint32_t result);
    void post(EventKind kind, StreamBlock* block);
    // The front block starts to play.
    void postHeard();

    EventQueue& m_queue;
    uint64_t m_playback = 0;
    bool m_draining = false;
    bool m_outputLost = false;
    int m_completionsToSkip = 0;  // automatic completions of blocks taken back
};

}  // namespace zv::audio
