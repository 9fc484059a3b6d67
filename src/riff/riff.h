// SPDX-License-Identifier: GPL-3.0-or-later
// RIFF files, read and written chunk by chunk.
//
// The operations take a File pointer that may be null: every call with a null
// handle fails without effect, so a writer whose file could not be created can
// run its usual sequence of calls harmlessly.
//
// Sizes read from a file are never trusted: searching and skipping is bounded
// by the enclosing chunk and by the real end of the stream, nothing is
// allocated from a size field, and all offset arithmetic is 64-bit so a size
// near 4 GiB cannot wrap. A search also gives up after kMaxChunksSearched
// chunks, so a file of any length made of tiny or empty chunks (all zero
// bytes, say) is judged in milliseconds.
#pragma once

#include "riff/stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zv::riff {

using FourCC = uint32_t;

constexpr FourCC makeFourCC(char a, char b, char c, char d)
{
    return static_cast<FourCC>(static_cast<uint8_t>(a)) | static_cast<FourCC>(static_cast<uint8_t>(b)) << 8 |
           static_cast<FourCC>(static_cast<uint8_t>(c)) << 16 | static_cast<FourCC>(static_cast<uint8_t>(d)) << 24;
}

// Four-character code of a text of up to four characters, case kept, padded
// with blanks ("fmt" -> "fmt "). Longer texts are cut to four.
FourCC fourCC(std::string_view text);
// The four characters of a code, as they stand in the file.
std::string fourCCText(FourCC code);

inline constexpr FourCC kRiff = makeFourCC('R', 'I', 'F', 'F');
inline constexpr FourCC kList = makeFourCC('L', 'I', 'S', 'T');

// The most chunks one search steps over before it reports the chunk missing:
// far more than any real file holds (a WAVE file has a handful), few enough
// to walk in a few milliseconds.
inline constexpr uint32_t kMaxChunksSearched = uint32_t{1} << 21;

// A chunk as entered or created. dataOffset is where the body begins; for
// RIFF and LIST chunks the body begins with their four-byte type.
struct Chunk {
    FourCC id = 0;
    uint32_t size = 0;
    FourCC type = 0;
    uint64_t dataOffset = 0;
    bool beingWritten = false;  // begun by beginChunk: leaveChunk fixes its size
};

// What findChunk looks for.
enum class ChunkSearch {
    ById,      // chunk.id within the parent
    RiffForm,  // a RIFF chunk of form chunk.type, at the top level
    ListType,  // a LIST chunk of type chunk.type within the parent
};

// What beginChunk writes.
enum class ChunkKind {
    Plain,  // chunk.id
    Riff,   // a RIFF chunk of form chunk.type
    List,   // a LIST chunk of type chunk.type
};

// Results of findChunk, enterChunkHere, beginChunk and leaveChunk.
enum class ChunkResult {
    Ok,
    NoFile,       // the File pointer was null
    NotFound,     // no such chunk before the end of the parent or the stream
    ReadFailed,   // a chunk header could not be read whole
    WriteFailed,  // the stream refused a write
};

class File {
public:
    explicit File(std::unique_ptr<Stream> stream) : m_stream(std::move(stream)) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    Stream& stream() { return *m_stream; }
    uint64_t position() const { return m_position; }

private:
    friend std::unique_ptr<File> openForReplacing(const std::string&, int&);
    friend std::unique_ptr<File> writeSequentially(int);
    friend ChunkResult findChunk(File*, Chunk&, const Chunk*, ChunkSearch);
    friend ChunkResult enterChunkHere(File*, Chunk&, const Chunk*);
    friend int32_t read(File*, void*, int32_t);
    friend ChunkResult beginChunk(File*, Chunk&, ChunkKind);
    friend int32_t write(File*, const void*, int32_t);
    friend ChunkResult leaveChunk(File*, Chunk&);
    friend int close(File*);

    std::unique_ptr<Stream> m_stream;
    uint64_t m_position = 0;
    // The target's folder, opened once: every later step works in it, so a
    // folder renamed or replaced meanwhile still gets the file or loses the
    // temporary one.
    int m_folder = -1;
    std::string m_tempName;     // a file being written beside its target
    std::string m_targetName;   // replaced by the temporary file on close()
    int m_pendingSlot = -1;     // where a signal handler finds m_tempName
    bool m_sequential = false;  // written straight to a descriptor
    // The file being replaced, as it was when the temporary file was made.
    bool m_targetExisted = false;
    uint32_t m_targetMode = 0;
    uint32_t m_targetOwner = 0;
    uint32_t m_targetGroup = 0;
    uint64_t m_targetLinks = 0;
};

// Opens a file for reading from its first byte. Null and err (an errno
// value) set when it cannot be opened or is not a regular file.
std::unique_ptr<File> openForReading(const std::string& path, int& err);

// What an existing path names, symbolic links followed, when that is not a
// regular file: "a folder", "a FIFO or pipe", "a character device", "a block
// device", "a socket". "" for a regular file and where nothing is.
std::string nonRegularKind(const std::string& path);

