// SPDX-License-Identifier: GPL-3.0-or-later
// Saves that cannot be made, or fail part way: each file operation failed in
// turn below the file layer, and real failures (a full or read-only file
// system mounted by the test, folders and files we may not write, a folder
// taken away mid-save). The message names the path and says why, an existing
// file keeps its bytes, nothing is left half-written, and the next save works.

#include "support/child_process.h"
#include "engine/signal_choices.h"
#include "fault_injection.h"
#include "engine/signal_engine.h"
#include "support/scratch_mounts.h"
#include "support/test_support.h"
#include "engine/wave_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <iostream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

using namespace zv;
using zv::test::Call;
using zv::test::FaultPlan;
using zv::test::InjectedFault;
using zv::test::readFileBytes;
using zv::test::RecordingHost;
using zv::test::ScratchMount;
using zv::test::TempDir;
using zv::test::writeFileBytes;

constexpr const char* kDate = "2024-05-06";

std::vector<uint8_t> pattern(size_t bytes)
{
    std::vector<uint8_t> b(bytes);
    for (size_t k = 0; k < b.size(); ++k)
        b[k] = static_cast<uint8_t>(k * 13 + 5);
    return b;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names in a folder, hidden ones too, sorted.
std::vector<std::string> names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t freeBytes(const std::string& folder)
{
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Frames of the start-up signal, a fast smooth sweep.
constexpr uint32_t kStartUpFrames = 57319;

// What other programs make of a saved file: "" when Python's wave module and
// sox both read `frames` stereo 16-bit frames at 44100 Hz holding exactly the
// samples of the data chunk, else what went wrong.
std::string outsideReadersComplaint(const std::string& path, uint32_t frames)
{
    const std::vector<uint8_t> file = readFileBytes(path);
    if (file.size() < 44 + 4ull * frames)
        return "the file is shorter than its samples";
    const std::string samples(file.begin() + 44, file.begin() + 44 + 4 * frames);

    const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const char* script = R"(
import sys, wave
path, frames = sys.argv[1], int(sys.argv[2])
with wave.open(path, "rb") as w:
    seen = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype())
    samples = w.readframes(w.getnframes())
if seen != (2, 2, 44100, frames, "NONE"):
    sys.exit("python wave reads %r" % (seen,))
if samples != open(path, "rb").read()[44:44 + 4 * frames]:
    sys.exit("python wave reads other samples than the data chunk holds")
)";
    const auto py = zv::test::runChild({python, "-c", script, path, std::to_string(frames)});
    if (py.exitCode != 0)
        return "python: " + py.err;

    const auto info = zv::test::runChild({"sox", "--i", path});
    for (const char* line : {"Channels       : 2", "Sample Rate    : 44100", "Precision      : 16-bit",
                             "Sample Encoding: 16-bit Signed Integer PCM"})
        if (info.exitCode != 0 || !contains(info.out, line))
            return "sox --i does not say \"" + std::string(line) + "\": " + info.out + info.err;
    // The samples as sox decodes them, raw in the file's own encoding.
    const auto raw = zv::test::runChild({"sox", "-V2", path, "-t", "raw", "-"});
    if (raw.exitCode != 0 || contains(raw.err, "WARN") || contains(raw.err, "FAIL"))
        return "sox: " + raw.err;
    if (raw.out != samples)
        return "sox decodes " + std::to_string(raw.out.size()) + " bytes of other samples than the data chunk's";
    return "";
}

struct SaveFailure : ::testing::Test {
    RecordingHost host;
    SignalSettings settings;
    SignalEngine engine{settings, host};
    TempDir dir;
};

TEST_F(SaveFailure, MissingFolder)
{
    const std::string path = dir / "no-such-folder/out.wav";
    const SaveResult r = saveWaveFile(engine, path, kDate);
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.message, "Cannot create wave file (" + path + "): No such file or directory");
    EXPECT_TRUE(dir.entries().empty());
}

