// SPDX-License-Identifier: GPL-3.0-or-later
// zero_writer OUT.wav
//
// The floor under a default slow-sweep save: the same 7938106 bytes in the
// same pieces (a 44-byte header, 180 blocks of 44100 bytes, a 62-byte INFO
// list), each an unbuffered write() from a zeroed buffer, into a new hidden
// file beside OUT.wav, with disk write-back started every megabyte as the
// real writer does, then fsynced, closed and renamed over it. No
// synthesis at all, so the time a real save takes beyond this one is what the
// engine costs.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr size_t kBlockBytes = 44100;  // 250 ms of 16-bit stereo at 44100 Hz
constexpr int kBlocks = 180;           // 45 s
constexpr size_t kInfoBytes = 62;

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
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "Usage: zero_writer OUT.wav\n");
        return 2;
    }
    const std::string target = argv[1];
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

    const std::vector<char> zeros(kBlockBytes, 0);
    bool ok = writeAll(fd, zeros.data(), kHeaderBytes);
    off_t written = kHeaderBytes, flushed = 0;
    for (int i = 0; ok && i < kBlocks; ++i) {
        ok = writeAll(fd, zeros.data(), kBlockBytes);
        written += kBlockBytes;
        if (written >= flushed + (1 << 20)) {
            ::sync_file_range(fd, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
            flushed = written;
        }
    }
    ok = ok && writeAll(fd, zeros.data(), kInfoBytes);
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
