// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/wave_writer.h"

#include "engine/signal_engine.h"
#include "riff/riff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <ctime>

namespace zv {

namespace {

std::string failure(const char* what, const std::string& path, int err)
{
    return std::string(what) + " (" + path + "): " + riff::openFailureCause(path, err);
}

// Little-endian fields appended to a file's bytes.
class Bytes {
public:
    explicit Bytes(std::vector<uint8_t>& out) : m_out(out) {}
    Bytes& id(std::string_view fourCC)
    {
        m_out.insert(m_out.end(), fourCC.begin(), fourCC.end());
        return *this;
    }
    template <typename Field>
    Bytes& le(Field value)
    {
        for (size_t i = 0; i < sizeof value; ++i)
            m_out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        return *this;
    }
    Bytes& raw(const void* data, size_t n)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        m_out.insert(m_out.end(), p, p + n);
        return *this;
    }

private:
    std::vector<uint8_t>& m_out;
};

constexpr uint16_t kExtensibleFormatTag = 0xFFFE;
constexpr uint32_t kFrontLeftRight = 0x3;
// The tail of the sub-format GUID KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT
// after their leading format tag (as a 32-bit field).
constexpr uint8_t kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

}  // namespace

WaveLayout waveLayout(StreamFormat format, uint64_t frames, std::string_view date)
{
    const PcmFormat pcm = pcmFormat(format);
    const bool extensible = format.sample != SampleFormat::S16;
    const bool fact = pcm.formatTag == kFloatFormatTag;
    WaveLayout layout;
    layout.dataBytes = frames * pcm.bytesPerFrame;
    layout.rf64 = frames > maxPlainFrames(format);

    // After the samples: their pad byte, then LIST/INFO with ICRD and ISFT.
    const std::string_view dateText = date.substr(0, 10);
    const auto dateBytes = static_cast<uint32_t>(dateText.size() + 1);
    const uint32_t datePad = dateBytes & 1u;
    Bytes tail(layout.tail);
    if (layout.dataBytes & 1u)
        tail.le(uint8_t{0});
    tail.id("LIST").le(uint32_t{4 + 8 + dateBytes + datePad + 8 + kSoftwareTagBytes + (kSoftwareTagBytes & 1)});
    tail.id("INFO").id("ICRD").le(dateBytes).raw(dateText.data(), dateText.size()).le(uint8_t{0});
    if (datePad)
        tail.le(uint8_t{0});
    tail.id("ISFT").le(uint32_t{kSoftwareTagBytes}).raw(kSoftwareTag, kSoftwareTagBytes);
    if (kSoftwareTagBytes & 1)
        tail.le(uint8_t{0});

    const uint32_t fmtBytes = extensible ? 40 : 16;
    const uint64_t ds64Bytes = layout.rf64 ? 8 + 28 : 0;
    const uint64_t riffBytes =
        4 + ds64Bytes + 8 + fmtBytes + (fact ? 12 : 0) + 8 + layout.dataBytes + layout.tail.size();
    const auto size32 = [&](uint64_t size) { return layout.rf64 ? kUnknownSize : static_cast<uint32_t>(size); };

    Bytes head(layout.head);
    head.id(layout.rf64 ? "RF64" : "RIFF").le(size32(riffBytes)).id("WAVE");
    if (layout.rf64)
        head.id("ds64").le(uint32_t{28}).le(riffBytes).le(layout.dataBytes).le(frames).le(uint32_t{0});
    head.id("fmt ").le(fmtBytes);
    head.le(extensible ? kExtensibleFormatTag : pcm.formatTag)
        .le(pcm.channels)
        .le(pcm.sampleRate)
        .le(pcm.bytesPerSecond)
        .le(pcm.bytesPerFrame)
        .le(pcm.bitsPerSample);
    if (extensible)
        head.le(uint16_t{22})
            .le(pcm.bitsPerSample)
            .le(kFrontLeftRight)
            .le(uint32_t{pcm.formatTag})
            .raw(kSubFormatTail, sizeof kSubFormatTail);
    if (fact)
        head.id("fact").le(uint32_t{4}).le(size32(frames));
    head.id("data").le(size32(layout.dataBytes));
    return layout;
}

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