// Whether named plainly or with a trailing slash, a folder is not replaced.
TEST_F(SaveFailure, TargetIsAFolder)
{
    std::filesystem::create_directory(dir / "target.wav");
    writeFileBytes(dir / "target.wav/inside", pattern(10));
    for (const std::string& path : {dir / "target.wav", dir / "target.wav/"}) {
        SCOPED_TRACE(path);
        const SaveResult r = saveWaveFile(engine, path, kDate);
        EXPECT_FALSE(r.saved);
        EXPECT_TRUE(contains(r.message, "(" + path + ")")) << r.message;
        EXPECT_TRUE(contains(r.message, "Is a directory")) << r.message;
        EXPECT_TRUE(std::filesystem::is_directory(dir / "target.wav"));
        EXPECT_EQ(readFileBytes(dir / "target.wav/inside"), pattern(10));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"target.wav"});
        std::vector<std::string> inside;
        for (const auto& e : std::filesystem::directory_iterator(dir / "target.wav"))
            inside.push_back(e.path().filename().string());
        EXPECT_EQ(inside, std::vector<std::string>{"inside"});
    }
}

// Only a regular file (or a link to one) is replaced: a FIFO's reader, a
// device or a socket must not find a wave file in its place. The message names
// the path and what it is, and nothing is created beside it.
TEST_F(SaveFailure, TargetThatIsNotARegularFileIsRefused)
{
    namespace fs = std::filesystem;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "link-to-fifo");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A node of our own like /dev/null: only root may make one.
    const bool device = ::mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    const struct {
        const char* name;
        const char* kind;
        fs::file_type type;
    } cases[] = {
        {"fifo", "a FIFO or pipe", fs::file_type::fifo},
        {"link-to-fifo", "a FIFO or pipe", fs::file_type::fifo},
        {"socket", "a socket", fs::file_type::socket},
        {"device", "a character device", fs::file_type::character},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type == fs::file_type::character && !device) {
            std::cout << "no device node made (" << std::strerror(errno) << "), its case skipped\n";
            continue;
        }
        const std::string path = dir / c.name;
        const std::vector<std::string> before = names(dir.path);
        const SaveResult r = saveWaveFile(engine, path, kDate);
        EXPECT_FALSE(r.saved);
        EXPECT_EQ(r.message, "Cannot create wave file (" + path + "): Not a regular file (" + c.kind + ")");
        EXPECT_EQ(fs::status(path).type(), c.type);
        EXPECT_EQ(names(dir.path), before);
    }
    ::close(sock);
}

// Caps the size of any file this process writes, for the life of the object.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes)
    {
        // Past the cap a write fails with EFBIG instead of killing the process.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        m_active = ::getrlimit(RLIMIT_FSIZE, &m_old) == 0;
        rlimit capped = m_old;
        capped.rlim_cur = bytes;
        m_active = m_active && ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    ~FileSizeCap()
    {
        if (m_active)
            ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool active() const { return m_active; }

private:
    rlimit m_old{};
    bool m_active = false;
    void (*m_oldHandler)(int) = SIG_DFL;
};

TEST_F(SaveFailure, WriteFailingPartWayKeepsTheOldFile)
{
    engine.settings().kind = SignalKind::Slow;  // 7.9 MB with the start-up steps
    const std::string path = dir / "out.wav";
    const std::vector<uint8_t> old = pattern(5000);
    writeFileBytes(path, old);

    SaveResult r;
    {
        FileSizeCap cap(100000);
        ASSERT_TRUE(cap.active());
        r = saveWaveFile(engine, path, kDate);
    }
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.message, "Error writing wave file (" + path + "): File too large");
    EXPECT_EQ(readFileBytes(path), old);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});

    // The cap is gone again: the same folder takes the whole file now.
    engine.settings().kind = SignalKind::FastSmooth;
    const SaveResult again = saveWaveFile(engine, path, kDate);
    EXPECT_TRUE(again.saved) << again.message;
    EXPECT_EQ(std::filesystem::file_size(path), 229382u);
}

TEST_F(SaveFailure, WriteFailingPartWayLeavesNothingWhereNoFileWas)
{
    engine.settings().kind = SignalKind::Slow;
    SaveResult r;
    {
        FileSizeCap cap(100000);
        ASSERT_TRUE(cap.active());
        r = saveWaveFile(engine, dir / "new.wav", kDate);
    }
    EXPECT_FALSE(r.saved);
    EXPECT_TRUE(contains(r.message, "File too large")) << r.message;
    EXPECT_TRUE(dir.entries().empty());
}

// A longer file is replaced by a shorter one without any of its tail left.
TEST_F(SaveFailure, SaveOverAnExistingFileReplacesItWhole)
{
    const SaveResult fresh = saveWaveFile(engine, dir / "fresh.wav", kDate);
    ASSERT_TRUE(fresh.saved) << fresh.message;
    const std::vector<uint8_t> expected = readFileBytes(dir / "fresh.wav");
    ASSERT_EQ(expected.size(), 229382u);

    RecordingHost host2;
    SignalSettings g2Settings;
    SignalEngine g2{g2Settings, host2};
    const std::string path = dir / "out.wav";
    writeFileBytes(path, pattern(expected.size() + 70000));
    const SaveResult r = saveWaveFile(g2, path, kDate);
    ASSERT_TRUE(r.saved) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(readFileBytes(path), expected);
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.wav", "out.wav"}));
}

