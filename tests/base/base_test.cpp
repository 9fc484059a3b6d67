// SPDX-License-Identifier: GPL-3.0-or-later
// The helpers below every layer: line breaks and the program's folder.

#include "base/line_breaks.h"
#include "base/program_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using zv::withLineBreaks;

// Every kind of break is one break, whatever stands for it; nothing else of
// the text changes.
TEST(LineBreaks, EachBreakBecomesOneOfTheChosenCharacter)
{
    const struct {
        const char* text;
        const char* asNewlines;
        const char* asBlanks;
    } cases[] = {
        {"", "", ""},
        {"no break", "no break", "no break"},
        {"Error opening waveform audio.\rdevice ID out of range",
         "Error opening waveform audio.\ndevice ID out of range",
         "Error opening waveform audio. device ID out of range"},
        {"does not support\r\nstereo", "does not support\nstereo", "does not support stereo"},
        {"a\nb", "a\nb", "a b"},
        {"\n\r", "\n\n", "  "},
        {"a\r\r\nb", "a\n\nb", "a  b"},
        {"a\r\n\r\nb", "a\n\nb", "a  b"},
        {"\r", "\n", " "},
        {"ends with a break\r", "ends with a break\n", "ends with a break "},
        {"\r\nstarts with one", "\nstarts with one", " starts with one"},
        {"tab\tand \xC3\xA9", "tab\tand \xC3\xA9", "tab\tand \xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(withLineBreaks(c.text), c.asNewlines);
        EXPECT_EQ(withLineBreaks(c.text, ' '), c.asBlanks);
    }
}

// The folder this test program runs from, as the file system names it.
TEST(ProgramFolder, IsTheRunningProgramsFolderWithItsSlash)
{
    const std::string folder = zv::programFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder, std::filesystem::canonical(ZV_BIN_DIR).string() + "/");
    EXPECT_TRUE(std::filesystem::exists(folder + "base_tests"));
}

}  // namespace
