// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/wave_writer.h"

#include "engine/signal_engine.h"
#include "riff/riff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zv {

namespace {

std::string failure(const char* what, const std::string& path, int err)
{
    return std::string(what) + " (" + path + "): " + riff::openFailureCause(path, err);
}

// Largest data chunk whose RIFF size (file length - 8) still fits 32 bits.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 98u;

}  // namespace

std::string localDateText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

namespace {

bool isSweepOfSteps(SignalKind kind) { return kind == SignalKind::Slow || kind == SignalKind::Programmed; }

// The save's samples would not fit a wave file, or a sweep of steps was given
// a length: why, or "" when the save can go ahead.
std::string sizeProblem(const SignalEngine& engine, const std::string& name, std::optional<uint64_t> frames)
{
    if (frames) {
        if (isSweepOfSteps(engine.settings().kind))
            return "Cannot save wave file (" + name +
                   "): a slow or programmed sweep holds every step and takes no length of its own";
        if (*frames <= kMaxSavedFrames)
            return "";
        return "Cannot save wave file (" + name + "): " + std::to_string(*frames) +
               " frames are more than a wave file can hold (" + std::to_string(kMaxSavedFrames) + ")";
    }
    // RIFF sizes are 32-bit: refuse a sweep whose file could not say its own size.
    if (!isSweepOfSteps(engine.settings().kind))
        return "";
    const uint64_t dataBytes = static_cast<uint64_t>(std::max(engine.settings().steps.count, 0)) * 4u *
                               static_cast<uint64_t>(engine.blockFrames());
    if (dataBytes <= kMaxDataBytes)
        return "";
    return "Cannot save wave file (" + name + "): the sweep holds " + std::to_string(dataBytes) +
           " bytes of samples, more than a wave file can hold";
}

uint32_t padded(uint64_t bytes) { return static_cast<uint32_t>(bytes + (bytes & 1u)); }

// Writes a chunk begun with the size it will have: its header, what body
// writes, and the pad byte after an odd body.
template <typename Body>
void writeChunk(riff::File* f, riff::Chunk& chunk, riff::ChunkKind kind, Body body)
{
    riff::beginChunk(f, chunk, kind);
    body();
    riff::leaveChunk(f, chunk);
}

// The "fmt " chunk's body: the output format as PCM wave format fields.
void writeFormat(riff::File* f)
{
    const FormatBody body = encodeFormatBody(kOutputFormat);
    riff::write(f, body.data(), static_cast<int32_t>(body.size()));
}

// The samples a save writes: the bytes of a looping signal's one period, and
// of the whole data chunk.
struct DataSize {
    uint64_t loopBytes = 0;
    uint64_t dataBytes = 0;
};

// Bytes of samples the save writes: one rendered loop period, or that period
// repeated over `frames`; one block per step of a slow or programmed sweep;
// `frames` of a tone (none where the buffer to render in is missing). A
// looping signal is rendered here, into the engine's render buffer.
DataSize renderLoopOrSizeData(SignalEngine& engine, std::optional<uint64_t> frames)
{
    const SignalSettings& settings = engine.settings();
    if (isLooping(settings.kind)) {
        const uint64_t loopBytes = 4 * static_cast<uint64_t>(std::max(engine.prepareSweep(nullptr), 0));
        return {loopBytes, frames && loopBytes > 0 ? 4 * *frames : loopBytes};
    }
    if (!engine.renderBuffer())
        return {};
    if (isSweepOfSteps(settings.kind) && settings.steps.count >= 1)
        return {0, static_cast<uint64_t>(settings.steps.count) * 4u * static_cast<uint64_t>(engine.blockFrames())};
    if ((settings.kind == SignalKind::Manual || settings.kind == SignalKind::FixedTone) && frames)
        return {0, 4 * *frames};
    return {};
}

// Writes a loop period from buffer again and again until `bytes` are written,
// the last time in part; stops at a failed write (the file keeps its error).
void writeLoops(riff::File* f, const int16_t* buffer, uint64_t loopBytes, uint64_t bytes)
{
    while (bytes > 0) {
        const int32_t n = static_cast<int32_t>(std::min(bytes, loopBytes));
        if (riff::write(f, buffer, n) != n)
            return;
        bytes -= static_cast<uint64_t>(n);
    }
}

// Writes the whole file into f. Every chunk is created with the size it will
// have, so the file also goes out right to a stream that cannot go back: a
// loop is rendered whole before its chunk begins, a slow or programmed sweep
// writes one block per step, and a tone a sample buffer at a time.
void writeWave(SignalEngine& engine, riff::File* f, const std::string& date, std::optional<uint64_t> frames)
{
    const bool looping = isLooping(engine.settings().kind);
    const DataSize size = renderLoopOrSizeData(engine, frames);
    const uint64_t dataBytes = size.dataBytes;
    const std::string dateText = date.substr(0, 10);
    const uint32_t dateBytes = static_cast<uint32_t>(dateText.size() + 1);

    riff::Chunk icrd;
    icrd.id = riff::fourCC("ICRD");
    icrd.size = dateBytes;
    riff::Chunk isft;
    isft.id = riff::fourCC("ISFT");
    isft.size = kSoftwareTagBytes;
    riff::Chunk info;
    info.type = riff::fourCC("INFO");
    info.size = 4 + 8 + padded(icrd.size) + 8 + padded(isft.size);
    riff::Chunk fmt;
    fmt.id = riff::fourCC("fmt");
    fmt.size = 16;
    riff::Chunk data;
    data.id = riff::fourCC("data");
    data.size = static_cast<uint32_t>(dataBytes);
    riff::Chunk wave;
    wave.type = riff::fourCC("WAVE");
    wave.size = 4 + 8 + fmt.size + 8 + padded(data.size) + 8 + info.size;

    using riff::ChunkKind;
    writeChunk(f, wave, ChunkKind::Riff, [&] {
        writeChunk(f, fmt, ChunkKind::Plain, [&] { writeFormat(f); });
        writeChunk(f, data, ChunkKind::Plain, [&] {
            if (!looping) {
                engine.prepareSweep(f);
                if (!isSweepOfSteps(engine.settings().kind) && dataBytes > 0)
                    engine.renderTone(f, dataBytes / 4);
            } else if (dataBytes > 0) {
                writeLoops(f, engine.renderBuffer(), size.loopBytes, dataBytes);
            }
        });
        writeChunk(f, info, ChunkKind::List, [&] {
            writeChunk(f, icrd, ChunkKind::Plain,
                       [&] { riff::write(f, dateText.c_str(), static_cast<int32_t>(dateBytes)); });
            writeChunk(f, isft, ChunkKind::Plain, [&] { riff::write(f, kSoftwareTag, kSoftwareTagBytes); });
        });
    });
}

}  // namespace

SaveResult saveWaveFile(SignalEngine& engine, const std::string& path, const std::string& date,
                        std::optional<uint64_t> frames)
{
    if (std::string tooLarge = sizeProblem(engine, path, frames); !tooLarge.empty())
        return {false, std::move(tooLarge)};
    int err = 0;
    auto file = riff::openForReplacing(path, err);
    if (!file)
        return {false, failure("Cannot create wave file", path, err)};
    writeWave(engine, file.get(), date, frames);
    err = riff::close(file.get());
    if (err != 0)
        return {false, failure("Error writing wave file", path, err)};
    return {true, ""};
}

SaveResult writeWaveStream(SignalEngine& engine, int fd, const std::string& name, const std::string& date,
                           std::optional<uint64_t> frames)
{
    if (std::string tooLarge = sizeProblem(engine, name, frames); !tooLarge.empty())
        return {false, std::move(tooLarge)};
    auto file = riff::writeSequentially(fd);
    writeWave(engine, file.get(), date, frames);
    const int err = riff::close(file.get());
    if (err != 0)
        return {false, "Error writing wave file (" + name + "): " + std::strerror(err)};
    return {true, ""};
}

}  // namespace zv
