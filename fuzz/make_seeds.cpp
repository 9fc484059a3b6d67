// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the fuzzers' seed corpora and regression inputs under OUT:
//
//   OUT/corpus/pink_reader   WAVE files: good ones and every kind of bad pink
//                            source the reader must refuse (or accept)
//   OUT/corpus/riff          small RIFF streams, each behind a few programs
//                            of chunk operations (riff_program.h)
//   OUT/regress/pink_reader  inputs too big to mutate, only replayed: a
//   OUT/regress/riff         million tiny chunks, sizes that wrap at 32 bits
//
// Usage: make_seeds OUT
#include "riff_program.h"
#include "support/test_support.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using zv::fuzz::Op;
using zv::fuzz::Program;
using zv::fuzz::Step;
using zv::test::Bytes;
using zv::test::wave;
using Format = Bytes::Format;
using Cases = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

constexpr uint32_t kSource = 114660;  // the data bytes one source needs

const Format kStereo{1, 2, 44100, 176400, 4, 16};
const Format k48000{1, 1, 48000, 96000, 2, 16};
const Format kEightBit{1, 1, 44100, 44100, 1, 8};

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t n)
{
    bytes.resize(std::min(n, bytes.size()));
    return bytes;
}

// The bad and good pink sources, with `dataBytes` of samples where a file
// has a whole source; the same shapes serve small for the chunk layer.
Cases PinkSources(uint32_t dataBytes)
{
    const auto valid = wave(Bytes().fmt({}).data(dataBytes));
    Cases c = {
        {"valid", valid},
        {"data-one-short", wave(Bytes().fmt({}).data(dataBytes - 1))},
        {"data-one-over-padded", wave(Bytes().fmt({}).data(dataBytes + 1))},
        {"data-odd-without-pad", Cut(wave(Bytes().fmt({}).data(dataBytes + 1)), 44 + size_t{dataBytes} + 1)},
        {"fmt-odd-17-padded", wave(Bytes().fmt({}, 17).data(dataBytes))},
        {"fmt-odd-17-without-pad",
         [&] {
             Bytes b;
             b.fmt({}, 17);
             b.b.pop_back();
             return wave(b.data(dataBytes));
         }()},
        {"data-size-past-end", wave(Bytes().fmt({}).data(dataBytes + 5000, dataBytes))},
        {"data-size-ffffffff", wave(Bytes().fmt({}).data(0xFFFFFFFF, dataBytes))},
        {"data-size-ffffffff-short", wave(Bytes().fmt({}).data(0xFFFFFFFF, 1000))},
        {"fmt-size-past-end", wave(Bytes().fmt({}, 4000, 16))},
        {"riff-size-0", wave(Bytes().fmt({}).data(dataBytes), 0)},
        {"riff-size-ffffffff", wave(Bytes().fmt({}).data(dataBytes), 0xFFFFFFFF)},
        {"riff-size-past-end", wave(Bytes().fmt({}).data(dataBytes), 0x7FFFFFF0)},
        {"fmt-size-0", wave(Bytes().fmt({}, 0).data(dataBytes))},
        {"fmt-size-14", wave(Bytes().fmt({}, 14).data(dataBytes))},
        {"fmt-size-15", wave(Bytes().fmt({}, 15).data(dataBytes))},
        {"fmt-size-fffffff0", wave(Bytes().fmt({}, 0xFFFFFFF0, 16).data(dataBytes))},
        {"fmt-size-fffffffe", wave(Bytes().fmt({}, 0xFFFFFFFE, 16).data(dataBytes))},
        {"fmt-size-ffffffff", wave(Bytes().fmt({}, 0xFFFFFFFF, 16).data(dataBytes))},
        {"data-before-fmt", wave(Bytes().data(dataBytes).fmt({}))},
        {"second-fmt-stereo", wave(Bytes().fmt({}).fmt(kStereo).data(dataBytes))},
        {"stereo-then-second-fmt", wave(Bytes().fmt(kStereo).fmt({}).data(dataBytes))},
        {"fmt-and-data-in-a-list",
         wave(Bytes().id("LIST").u32(4 + 24 + 8 + dataBytes + (dataBytes & 1)).id("INFO").fmt({}).data(dataBytes))},
        {"riff-inside-riff",
         wave(Bytes().id("RIFF").u32(4 + 24 + 8 + dataBytes + (dataBytes & 1)).id("WAVE").fmt({}).data(dataBytes))},
        {"avi-form-then-wave",
         [&] {
             Bytes b;
             b.id("RIFF").u32(4 + 10).id("AVI ").chunk("strh", 2);
             const auto w = wave(Bytes().fmt({}).data(dataBytes));
             b.b.insert(b.b.end(), w.begin(), w.end());
             return b.b;
         }()},
        {"repeated-chunks", wave(Bytes()
                                     .chunk("junk", 3)
                                     .list()
                                     .chunk("junk", 3)
                                     .list()
                                     .fmt({})
                                     .chunk("fact", 4)
                                     .chunk("fact", 4)
                                     .data(dataBytes)
                                     .data(8))},
        {"eight-bit", wave(Bytes().fmt(kEightBit).data(dataBytes))},
        {"stereo", wave(Bytes().fmt(kStereo).data(dataBytes))},
        {"hz-48000", wave(Bytes().fmt(k48000).data(dataBytes))},
        {"no-fmt", wave(Bytes().chunk("junk", 3).data(dataBytes))},
        {"no-data", wave(Bytes().fmt({}).chunk("junk", 300))},
        {"text", Bytes().id("This is not a sound file at all.\n").b},
        {"empty", {}},
    };
    // Cut at every chunk boundary of the good file, and a byte either side.
    for (size_t at : {size_t{4}, size_t{8}, size_t{12}, size_t{20}, size_t{36}, size_t{44}, valid.size() - 1})
        for (size_t n : {at - 1, at, at + 1})
            c.push_back({"valid-cut-at-" + std::to_string(n), Cut(valid, n)});
    return c;
}