uint64_t frameLimit(StreamFormat format, LargeSave large)
{
    return large == LargeSave::Rf64 ? maxRf64Frames(format) : maxPlainFrames(format);
}

// The save's samples would not fit a wave file, or a sweep of steps was given
// a length: why, or "" when the save can go ahead.
std::string sizeProblem(const SignalEngine& engine, const std::string& name, std::optional<uint64_t> frames,
                        LargeSave large)
{
    const uint64_t limit = frameLimit(engine.settings().format, large);
    if (frames) {
        if (isSweepOfSteps(engine.settings().kind))
            return "Cannot save wave file (" + name +
                   "): a slow or programmed sweep holds every step and takes no length of its own";
        if (*frames <= limit)
            return "";
        return "Cannot save wave file (" + name + "): " + std::to_string(*frames) +
               " frames are more than a wave file can hold (" + std::to_string(limit) + ")";
    }
    // Refuse a sweep whose file could not say its own size.
    if (!isSweepOfSteps(engine.settings().kind))
        return "";
    const uint64_t sweepFrames =
        static_cast<uint64_t>(std::max(engine.settings().steps.count, 0)) * static_cast<uint64_t>(engine.blockFrames());
    if (sweepFrames <= limit)
        return "";
    return "Cannot save wave file (" + name + "): the sweep holds " +
           std::to_string(sweepFrames * static_cast<uint64_t>(engine.settings().format.bytesPerFrame())) +
           " bytes of samples, more than a wave file can hold";
}

// The frames a save writes: of a looping signal's one period, and of the
// whole data chunk.
struct DataSize {
    uint64_t loopFrames = 0;
    uint64_t dataFrames = 0;
};

// Frames the save writes: one rendered loop period, or that period repeated
// over `frames`; one block per step of a slow or programmed sweep; `frames`
// of a tone (none where the buffer to render in is missing). A looping
// signal is rendered here, into the engine's render buffer.
DataSize renderLoopOrSizeData(SignalEngine& engine, std::optional<uint64_t> frames)
{
    const SignalSettings& settings = engine.settings();
    if (isLooping(settings.kind)) {
        const auto loopFrames = static_cast<uint64_t>(std::max(engine.prepareSweep(nullptr), 0));
        return {loopFrames, frames && loopFrames > 0 ? *frames : loopFrames};
    }
    if (!engine.renderBuffer())
        return {};
    if (isSweepOfSteps(settings.kind) && settings.steps.count >= 1)
        return {0, static_cast<uint64_t>(settings.steps.count) * static_cast<uint64_t>(engine.blockFrames())};
    if ((settings.kind == SignalKind::Manual || settings.kind == SignalKind::FixedTone) && frames)
        return {0, *frames};
    return {};
}

// Writes a loop period from buffer again and again until `bytes` are written,
// the last time in part; stops at a failed write (the file keeps its error).
void writeLoops(riff::File* f, const void* buffer, uint64_t loopBytes, uint64_t bytes)
{
    while (bytes > 0) {
        const int32_t n = static_cast<int32_t>(std::min(bytes, loopBytes));
        if (riff::write(f, buffer, n) != n)
            return;
        bytes -= static_cast<uint64_t>(n);
    }
}

