#include "wave_writer.h"

#include "bytes.h"
#include "generator.h"
#include "riff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zv {

namespace {

// EINVAL from the file layer may mean that something other than a regular
// file stands at path: then the message says what it is.
std::string Failure(const char* what, const std::string& path, int err)
{
    const std::string kind = err == EINVAL ? riff::NonRegularKind(path) : "";
    const std::string cause = kind.empty() ? std::string(std::strerror(err)) : "Not a regular file (" + kind + ")";
    return std::string(what) + " (" + path + "): " + cause;
}

// Largest data chunk whose RIFF size (file length - 8) still fits 32 bits.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 98u;

} // namespace

std::string LocalDateText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

SaveResult SaveWaveFile(Generator& generator, const std::string& path, const std::string& date)
{
    // RIFF sizes are 32-bit: refuse a sweep whose file could not say its own size.
    if (generator.sweep_speed == ssSlow || generator.sweep_speed == ssProgrammed) {
        const uint64_t dataBytes = static_cast<uint64_t>(std::max(generator.n_steps, 0)) * 4u *
                                   static_cast<uint64_t>(generator.BlockFrames());
        if (dataBytes > kMaxDataBytes)
            return {false, "Cannot save wave file (" + path + "): the sweep holds " + std::to_string(dataBytes) +
                               " bytes of samples, more than a wave file can hold"};
    }
    int err = 0;
    auto file = riff::OpenReplace(path, err);
    if (!file)
        return {false, Failure("Cannot create wave file", path, err)};
    riff::File* f = file.get();

    riff::Chunk wave;
    wave.type = riff::StringToFourCC("WAVE");
    riff::CreateChunk(f, wave, riff::kCreateRiff);

    riff::Chunk fmt;
    fmt.id = riff::StringToFourCC("fmt");
    riff::CreateChunk(f, fmt, 0);
    const WaveFormat& wf = generator.wave_format;
    uint8_t format[16];
    riff::StoreLe16(format, wf.wFormatTag);
    riff::StoreLe16(format + 2, wf.nChannels);
    riff::StoreLe32(format + 4, wf.nSamplesPerSec);
    riff::StoreLe32(format + 8, wf.nAvgBytesPerSec);
    riff::StoreLe16(format + 12, wf.nBlockAlign);
    riff::StoreLe16(format + 14, wf.wBitsPerSample);
    riff::Write(f, format, sizeof format);
    riff::Ascend(f, fmt, 0);

    riff::Chunk data;
    data.id = riff::StringToFourCC("data");
    riff::CreateChunk(f, data, 0);
    generator.PrepareSweep(f);
    riff::Ascend(f, data, 0);

    riff::Chunk info;
    info.type = riff::StringToFourCC("INFO");
    riff::CreateChunk(f, info, riff::kCreateList);

    riff::Chunk icrd;
    icrd.id = riff::StringToFourCC("ICRD");
    riff::CreateChunk(f, icrd, 0);
    const std::string dateText = date.substr(0, 10);
    riff::Write(f, dateText.c_str(), static_cast<int32_t>(dateText.size() + 1));
    riff::Ascend(f, icrd, 0);

    riff::Chunk isft;
    isft.id = riff::StringToFourCC("ISFT");
    riff::CreateChunk(f, isft, 0);
    riff::Write(f, software_tag, kSoftwareTagBytes);
    riff::Ascend(f, isft, 0);

    riff::Ascend(f, info, 0);
    riff::Ascend(f, wave, 0);

    err = riff::Close(f);
    if (err != 0)
        return {false, Failure("Error writing wave file", path, err)};
    return {true, ""};
}

} // namespace zv