// A RIFF/WAVE of `count` chunks of `body` bytes, then a good source when asked.
std::vector<uint8_t> TinyChunks(size_t count, uint32_t body, bool sourceAtEnd)
{
    Bytes b;
    b.header("RIFF", 0xFFFFFFFF).id("WAVE");
    b.b.reserve(12 + count * (8 + body + 1) + kSource + 100);
    for (size_t i = 0; i < count; ++i)
        b.chunk("junk", body, 0);
    if (sourceAtEnd)
        b.fmt({}).data(kSource);
    return b.b;
}

// Sizes whose padded end is exactly 2^32 bytes on: an offset kept in 32 bits
// wraps back onto the chunk itself or onto the "data" hidden in its body.
Cases WrappingSizes(uint32_t dataBytes)
{
    Cases c;
    for (uint32_t size : {0xFFFFFFF8u, 0xFFFFFFF7u, 0xFFFFFFFFu, 0xFFFFFFF4u}) {
        char name[64];
        std::snprintf(name, sizeof name, "junk-size-%08x-hiding-data", size);
        c.push_back({name, wave(Bytes().fmt({}).header("junk", size).data(dataBytes))});
        std::snprintf(name, sizeof name, "fmt-size-%08x-hiding-data", size);
        c.push_back({name, wave(Bytes().header("fmt ", size).fmt({}).data(dataBytes))});
        std::snprintf(name, sizeof name, "top-chunk-size-%08x-hiding-riff", size);
        c.push_back({name, [&] {
                         Bytes b;
                         b.header("JUNK", size);
                         const auto w = wave(Bytes().fmt({}).data(dataBytes));
                         b.b.insert(b.b.end(), w.begin(), w.end());
                         return b.b;
                     }()});
    }
    return c;
}

void WriteAll(const std::filesystem::path& dir, const Cases& cases)
{
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : cases)
        zv::test::writeFileBytes((dir / name).string(), bytes);
}

