// SPDX-License-Identifier: GPL-3.0-or-later
#include "riff/riff.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zv::riff;
using zv::test::le32;
using zv::test::readFileBytes;
using zv::test::TempDir;
using zv::test::writeFileBytes;

using zv::test::Bytes;

// The File takes over the stream object through the unique_ptr, so a test holds one handle and the
// stream lives exactly as long as it.
std::unique_ptr<File> inMemory(const std::vector<uint8_t>& bytes)
{
    return std::make_unique<File>(std::make_unique<MemoryReader>(bytes));
}

std::unique_ptr<File> newBuffer() { return std::make_unique<File>(std::make_unique<MemoryBuffer>()); }

// The cast is unchecked, so f has to come from newBuffer(). A File made by inMemory() or opened on
// disk carries another stream type, and the cast would be undefined behaviour.
const std::vector<uint8_t>& bufferBytes(File& f) { return static_cast<MemoryBuffer&>(f.stream()).bytes(); }

FourCC chunkId(std::string_view four) { return fourCC(four); }

// A chunk to look for or to begin by its RIFF form or LIST type. The id is left at its default
// because beginChunk and findChunk fill it in with kRiff or kList.
Chunk typed(std::string_view type)
{
    Chunk c;
    c.type = chunkId(type);
    return c;
}

// A chunk to look for or to begin by its id. Short names are padded by fourCC, so named("abc")
// goes into the file as "abc " with a trailing blank.
Chunk named(std::string_view id)
{
    Chunk c;
    c.id = chunkId(id);
    return c;
}

// ---------------------------------------------------------------------------
// Four-character codes

TEST(FourCC, KeepsCasePadsWithBlanksAndCutsAtFour)
{
    const struct {
        std::string_view text;
        std::string_view code;
    } cases[] = {
        {"fmt", "fmt "}, {"WAVE", "WAVE"}, {"data", "data"},  {"Ab", "Ab  "},
        {"x", "x   "},   {"", "    "},     {"LISTX", "LIST"},
    };
    for (const auto& c : cases) {
        const FourCC code = fourCC(c.text);
        // Each code is checked in both directions: built from the expected characters one by one,
        // and turned back into text. An error made the same way in fourCC and fourCCText would
        // still fail the first check.
        EXPECT_EQ(code, makeFourCC(c.code[0], c.code[1], c.code[2], c.code[3])) << c.text;
        EXPECT_EQ(fourCCText(code), c.code) << c.text;
    }
    // The first character is the lowest byte, as stored in a file.
    EXPECT_EQ(fourCC("RIFF"), 0x46464952u);
    EXPECT_EQ(kRiff, fourCC("RIFF"));
    EXPECT_EQ(kList, fourCC("LIST"));
}

// ---------------------------------------------------------------------------
// Writing

// RIFF/WAVE holding a 3-byte chunk and a LIST/INFO of two odd-sized chunks.
std::vector<uint8_t> writeNested(File* f)
{
    // Callers compare the stream or the file on disk with the bytes returned at the end. The
    // checks on the way are EXPECT, since ASSERT returns without a value and cannot be used in a
    // function that returns a vector.
    const uint8_t three[] = {1, 2, 3};
    Chunk riff = typed("WAVE");
    riff.size = 0xDEADBEEF;  // provisional, replaced on leaveChunk
    EXPECT_EQ(beginChunk(f, riff, ChunkKind::Riff), ChunkResult::Ok);
    EXPECT_EQ(riff.id, kRiff);
    // A RIFF chunk's data starts at its form type: 8 bytes of header, then "WAVE" at 8 to 12. So
    // dataOffset is 8 while the position is already 12, where the first inner chunk goes.
    EXPECT_EQ(riff.dataOffset, 8u);
    EXPECT_EQ(f->position(), 12u);

    Chunk small = named("abc");
    EXPECT_EQ(beginChunk(f, small), ChunkResult::Ok);
    // The header starts at 12 and takes 8 bytes. A plain chunk has no type, so its dataOffset is
    // also where writing goes on.
    EXPECT_EQ(small.dataOffset, 20u);
    EXPECT_EQ(write(f, three, 3), 3);
    EXPECT_EQ(leaveChunk(f, small), ChunkResult::Ok);
    EXPECT_EQ(small.size, 3u);
    // The body covers 20 to 23 and one pad byte brings the position to the even 24, while the size
    // stays 3.
    EXPECT_EQ(f->position(), 24u);  // after the pad byte

    Chunk list = typed("INFO");
    EXPECT_EQ(beginChunk(f, list, ChunkKind::List), ChunkResult::Ok);
    EXPECT_EQ(list.id, kList);
    Chunk name = named("INAM");
    EXPECT_EQ(beginChunk(f, name), ChunkResult::Ok);
    EXPECT_EQ(write(f, "hello", 5), 5);
    EXPECT_EQ(leaveChunk(f, name), ChunkResult::Ok);
    Chunk note = named("ICMT");
    EXPECT_EQ(beginChunk(f, note), ChunkResult::Ok);
    EXPECT_EQ(write(f, "x", 1), 1);
    EXPECT_EQ(leaveChunk(f, note), ChunkResult::Ok);
    EXPECT_EQ(leaveChunk(f, list), ChunkResult::Ok);
    // The list's 28 bytes are 4 for "INFO", 8 + 5 + 1 for INAM and 8 + 1 + 1 for ICMT.
    EXPECT_EQ(list.size, 28u);  // the pad bytes inside count
    EXPECT_EQ(leaveChunk(f, riff), ChunkResult::Ok);
    // 4 for "WAVE", 8 + 3 + 1 for "abc " and 8 + 28 for the list make 52; with the RIFF header
    // itself the stream is 60 bytes long.
    EXPECT_EQ(riff.size, 52u);

    // Spelled out by hand rather than taken from the writer, so that an error in the sizes or the
    // padding cannot cancel itself out.
    return Bytes()
        .id("RIFF")
        .u32(52)
        .id("WAVE")
        .id("abc ")
        .u32(3)
        .raw({1, 2, 3, 0})
        .id("LIST")
        .u32(28)
        .id("INFO")
        .id("INAM")
        .u32(5)
        .raw({'h', 'e', 'l', 'l', 'o', 0})
        .id("ICMT")
        .u32(1)
        .raw({'x', 0});
}

