// Saves that cannot be made, or fail part way: the message says why, and
// nothing is left half-written.

#include "codes.h"
#include "generator.h"
#include "test_support.h"
#include "wave_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>

namespace {

using namespace zv;
using zv::test::ReadFileBytes;
using zv::test::RecordingHost;
using zv::test::TempDir;
using zv::test::WriteFileBytes;

constexpr const char* kDate = "2024-05-06";

std::vector<uint8_t> Pattern(size_t bytes)
{
    std::vector<uint8_t> b(bytes);
    for (size_t k = 0; k < b.size(); ++k)
        b[k] = static_cast<uint8_t>(k * 13 + 5);
    return b;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct SaveFailure : ::testing::Test {
    RecordingHost host;
    Generator g{host};
    TempDir dir;
};

TEST_F(SaveFailure, MissingFolder)
{
    const std::string path = dir / "no-such-folder/out.wav";
    const SaveResult r = SaveWaveFile(g, path, kDate);
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.message, "Cannot create wave file (" + path + "): No such file or directory");
    EXPECT_TRUE(dir.Entries().empty());
}

// Whether named plainly or with a trailing slash, a folder is not replaced.
TEST_F(SaveFailure, TargetIsAFolder)
{
    std::filesystem::create_directory(dir / "target.wav");
    WriteFileBytes(dir / "target.wav/inside", Pattern(10));
    for (const std::string& path : {dir / "target.wav", dir / "target.wav/"}) {
        SCOPED_TRACE(path);
        const SaveResult r = SaveWaveFile(g, path, kDate);
        EXPECT_FALSE(r.saved);
        EXPECT_TRUE(Contains(r.message, "(" + path + ")")) << r.message;
        EXPECT_TRUE(Contains(r.message, "Is a directory")) << r.message;
        EXPECT_TRUE(std::filesystem::is_directory(dir / "target.wav"));
        EXPECT_EQ(ReadFileBytes(dir / "target.wav/inside"), Pattern(10));
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target.wav"});
        std::vector<std::string> inside;
        for (const auto& e : std::filesystem::directory_iterator(dir / "target.wav"))
            inside.push_back(e.path().filename().string());
        EXPECT_EQ(inside, std::vector<std::string>{"inside"});
    }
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
    rlimit m_old {};
    bool m_active = false;
    void (*m_oldHandler)(int) = SIG_DFL;
};

TEST_F(SaveFailure, WriteFailingPartWayKeepsTheOldFile)
{
    g.sweep_speed = ssSlow;  // 7.9 MB with the start-up steps
    const std::string path = dir / "out.wav";
    const std::vector<uint8_t> old = Pattern(5000);
    WriteFileBytes(path, old);

    SaveResult r;
    {
        FileSizeCap cap(100000);
        ASSERT_TRUE(cap.active());
        r = SaveWaveFile(g, path, kDate);
    }
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.message, "Error writing wave file (" + path + "): File too large");
    EXPECT_EQ(ReadFileBytes(path), old);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.wav"});

    // The cap is gone again: the same folder takes the whole file now.
    g.sweep_speed = ssFastSmooth;
    const SaveResult again = SaveWaveFile(g, path, kDate);
    EXPECT_TRUE(again.saved) << again.message;
    EXPECT_EQ(std::filesystem::file_size(path), 229382u);
}

TEST_F(SaveFailure, WriteFailingPartWayLeavesNothingWhereNoFileWas)
{
    g.sweep_speed = ssSlow;
    SaveResult r;
    {
        FileSizeCap cap(100000);
        ASSERT_TRUE(cap.active());
        r = SaveWaveFile(g, dir / "new.wav", kDate);
    }
    EXPECT_FALSE(r.saved);
    EXPECT_TRUE(Contains(r.message, "File too large")) << r.message;
    EXPECT_TRUE(dir.Entries().empty());
}

// A longer file is replaced by a shorter one without any of its tail left.
TEST_F(SaveFailure, SaveOverAnExistingFileReplacesItWhole)
{
    const SaveResult fresh = SaveWaveFile(g, dir / "fresh.wav", kDate);
    ASSERT_TRUE(fresh.saved) << fresh.message;
    const std::vector<uint8_t> expected = ReadFileBytes(dir / "fresh.wav");
    ASSERT_EQ(expected.size(), 229382u);

    RecordingHost host2;
    Generator g2{host2};
    const std::string path = dir / "out.wav";
    WriteFileBytes(path, Pattern(expected.size() + 70000));
    const SaveResult r = SaveWaveFile(g2, path, kDate);
    ASSERT_TRUE(r.saved) << r.message;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(ReadFileBytes(path), expected);
    std::vector<std::string> names = dir.Entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.wav", "out.wav"}));
}

// RIFF sizes are 32-bit: a file of 4 GiB or more could not state its length.
// Each step of 1300 ms is 229320 bytes; 18729 steps still fit, 18730 do not.
TEST_F(SaveFailure, SweepTooLargeForAWaveFileIsRefusedUpFront)
{
    struct {
        uint8_t speed;
        int32_t steps;
        int32_t stepMs;
    } const cases[] = {
        {ssSlow, 20000, 1300},
        {ssSlow, 18730, 1300},
        {ssProgrammed, 18730, 1300},
        {ssSlow, INT32_MAX, 1300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + ": " + std::to_string(c.steps) + " x " + std::to_string(c.stepMs));
        g.sweep_speed = c.speed;
        g.n_steps = c.steps;
        g.step_ms = c.stepMs;
        const std::string path = dir / "huge.wav";
        const SaveResult r = SaveWaveFile(g, path, kDate);
        EXPECT_FALSE(r.saved);
        EXPECT_TRUE(Contains(r.message, "(" + path + ")")) << r.message;
        EXPECT_TRUE(Contains(r.message, "more than a wave file can hold")) << r.message;
        EXPECT_TRUE(dir.Entries().empty());
        EXPECT_TRUE(host.messages.empty());
    }
}

} // namespace
