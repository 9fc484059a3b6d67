// SPDX-License-Identifier: GPL-3.0-or-later
// The measurement's files: the response's text and CSV forms as importers
// read them, and the impulse response and recording as float WAVE files
// that another reader (libsndfile) reads back sample for sample.
#include "measure/response_files.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zv::measure::Curve;

// Gives about 480 points, 48 to the octave over nearly ten octaves. Levels run from -3 dB to about
// 1.8 dB and phases from -179.5 to about 155 degrees, so both columns change sign and no phase
// leaves ±180.
Curve sampleCurve()
{
    Curve curve;
    curve.hz = zv::measure::logGrid(20, 20000);
    for (size_t i = 0; i < curve.size(); ++i) {
        curve.db.push_back(-3.0 + 0.01 * static_cast<double>(i));
        curve.degrees.push_back(-179.5 + 0.7 * static_cast<double>(i));
    }
    return curve;
}

// Splits at newlines and drops them; a final newline adds no empty entry, so the size can be
// compared with the number of rows expected.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Comment lines start with '*'; every other line is exactly three numbers
// separated by single blanks, hertz rising, equal to the curve's to the
// precision written; and a locale with a decimal comma changes nothing.
TEST(ResponseText, CommentsThenThreeNumbersPerLine)
{
    const Curve curve = sampleCurve();
    const std::vector<std::string> comments{"Zarvotone response", "Delay 600 frames (12.50 ms)"};
    const std::string text = zv::measure::responseText(curve, comments);
    // setlocale returns null where the German locale is not installed, and the comparison is then
    // skipped.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
        EXPECT_EQ(zv::measure::responseText(curve, comments), text);
        // The locale is process-wide, so it goes back to "C" before the parsing below and before
        // other tests run. The check above is an EXPECT, which lets this line run even when it
        // fails.
        std::setlocale(LC_ALL, "C");
    }
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), comments.size() + curve.size());
    EXPECT_EQ(lines[0], "* Zarvotone response");
    EXPECT_EQ(lines[1], "* Delay 600 frames (12.50 ms)");
    for (size_t i = 0; i < curve.size(); ++i) {
        const std::string& line = lines[comments.size() + i];
        ASSERT_NE(line[0], '*');
        ASSERT_EQ(std::count(line.begin(), line.end(), ' '), 2) << line;
        ASSERT_EQ(line.find(','), std::string::npos) << line;
        std::istringstream in(line);
        double hz = 0, db = 0, degrees = 0;
        in >> hz >> db >> degrees;
        ASSERT_FALSE(in.fail()) << line;
        // Reading the last number normally reaches the end of the line; failing that, only white
        // space may remain, so a fourth column is caught.
        EXPECT_TRUE(in.eof() || (in >> std::ws).eof()) << line;
        EXPECT_NEAR(hz, curve.hz[i], 1e-4);
        EXPECT_NEAR(db, curve.db[i], 1e-4);
        EXPECT_NEAR(degrees, curve.degrees[i], 1e-3);
    }
}

// The CSV: its header, then the same numbers separated by commas; a curve
// without phase writes 0 there, and a level of nothing stays a number.
TEST(ResponseCsv, HeaderThenOneLinePerFrequency)
{
    Curve curve = sampleCurve();
    const std::vector<std::string> lines = linesOf(zv::measure::responseCsv(curve));
    ASSERT_EQ(lines.size(), curve.size() + 1);
    EXPECT_EQ(lines[0], "frequency_hz,magnitude_db,phase_deg");
    double hz = 0, db = 0, degrees = 0;
    char c1 = 0, c2 = 0;
    // Reading the separators as characters keeps the parse in step: number, comma, number, comma,
    // number.
    std::istringstream(lines[1]) >> hz >> c1 >> db >> c2 >> degrees;
    EXPECT_EQ(c1, ',');
    EXPECT_EQ(c2, ',');
    EXPECT_NEAR(hz, curve.hz[0], 1e-4);
    EXPECT_NEAR(db, curve.db[0], 1e-4);
    EXPECT_NEAR(degrees, curve.degrees[0], 1e-3);

    curve.degrees.clear();
    // The logarithm of zero magnitude. Written as text such as "-inf" it would not parse as a
    // number here, so the writer has to put a very low finite level in its place.
    curve.db[0] = -std::numeric_limits<double>::infinity();
    const std::vector<std::string> plain = linesOf(zv::measure::responseCsv(curve));
    std::istringstream(plain[1]) >> hz >> c1 >> db >> c2 >> degrees;
    EXPECT_TRUE(std::isfinite(db));
    EXPECT_LT(db, -300);
    // The variable still holds about -179.5 from the first parse, so a row that broke off before
    // its phase would not pass as 0.
    EXPECT_EQ(degrees, 0.0);
}

class Files : public ::testing::Test {
protected:
    // The test's name is part of the path, which keeps the tests of this fixture out of each
    // other's folders. Removing first clears what an interrupted run left behind.
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("zv-measure-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    std::filesystem::path m_dir;
};

// The impulse is one channel, but the file must hold it twice, as identical left and right. 32-bit
// float storage loses nothing, so the samples are compared for equality, not nearness.
TEST_F(Files, FloatWaveReadsBackSampleForSampleInBothChannels)
{
    std::vector<float> samples;
    for (int i = 0; i < 30001; ++i)
        samples.push_back(static_cast<float>(std::sin(0.01 * i) * std::exp(-1e-4 * i)));
    zv::measure::Measurement m;
    m.rate = 96000;
    m.impulse = samples;
    const std::string file = path("ir.wav");
    const zv::SaveResult saved = zv::measure::saveImpulse(file, m, "2027-01-04");
    ASSERT_TRUE(saved.saved) << saved.message;

    // libsndfile wants the format field zero when opening a file to read, hence the empty braces.
    SF_INFO info{};
    SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 96000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(samples.size()));
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    // Frames are interleaved, two floats each: sample i lands at 2i and 2i + 1. sf_readf_float
    // counts frames, not floats.
    std::vector<float> read(2 * samples.size());
    EXPECT_EQ(sf_readf_float(in, read.data(), info.frames), info.frames);
    sf_close(in);
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(read[2 * i], samples[i]) << i;
        ASSERT_EQ(read[2 * i + 1], samples[i]) << i;
    }
}

TEST_F(Files, TextReplacesTheFileAndAFolderIsRefused)
{
    const std::string file = path("response.txt");
    // The temporary stream closes at the end of the statement, so "old" is on disk before saveText
    // runs.
    std::ofstream(file) << "old";
    const std::string text = zv::measure::responseText(sampleCurve(), {"x"});
    ASSERT_TRUE(zv::measure::saveText(file, text).saved);
    std::ifstream in(file);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, text);

    // The target is an existing directory, so the save must fail, and its message must name the
    // path.
    const zv::SaveResult folder = zv::measure::saveText(m_dir.string(), text);
    EXPECT_FALSE(folder.saved);
    EXPECT_NE(folder.message.find(m_dir.string()), std::string::npos) << folder.message;
    const std::vector<float> samples(10, 0.5f);
    // The folder "none" was never created: a missing parent is reported as a failed save.
    EXPECT_FALSE(zv::measure::saveFloatWave(path("none/rec.wav"), samples, 48000, "2027-01-04").saved);
}

}  // namespace
