// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzzes the RIFF chunk layer's reading operations over a block of memory:
// the input's leading bytes choose a sequence of chunk entries (find a RIFF
// form, a chunk, a list, or enter the chunk here), reads and leavings, nested as
// deep as the program goes (riff_program.h); the rest is the stream.
//
// Each operation's result is checked against the stream's own bytes: a chunk
// found has its header where the chunk says, stands forward of where the
// search began and inside its parent; a failed entry changes nothing; a
// read returns exactly the stream's bytes at the position; leaving a chunk lands
// past the body and its pad byte; a write is refused. Nothing may be
// allocated while the operations run.
#include "riff/riff.h"
#include "riff_program.h"

#include "riff/byte_order.h"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace {

using namespace zv::riff;
using namespace zv::fuzz;

// Entries past the sixteenth still run and get checked but are not stacked, so the sixteenth chunk
// stays the parent for later searches.
constexpr size_t kMaxDepth = 16;
// Holds the largest read a program can ask for: argument 0xFF means a negative count, so the most
// is 254 * 4096 = 1040384 bytes.
constexpr size_t kReadBuffer = 255 * 4096;

// Aborting makes the fuzzer keep the input. The step is the operation's index from 0, or the
// operation count for the check after the loop.
[[noreturn]] void Fail(size_t step, const char* what)
{
    std::fprintf(stderr, "riff: operation %zu: %s\n", step, what);
    std::abort();
}

// Per thread: only the fuzzed code is watched, not libFuzzer's own threads
// (its memory watchdog allocates now and then).
thread_local bool g_watchMalloc = false;
// Shared by all threads, but only a thread with its own g_watchMalloc set adds to it.
size_t g_mallocs = 0;

// Runs inside the allocator, so it only counts; the verdict waits until the operations are over.
void OnMalloc(const volatile void*, size_t)
{
    if (g_watchMalloc)
        ++g_mallocs;
}
void OnFree(const volatile void*) {}

uint8_t g_buffer[kReadBuffer];

bool SameChunk(const Chunk& a, const Chunk& b)
{
    return a.id == b.id && a.size == b.size && a.type == b.type && a.dataOffset == b.dataOffset &&
           a.beingWritten == b.beingWritten;
}

}  // namespace

// The hooks stay installed for the whole process. They count nothing until a run sets
// g_watchMalloc.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    return 0;
}