TEST(RiffWrite, NestedChunksGetExactSizesAndPadBytes)
{
    auto f = newBuffer();
    const std::vector<uint8_t> expected = writeNested(f.get());
    EXPECT_EQ(bufferBytes(*f), expected);
    EXPECT_EQ(f->position(), expected.size());
}

TEST(RiffWrite, PlainChunkBodyLengths)
{
    // Zero is the chunk with nothing but a header; the others cover odd lengths, which get a pad
    // byte, and an even one, which does not.
    for (uint32_t n : {0u, 1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(n);
        auto f = newBuffer();
        Chunk c = named("body");
        c.size = 0x12345678;
        ASSERT_EQ(beginChunk(f.get(), c), ChunkResult::Ok);
        EXPECT_EQ(le32(bufferBytes(*f), 4), 0x12345678u);  // provisional until leaveChunk
        // The filler is not zero, so a zero found at the end of an odd chunk has to be the pad
        // byte and not the last byte of the body.
        const std::vector<uint8_t> body(n, 0xEE);
        ASSERT_EQ(write(f.get(), body.data(), static_cast<int32_t>(n)), static_cast<int32_t>(n));
        ASSERT_EQ(leaveChunk(f.get(), c), ChunkResult::Ok);

        const auto& b = bufferBytes(*f);
        // For n = 3 this is 8 + 3 + 1 = 12; for n = 2 it is 10, with no pad byte.
        const size_t padded = 8 + n + (n & 1u);
        ASSERT_EQ(b.size(), padded);
        EXPECT_EQ(le32(b, 0), chunkId("body"));
        EXPECT_EQ(le32(b, 4), n);  // the pad byte is not counted
        EXPECT_EQ(c.size, n);
        if (n & 1u) {
            EXPECT_EQ(b.back(), 0);
        }
        EXPECT_EQ(f->position(), padded);

        // The next chunk follows the pad byte.
        Chunk next = named("next");
        ASSERT_EQ(beginChunk(f.get(), next), ChunkResult::Ok);
        // For n = 3 the next header starts at 12 and its data at 20. Had leaveChunk left the
        // position before the pad byte, the header would start at the odd offset 11.
        EXPECT_EQ(next.dataOffset, padded + 8);
        EXPECT_EQ(le32(bufferBytes(*f), padded), chunkId("next"));
    }
}

// Into a pipe nothing is written twice: chunks created with their sizes go out
// as they are, and a chunk whose body turns out to differ is an error.
TEST(RiffWrite, SequentialStreamNeverGoesBack)
{
    for (const bool sizeRight : {true, false}) {
        SCOPED_TRACE(sizeRight ? "size given right" : "size given wrong");
        int fds[2];
        // The whole output is 24 bytes, far below what a pipe holds, so the test can write
        // everything first and read it afterwards in the same thread.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        auto f = writeSequentially(fds[1]);
        Chunk riff = typed("WAVE");
        // The form type, the body's header, and three bytes of body with their pad byte: 16. This
        // is right in both rounds, as three bytes are written even when the body chunk claims two.
        riff.size = 4 + 8 + 4;
        Chunk body = named("body");
        body.size = sizeRight ? 3 : 2;
        EXPECT_EQ(beginChunk(f.get(), riff, ChunkKind::Riff), ChunkResult::Ok);
        EXPECT_EQ(beginChunk(f.get(), body), ChunkResult::Ok);
        EXPECT_EQ(write(f.get(), "abc", 3), 3);
        // With 2 announced and 3 written, the size in the header would have to be corrected, but
        // it has already gone into the pipe. The failure is reported here and again by close(), as
        // ESPIPE, so a caller that checks just the close still learns of it.
        EXPECT_EQ(leaveChunk(f.get(), body), sizeRight ? ChunkResult::Ok : ChunkResult::WriteFailed);
        EXPECT_EQ(leaveChunk(f.get(), riff), ChunkResult::Ok);
        EXPECT_EQ(close(f.get()), sizeRight ? 0 : ESPIPE);
        ::close(fds[1]);
        std::vector<uint8_t> got(64);
        const ssize_t n = ::read(fds[0], got.data(), got.size());
        ::close(fds[0]);
        // read() returns -1 on an error. Without the lower bound of 0 that would turn into an
        // enormous size_t in resize().
        got.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
        // The wrong size stays in the stream as it was sent, and the pad byte follows the three
        // bytes really written, not the two announced.
        EXPECT_EQ(got,
                  Bytes().id("RIFF").u32(16).id("WAVE").id("body").u32(sizeRight ? 3 : 2).raw({'a', 'b', 'c', 0}).b);
    }
}

// ---------------------------------------------------------------------------
// Reading

// Offsets: JUNK 0, RIFF/AVI 14, RIFF/WAVE 26 (body 34, after type 38) holding
// "odd " 38, LIST/INFO 50 with INAM 62, data 72, tail 86; then a top-level
// "data" at 96 outside the RIFF chunk. 106 bytes in all.
std::vector<uint8_t> readingFixture()
{
    // The outer sizes follow from the offsets: the WAVE form's data runs from 34 to 96, which
    // gives 62, and the list's from 58 to 72, which gives 14. Changing a chunk here shifts the
    // offsets that the RiffRead tests expect.
    return Bytes()
        .chunk("JUNK", 5)
        .header("RIFF", 4)
        .id("AVI ")
        .header("RIFF", 62)
        .id("WAVE")
        .chunk("odd ", 3)
        .header("LIST", 14)
        .id("INFO")
        .id("INAM")
        .u32(2)
        .raw({'a', 'b'})
        .id("data")
        .u32(6)
        .raw({1, 2, 3, 4, 5, 6})
        .id("tail")
        .u32(1)
        .raw({'z', 0})
        .id("data")
        .u32(2)
        .raw({9, 9});
}

// Every test starts inside the WAVE form, at 38, with `wave` filled in as the parent for further
// searches. If an ASSERT in SetUp fails, GoogleTest does not run the test's body.
class RiffRead : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_EQ(bytes.size(), 106u);
        ASSERT_EQ(findChunk(f.get(), wave, nullptr, ChunkSearch::RiffForm), ChunkResult::Ok);
    }
    // Has to stay declared before `f`, whose initializer reads it: members are initialized in the
    // order of their declaration.
    std::vector<uint8_t> bytes = readingFixture();
    std::unique_ptr<File> f = inMemory(bytes);
    Chunk wave = typed("WAVE");
};

