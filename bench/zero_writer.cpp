// SPDX-License-Identifier: GPL-3.0-or-later
// zero_writer [--header BYTES] [--block BYTES] [--blocks N] [--last BYTES]
//             [--trailer BYTES] OUT.wav
//
// The floor under a save: a header, N blocks, a last shorter block and a
// trailer (the INFO list), each an unbuffered write() from a zeroed buffer,
// into a new hidden file beside OUT.wav, with disk write-back started every
// megabyte as the real writer does, then fsynced, closed and renamed over it.
// No synthesis at all, so the time a real save takes beyond this one is what
// the engine costs. The sizes default to a default slow-sweep save: the same
// 7938106 bytes in the same pieces (a 44-byte header, 180 blocks of 44100
// bytes, no last block, a 62-byte INFO list).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

struct Pieces {
    size_t header = 44;
    size_t block = 44100;   // 250 ms of 16-bit stereo at 44100 Hz
    uint64_t blocks = 180;  // 45 s
    size_t last = 0;
    size_t trailer = 62;
};

// The largest piece zero_writer takes: a block of the longest buffer (1.3 s
// of 8-byte frames at 192 kHz) with room to spare.
constexpr size_t kMaxPieceBytes = size_t{64} << 20;

int usage()
{
    std::fprintf(stderr, "Usage: zero_writer [--header BYTES] [--block BYTES] [--blocks N] [--last BYTES]\n"
                         "                   [--trailer BYTES] OUT.wav\n");
    return 2;
}

bool parseCount(const char* text, uint64_t limit, uint64_t& value)
{
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > limit)
        return false;
    value = v;
    return true;
}

int fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "zero_writer: %s (%s): %s\n", what, path.c_str(), std::strerror(errno));
    return 1;
}

bool writeAll(int fd, const char* bytes, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::write(fd, bytes, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        bytes += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Pieces pieces;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        uint64_t value = 0;
        if (option.size() > 2 && option.starts_with("--")) {
            const uint64_t limit = option == "--blocks" ? UINT64_MAX : kMaxPieceBytes;
            if (i + 1 >= argc || !parseCount(argv[++i], limit, value))
                return usage();
            if (option == "--header")
                pieces.header = value;
            else if (option == "--block")
                pieces.block = value;
            else if (option == "--blocks")
                pieces.blocks = value;
            else if (option == "--last")
                pieces.last = value;
            else if (option == "--trailer")
                pieces.trailer = value;
            else
                return usage();
        } else if (!out && argv[i][0] != '\0') {
            out = argv[i];
        } else {
            return usage();
        }
    }
    if (!out)
        return usage();
    const std::string target = out;
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = target.substr(folder.size());
    if (base.empty()) {
        errno = EISDIR;
        return fail("cannot create", target);
    }

    // A fresh hidden name in the target's folder, as a real save makes.
    std::random_device rd;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(rd()));
        temp = folder + "." + base + suffix + ".part";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail("cannot create", temp);

    const std::vector<char> zeros(std::max({pieces.header, pieces.block, pieces.last, pieces.trailer}), 0);
    bool ok = writeAll(fd, zeros.data(), pieces.header);
    off_t written = static_cast<off_t>(pieces.header), flushed = 0;
    const auto writeBlock = [&](size_t bytes) {
        ok = writeAll(fd, zeros.data(), bytes);
        written += static_cast<off_t>(bytes);
        if (written >= flushed + (1 << 20)) {
            ::sync_file_range(fd, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
            flushed = written;
        }
    };
    for (uint64_t i = 0; ok && i < pieces.blocks; ++i)
        writeBlock(pieces.block);
    if (ok && pieces.last > 0)
        writeBlock(pieces.last);
    ok = ok && writeAll(fd, zeros.data(), pieces.trailer);
    ok = ok && ::fsync(fd) == 0;
    if (!ok) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = err;
        return fail("cannot write", temp);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        return fail("cannot close", temp);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        return fail("cannot rename onto", target);
    }
    return 0;
}