// Decodes one input, runs its program on a fresh File and chunk stack, and compares each result
// with the raw stream bytes. A broken rule aborts, so returning at all means every check held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t wanted = data[0] % (kMaxOps + 1);
    // Only operations held whole run: with 6 input bytes and 4 wanted, (6 - 1) / 2 = 2 run.
    const size_t ops = std::min(wanted, (size - 1) / 2);
    const uint8_t* program = data + 1;
    // The stream starts after the operations wanted, not those run. In the 6-byte example it would
    // start at byte 9, so it is clamped to the end and is empty.
    const uint8_t* s = data + 1 + 2 * wanted > data + size ? data + size : data + 1 + 2 * wanted;
    const uint64_t streamSize = static_cast<uint64_t>(data + size - s);

    // Built before watching starts, because make_unique allocates.
    File file(std::make_unique<MemoryReader>(std::span<const uint8_t>(s, streamSize)));
    Chunk stack[kMaxDepth];
    size_t depth = 0;

    g_mallocs = 0;
    g_watchMalloc = true;
    for (size_t i = 0; i < ops; ++i) {
        const Op op = static_cast<Op>(program[2 * i] % kOpCount);
        const uint8_t arg = program[2 * i + 1];
        // The low four bits pick one of 16 ids, which leaves the high bits free as flags: 0x84 is
        // "data" with the whole-stream flag.
        const FourCC id = fourCC(kIds[arg % kIds.size()]);
        const uint64_t before = file.position();
        const Chunk* top = depth ? &stack[depth - 1] : nullptr;

        switch (op) {
        case kOpFindRiff:
        case kOpFindChunk:
        case kOpFindList:
        case kOpEnterHere: {
            Chunk chunk;
            std::optional<ChunkSearch> search;  // none: the chunk here
            const Chunk* parent = top;
            if (op == kOpFindRiff) {
                search = ChunkSearch::RiffForm;
                chunk.type = id;
                // The flag works the other way round here: a form search covers the whole stream
                // unless 0x80 asks for the innermost chunk.
                if (!(arg & 0x80))
                    parent = nullptr;
            } else if (op == kOpFindChunk) {
                search = ChunkSearch::ById;
                chunk.id = id;
                if (arg & 0x80)
                    parent = nullptr;
            } else if (op == kOpFindList) {
                search = ChunkSearch::ListType;
                chunk.type = id;
            }
            // The search fills in the chunk it is given, so the request is kept to prove that a
            // failure left it untouched.
            const Chunk asked = chunk;
            const ChunkResult r =
                search ? findChunk(&file, chunk, parent, *search) : enterChunkHere(&file, chunk, parent);
            if (r != ChunkResult::Ok) {
                if (r != ChunkResult::NotFound && r != ChunkResult::ReadFailed)
                    Fail(i, "entering failed with an unknown code");
                if (!SameChunk(chunk, asked) || file.position() != before)
                    Fail(i, "a failed entry changed the chunk or the position");
                break;
            }
            // Must come first: it keeps the subtraction below from wrapping and the header loads
            // inside the stream. Only the header has to fit; the body may claim more than the
            // stream holds.
            if (chunk.dataOffset < 8 || chunk.dataOffset > streamSize)
                Fail(i, "chunk header not inside the stream");
            const uint64_t header = chunk.dataOffset - 8;
            if (header < before)
                Fail(i, "chunk found behind the position");
            if (loadLe32(s + header) != chunk.id || loadLe32(s + header + 4) != chunk.size)
                Fail(i, "chunk id or size not those at its header");
            // A RIFF or LIST header with fewer than 4 bytes after it has no type to read, and must
            // then report type 0.
            const bool typed = (chunk.id == kRiff || chunk.id == kList) && chunk.dataOffset + 4 <= streamSize;
            if (typed && loadLe32(s + chunk.dataOffset) != chunk.type)
                Fail(i, "form or list type not the one in the stream");
            if (!typed && chunk.type != 0)
                Fail(i, "a type for a chunk that has none");
            // The type counts as consumed: a RIFF header at offset 0 has its data at 8 and leaves
            // the position at 12.
            if (file.position() != chunk.dataOffset + (typed ? 4 : 0))
                Fail(i, "position not at the start of the body");
            if (chunk.beingWritten)
                Fail(i, "a chunk read is marked as written");
            // An empty search compares unequal to RiffForm, so entering the chunk here is held to
            // this bound too. The child's body may still run past the parent.
            if (parent && search != ChunkSearch::RiffForm && chunk.dataOffset > parent->dataOffset + parent->size)
                Fail(i, "chunk header runs past its parent");
            if (!search && header != before)
                Fail(i, "entered a chunk other than the one here");
            if (search == ChunkSearch::RiffForm && (chunk.id != kRiff || !typed || chunk.type != id))
                Fail(i, "found something other than the RIFF form asked for");
            if (search == ChunkSearch::ById && chunk.id != id)
                Fail(i, "found a chunk other than the one asked for");
            if (search == ChunkSearch::ListType && (chunk.id != kList || !typed || chunk.type != id))
                Fail(i, "found something other than the list asked for");
            if (depth < kMaxDepth)
                stack[depth++] = chunk;
            break;
        }
        case kOpRead:
        case kOpReadLarge: {
            int32_t count = op == kOpRead ? arg : static_cast<int32_t>(arg) * 4096;
            if (op == kOpReadLarge && arg == 0xFF)
                count = -1;
            const int32_t got = read(&file, g_buffer, count);
            if (count < 0) {
                if (got != -1 || file.position() != before)
                    Fail(i, "a negative count was not refused");
                break;
            }
            // Leaving a chunk whose size runs past the stream puts the position beyond the end,
            // where nothing is left to read.
            const uint64_t left = before < streamSize ? streamSize - before : 0;
            // A negative result turns into a huge unsigned number here, so it fails as well.
            if (static_cast<uint64_t>(got) != std::min<uint64_t>(static_cast<uint64_t>(count), left))
                Fail(i, "read returned a wrong count");
            if (got > 0 && std::memcmp(g_buffer, s + before, static_cast<size_t>(got)) != 0)
                Fail(i, "read bytes other than the stream's");
            if (file.position() != before + static_cast<uint64_t>(got))
                Fail(i, "read moved the position by other than its count");
            break;
        }
        case kOpLeave: {
            if (depth == 0)
                break;
            Chunk& chunk = stack[--depth];
            if (leaveChunk(&file, chunk) != ChunkResult::Ok)
                Fail(i, "leaving a chunk read failed");
            // Holds wherever reads or nested entries left the position: data at 20 with size 3
            // ends at 23, plus one pad byte gives 24.
            if (file.position() != chunk.dataOffset + chunk.size + (chunk.size & 1u))
                Fail(i, "leaving did not land past the body and its pad byte");
            break;
        }
        case kOpWrite: {
            bool refused = false;
            // An odd argument tries a plain write of arg >> 1 bytes, so 7 writes 3; an even one
            // tries to create a chunk.
            if (arg & 1) {
                refused = write(&file, g_buffer, arg >> 1) == -1;
            } else {
                Chunk created;
                created.id = id;
                const ChunkKind kind = (arg & 0x20)   ? ChunkKind::Riff
                                       : (arg & 0x40) ? ChunkKind::List
                                                      : ChunkKind::Plain;
                refused = beginChunk(&file, created, kind) == ChunkResult::WriteFailed && !created.beingWritten;
            }
            // A refusal must show in the result, in an unmoved position and in the stream's error
            // state.
            if (!refused || file.position() != before || file.stream().error() == 0)
                Fail(i, "a write to a reader was not refused");
            break;
        }
        // The modulo above keeps this value from occurring.
        case kOpCount: break;
        }
    }
    // Stops the count before the result is judged and the File is destroyed.
    g_watchMalloc = false;
    if (g_mallocs != 0)
        Fail(ops, "the chunk operations allocated memory");
    return 0;
}