// Programs of chunk operations for the RIFF harness's seeds.
std::vector<std::pair<std::string, std::vector<Step>>> Programs()
{
    using enum Op;
    // Indexes into kIds.
    constexpr uint8_t RIFF = 0, WAVE = 2, FMT = 3, DATA = 4, INFO = 5, ICMT = 9, FACT = 7, WHOLE = 0x80;
    return {
        {"pink",
         {{kOpFindRiff, WAVE},
          {kOpFindChunk, FMT},
          {kOpRead, 16},
          {kOpLeave, 0},
          {kOpFindChunk, DATA},
          {kOpReadLarge, 28},
          {kOpLeave, 0},
          {kOpLeave, 0}}},
        {"walk",
         {{kOpEnterHere, 0},
          {kOpEnterHere, 0},
          {kOpLeave, 0},
          {kOpEnterHere, 0},
          {kOpRead, 3},
          {kOpLeave, 0},
          {kOpEnterHere, 0},
          {kOpEnterHere, 0},
          {kOpLeave, 0},
          {kOpLeave, 0},
          {kOpEnterHere, 0},
          {kOpLeave, 0},
          {kOpLeave, 0},
          {kOpEnterHere, 0}}},
        {"lists",
         {{kOpFindRiff, WAVE},
          {kOpFindList, INFO},
          {kOpFindChunk, ICMT},
          {kOpRead, 3},
          {kOpLeave, 0},
          {kOpLeave, 0},
          {kOpFindList, INFO},
          {kOpEnterHere, 0},
          {kOpLeave, 0},
          {kOpLeave, 0},
          {kOpFindChunk, DATA},
          {kOpReadLarge, 0xFF},
          {kOpWrite, 7},
          {kOpWrite, 0x20}}},
        {"whole",
         {{kOpFindChunk, DATA | WHOLE},
          {kOpRead, 255},
          {kOpFindRiff, RIFF | WHOLE},
          {kOpLeave, 0},
          {kOpFindChunk, FACT},
          {kOpFindRiff, WAVE | WHOLE},
          {kOpFindChunk, FMT}}},
    };
}

Cases ForRiff(const Cases& streams)
{
    Cases out;
    for (const auto& [program, steps] : Programs())
        for (const auto& [name, bytes] : streams)
            out.push_back({program + "-" + name, Program(steps, bytes)});
    return out;
}

// The worst cases for time: each search after entering the form scans a
// million chunks for an id that is not there, bounded by the form or by the
// end of the stream alone.
Cases RiffScans(const std::vector<uint8_t>& stream)
{
    using enum Op;
    constexpr uint8_t FACT = 7, WAVE = 2, WHOLE = 0x80;
    constexpr size_t kScans = 4;
    std::vector<Step> inWave = {{kOpFindRiff, WAVE}};
    std::vector<Step> whole = inWave;
    for (size_t i = 0; i < kScans; ++i) {
        inWave.push_back({kOpFindChunk, FACT});
        whole.push_back({kOpFindChunk, FACT | WHOLE});
    }
    return {{"scan-in-wave", Program(inWave, stream)}, {"scan-whole-stream", Program(whole, stream)}};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];

    Cases pink = PinkSources(kSource);
    Cases small = PinkSources(16);
    for (auto& [name, bytes] : small)
        pink.push_back({"small-" + name, bytes});
    WriteAll(out / "corpus/pink_reader", pink);
    WriteAll(out / "corpus/riff", ForRiff(small));

    const auto million = TinyChunks(1000000, 0, true);
    const auto millionOdd = TinyChunks(1000000, 1, false);
    Cases pinkRegress = WrappingSizes(kSource);
    pinkRegress.push_back({"million-empty-chunks-then-source", million});
    pinkRegress.push_back({"million-odd-chunks-no-fmt", millionOdd});
    WriteAll(out / "regress/pink_reader", pinkRegress);

    Cases riffRegress = ForRiff(WrappingSizes(16));
    for (auto& c : RiffScans(million))
        riffRegress.push_back({c.first + "-million-empty", std::move(c.second)});
    for (auto& c : RiffScans(millionOdd))
        riffRegress.push_back({c.first + "-million-odd", std::move(c.second)});
    WriteAll(out / "regress/riff", riffRegress);
    return 0;
}