TEST_F(RiffRead, FindRiffSkipsOtherTopLevelChunksAndForms)
{
    EXPECT_EQ(wave.id, kRiff);
    EXPECT_EQ(wave.type, chunkId("WAVE"));
    EXPECT_EQ(wave.size, 62u);
    // The data begins at the form type, 8 bytes after the header at 26. A parent's end is reckoned
    // from here, 34 + 62 = 96, not from the position after the type.
    EXPECT_EQ(wave.dataOffset, 34u);
    EXPECT_EQ(f->position(), 38u);

    // A fresh File, because the fixture's already stands inside the WAVE form. Neither "AVI " nor
    // "WAVE" matches, so the search passes both forms and runs out of chunks.
    auto again = inMemory(bytes);
    Chunk midi = typed("RMID");
    EXPECT_EQ(findChunk(again.get(), midi, nullptr, ChunkSearch::RiffForm), ChunkResult::NotFound);
}

TEST_F(RiffRead, FindChunkSkipsOddChunksAndListsAndStaysInParent)
{
    Chunk data = named("data");
    // From 38 the search steps over "odd " with its pad byte to 50, then over the whole list to
    // 72, without looking inside it. The data of the chunk at 72 starts at 80.
    ASSERT_EQ(findChunk(f.get(), data, &wave, ChunkSearch::ById), ChunkResult::Ok);
    EXPECT_EQ(data.id, chunkId("data"));
    EXPECT_EQ(data.size, 6u);
    EXPECT_EQ(data.dataOffset, 80u);
    EXPECT_EQ(f->position(), 80u);
    uint8_t body[6] = {};
    ASSERT_EQ(read(f.get(), body, 6), 6);
    EXPECT_EQ(std::vector<uint8_t>(body, body + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(leaveChunk(f.get(), data), ChunkResult::Ok);
    EXPECT_EQ(f->position(), 86u);

    Chunk tail = named("tail");
    ASSERT_EQ(findChunk(f.get(), tail, &wave, ChunkSearch::ById), ChunkResult::Ok);
    EXPECT_EQ(tail.dataOffset, 94u);
    ASSERT_EQ(leaveChunk(f.get(), tail), ChunkResult::Ok);
    EXPECT_EQ(f->position(), 96u);  // past the pad byte

    // The second "data" lies after the end of the RIFF chunk.
    Chunk outside = named("data");
    // The parent ends at 96, exactly where the second "data" starts. The failed search leaves
    // `outside` as it was asked for, which is why it can be used again for the next one.
    EXPECT_EQ(findChunk(f.get(), outside, &wave, ChunkSearch::ById), ChunkResult::NotFound);
    // Without a parent the whole stream is searched.
    ASSERT_EQ(findChunk(f.get(), outside, nullptr, ChunkSearch::ById), ChunkResult::Ok);
    EXPECT_EQ(outside.dataOffset, 104u);
}

TEST_F(RiffRead, FindListThenSearchWithinIt)
{
    Chunk info = typed("INFO");
    ASSERT_EQ(findChunk(f.get(), info, &wave, ChunkSearch::ListType), ChunkResult::Ok);
    EXPECT_EQ(info.id, kList);
    EXPECT_EQ(info.size, 14u);
    EXPECT_EQ(info.dataOffset, 58u);
    // Just after the list type, so that a search within the list meets INAM's header first and not
    // the four characters "INFO".
    EXPECT_EQ(f->position(), 62u);

    Chunk name = named("INAM");
    ASSERT_EQ(findChunk(f.get(), name, &info, ChunkSearch::ById), ChunkResult::Ok);
    EXPECT_EQ(name.dataOffset, 70u);
    char text[2] = {};
    ASSERT_EQ(read(f.get(), text, 2), 2);
    EXPECT_EQ(std::string(text, 2), "ab");
    ASSERT_EQ(leaveChunk(f.get(), name), ChunkResult::Ok);

    // "data" follows the list, so it is not inside it.
    Chunk data = named("data");
    // The list ends at 58 + 14 = 72 and "data" starts there, so an end that was off by a single
    // chunk header would show up here.
    EXPECT_EQ(findChunk(f.get(), data, &info, ChunkSearch::ById), ChunkResult::NotFound);
    // Leaving goes by the chunk's own offset and size, so it reaches 72 however far the reads and
    // searches inside the list have come.
    ASSERT_EQ(leaveChunk(f.get(), info), ChunkResult::Ok);
    EXPECT_EQ(f->position(), 72u);
    EXPECT_EQ(findChunk(f.get(), data, &wave, ChunkSearch::ById), ChunkResult::Ok);
}

TEST_F(RiffRead, EnterChunkHereAndLeaveSkipsPad)
{
    // Nothing is asked for: enterChunkHere takes whatever chunk stands at the position and fills
    // in its id, size and offset.
    Chunk any;
    ASSERT_EQ(enterChunkHere(f.get(), any, &wave), ChunkResult::Ok);
    EXPECT_EQ(any.id, chunkId("odd "));
    EXPECT_EQ(any.size, 3u);
    EXPECT_EQ(any.dataOffset, 46u);
    ASSERT_EQ(leaveChunk(f.get(), any), ChunkResult::Ok);
    EXPECT_EQ(f->position(), 50u);
    ASSERT_EQ(enterChunkHere(f.get(), any, &wave), ChunkResult::Ok);
    EXPECT_EQ(any.id, kList);
    // For a LIST the type is read along with the header, so the position moves on by 12 bytes,
    // from 50 to 62, and not by 8.
    EXPECT_EQ(any.type, chunkId("INFO"));
    EXPECT_EQ(f->position(), 62u);
}

TEST_F(RiffRead, ReadReportsFewerBytesAtTheEnd)
{
    Chunk data = named("data");
    ASSERT_EQ(findChunk(f.get(), data, &wave, ChunkSearch::ById), ChunkResult::Ok);
    std::vector<uint8_t> buffer(200, 0x55);
    // read() knows nothing of chunks. "data" holds 6 bytes, but the read goes on through "tail"
    // and the chunk after the RIFF form to the end of the stream, 106 - 80 = 26. Callers have to
    // limit the count to the chunk's size themselves.
    EXPECT_EQ(read(f.get(), buffer.data(), 200), 26);  // 80..106
    EXPECT_EQ(f->position(), 106u);
    EXPECT_EQ(buffer[25], 9);
    EXPECT_EQ(buffer[26], 0x55);  // nothing written beyond what was read
    EXPECT_EQ(read(f.get(), buffer.data(), 200), 0);
    EXPECT_EQ(read(f.get(), buffer.data(), 0), 0);
    // A negative count is an error, unlike a read at the end or of no bytes, which gives 0. In
    // none of these cases does the position move.
    EXPECT_EQ(read(f.get(), buffer.data(), -1), -1);
    EXPECT_EQ(f->position(), 106u);
}

// ---------------------------------------------------------------------------
// Sizes from the file are never trusted

// "junk" of the given size whose body starts with a "data" header: an offset
// that wrapped at 32 bits would land on it.
std::vector<uint8_t> hugeJunkHidingData(uint32_t junkSize)
{
    // The junk chunk's body starts at 20. With size 0xFFFFFFFF and its pad byte the next chunk
    // would be at 20 + 2^32, which in 32 bits is 20 again: the hidden "data" header.
    return Bytes().header("RIFF", 0xFFFFFFFF).id("WAVE").header("junk", junkSize).header("data", 4).fill(4, 1);
}

std::vector<uint8_t> manyEmptyChunks(size_t count, bool dataAtEnd)
{
    Bytes b;
    // The parent's size is the largest there is, so it is the end of the stream or the limit on
    // chunks, not the parent, that ends a search here.
    b.header("RIFF", 0xFFFFFFFF).id("WAVE");
    for (size_t i = 0; i < count; ++i)
        b.header("junk", 0);
    if (dataAtEnd)
        b.header("data", 0);
    return b;
}

TEST(RiffHostileSizes, SearchesEndAndNeverLandOnWrongBytes)
{
    // The offsets count from the start of the stream: with "RIFF", its size and "WAVE" taking 12
    // bytes, a "data" chunk that comes first has its data at 20. In the case of the parent ending
    // inside a header, RIFF size 10 ends the form at 18, while the header at 12 needs to reach 20.
    // The two cases at kMaxChunksSearched pin the limit from both sides: the wanted chunk counts
    // as one of those looked at.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool inWave;  // search inside RIFF/WAVE (else the whole stream)
        bool found;
        uint64_t offset;  // dataOffset of the "data" found
    } cases[] = {
        {"skipped chunk runs past the end of the file", Bytes().header("junk", 1000).fill(8).chunk("data", 2), false,
         false, 0},
        {"skipped chunk runs past its parent",
         Bytes().header("RIFF", 20).id("WAVE").header("junk", 40).fill(8).chunk("data", 2).chunk("data", 2), true,
         false, 0},
        {"parent ends inside a chunk header", Bytes().header("RIFF", 10).id("WAVE").chunk("data", 2), true, false, 0},
        {"size 0xFFFFFFFF does not wrap", hugeJunkHidingData(0xFFFFFFFF), true, false, 0},
        {"size 0xFFFFFFFE does not wrap", hugeJunkHidingData(0xFFFFFFFE), true, false, 0},
        {"parent size 0xFFFFFFFF still finds data",
         Bytes().header("RIFF", 0xFFFFFFFF).id("WAVE").chunk("junk", 3).chunk("data", 2), true, true, 32},
        {"parent size 0xFFFFFFFE still finds data", Bytes().header("RIFF", 0xFFFFFFFE).id("WAVE").chunk("data", 2),
         true, true, 20},
        {"wanted chunk runs past the end: found all the same",
         Bytes().header("RIFF", 100).id("WAVE").header("data", 5000).fill(4), true, true, 20},
        {"100000 empty chunks", manyEmptyChunks(100000, false), true, false, 0},
        {"100000 empty chunks then data", manyEmptyChunks(100000, true), true, true, 12 + 800000 + 8},
        {"data after the most chunks a search steps over", manyEmptyChunks(kMaxChunksSearched - 1, true), true, true,
         12 + 8 * (uint64_t{kMaxChunksSearched} - 1) + 8},
        {"data one chunk further: the search gives up", manyEmptyChunks(kMaxChunksSearched, true), true, false, 0},
        {"file ends mid-header", Bytes().header("RIFF", 100).id("WAVE").id("data").raw({2, 0}), true, false, 0},
        {"file ends after an id", Bytes().header("RIFF", 100).id("WAVE").chunk("junk", 1).id("data"), true, false, 0},
        {"all zero bytes", std::vector<uint8_t>(800000, 0), false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = inMemory(c.bytes);
        Chunk wave = typed("WAVE");
        if (c.inWave) {
            ASSERT_EQ(findChunk(f.get(), wave, nullptr, ChunkSearch::RiffForm), ChunkResult::Ok);
        }
        Chunk data = named("data");
        const ChunkResult r = findChunk(f.get(), data, c.inWave ? &wave : nullptr, ChunkSearch::ById);
        if (c.found) {
            ASSERT_EQ(r, ChunkResult::Ok);
            EXPECT_EQ(data.id, chunkId("data"));
            EXPECT_EQ(data.dataOffset, c.offset);
            EXPECT_EQ(f->position(), c.offset);
        } else {
            // Which of the two answers comes depends on whether the search ends at a boundary or
            // at a header that cannot be read; the cases here accept either.
            EXPECT_TRUE(r == ChunkResult::NotFound || r == ChunkResult::ReadFailed) << static_cast<int>(r);
            // A failed search must not leave the id of some chunk it passed, since callers search
            // again with the same Chunk.
            EXPECT_EQ(data.id, chunkId("data"));  // left as asked for
        }
    }
}

// A stream of zero bytes, as long as asked, holding none of them: counts
// what is read from it. Past `budget` bytes read it reports its end, so a
// search that reads chunk by chunk stops instead of running for minutes.
class ZeroStream final : public Stream {
public:
    ZeroStream(uint64_t size, uint64_t budget) : m_size(size), m_budget(budget) {}
    size_t readAt(uint64_t offset, void* dst, size_t n) override
    {
        // Counted before the check for the end, so calls that return nothing count as reads too.
        ++reads;
        // The budget is checked on entry, so the last read may go beyond it by up to its own
        // length.
        if (offset >= m_size || bytesRead >= m_budget)
            return 0;
        // The offset is known to be below m_size here, so the subtraction cannot wrap. Taking the
        // minimum in 64 bits keeps it right for sizes beyond 4 GiB.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(n, m_size - offset));
        std::memset(dst, 0, count);
        bytesRead += count;
        return count;
    }
    bool writeAt(uint64_t, const void*, size_t) override { return false; }
    // The full size, whatever the budget: a search sees a stream of gigabytes and has to stop of
    // its own accord.
    uint64_t size() const override { return m_size; }

    uint64_t reads = 0;
    uint64_t bytesRead = 0;

private:
    uint64_t m_size;
    uint64_t m_budget;
};

// All zero bytes are empty chunks with a null id, 8 bytes each: a search
// through gigabytes of them reads a bounded stretch, a window at a time.
TEST(RiffHostileSizes, SearchesThroughZeroBytesReadLittle)
{
    constexpr uint64_t kHeaders = 8 * uint64_t{kMaxChunksSearched};
    // 64 MiB, 2 GiB and 1 TiB. The same bounds hold for each, so the cost of a search must not
    // grow with the size of the file.
    for (const uint64_t size : {uint64_t{64} << 20, uint64_t{2} << 30, uint64_t{1} << 40}) {
        SCOPED_TRACE(size);
        const struct {
            const char* name;
            ChunkSearch search;
        } searches[] = {
            {"RIFF form", ChunkSearch::RiffForm}, {"chunk", ChunkSearch::ById}, {"list", ChunkSearch::ListType}};
        for (const auto& search : searches) {
            SCOPED_TRACE(search.name);
            // Four times what the search may look at: enough that one without a limit breaks the
            // bound on bytesRead below, yet little enough that it fails soon.
            auto stream = std::make_unique<ZeroStream>(size, 4 * kHeaders);
            // Taken before the stream is moved into the File, which owns it from then on; the
            // counters can be read through it as long as `f` lives.
            ZeroStream& zeros = *stream;
            File f(std::move(stream));
            Chunk wanted = search.search == ChunkSearch::ById ? named("data") : typed("WAVE");
            EXPECT_EQ(findChunk(&f, wanted, nullptr, search.search), ChunkResult::NotFound);
            EXPECT_EQ(f.position(), 0u);
            // The headers the search may step over, plus one window of 64 KiB that may be read
            // ahead.
            EXPECT_LE(zeros.bytesRead, kHeaders + 65536);
            // At most one read for every thousand chunks. Reading header by header would need
            // about one per chunk.
            EXPECT_LE(zeros.reads, kMaxChunksSearched / 1000);
        }
    }
}

TEST(RiffHostileSizes, TruncatedOrMissingRiffHeader)
{
    // In the last case the skip from the JUNK header leads to 8 + 0xFFFFFFFF + 1, which is 2^32 +
    // 8. Cut to 32 bits that is 8, where a matching RIFF/WAVE header waits to be found by mistake.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty file", {}},
        {"ends mid-header", Bytes().id("RIFF").raw({4, 0})},
        {"ends before the form type", Bytes().header("RIFF", 4)},
        {"ends inside the form type", Bytes().header("RIFF", 4).raw({'W', 'A'})},
        {"another form only", Bytes().header("RIFF", 4).id("AVI ")},
        {"text", Bytes().id("Just some text, no RIFF here.\n")},
        {"top-level chunk too big to skip", Bytes().header("JUNK", 0xFFFFFFFF).header("RIFF", 4).id("WAVE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = inMemory(c.bytes);
        Chunk wave = typed("WAVE");
        const ChunkResult r = findChunk(f.get(), wave, nullptr, ChunkSearch::RiffForm);
        EXPECT_TRUE(r == ChunkResult::NotFound || r == ChunkResult::ReadFailed) << static_cast<int>(r);
    }
}

TEST(RiffHostileSizes, LeavingHugeChunkUses64BitOffsets)
{
    for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFEu}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> bytes = Bytes().header("big ", size).fill(4).chunk("data", 2);
        auto f = inMemory(bytes);
        Chunk big;
        ASSERT_EQ(enterChunkHere(f.get(), big, nullptr), ChunkResult::Ok);
        EXPECT_EQ(big.size, size);
        // Leaving a chunk that claims more than the file holds succeeds: it just sets the
        // position, and the reads after it find nothing.
        ASSERT_EQ(leaveChunk(f.get(), big), ChunkResult::Ok);
        // For 0xFFFFFFFF this is 8 + 4294967295 + 1 = 4294967304; for the even 0xFFFFFFFE there is
        // no pad byte and it is 4294967302. In 32 bits these would be 8 and 6, back at the start
        // of the file.
        EXPECT_EQ(f->position(), 8u + uint64_t{size} + (size & 1u));  // past 4 GiB, not wrapped
        uint8_t b[4];
        EXPECT_EQ(read(f.get(), b, 4), 0);
        Chunk data = named("data");
        EXPECT_NE(findChunk(f.get(), data, nullptr, ChunkSearch::ById), ChunkResult::Ok);
    }
}

// ---------------------------------------------------------------------------
// A null handle

TEST(RiffNullHandle, EveryOperationFailsWithoutEffect)
{
    // The buffer and the chunk start with recognizable values, so that a call which writes to them
    // before it checks its handle is noticed.
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Chunk chunk;
    chunk.id = chunkId("keep");
    chunk.size = 77;
    chunk.type = chunkId("type");
    chunk.dataOffset = 99;
    Chunk parent = chunk;

    // The chunk operations answer NoFile; read and write -1, close EBADF.
    const auto noFile = [](ChunkResult r) { return r == ChunkResult::NoFile ? 0 : 1 + static_cast<int>(r); };
    // noFile turns the expected answer into 0 and another result into 1 plus its value, so a
    // failure prints which result came instead. The calls all work on the same chunk and buffer,
    // which are checked after each one.
    const struct {
        const char* name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"findChunk by id", [&] { return noFile(findChunk(nullptr, chunk, &parent, ChunkSearch::ById)); }, 0},
        {"findChunk RIFF", [&] { return noFile(findChunk(nullptr, chunk, nullptr, ChunkSearch::RiffForm)); }, 0},
        {"findChunk LIST", [&] { return noFile(findChunk(nullptr, chunk, &parent, ChunkSearch::ListType)); }, 0},
        {"enterChunkHere", [&] { return noFile(enterChunkHere(nullptr, chunk, nullptr)); }, 0},
        {"read", [&] { return static_cast<int>(read(nullptr, buffer, 8)); }, -1},
        {"beginChunk RIFF", [&] { return noFile(beginChunk(nullptr, chunk, ChunkKind::Riff)); }, 0},
        {"beginChunk LIST", [&] { return noFile(beginChunk(nullptr, chunk, ChunkKind::List)); }, 0},
        {"beginChunk plain", [&] { return noFile(beginChunk(nullptr, chunk)); }, 0},
        {"write", [&] { return static_cast<int>(write(nullptr, buffer, 8)); }, -1},
        {"leaveChunk", [&] { return noFile(leaveChunk(nullptr, chunk)); }, 0},
        {"close", [&] { return close(nullptr); }, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(chunk.id, chunkId("keep"));
        EXPECT_EQ(chunk.size, 77u);
        EXPECT_EQ(chunk.type, chunkId("type"));
        EXPECT_EQ(chunk.dataOffset, 99u);
        EXPECT_FALSE(chunk.beingWritten);
        EXPECT_EQ(buffer[0], 1);
        EXPECT_EQ(buffer[7], 8);
    }
}

// ---------------------------------------------------------------------------
// Files on disk

TEST(RiffFiles, ReplaceWritesBesideTargetAndRenamesOnClose)
{
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "target exists" : "new target");
        TempDir dir;
        const std::string target = dir / "out.wav";
        const std::vector<uint8_t> old = {'o', 'l', 'd'};
        if (existing)
            writeFileBytes(target, old);

        int err = -1;
        auto f = openForReplacing(target, err);
        ASSERT_TRUE(f) << err;
        const std::vector<uint8_t> expected = writeNested(f.get());

        // Until close() the bytes live in a second file in the same folder.
        const auto entries = dir.entries();
        // The target, if it was there before, and the temporary file. Its name is not fixed, so
        // the loop takes whatever is not the target.
        ASSERT_EQ(entries.size(), existing ? 2u : 1u);
        for (const auto& name : entries) {
            if (name == "out.wav")
                continue;
            // The bytes, corrected sizes included, are already complete in the temporary file
            // before close(), which then has to put it in the target's place.
            EXPECT_EQ(readFileBytes(dir / name), expected);
        }
        if (existing)
            EXPECT_EQ(readFileBytes(target), old);
        else
            EXPECT_FALSE(std::filesystem::exists(target));

        EXPECT_EQ(close(f.get()), 0);
        EXPECT_EQ(readFileBytes(target), expected);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
        // After a successful close the destructor has nothing left to clean up and must not touch
        // the file now at the target.
        f.reset();
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});

        // What was written reads back.
        auto in = openForReading(target, err);
        ASSERT_TRUE(in) << err;
        Chunk wave = typed("WAVE");
        ASSERT_EQ(findChunk(in.get(), wave, nullptr, ChunkSearch::RiffForm), ChunkResult::Ok);
        Chunk note = named("ICMT");
        // `wave` is entered first, then the list within it, then ICMT within the list: each search
        // takes the chunk before it as its parent and starts where that one left the position.
        Chunk info = typed("INFO");
        ASSERT_EQ(findChunk(in.get(), info, &wave, ChunkSearch::ListType), ChunkResult::Ok);
        ASSERT_EQ(findChunk(in.get(), note, &info, ChunkSearch::ById), ChunkResult::Ok);
        EXPECT_EQ(note.size, 1u);
        EXPECT_EQ(close(in.get()), 0);
    }
}

