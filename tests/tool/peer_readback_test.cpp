// SPDX-License-Identifier: GPL-3.0-or-later
// What we save, read back by other programs sample for sample: sox,
// ffmpeg/ffprobe and libsndfile, in every sample format at every frame rate,
// and as RF64 past 4 GiB, to a file and through a pipe.

#include "support/child_process.h"
#include "support/test_support.h"
#include "engine/wave_writer.h"
#include "format/pcm_format.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace zv;
using zv::test::readFileBytes;
using zv::test::TempDir;

std::string formatName(SampleFormat f) { return std::string(sampleFormatTraits(f).name); }

// Runs a command line through the shell; its standard output.
std::string shell(const std::string& command)
{
    zv::test::ChildOptions options;
    options.limit = std::chrono::minutes(3);
    const zv::test::ChildResult r = zv::test::runChild({"sh", "-c", command}, options);
    EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
    return r.out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One sample of `format` at `at`, as a double at its own scale: integers as
// themselves, floats as they are.
double sampleAt(const uint8_t* at, SampleFormat format)
{
    switch (format) {
    case SampleFormat::S16: return static_cast<int16_t>(at[0] | at[1] << 8);
    case SampleFormat::S24: {
        const int32_t v = at[0] | at[1] << 8 | at[2] << 16;
        return v >= 1 << 23 ? v - (1 << 24) : v;
    }
    case SampleFormat::F32: {
        float f;
        std::memcpy(&f, at, 4);
        return f;
    }
    }
    return 0;
}

// A pattern of samples that reaches both ends of the scale and much between:
// full scale up and down first, then steps of a large odd stride, and for
// float some values far below one least significant bit of 24 bits too.
std::vector<uint8_t> patternData(SampleFormat format, uint64_t frames)
{
    const uint16_t bytes = sampleFormatTraits(format).bytes;
    std::vector<uint8_t> data(frames * 2 * bytes);
    for (uint64_t k = 0; k < 2 * frames; ++k) {
        uint8_t* at = data.data() + k * bytes;
        if (format == SampleFormat::F32) {
            float v = static_cast<float>(static_cast<int64_t>((k * 7919u + 12345u) % (1u << 24)) - (1 << 23)) /
                      static_cast<float>(1 << 23);
            if (k == 0 || k == 1)
                v = k == 0 ? 1.0f : -1.0f;
            if (k % 97 == 5)
                v = std::ldexp(static_cast<float>(k % 13) - 6.0f, -40);
            std::memcpy(at, &v, 4);
            continue;
        }
        const uint32_t span = bytes == 2 ? 1u << 16 : 1u << 24;
        uint32_t v = static_cast<uint32_t>((k * 7919u + 12345u) % span);
        if (k == 0 || k == 1)
            v = k == 0 ? span / 2 - 1 : span / 2;  // the most positive, then the most negative
        for (uint16_t b = 0; b < bytes; ++b)
            at[b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return data;
}

// The file's bytes: our header and tail around `data`.
std::vector<uint8_t> waveFile(StreamFormat format, const std::vector<uint8_t>& data)
{
    const WaveLayout layout =
        waveLayout(format, data.size() / static_cast<uint64_t>(format.bytesPerFrame()), "2024-03-02");
    std::vector<uint8_t> file = layout.head;
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), layout.tail.begin(), layout.tail.end());
    return file;
}

// What sox and ffmpeg write the samples as, with nothing converted.
struct RawFormat {
    const char* soxEncoding;  // sox -e
    const char* ffmpegFormat;
    const char* ffmpegCodec;
};
RawFormat rawFormat(SampleFormat format)
{
    switch (format) {
    case SampleFormat::S16: return {"signed-integer", "s16le", "pcm_s16le"};
    case SampleFormat::S24: return {"signed-integer", "s24le", "pcm_s24le"};
    case SampleFormat::F32: return {"floating-point", "f32le", "pcm_f32le"};
    }
    return {};
}

// Compares `frames` frames of samples a reader gave (`got`, in the file's
// own format) with ours: they must be the same bytes.
void expectSameSamples(const std::string& reader, const std::string& got, const uint8_t* ours, uint64_t frames,
                       SampleFormat format)
{
    const size_t bytes = frames * 2 * sampleFormatTraits(format).bytes;
    ASSERT_EQ(got.size(), bytes) << reader;
    EXPECT_EQ(std::memcmp(got.data(), ours, bytes), 0) << reader << " reads other samples";
}

// What soxi, ffprobe and libsndfile say of a file, and the samples sox,
// ffmpeg and libsndfile read from frame `from` (a whole second, where
// ffmpeg seeks to exactly) to the end, checked against `ours`, the samples
// the file holds from there.
void expectPeersRead(const std::string& path, StreamFormat format, uint64_t totalFrames, uint64_t from,
                     const uint8_t* ours, bool rf64)
{
    ASSERT_EQ(from % static_cast<uint64_t>(format.rate), 0u);
    const uint64_t frames = totalFrames - from;
    const SampleFormatTraits traits = sampleFormatTraits(format.sample);
    const RawFormat raw = rawFormat(format.sample);
    const std::string p = quoted(path);

    // sox
    EXPECT_EQ(shell("soxi -r " + p + "; soxi -c " + p + "; soxi -s " + p + "; soxi -b " + p),
              std::to_string(format.rate) + "\n2\n" + std::to_string(totalFrames) + "\n" + std::to_string(traits.bits) +
                  "\n");
    if (format.sample == SampleFormat::F32) {
        // sox holds every sample as a 32-bit integer: a float comes back as
        // the nearest one, within a step of 2^-31 (those beyond full scale
        // clipped, not compared). Its own float output rounds again, so it
        // is the integers that are compared.
        const std::string bySox =
            shell("sox -D " + p + " -t raw -e signed-integer -b 32 -L - trim " + std::to_string(from) + "s");
        ASSERT_EQ(bySox.size(), frames * 2 * 4);
        size_t off = 0;
        for (size_t at = 0; at < bySox.size(); at += 4) {
            const double want = sampleAt(ours + at, format.sample);
            int32_t got = 0;
            std::memcpy(&got, bySox.data() + at, sizeof got);
            off += std::fabs(want) < 1 && std::fabs(std::ldexp(want, 31) - got) > 1;
        }
        EXPECT_EQ(off, 0u) << "sox: samples further than one 32-bit step from ours";
    } else {
        const std::string bySox = shell("sox -D " + p + " -t raw -e " + raw.soxEncoding + " -b " +
                                        std::to_string(traits.bits) + " -L - trim " + std::to_string(from) + "s");
        expectSameSamples("sox", bySox, ours, frames, format.sample);
    }

    // ffmpeg
    EXPECT_EQ(shell("ffprobe -v error -select_streams a:0 -show_entries "
                    "stream=codec_name,sample_rate,channels,duration_ts -of default=noprint_wrappers=1 " +
                    p),
              "codec_name=" + std::string(raw.ffmpegCodec) + "\nsample_rate=" + std::to_string(format.rate) +
                  "\nchannels=2\nduration_ts=" + std::to_string(totalFrames) + "\n");
    const std::string byFfmpeg =
        shell("ffmpeg -v error -nostdin -ss " + std::to_string(from / static_cast<uint64_t>(format.rate)) + " -i " + p +
              " -f " + raw.ffmpegFormat + " -c:a " + raw.ffmpegCodec + " -");
    expectSameSamples("ffmpeg", byFfmpeg, ours, frames, format.sample);

    // libsndfile
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << "libsndfile: " << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(totalFrames));
    EXPECT_EQ(info.samplerate, format.rate);
    EXPECT_EQ(info.channels, 2);
    const int container = rf64 ? SF_FORMAT_RF64 : format.sample == SampleFormat::S16 ? SF_FORMAT_WAV : SF_FORMAT_WAVEX;
    const int subtype = format.sample == SampleFormat::S16   ? SF_FORMAT_PCM_16
                        : format.sample == SampleFormat::S24 ? SF_FORMAT_PCM_24
                                                             : SF_FORMAT_FLOAT;
    EXPECT_EQ(info.format, container | subtype) << std::hex << info.format;
    EXPECT_EQ(sf_seek(sf, static_cast<sf_count_t>(from), SEEK_SET), static_cast<sf_count_t>(from));
    std::string bySndfile(frames * 2 * traits.bytes, '\0');
    if (format.sample == SampleFormat::F32) {
        std::vector<float> v(2 * frames);
        EXPECT_EQ(sf_readf_float(sf, v.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
        std::memcpy(bySndfile.data(), v.data(), bySndfile.size());
    } else {
        // Integers come scaled to 32 bits: their own bits at the top.
        std::vector<int32_t> v(2 * frames);
        EXPECT_EQ(sf_readf_int(sf, v.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
        for (size_t k = 0; k < v.size(); ++k) {
            const auto u = static_cast<uint32_t>(v[k]) >> (32 - traits.bits);
            for (uint16_t b = 0; b < traits.bytes; ++b)
                bySndfile[k * traits.bytes + b] = static_cast<char>(u >> (8 * b));
        }
    }
    sf_close(sf);
    expectSameSamples("libsndfile", bySndfile, ours, frames, format.sample);
}

struct FormatAtRate {
    StreamFormat format;
};

std::vector<FormatAtRate> everyFormatAtEveryRate()
{
    std::vector<FormatAtRate> all;
    for (const SampleFormat f : kSampleFormats)
        for (const int32_t rate : kFrameRates)
            all.push_back({{rate, f}});
    return all;
}

class PeerReadback : public ::testing::TestWithParam<FormatAtRate> {};

std::string caseName(const ::testing::TestParamInfo<FormatAtRate>& info)
{
    return formatName(info.param.format.sample) + "_" + std::to_string(info.param.format.rate);
}

// Our header around a known pattern: every reader takes the file's rate,
// depth and length from it and gives back every sample as written.
TEST_P(PeerReadback, HeaderAroundAKnownPatternReadsBackExactly)
{
    const StreamFormat format = GetParam().format;
    const uint64_t frames = 4801;
    const std::vector<uint8_t> data = patternData(format.sample, frames);
    TempDir dir;
    zv::test::writeFileBytes(dir / "pattern.wav", waveFile(format, data));
    expectPeersRead(dir / "pattern.wav", format, frames, 0, data.data(), false);
}

// A save of the render tool at the format and rate reads back as the data
// its file holds, and goes to a pipe byte for byte the same.
TEST_P(PeerReadback, RenderToolSaveReadsBackAsItsData)
{
    const StreamFormat format = GetParam().format;
    TempDir dir;
    const std::string path = dir / "white.wav";
    shell(std::string(ZV_RENDER_TOOL) + " --speed white --rate " + std::to_string(format.rate) + " --format " +
          formatName(format.sample) + " --seconds 0.05 " + quoted(path));
    const std::vector<uint8_t> file = readFileBytes(path);
    const WaveLayout layout = waveLayout(format, 0, "");
    ASSERT_GT(file.size(), layout.head.size());
    // The header is the one of its length: the data follows it.
    const uint64_t frames = static_cast<uint64_t>(std::llround(0.05 * format.rate));
    const WaveLayout own = waveLayout(format, frames, zv::localDateText());
    ASSERT_EQ(file.size(), own.head.size() + own.dataBytes + own.tail.size());
    EXPECT_TRUE(std::equal(own.head.begin(), own.head.end(), file.begin()));
    expectPeersRead(path, format, frames, 0, file.data() + own.head.size(), false);
    // Through a pipe, the same bytes.
    const std::string piped =
        shell(std::string(ZV_RENDER_TOOL) + " --speed white --rate " + std::to_string(format.rate) + " --format " +
              formatName(format.sample) + " --seconds 0.05 - | cat");
    EXPECT_TRUE(piped.size() == file.size() && std::memcmp(piped.data(), file.data(), file.size()) == 0);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, PeerReadback, ::testing::ValuesIn(everyFormatAtEveryRate()), caseName);

// Past 4 GiB a save is RF64. The render tool's white noise, 16-bit at
// 44100 Hz, to a file and to a pipe (byte for byte the same), and our header
// around a float pattern: each reader finds the whole length and the last
// frames as they are.
TEST(PeerReadbackRf64, PastFourGiBReadsBackToItsEnd)
{
    TempDir dir;
    const std::string tool = ZV_RENDER_TOOL;
    const StreamFormat s16{};
    const std::string seconds = "24347.999";
    const uint64_t saved = static_cast<uint64_t>(std::llround(24347.999 * 44100));
    ASSERT_GT(saved, maxPlainFrames(s16));

    // One loop period of the noise: the file repeats it.
    shell(tool + " --speed white " + quoted(dir / "loop.wav"));
    const std::vector<uint8_t> loopFile = readFileBytes(dir / "loop.wav");
    const WaveLayout loopLayout = waveLayout(s16, 57330, zv::localDateText());
    ASSERT_EQ(loopFile.size(), loopLayout.head.size() + loopLayout.dataBytes + loopLayout.tail.size());
    const uint8_t* loop = loopFile.data() + loopLayout.head.size();

    const WaveLayout layout = waveLayout(s16, saved, zv::localDateText());
    ASSERT_TRUE(layout.rf64);
    const uint64_t from = saved / 44100 * 44100, tail = saved - from;
    std::vector<uint8_t> last(tail * 4);
    for (uint64_t i = 0; i < tail; ++i)
        std::memcpy(last.data() + 4 * i, loop + 4 * ((from + i) % 57330), 4);

    shell(tool + " --speed white --seconds " + seconds + " " + quoted(dir / "big.wav"));
    std::vector<uint8_t> file(layout.head.size());
    std::ifstream(dir / "big.wav", std::ios::binary)
        .read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    EXPECT_EQ(std::filesystem::file_size(dir / "big.wav"), layout.head.size() + layout.dataBytes + layout.tail.size());
    EXPECT_EQ(file, layout.head);
    expectPeersRead(dir / "big.wav", s16, saved, from, last.data(), true);
    std::filesystem::remove(dir / "big.wav");

    // Through a pipe, which cannot go back: the same header, and sox reads
    // it from the pipe to the same last frames.
    const std::string piped = tool + " --speed white --seconds " + seconds + " -";
    const std::string pipedHead = shell(piped + " | head -c " + std::to_string(layout.head.size()));
    EXPECT_TRUE(pipedHead.size() == layout.head.size() &&
                std::memcmp(pipedHead.data(), layout.head.data(), layout.head.size()) == 0);
    expectSameSamples(
        "sox through a pipe",
        shell(piped + " | sox -D -t wav - -t raw -e signed-integer -b 16 -L - trim " + std::to_string(from) + "s"),
        last.data(), tail, SampleFormat::S16);

    // Float: a pattern period repeated past 4 GiB.
    const StreamFormat f32{48000, SampleFormat::F32};
    const uint64_t floatFrames = maxPlainFrames(f32) + 777;
    const uint64_t period = 65536;
    const std::vector<uint8_t> pattern = patternData(SampleFormat::F32, period);
    const WaveLayout floatLayout = waveLayout(f32, floatFrames, "2024-03-02");
    ASSERT_TRUE(floatLayout.rf64);
    {
        std::ofstream out(dir / "float.wav", std::ios::binary);
        out.write(reinterpret_cast<const char*>(floatLayout.head.data()),
                  static_cast<std::streamsize>(floatLayout.head.size()));
        for (uint64_t at = 0; at < floatFrames; at += period)
            out.write(reinterpret_cast<const char*>(pattern.data()),
                      static_cast<std::streamsize>(8 * std::min(period, floatFrames - at)));
        out.write(reinterpret_cast<const char*>(floatLayout.tail.data()),
                  static_cast<std::streamsize>(floatLayout.tail.size()));
        ASSERT_TRUE(out.good());
    }
    const uint64_t floatFrom = floatFrames / 48000 * 48000, floatTail = floatFrames - floatFrom;
    std::vector<uint8_t> floatLast(floatTail * 8);
    for (uint64_t i = 0; i < floatTail; ++i)
        std::memcpy(floatLast.data() + 8 * i, pattern.data() + 8 * ((floatFrom + i) % period), 8);
    expectPeersRead(dir / "float.wav", f32, floatFrames, floatFrom, floatLast.data(), true);
}

}  // namespace