// Saving to a symbolic link replaces the file it names and keeps the link;
// a link to nothing is replaced by the file.
TEST_F(SaveFailure, SaveThroughASymbolicLinkKeepsTheLink)
{
    namespace fs = std::filesystem;
    fs::create_directory(dir / "real");
    writeFileBytes(dir / "real/target.wav", pattern(1000));
    fs::create_symlink("real/target.wav", dir / "link.wav");
    fs::create_symlink("real/nothing.wav", dir / "dangling.wav");

    const SaveResult r = saveWaveFile(engine, dir / "link.wav", kDate);
    ASSERT_TRUE(r.saved) << r.message;
    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
    EXPECT_EQ(readFileBytes(dir / "real/target.wav").size(), 229382u);
    EXPECT_EQ(readFileBytes(dir / "link.wav"), readFileBytes(dir / "real/target.wav"));

    const SaveResult d = saveWaveFile(engine, dir / "dangling.wav", kDate);
    ASSERT_TRUE(d.saved) << d.message;
    EXPECT_FALSE(fs::is_symlink(dir / "dangling.wav"));
    EXPECT_EQ(readFileBytes(dir / "dangling.wav").size(), 229382u);

    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling.wav", "link.wav", "real"}));
    std::vector<std::string> inside;
    for (const auto& e : fs::directory_iterator(dir / "real"))
        inside.push_back(e.path().filename().string());
    EXPECT_EQ(inside, std::vector<std::string>{"target.wav"});
}

// A save keeps what the replaced file was: its permission bits (a private
// file stays private), its owner and group where the process may give them
// (root may), and every name of a file with several: such a file is written
// over in place, so each hard link sees the new bytes.
TEST_F(SaveFailure, ReplacingKeepsModeOwnerAndLinks)
{
    const SaveResult fresh = saveWaveFile(engine, dir / "fresh.wav", kDate);
    ASSERT_TRUE(fresh.saved) << fresh.message;
    const std::vector<uint8_t> expected = readFileBytes(dir / "fresh.wav");

    constexpr uint32_t kNobody = 65534;
    const struct {
        const char* name;
        mode_t mode;
        bool nobodys;  // owned by user and group nobody (made so as root only)
        bool linked;   // a second name, other.wav
    } cases[] = {
        {"private file", 0600, false, false},    {"group may read", 0640, false, false},
        {"all may run it", 0755, false, false},  {"file of nobody", 0640, true, false},
        {"hard-linked file", 0600, false, true}, {"hard-linked file of nobody", 0604, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir / c.name;
        std::filesystem::create_directory(folder);
        const std::string path = folder + "/out.wav";
        writeFileBytes(path, pattern(5000));
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.nobodys && ::chown(path.c_str(), kNobody, kNobody) != 0) {
            std::cout << "cannot give a file to nobody (" << std::strerror(errno) << "), case skipped\n";
            continue;
        }
        if (c.linked) {
            ASSERT_EQ(::link(path.c_str(), (folder + "/other.wav").c_str()), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        const SaveResult r = saveWaveFile(engine, path, kDate);
        ASSERT_TRUE(r.saved) << r.message;
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_TRUE(readFileBytes(path) == expected);
        if (c.linked) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_nlink, 2u);
            EXPECT_TRUE(readFileBytes(folder + "/other.wav") == expected);
            EXPECT_EQ(names(folder), (std::vector<std::string>{"other.wav", "out.wav"}));
        } else {
            EXPECT_EQ(names(folder), std::vector<std::string>{"out.wav"});
        }
    }
}