TEST(RiffFiles, DestroyingWithoutCloseLeavesTargetAlone)
{
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "target exists" : "new target");
        TempDir dir;
        const std::string target = dir / "out.wav";
        const std::vector<uint8_t> old = {'k', 'e', 'e', 'p', 0, 0xFF};
        if (existing)
            writeFileBytes(target, old);
        int err = -1;
        auto f = openForReplacing(target, err);
        ASSERT_TRUE(f) << err;
        writeNested(f.get());
        // Without a close() the save counts as abandoned: the destructor removes the temporary
        // file, and the target, if there was one, keeps its old bytes.
        f.reset();
        if (existing) {
            EXPECT_EQ(readFileBytes(target), old);
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
        } else {
            EXPECT_TRUE(dir.entries().empty());
        }
    }
}

TEST(RiffFiles, ReplaceIntoMissingFolderFails)
{
    TempDir dir;
    // Starts at 0 so that ENOENT can only have come from the call.
    int err = 0;
    auto f = openForReplacing(dir / "no-such-folder/out.wav", err);
    EXPECT_FALSE(f);
    EXPECT_EQ(err, ENOENT);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(RiffFiles, AFolderInTheWayFailsAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const std::string target = dir / "taken";

    // Already there: refused before anything is written.
    std::filesystem::create_directory(target);
    int err = -1;
    EXPECT_FALSE(openForReplacing(target, err));
    EXPECT_EQ(err, EISDIR);
    std::filesystem::remove(target);

    // Appearing while the file is written: the rename fails, and close() itself
    // removes the temporary file, not only the destructor.
    auto f = openForReplacing(target, err);
    ASSERT_TRUE(f) << err;
    writeNested(f.get());
    // Made after the opening, so the check made there has already passed and the obstacle is met
    // in close().
    std::filesystem::create_directory(target);
    const int closeErr = close(f.get());
    EXPECT_TRUE(closeErr == EISDIR || closeErr == EEXIST || closeErr == ENOTEMPTY) << closeErr;
    // Checked while `f` is still alive, which shows that close() did the cleaning up; the second
    // check, after the reset, shows that the destructor does no harm to the folder.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken"});
    f.reset();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken"});
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

// A FIFO that takes the target's name while the file is written is not
// replaced by it: its reader would get nothing.
TEST(RiffFiles, AFifoAppearingMeanwhileIsNotReplaced)
{
    TempDir dir;
    const std::string target = dir / "out.wav";
    int err = -1;
    auto f = openForReplacing(target, err);
    ASSERT_TRUE(f) << err;
    writeNested(f.get());
    // This works because the target's name is still free: the bytes written so far are under the
    // temporary name.
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    EXPECT_EQ(nonRegularKind(target), "a FIFO or pipe");
    EXPECT_EQ(close(f.get()), EINVAL);
    // lstat looks at the name itself without opening it; opening a FIFO to read would wait for a
    // writer.
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
}

// A save removes the temporary files that earlier saves could not (a crash)
// once they are a day old, and nothing else: not a younger one, not a name
// that only looks like ours, not a folder, a link or another user's file.
TEST(RiffFiles, ReplaceRemovesStaleTemporaryFilesOnly)
{
    TempDir dir;
    const timespec twoDaysAgo{::time(nullptr) - 2 * 24 * 60 * 60, 0};
    const timespec hourAgo{::time(nullptr) - 60 * 60, 0};
    enum class Made { File, Folder, Link };
    // The names removed are a dot, the target's name, a dot, eight lower-case hex digits and
    // ".part". The kept ones each miss in one respect: too young, upper-case digits, seven digits,
    // no leading dot, no name between the dots, a longer ending, or the wrong kind of file or
    // owner. "..hidden.wav.ffffffff.part" does match, as the target's own name may begin with a
    // dot.
    const struct {
        const char* name;
        Made kind;
        timespec age;
        bool nobodys;  // owned by user nobody: made so as root only
        bool removed;
    } cases[] = {
        {".old.wav.0123abcd.part", Made::File, twoDaysAgo, false, true},
        {"..hidden.wav.ffffffff.part", Made::File, twoDaysAgo, false, true},
        {".young.wav.0123abcd.part", Made::File, hourAgo, false, false},
        {".upper.wav.0123ABCD.part", Made::File, twoDaysAgo, false, false},
        {".short.wav.0123abc.part", Made::File, twoDaysAgo, false, false},
        {"plain.wav.0123abcd.part", Made::File, twoDaysAgo, false, false},
        {"..0123abcd.part", Made::File, twoDaysAgo, false, false},
        {".old.wav.0123abcd.parts", Made::File, twoDaysAgo, false, false},
        {".folder.wav.0123abcd.part", Made::Folder, twoDaysAgo, false, false},
        {".link.wav.0123abcd.part", Made::Link, twoDaysAgo, false, false},
        {".theirs.wav.0123abcd.part", Made::File, twoDaysAgo, true, false},
    };
    // Old too, so that a link to it would pass for stale if it were followed.
    std::vector<std::string> kept = {"keep.wav", "new.wav"};
    writeFileBytes(dir / "keep.wav", {1, 2, 3});
    const timespec keepTimes[2] = {twoDaysAgo, twoDaysAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "keep.wav").c_str(), keepTimes, 0), 0);
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        if (c.kind == Made::Folder)
            std::filesystem::create_directory(path);
        else if (c.kind == Made::Link)
            std::filesystem::create_symlink("keep.wav", path);
        else
            writeFileBytes(path, {'R', 'I', 'F', 'F'});
        // Giving a file away takes root. Without it the case is dropped along with its file, so
        // that it appears neither in the folder nor in `kept`.
        if (c.nobodys && ::lchown(path.c_str(), 65534, 65534) != 0) {
            std::filesystem::remove(path);
            continue;
        }
        const timespec times[2] = {c.age, c.age};
        // The flag sets the time of the link itself. Without it the link would stay young and
        // would be kept for its age, not for being a link.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
        if (!c.removed)
            kept.push_back(c.name);
    }
    // Both lists are sorted before the comparison, so the order in which the folder is listed does
    // not matter.
    std::sort(kept.begin(), kept.end());

    int err = -1;
    auto f = openForReplacing(dir / "new.wav", err);
    ASSERT_TRUE(f) << err;
    writeNested(f.get());
    ASSERT_EQ(close(f.get()), 0);
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, kept);
    EXPECT_EQ(readFileBytes(dir / "keep.wav"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(RiffFiles, OpenForReadingRefusesWhatIsNotARegularFile)
{
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");

    const struct {
        const char* name;
        std::string path;
        int expectedErr;  // 0: any errno
    } cases[] = {
        {"FIFO", fifo, 0},
        {"folder", dir / "folder", 0},
        {"missing file", dir / "missing.wav", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int err = 0;
        std::unique_ptr<File> f;
        // Opening a FIFO to read normally waits until someone opens it for writing, so the call
        // goes through a helper that reports whether it came back by itself.
        EXPECT_TRUE(zv::test::returnsWithoutBlocking(fifo, [&] { f = openForReading(c.path, err); }));
        EXPECT_FALSE(f);
        EXPECT_NE(err, 0);
        // For the FIFO and the folder it is enough that some error is set; only the missing file
        // has a fixed one.
        if (c.expectedErr) {
            EXPECT_EQ(err, c.expectedErr);
        }
    }
}

TEST(RiffFiles, OpenForReadingStartsAtFirstByteAndCloseIsHarmless)
{
    TempDir dir;
    const std::string path = dir / "in.wav";
    writeFileBytes(path, readingFixture());
    int err = -1;
    auto f = openForReading(path, err);
    ASSERT_TRUE(f);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(f->position(), 0u);
    Chunk wave = typed("WAVE");
    ASSERT_EQ(findChunk(f.get(), wave, nullptr, ChunkSearch::RiffForm), ChunkResult::Ok);
    EXPECT_EQ(wave.dataOffset, 34u);
    // For a file opened to read, close() has nothing to rename or remove; the checks below make
    // sure that the folder and the bytes are as before.
    EXPECT_EQ(close(f.get()), 0);
    f.reset();
    EXPECT_EQ(readFileBytes(path), readingFixture());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.wav"});
}

}  // namespace