void writeBytes(riff::File* f, const std::vector<uint8_t>& bytes)
{
    riff::write(f, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Writes the whole file into f, from its first byte to its last: every size
// is known before the first sample, so the file also goes out right to a
// stream that cannot go back. A loop is rendered whole before the header, a
// slow or programmed sweep writes one block per step, and a tone a sample
// buffer at a time. Returns "" or, when the file took no fault and the
// samples still came to another length than its header says, why.
std::string writeWave(SignalEngine& engine, riff::File* f, const std::string& date, std::optional<uint64_t> frames)
{
    const SignalKind kind = engine.settings().kind;
    const DataSize size = renderLoopOrSizeData(engine, frames);
    const WaveLayout layout = waveLayout(engine.settings().format, size.dataFrames, date);
    const auto frameBytes = static_cast<uint64_t>(engine.settings().format.bytesPerFrame());

    writeBytes(f, layout.head);
    const uint64_t dataStart = f->position();
    if (!isLooping(kind)) {
        engine.prepareSweep(f);
        if (!isSweepOfSteps(kind) && size.dataFrames > 0)
            engine.renderTone(f, size.dataFrames);
    } else if (layout.dataBytes > 0) {
        writeLoops(f, engine.renderBuffer(), size.loopFrames * frameBytes, layout.dataBytes);
    }
    const uint64_t written = f->position() - dataStart;
    writeBytes(f, layout.tail);
    if (written == layout.dataBytes || f->stream().error() != 0)
        return "";
    return "the samples came to " + std::to_string(written) + " bytes, not the " + std::to_string(layout.dataBytes) +
           " the header gives";
}

}  // namespace

SaveResult saveReplacing(const std::string& path, const std::function<std::string(riff::File*)>& write)
{
    int err = 0;
    auto file = riff::openForReplacing(path, err);
    if (!file)
        return {false, failure("Cannot create wave file", path, err)};
    // A file whose samples do not fit its header is not put in place.
    if (const std::string wrong = write(file.get()); !wrong.empty())
        return {false, "Error writing wave file (" + path + "): " + wrong};
    err = riff::close(file.get());
    if (err != 0)
        return {false, failure("Error writing wave file", path, err)};
    return {true, ""};
}

SaveResult saveSequentially(int fd, const std::string& name, const std::function<std::string(riff::File*)>& write)
{
    auto file = riff::writeSequentially(fd);
    if (const std::string wrong = write(file.get()); !wrong.empty())
        return {false, "Error writing wave file (" + name + "): " + wrong};
    const int err = riff::close(file.get());
    if (err != 0)
        return {false, "Error writing wave file (" + name + "): " + std::strerror(err)};
    return {true, ""};
}

SaveResult saveFloatWave(const std::string& path, std::span<const float> samples, int32_t rate, const std::string& date)
{
    const StreamFormat format{rate, SampleFormat::F32};
    if (samples.size() > maxPlainFrames(format))
        return {false, "Cannot save wave file (" + path + "): " + std::to_string(samples.size()) +
                           " frames are more than a wave file can hold (" + std::to_string(maxPlainFrames(format)) +
                           ")"};
    return saveReplacing(path, [&](riff::File* file) -> std::string {
        const WaveLayout layout = waveLayout(format, samples.size(), date);
        writeBytes(file, layout.head);
        constexpr size_t kBatchFrames = 1 << 16;
        std::vector<float> batch(2 * kBatchFrames);
        for (size_t at = 0; at < samples.size(); at += kBatchFrames) {
            const size_t n = std::min(kBatchFrames, samples.size() - at);
            for (size_t i = 0; i < n; ++i)
                batch[2 * i] = batch[2 * i + 1] = samples[at + i];
            const auto bytes = static_cast<int32_t>(n * 2 * sizeof(float));
            if (riff::write(file, batch.data(), bytes) != bytes)
                return "";  // the file keeps its error
        }
        writeBytes(file, layout.tail);
        return "";
    });
}

SaveResult saveWaveFile(SignalEngine& engine, const std::string& path, const std::string& date,
                        std::optional<uint64_t> frames, LargeSave large)
{
    if (std::string tooLarge = sizeProblem(engine, path, frames, large); !tooLarge.empty())
        return {false, std::move(tooLarge)};
    return saveReplacing(path, [&](riff::File* file) { return writeWave(engine, file, date, frames); });
}

SaveResult writeWaveStream(SignalEngine& engine, int fd, const std::string& name, const std::string& date,
                           std::optional<uint64_t> frames, LargeSave large)
{
    if (std::string tooLarge = sizeProblem(engine, name, frames, large); !tooLarge.empty())
        return {false, std::move(tooLarge)};
    return saveSequentially(fd, name, [&](riff::File* file) { return writeWave(engine, file, date, frames); });
}

}  // namespace zv