// A file with several names is written over in place, so a full disk must
// refuse it before the first byte of the copy: both names keep the old bytes.
TEST_F(SaveFailure, HardLinkedFileOnAFullDiskKeepsItsBytes)
{
    const std::string disk = dir / "disk";
    std::filesystem::create_directory(disk);
    // Room for the old file and the temporary one, not for a second copy.
    ScratchMount mount(disk, "size=400k");
    if (!mount.error().empty())
        GTEST_SKIP() << mount.error();
    const std::string path = disk + "/out.wav";
    const std::vector<uint8_t> old = pattern(1000);
    writeFileBytes(path, old);
    ASSERT_EQ(::link(path.c_str(), (disk + "/other.wav").c_str()), 0);

    const SaveResult r = saveWaveFile(engine, path, kDate);
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.message, "Error writing wave file (" + path + "): No space left on device");
    EXPECT_EQ(readFileBytes(path), old);
    EXPECT_EQ(readFileBytes(disk + "/other.wav"), old);
    EXPECT_EQ(names(disk), (std::vector<std::string>{"other.wav", "out.wav"}));
}

// RIFF sizes are 32-bit: a file of 4 GiB or more could not state its length.
// Each step of 1300 ms is 229320 bytes; 18729 steps still fit, 18730 do not.
TEST_F(SaveFailure, SweepTooLargeForAWaveFileIsRefusedUpFront)
{
    struct {
        SignalKind kind;
        int32_t steps;
        int32_t stepMs;
    } const cases[] = {
        {SignalKind::Slow, 20000, 1300},
        {SignalKind::Slow, 18730, 1300},
        {SignalKind::Programmed, 18730, 1300},
        {SignalKind::Slow, INT32_MAX, 1300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(signalKindText(c.kind)) + ": " + std::to_string(c.steps) + " x " +
                     std::to_string(c.stepMs));
        engine.settings().kind = c.kind;
        engine.settings().steps.count = c.steps;
        engine.settings().steps.stepMs = c.stepMs;
        const std::string path = dir / "huge.wav";
        const SaveResult r = saveWaveFile(engine, path, kDate);
        EXPECT_FALSE(r.saved);
        EXPECT_TRUE(contains(r.message, "(" + path + ")")) << r.message;
        EXPECT_TRUE(contains(r.message, "more than a wave file can hold")) << r.message;
        EXPECT_TRUE(dir.entries().empty());
        EXPECT_TRUE(host.messages.empty());
    }
}

// ---------------------------------------------------------------------------
// Each file operation failing in turn, injected below the file layer.

