// SPDX-License-Identifier: GPL-3.0-or-later
#include "signals/signal_save.h"

#include "engine/background_writer.h"
#include "riff/riff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace zv::signals {

namespace {

// A save renders batches of about 1 MiB; from 16 MiB of samples on, a thread
// of its own writes them while the next ones render.
constexpr int64_t kBatchBytes = 1 << 20;
constexpr uint64_t kThreadedBytes = 16u << 20;
// Both the number of batch buffers in memory and the count given to the BackgroundWriter.
constexpr size_t kBatches = 4;

// Returns "" when the save fits. A length asked for wins over the signal's own, and having neither
// is refused here, which the later steps count on.
std::string sizeProblem(const SignalRenderer& renderer, const std::string& name, std::optional<uint64_t> frames,
                        LargeSave large)
{
    if (!frames && !renderer.lengthFrames())
        return "Cannot save wave file (" + name + "): this signal has no length of its own; give one";
    const uint64_t wanted = frames ? *frames : *renderer.lengthFrames();
    const StreamFormat format = renderer.format();
    const uint64_t limit = large == LargeSave::Rf64 ? maxRf64Frames(format) : maxPlainFrames(format);
    if (wanted <= limit)
        return "";
    return "Cannot save wave file (" + name + "): " + std::to_string(wanted) +
           " frames are more than a wave file can hold (" + std::to_string(limit) + ")";
}

// For the short pieces around the samples: the size is cast to 32 bits, so it must stay below 2
// GiB.
void writeBytes(riff::File* f, const std::vector<uint8_t>& bytes)
{
    riff::write(f, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Renders `frames` frames into f in batches, silence after a signal that
// ends sooner; stops at a failed write (the file keeps its error).
void writeSamples(SignalRenderer& renderer, riff::File* f, uint64_t frames)
{
    const int64_t frameBytes = renderer.format().bytesPerFrame();
    // Rounded down to whole frames: at 6 bytes a frame, 1048576 / 6 gives 174762 frames, a batch
    // of 1048572 bytes.
    const int64_t batchFrames = kBatchBytes / frameBytes;
    const bool threaded = frames * static_cast<uint64_t>(frameBytes) >= kThreadedBytes;
    std::vector<uint8_t> memory(static_cast<size_t>(batchFrames * frameBytes) * (threaded ? kBatches : 1));
    // Declared after memory, so that on any return it is destroyed before the buffers it was
    // handed.
    std::unique_ptr<BackgroundWriter> writer;
    if (threaded)
        writer = std::make_unique<BackgroundWriter>(f, kBatches);
    size_t next = 0;
    bool ended = false;
    while (frames > 0) {
        uint8_t* batch = memory.data() + next * static_cast<size_t>(batchFrames * frameBytes);
        // With the thread, batches take the buffers in turn (0, 1, 2, 3, 0), so the next one is
        // not rendered over the batch just handed on. Without it, a single buffer is enough, as
        // each write is done before the next render.
        next = threaded ? (next + 1) % kBatches : 0;
        const auto n = static_cast<int64_t>(std::min<uint64_t>(frames, static_cast<uint64_t>(batchFrames)));
        const int64_t rendered = ended ? 0 : renderer.render(batch, n);
        if (rendered < n) {
            // Once a render falls short the renderer is not asked again: the rest of this batch
            // and all later ones are zeros, which is silence in signed integer and float samples
            // alike.
            ended = true;
            std::memset(batch + rendered * frameBytes, 0, static_cast<size_t>((n - rendered) * frameBytes));
        }
        const auto bytes = static_cast<int32_t>(n * frameBytes);
        if (writer ? !writer->write(batch, bytes) : riff::write(f, batch, bytes) != bytes)
            return;
        frames -= static_cast<uint64_t>(n);
    }
    // Before returning, as writeWave next reads the file's position and writes the tail behind the
    // samples.
    if (writer)
        writer->finish();
}

// Writes head, samples and tail strictly in order. The head already holds the sizes for `frames`,
// so the bytes that really went out are measured by position and compared with it.
std::string writeWave(SignalRenderer& renderer, riff::File* f, const std::string& date, uint64_t frames)
{
    const WaveLayout layout = waveLayout(renderer.format(), frames, date);
    writeBytes(f, layout.head);
    const uint64_t dataStart = f->position();
    writeSamples(renderer, f, frames);
    const uint64_t written = f->position() - dataStart;
    writeBytes(f, layout.tail);
    // A stream error also returns "", because the file carries that error itself; the message
    // below is for a count that differs without one.
    if (written == layout.dataBytes || f->stream().error() != 0)
        return "";
    return "the samples came to " + std::to_string(written) + " bytes, not the " + std::to_string(layout.dataBytes) +
           " the header gives";
}

uint64_t framesOf(const SignalRenderer& renderer, std::optional<uint64_t> frames)
{
    // The 0 is only a formality: sizeProblem has already refused a save with neither length.
    return frames ? *frames : renderer.lengthFrames().value_or(0);
}

}  // namespace

// The signal is taken from where the renderer stands, and saving moves it on: a second save from
// the same renderer would continue, not start over.
SaveResult saveSignalFile(SignalRenderer& renderer, const std::string& path, const std::string& date,
                          std::optional<uint64_t> frames, LargeSave large)
{
    if (std::string tooLarge = sizeProblem(renderer, path, frames, large); !tooLarge.empty())
        return {false, std::move(tooLarge)};
    return saveReplacing(path,
                         [&](riff::File* file) { return writeWave(renderer, file, date, framesOf(renderer, frames)); });
}

SaveResult writeSignalStream(SignalRenderer& renderer, int fd, const std::string& name, const std::string& date,
                             std::optional<uint64_t> frames, LargeSave large)
{
    if (std::string tooLarge = sizeProblem(renderer, name, frames, large); !tooLarge.empty())
        return {false, std::move(tooLarge)};
    // Shares writeWave with the save to a path, which suits a pipe because it only ever appends,
    // the sizes being known before the first byte.
    return saveSequentially(
        fd, name, [&](riff::File* file) { return writeWave(renderer, file, date, framesOf(renderer, frames)); });
}

}  // namespace zv::signals