// Why path could not be opened or created, in the system's words: err's
// text, or for EINVAL where something other than a regular file stands,
// "Not a regular file (" and what it is ")".
std::string openFailureCause(const std::string& path, int err);

// Creates a file to be written. The bytes go to a new temporary file in the
// same folder, under a hidden name made from the target's and cut to fit the
// longest name allowed; close() flushes it to the disk and only then renames
// it over path. Destroying the File without a successful close() removes the
// temporary file, so a failed write never leaves a partial file and never
// touches an existing file at path. An existing file that may not be written
// is refused, and so is anything that is not a regular file (EISDIR for a
// folder, EINVAL for the rest: see nonRegularKind), before anything is
// written: a FIFO's reader or a device must not find a file in its place. A
// symbolic link is written through: its file is replaced and the link kept.
// The new file keeps the old one's permission bits, and its owner and group
// as far as this process may give them. A file with more than one name (hard
// links) is not replaced but written over in place once the temporary file
// is complete, so that every name sees the new bytes; room for them is taken
// first, so a full disk refuses the copy before it has begun. The folder is
// opened once, here, and every later step (the rename, the removal of the
// temporary file, the flush of the folder) is made in the folder so opened,
// whatever happens to its name meanwhile. Temporary files of earlier saves
// left in the folder (by a crash, say) are removed once a day old: regular
// files of this user named exactly as ours are. Null and err set on failure.
std::unique_ptr<File> openForReplacing(const std::string& path, int& err);

// Removes the temporary files of the replacements now under way, for the
// handler of a signal that ends the program. Async-signal-safe: it only
// calls unlinkat() on the folders and names set aside in static memory as
// the files were made.
void removeTemporaryFiles();

// From now on every signal whose default action ends the program, other
// than those that report a fault of the program itself, runs
// removeTemporaryFiles first and then ends it as the signal would have (a
// shell reports 128 + the signal's number): SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGIO, SIGPWR, SIGSTKFLT and the real-time signals. Only a signal that
// still has its default action is taken: one this process was started with
// ignored (nohup, a background job, a SIGPIPE ignored by the parent) stays
// ignored, and a handler of someone else's is kept. SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP and SIGSYS are left to crash reporters and
// debuggers; what such a crash leaves behind goes a day later (see
// openForReplacing).
void removeTemporaryFilesOnSignals();

// Writes a file straight to descriptor fd (a pipe, say), which stays open,
// from its first byte on and never going back (see SequentialWriter): every
// chunk must be begun with the size it will have. leaveChunk then writes no
// size again, and fails if the body turned out otherwise.
std::unique_ptr<File> writeSequentially(int fd);

// Enters a chunk found by a search. RiffForm: searches the top-level chunks
// from the current position for a RIFF chunk of form type chunk.type (parent
// is not looked at). ById: searches forward from the current position,
// within parent (or the whole stream), for chunk.id, skipping other chunks.
// ListType: likewise for a LIST chunk of type chunk.type. On success the
// position stands at the start of the body (after the type of a RIFF or LIST
// chunk) and chunk is filled in. A search that has stepped over
// kMaxChunksSearched chunks without a match fails with NotFound. Chunk
// headers are read from the stream a window at a time, not one read per
// chunk.
ChunkResult findChunk(File* file, Chunk& chunk, const Chunk* parent, ChunkSearch search);

// Enters the chunk at the current position, which must begin within parent
// (or the stream), as findChunk enters the chunk it finds.
ChunkResult enterChunkHere(File* file, Chunk& chunk, const Chunk* parent);

// Reads up to count bytes at the position and advances it. Returns the
// count read, or -1 (no handle, negative count).
int32_t read(File* file, void* buffer, int32_t count);

// Writes a chunk header at the position: chunk.id and chunk.size as a
// provisional size; for ChunkKind::Riff or List the id RIFF or LIST and
// chunk.type after it. Records where the body begins.
ChunkResult beginChunk(File* file, Chunk& chunk, ChunkKind kind = ChunkKind::Plain);

// Writes count bytes at the position and advances it. Returns count, or -1.
int32_t write(File* file, const void* buffer, int32_t count);

// Leaves a chunk. For a chunk that was read, the position moves past its body
// and pad byte. For a chunk that was begun, its size becomes the length of
// the body written, a zero pad byte follows an odd body, and writing goes on
// after it. In a stream that cannot go back, the size given at beginChunk
// must already be that length.
ChunkResult leaveChunk(File* file, Chunk& chunk);

// Finishes a file. For a file from openForReplacing: 0 once every byte is on the
// disk under its final name, otherwise the errno value of the first failure
// (an earlier write included) with the temporary file removed; a failure
// while a file with several names is written over in place leaves it partly
// written. For a file opened for reading: 0. For a file from
// writeSequentially: the errno value of the first failed write, or 0. EBADF
// for a null handle.
int close(File* file);

}  // namespace zv::riff