TEST_F(SaveFailure, EachFailingFileOperationIsReportedAndLosesNothing)
{
    TempDir refDir;
    const SaveResult ref = saveWaveFile(engine, refDir / "reference.wav", kDate);
    ASSERT_TRUE(ref.saved) << ref.message;
    const std::vector<uint8_t> reference = readFileBytes(refDir / "reference.wav");
    ASSERT_EQ(reference.size(), 229382u);
    EXPECT_EQ(outsideReadersComplaint(refDir / "reference.wav", kStartUpFrames), "");

    const std::string folder = dir.path.string();
    const std::string path = dir / "out.wav";
    // How many calls of each kind a save makes, and proof that they reach
    // the test's wrappers: without it every row below would pass unfaulted.
    int writes = 0;
    {
        InjectedFault counting(folder, {Call::Write, 0});
        ASSERT_TRUE(saveWaveFile(engine, path, kDate).saved);
        writes = counting.calls(Call::Write);
        for (const Call call : {Call::Open, Call::Sync, Call::Close, Call::Rename, Call::FolderSync})
            EXPECT_EQ(counting.calls(call), 1) << "call kind " << static_cast<int>(call);
    }
    // The header, the samples, the LIST/INFO chunk.
    ASSERT_GE(writes, 3) << "the file layer's calls do not reach the test's wrappers";

    const std::string creating = "Cannot create wave file (" + path + "): ";
    const std::string writing = "Error writing wave file (" + path + "): ";
    const struct {
        const char* name;
        FaultPlan plan;
        std::string message;  // "" when the save must succeed all the same
    } cases[] = {
        {"create refused", {Call::Open, 1, EACCES}, creating + "Permission denied"},
        {"no descriptor left", {Call::Open, 1, EMFILE}, creating + "Too many open files"},
        {"first write", {Call::Write, 1, EIO}, writing + "Input/output error"},
        {"disk full part way", {Call::Write, writes / 2, ENOSPC}, writing + "No space left on device"},
        {"last write, the LIST/INFO chunk", {Call::Write, writes, EIO}, writing + "Input/output error"},
        {"every write", {Call::Write, 1, EIO, INT_MAX}, writing + "Input/output error"},
        {"flush to disk", {Call::Sync, 1, EIO}, writing + "Input/output error"},
        {"flush finds the disk full", {Call::Sync, 1, ENOSPC}, writing + "No space left on device"},
        {"close", {Call::Close, 1, EIO}, writing + "Input/output error"},
        {"rename", {Call::Rename, 1, EPERM}, writing + "Operation not permitted"},
        // The file is in place by then: a folder that cannot be flushed does
        // not undo the save.
        {"folder flush", {Call::FolderSync, 1, EIO}, ""},
        // Not failures: the write is taken up again where it stopped.
        {"interrupted writes", {Call::Write, 1, EINTR, 3}, ""},
        {"every write short", {Call::Write, 1, 0, INT_MAX}, ""},
    };
    const std::vector<uint8_t> old = pattern(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(path, old);
        SaveResult r;
        {
            InjectedFault fault(folder, c.plan);
            r = saveWaveFile(engine, path, kDate);
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(r.saved, c.message.empty());
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(readFileBytes(path), c.message.empty() ? reference : old);
        EXPECT_EQ(names(folder), std::vector<std::string>{"out.wav"});

        // Nothing stays broken: the same save again is whole.
        const SaveResult again = saveWaveFile(engine, path, kDate);
        EXPECT_TRUE(again.saved) << again.message;
        EXPECT_EQ(readFileBytes(path), reference);
    }
}

// A save of 16 MiB or more writes its batches on a thread of its own: a
// write that fails there ends the save as one on the owner's thread does,
// with nothing lost and nothing left behind, and the next save is whole.
TEST_F(SaveFailure, ALongSaveWhoseWritingThreadFailsLosesNothing)
{
    engine.settings().kind = SignalKind::Slow;
    engine.settings().format = {96000, SampleFormat::S24};  // 26 MB
    TempDir refDir;
    ASSERT_TRUE(saveWaveFile(engine, refDir / "reference.wav", kDate).saved);
    const std::vector<uint8_t> reference = readFileBytes(refDir / "reference.wav");
    ASSERT_GT(reference.size(), size_t{16} << 20);

    const std::string folder = dir.path.string();
    const std::string path = dir / "out.wav";
    int writes = 0;
    {
        InjectedFault counting(folder, {Call::Write, 0});
        ASSERT_TRUE(saveWaveFile(engine, path, kDate).saved);
        writes = counting.calls(Call::Write);
    }
    // The header, a batch of a megabyte or more at a time, the LIST/INFO chunk.
    ASSERT_GE(writes, 20);
    const std::string writing = "Error writing wave file (" + path + "): ";
    const struct {
        const char* name;
        FaultPlan plan;
    } cases[] = {
        {"the first batch", {Call::Write, 2, EIO}},
        {"disk full part way", {Call::Write, writes / 2, ENOSPC}},
        {"the last batch", {Call::Write, writes - 1, EIO}},
        {"every write from the third", {Call::Write, 3, EIO, INT_MAX}},
    };
    const std::vector<uint8_t> old = pattern(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(path, old);
        SaveResult r;
        {
            InjectedFault fault(folder, c.plan);
            r = saveWaveFile(engine, path, kDate);
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_FALSE(r.saved);
        EXPECT_EQ(r.message, writing + std::strerror(c.plan.error));
        EXPECT_EQ(readFileBytes(path), old);
        EXPECT_EQ(names(folder), std::vector<std::string>{"out.wav"});
    }
    // A sweep's save runs the oscillators on from the last render: from the
    // start again, it holds the reference's samples.
    engine.resetPhases();
    const SaveResult again = saveWaveFile(engine, path, kDate);
    EXPECT_TRUE(again.saved) << again.message;
    EXPECT_TRUE(readFileBytes(path) == reference);
}

// The folder's entries are flushed after the rename, so the flush is the one
// that makes the new name survive a crash: as it is made, the target already
// holds the saved file and the temporary name is gone, with or without an
// earlier file under that name.
TEST_F(SaveFailure, FolderIsFlushedAfterTheRename)
{
    TempDir refDir;
    ASSERT_TRUE(saveWaveFile(engine, refDir / "reference.wav", kDate).saved);
    const std::vector<uint8_t> reference = readFileBytes(refDir / "reference.wav");
    const std::string folder = dir.path.string();
    const std::string path = dir / "out.wav";
    for (const bool earlierFile : {false, true}) {
        SCOPED_TRACE(earlierFile ? "over an earlier file" : "a new file");
        std::filesystem::remove(path);
        if (earlierFile)
            writeFileBytes(path, pattern(5000));
        std::vector<std::string> namesAtFlush;
        std::vector<uint8_t> bytesAtFlush;
        FaultPlan plan{Call::FolderSync, 1, 0};
        plan.fails = false;
        plan.before = [&] {
            namesAtFlush = names(folder);
            bytesAtFlush = readFileBytes(path);
        };
        SaveResult r;
        {
            InjectedFault fault(folder, plan);
            r = saveWaveFile(engine, path, kDate);
            EXPECT_TRUE(fault.fired());
            EXPECT_EQ(fault.calls(Call::FolderSync), 1);
        }
        EXPECT_TRUE(r.saved) << r.message;
        EXPECT_EQ(namesAtFlush, std::vector<std::string>{"out.wav"});
        EXPECT_EQ(bytesAtFlush, reference);
    }
}

// ---------------------------------------------------------------------------
// Real failures of the file system.

// A disk that fills: the headers fit and the samples do not, or not even a
// new file can be made. Room made again, the next save is whole.
TEST_F(SaveFailure, FullDisk)
{
    const struct {
        const char* name;
        const char* options;
        bool fillBytes;  // else the filler takes the last file
        std::string message;
    } cases[] = {
        {"no room for the samples", "size=512k", true, "Error writing wave file"},
        {"no file left to make", "size=512k,nr_inodes=3", false, "Cannot create wave file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = dir / "disk";
        std::filesystem::create_directory(disk);
        ScratchMount mount(disk, c.options);
        if (!mount.error().empty())
            GTEST_SKIP() << mount.error();
        const std::string path = disk + "/out.wav";
        const std::vector<uint8_t> old = pattern(100000);
        writeFileBytes(path, old);
        const uint64_t free = freeBytes(disk);
        ASSERT_GT(free, 65536u);
        writeFileBytes(disk + "/filler", std::vector<uint8_t>(c.fillBytes ? free - 65536 : 1));
        ASSERT_EQ(names(disk), (std::vector<std::string>{"filler", "out.wav"}));
        const uint64_t freeBefore = freeBytes(disk);

        for (const SignalKind kind : {SignalKind::FastSmooth, SignalKind::Slow}) {
            SCOPED_TRACE(int(kind));
            engine.settings().kind = kind;
            const SaveResult r = saveWaveFile(engine, path, kDate);
            EXPECT_FALSE(r.saved);
            EXPECT_EQ(r.message, c.message + " (" + path + "): No space left on device");
            EXPECT_EQ(readFileBytes(path), old);
            EXPECT_EQ(names(disk), (std::vector<std::string>{"filler", "out.wav"}));
            EXPECT_EQ(freeBytes(disk), freeBefore);  // the partial file's room is given back
        }

        std::filesystem::remove(disk + "/filler");
        engine.settings().kind = SignalKind::FastSmooth;
        const SaveResult r = saveWaveFile(engine, path, kDate);
        EXPECT_TRUE(r.saved) << r.message;
        EXPECT_EQ(names(disk), std::vector<std::string>{"out.wav"});
        EXPECT_EQ(std::filesystem::file_size(path), 229382u);
        EXPECT_EQ(outsideReadersComplaint(path, kStartUpFrames), "");
    }
}

TEST_F(SaveFailure, ReadOnlyFileSystem)
{
    const std::string disk = dir / "disk";
    std::filesystem::create_directory(disk);
    ScratchMount mount(disk, "size=1m");
    if (!mount.error().empty())
        GTEST_SKIP() << mount.error();
    const std::string path = disk + "/out.wav";
    const std::vector<uint8_t> old = pattern(5000);
    writeFileBytes(path, old);
    ASSERT_EQ(mount.setReadOnly(true), "");

    const SaveResult r = saveWaveFile(engine, path, kDate);
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.message, "Cannot create wave file (" + path + "): Read-only file system");
    EXPECT_EQ(readFileBytes(path), old);
    EXPECT_EQ(names(disk), std::vector<std::string>{"out.wav"});

    ASSERT_EQ(mount.setReadOnly(false), "");
    const SaveResult again = saveWaveFile(engine, path, kDate);
    EXPECT_TRUE(again.saved) << again.message;
    EXPECT_EQ(names(disk), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(outsideReadersComplaint(path, kStartUpFrames), "");
}

// Saves as an ordinary user would. Root may write into any folder, so as
// root the save runs in a child process that has become user "nobody".
// Empty, with the reason in `why`, when that cannot be arranged.
std::optional<SaveResult> saveAsOrdinaryUser(SignalEngine& engine, const std::string& path, std::string& why)
{
    if (::geteuid() != 0)
        return saveWaveFile(engine, path, kDate);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        std::string text;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            text = std::string("!cannot become an ordinary user: ") + std::strerror(errno);
        } else {
            const SaveResult r = saveWaveFile(engine, path, kDate);
            text = (r.saved ? "1" : "0") + r.message;
        }
        const ssize_t written = ::write(report[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        text.empty()) {
        why = "the child saving as user nobody did not report";
        return std::nullopt;
    }
    if (text[0] == '!') {
        why = text.substr(1);
        return std::nullopt;
    }
    return SaveResult{text[0] == '1', text.substr(1)};
}

TEST_F(SaveFailure, FolderWithoutWritePermission)
{
    const std::string folder = dir / "locked";
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/out.wav";
    const std::vector<uint8_t> old = pattern(5000);
    writeFileBytes(path, old);
    using std::filesystem::perms;
    std::filesystem::permissions(dir.path, perms::owner_all | perms::group_exec | perms::others_exec);
    std::filesystem::permissions(folder, perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                                             perms::others_read | perms::others_exec);

    std::string why;
    const std::optional<SaveResult> r = saveAsOrdinaryUser(engine, path, why);
    std::filesystem::permissions(folder, perms::owner_write, std::filesystem::perm_options::add);
    if (!r)
        GTEST_SKIP() << why;
    EXPECT_FALSE(r->saved);
    EXPECT_EQ(r->message, "Cannot create wave file (" + path + "): Permission denied");
    EXPECT_EQ(readFileBytes(path), old);
    EXPECT_EQ(names(folder), std::vector<std::string>{"out.wav"});

    const SaveResult again = saveWaveFile(engine, path, kDate);
    EXPECT_TRUE(again.saved) << again.message;
    EXPECT_EQ(std::filesystem::file_size(path), 229382u);
}

// The file is replaced by renaming a new one over it, which a folder open to
// all allows whatever the file's own permissions: a file its user may not
// write is refused all the same, and one they may write is replaced.
TEST_F(SaveFailure, ReadOnlyFileIsNotReplaced)
{
    const std::string folder = dir / "shared";
    std::filesystem::create_directory(folder);
    using std::filesystem::perms;
    std::filesystem::permissions(dir.path, perms::owner_all | perms::group_exec | perms::others_exec);
    std::filesystem::permissions(folder, perms::all);
    const std::vector<uint8_t> old = pattern(5000);

    const struct {
        const char* name;
        perms mode;
        bool replaced;
    } cases[] = {
        {"read-only file", perms::owner_read | perms::group_read | perms::others_read, false},
        {"file writable by all",
         perms::owner_read | perms::owner_write | perms::group_read | perms::group_write | perms::others_read |
             perms::others_write,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/out.wav";
        std::filesystem::remove(path);
        writeFileBytes(path, old);
        std::filesystem::permissions(path, c.mode);

        std::string why;
        const std::optional<SaveResult> r = saveAsOrdinaryUser(engine, path, why);
        if (!r)
            GTEST_SKIP() << why;
        EXPECT_EQ(r->saved, c.replaced) << r->message;
        if (c.replaced) {
            EXPECT_EQ(std::filesystem::file_size(path), 229382u);
        } else {
            EXPECT_EQ(r->message, "Cannot create wave file (" + path + "): Permission denied");
            EXPECT_EQ(readFileBytes(path), old);
        }
        EXPECT_EQ(names(folder), std::vector<std::string>{"out.wav"});
    }
}

// Removes the folder being saved into as soon as the render starts, that is
// with the file open and its headers written.
class FolderRemover : public RecordingHost {
public:
    void setBusy(bool busy) override
    {
        RecordingHost::setBusy(busy);
        if (busy && onRender)
            onRender();
    }
    std::function<void()> onRender;
};

TEST(SaveFailureVanishing, FolderRemovedWhileTheSamplesAreWritten)
{
    for (const bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "removed and made again, empty" : "removed");
        TempDir dir;
        FolderRemover host;
        SignalSettings settings;
        SignalEngine engine{settings, host};
        engine.settings().kind = SignalKind::Slow;  // a render long enough to show the hourglass
        const std::string folder = dir / "music";
        const std::string path = folder + "/out.wav";
        std::filesystem::create_directory(folder);
        writeFileBytes(path, pattern(5000));
        size_t filesWhenRemoved = 0;
        host.onRender = [&] {
            filesWhenRemoved = names(folder).size();
            std::filesystem::remove_all(folder);
            if (madeAgain)
                std::filesystem::create_directory(folder);
        };

        const SaveResult r = saveWaveFile(engine, path, kDate);
        EXPECT_EQ(filesWhenRemoved, 2u);  // the old file and the one being written
        EXPECT_FALSE(r.saved);
        EXPECT_EQ(r.message, "Error writing wave file (" + path + "): No such file or directory");
        if (madeAgain)
            EXPECT_EQ(names(folder), std::vector<std::string>{});
        else
            EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_EQ(host.cursor, (std::vector<bool>{true, false}));
    }
}

// The folder is opened once and the save works in it to its end: renamed
// (and perhaps replaced by a new one under its old name) as the first bytes
// are written, it still gets the whole file and its entries are flushed, or
// on a failure it loses the temporary file and keeps the old one. Nothing
// goes into a new folder under the old name.
TEST(SaveFailureVanishing, FolderRenamedWhileTheFileIsWritten)
{
    TempDir refDir;
    {
        RecordingHost host;
        SignalSettings settings;
        SignalEngine engine{settings, host};
        ASSERT_TRUE(saveWaveFile(engine, refDir / "reference.wav", kDate).saved);
    }
    const std::vector<uint8_t> reference = readFileBytes(refDir / "reference.wav");
    const std::vector<uint8_t> old = pattern(5000);

    const struct {
        const char* name;
        Call call;       // the folder is renamed as the first such call is made
        int error;       // and the call then fails with this; 0: it goes through
        bool madeAgain;  // an empty folder takes the old name
    } cases[] = {
        {"renamed", Call::Write, 0, false},
        {"renamed and made again", Call::Write, 0, true},
        {"renamed, then a write fails", Call::Write, EIO, false},
        {"renamed and made again, then a write fails", Call::Write, ENOSPC, true},
        {"renamed just before the rename, which fails", Call::Rename, EPERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RecordingHost host;
        SignalSettings settings;
        SignalEngine engine{settings, host};
        const std::string folder = dir / "music";
        const std::string moved = dir / "music.old";
        const std::string path = folder + "/out.wav";
        std::filesystem::create_directory(folder);
        writeFileBytes(path, old);

        SaveResult r;
        int folderSyncs = 0;
        {
            FaultPlan plan{c.call, 1, c.error};
            plan.fails = c.error != 0;
            plan.before = [&] {
                std::filesystem::rename(folder, moved);
                if (c.madeAgain)
                    std::filesystem::create_directory(folder);
            };
            InjectedFault fault(folder, plan);
            r = saveWaveFile(engine, path, kDate);
            EXPECT_TRUE(fault.fired());
            folderSyncs = fault.calls(Call::FolderSync);
        }
        EXPECT_EQ(r.saved, c.error == 0) << r.message;
        if (c.error == 0) {
            EXPECT_EQ(r.message, "");
            EXPECT_EQ(readFileBytes(moved + "/out.wav"), reference);
            EXPECT_EQ(folderSyncs, 1);
        } else {
            EXPECT_EQ(r.message, "Error writing wave file (" + path + "): " + std::strerror(c.error));
            EXPECT_EQ(readFileBytes(moved + "/out.wav"), old);
        }
        EXPECT_EQ(names(moved), std::vector<std::string>{"out.wav"});
        if (c.madeAgain)
            EXPECT_EQ(names(folder), std::vector<std::string>{});
        else
            EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

// Until it is complete the file is written under a longer, hidden name
// beside the target: that name must fit wherever the target's name fits.
TEST_F(SaveFailure, LongestNameIsSavedAndALongerOneRefused)
{
    const std::string longest = std::string(NAME_MAX - 4, 'n') + ".wav";
    const SaveResult r = saveWaveFile(engine, dir / longest, kDate);
    EXPECT_TRUE(r.saved) << r.message;
    EXPECT_EQ(names(dir.path), std::vector<std::string>{longest});
    EXPECT_EQ(std::filesystem::file_size(dir / longest), 229382u);

    const std::string path = dir / (std::string(NAME_MAX - 3, 'n') + ".wav");
    const SaveResult tooLong = saveWaveFile(engine, path, kDate);
    EXPECT_FALSE(tooLong.saved);
    EXPECT_EQ(tooLong.message, "Cannot create wave file (" + path + "): File name too long");
    EXPECT_EQ(names(dir.path), std::vector<std::string>{longest});
}

}  // namespace
