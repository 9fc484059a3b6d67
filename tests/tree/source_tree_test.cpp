// SPDX-License-Identifier: GPL-3.0-or-later
// What works on the source tree itself, in a git checkout and without one (a
// source tarball, a copy without .git, a machine without git): the licence
// check (scripts/licence-check.sh) and the package's date
// (packaging/source_date_epoch.cmake), each over small trees of its own.

#include "support/child_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zv::test::ChildResult;
using zv::test::runChild;
using zv::test::TempDir;

const std::string kLine = "SPDX-License-Identifier: GPL-3.0-or-later";
const fs::path kSource = ZV_SOURCE_DIR;

void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A folder of links to every program on this process's PATH but git: a
// machine without git, for the programs run with it as their PATH.
const std::string& pathWithoutGit()
{
    static TempDir folder;
    static const std::string path = [] {
        const std::string searched = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= searched.size()) {
            const size_t end = std::min(searched.find(':', start), searched.size());
            const fs::path dir = searched.substr(start, end - start);
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec)) {
                const fs::path link = folder.path / e.path().filename();
                if (e.path().filename() != "git" && !fs::exists(fs::symlink_status(link)))
                    fs::create_symlink(e.path(), link);
            }
            start = end + 1;
        }
        return folder.path.string();
    }();
    return path;
}

bool haveGit() { return runChild({"git", "--version"}).exitCode == 0; }

// Runs `args` in `cwd`, with git there or not.
ChildResult run(std::vector<std::string> args, const fs::path& cwd, bool hideGit)
{
    if (hideGit)
        args.insert(args.begin(), {"/usr/bin/env", "PATH=" + pathWithoutGit()});
    zv::test::ChildOptions options;
    options.cwd = cwd;
    return runChild(args, options);
}

void git(const fs::path& tree, std::vector<std::string> args, const std::string& date = "2027-01-02T03:04:05Z")
{
    args.insert(args.begin(), {"/usr/bin/env", "GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date, "git", "-c",
                               "user.name=Tester", "-c", "user.email=tester@example.invalid", "-c",
                               "init.defaultBranch=main", "-c", "commit.gpgsign=false"});
    const ChildResult r = run(args, tree, false);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Where a tree lies, and whether git can be asked about it.
enum class Where {
    WithoutGit,             // git is not installed; the tree is a checkout when git was there to make one
    NoCheckout,             // git may be there, the tree has no .git
    InsideAnotherCheckout,  // the tree unpacked inside another project's checkout, which tracks none of it
    Checkout,               // a checkout of its own, everything but untracked/ committed
    CheckoutWithNothingAdded,
};

bool needsGit(Where where)
{
    return where == Where::InsideAnotherCheckout || where == Where::Checkout ||
           where == Where::CheckoutWithNothingAdded;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Makes the tree `root`/zarvotone of `files` (a later entry of a path wins)
// where `where` says, its commit (if any) made at `commitDate`; returns it.
fs::path makeTree(const fs::path& root, Where where, const Files& files, const std::string& commitDate)
{
    const fs::path tree = root / "zarvotone";
    fs::create_directories(tree);
    if (where == Where::InsideAnotherCheckout) {
        git(root, {"init", "-q"});
        writeText(root / "notes.txt", "another project\n");
        git(root, {"add", "notes.txt"});
        git(root, {"commit", "-q", "-m", "Another project"}, "2020-05-06T07:08:09Z");
    }
    for (const auto& [path, text] : files)
        writeText(tree / path, text);
    const bool commit = where == Where::Checkout || (where == Where::WithoutGit && haveGit());
    if (commit || where == Where::CheckoutWithNothingAdded)
        git(tree, {"init", "-q"});
    if (commit) {
        git(tree, {"add", "-A", "--", ".", ":!untracked"});
        git(tree, {"commit", "-q", "-m", "The tree"}, commitDate);
    }
    return tree;
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- The licence check -------------------------------------------------------

struct LicenceCase {
    const char* name;
    Where where;
    Files files;  // besides the script and the project's .gitignore
    int exitCode;
    std::vector<std::string> reported;  // on standard error
    std::vector<std::string> notReported;
    std::string listedBy;  // on standard output when it passes
};

std::ostream& operator<<(std::ostream& out, const LicenceCase& c) { return out << c.name; }

const std::string kCpp = "// " + kLine + "\nint x;\n";
const std::string kScript = "#!/bin/sh\n# " + kLine + "\ntrue\n";
const std::string kBare = "int y;\n";

// Files the project's .gitignore leaves out, none with the line: build
// folders anywhere, out/ at the top only, temporary save files.
const Files kIgnored = {
    {"build/gen.cpp", kBare}, {"build-dev/x/gen.h", kBare}, {"src/build/gen.cpp", kBare}, {"out/gen.cpp", kBare}};

Files with(Files files, const Files& more)
{
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

const LicenceCase kLicenceCases[] = {
    {"WithoutGitEveryLinePresentPasses",
     Where::WithoutGit,
     with({{"src/a.cpp", kCpp},
           {"tools/run.sh", kScript},
           {"CMakeLists.txt", "# " + kLine + "\n"},
           {"README.md", "no line: not a source\n"}},
          kIgnored),
     0,
     {},
     {"gen"},
     "listed by find"},
    {"WithoutGitMissingLineFails",
     Where::WithoutGit,
     with({{"src/a.cpp", kCpp}, {"src/b.h", kBare}}, kIgnored),
     1,
     {"top of src/b.h", "1 of 3 file(s)"},
     {"src/a.cpp", "gen"},
     ""},
    {"WithoutGitLineBelowTheThirdFails",
     Where::WithoutGit,
     {{"tools/late.sh", "#!/bin/sh\n\n\n# " + kLine + "\n"}},
     1,
     {"top of tools/late.sh"},
     {},
     ""},
    {"WithoutGitOutIsLeftOutAtTheTopOnly",
     Where::WithoutGit,
     {{"src/out/k.cpp", kBare}, {"out/k.cpp", kBare}},
     1,
     {"top of src/out/k.cpp"},
     {"top of out/k.cpp"},
     ""},
    {"NoCheckoutEveryLinePresentPasses",
     Where::NoCheckout,
     with({{"src/a.cpp", kCpp}}, kIgnored),
     0,
     {},
     {},
     "listed by find"},
    {"NoCheckoutMissingLineFails",
     Where::NoCheckout,
     {{"src/a.cpp", kCpp}, {"src/b.h", kBare}},
     1,
     {"top of src/b.h"},
     {},
     ""},
    {"InsideAnotherCheckoutChecksItsOwnFiles",
     Where::InsideAnotherCheckout,
     {{"src/b.h", kBare}},
     1,
     {"top of src/b.h"},
     {},
     ""},
    {"CheckoutChecksTrackedFilesOnly",
     Where::Checkout,
     {{"src/a.cpp", kCpp}, {"untracked/u.cpp", kBare}},
     0,
     {},
     {"u.cpp"},
     "listed by git ls-files"},
    {"CheckoutTrackedMissingLineFails", Where::Checkout, {{"src/b.h", kBare}}, 1, {"top of src/b.h"}, {}, ""},
    {"CheckoutWithNothingTrackedCannotCheck",
     Where::CheckoutWithNothingAdded,
     {{"src/a.cpp", kCpp}},
     2,
     {"cannot check", "no source"},
     {},
     ""},
    {"NegatedIgnorePatternCannotCheck",
     Where::WithoutGit,
     {{".gitignore", "build/\n!build/keep.cpp\n"}},
     2,
     {"cannot check", "!build/keep.cpp"},
     {},
     ""},
    {"IgnorePatternWithInnerSlashCannotCheck",
     Where::NoCheckout,
     {{".gitignore", "src/gen/\n"}},
     2,
     {"cannot check", "src/gen"},
     {},
     ""},
    {"GitignoreBelowTheTopCannotCheck",
     Where::WithoutGit,
     {{"src/.gitignore", "*.o\n"}},
     2,
     {"cannot check", "src/.gitignore"},
     {},
     ""},
};

class LicenceCheck : public testing::TestWithParam<LicenceCase> {};

TEST_P(LicenceCheck, ChecksTheFilesOfTheTree)
{
    const LicenceCase& c = GetParam();
    if (needsGit(c.where) && !haveGit())
        GTEST_SKIP() << "git is needed to make this tree";
    TempDir root;
    Files files = {{"scripts/licence-check.sh", readText(kSource / "scripts/licence-check.sh")},
                   {".gitignore", readText(kSource / ".gitignore")}};
    files.insert(files.end(), c.files.begin(), c.files.end());
    const fs::path tree = makeTree(root.path, c.where, files, "2027-01-02T03:04:05Z");
    fs::permissions(tree / "scripts/licence-check.sh", fs::perms::owner_exec, fs::perm_options::add);

    const ChildResult r = run({"scripts/licence-check.sh"}, tree, c.where == Where::WithoutGit);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& text : c.reported)
        EXPECT_NE(r.err.find(text), std::string::npos) << "'" << text << "' not in:\n" << r.err;
    for (const std::string& text : c.notReported)
        EXPECT_EQ(r.err.find(text), std::string::npos) << "'" << text << "' in:\n" << r.err;
    if (c.exitCode == 0) {
        EXPECT_NE(r.out.find(c.listedBy), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err.find("command not found"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Trees, LicenceCheck, testing::ValuesIn(kLicenceCases),
                         [](const testing::TestParamInfo<LicenceCase>& row) { return std::string(row.param.name); });

// --- The package's date ------------------------------------------------------

const std::string kChangelog = "zarvotone (2.3) stable; urgency=medium\n\n  * A later release.\n\n"
                               " -- The Zarvotone developers <developers@zarvotone.invalid>  "
                               "Wed, 16 Dec 2026 09:30:00 +0100\n\n"
                               "zarvotone (2.2) stable; urgency=medium\n\n  * First release.\n\n"
                               " -- The Zarvotone developers <developers@zarvotone.invalid>  "
                               "Tue, 15 Dec 2026 08:00:00 +0000\n";
// The newest entry's date, and the test commit's (2027-01-02T03:04:05Z).
const std::string kNewestEntry = "1797409800";
const std::string kCommit = "1798859045";

struct DateCase {
    const char* name;
    Where where;
    std::string changelog;
    int exitCode;
    std::string printed;  // the date printed, or a part of the error
};

std::ostream& operator<<(std::ostream& out, const DateCase& c) { return out << c.name; }

const DateCase kDateCases[] = {
    {"CheckoutTakesTheLastCommit", Where::Checkout, kChangelog, 0, kCommit},
    {"CheckoutWithoutGitTakesTheNewestChangelogEntry", Where::WithoutGit, kChangelog, 0, kNewestEntry},
    {"NoCheckoutTakesTheNewestChangelogEntry", Where::NoCheckout, kChangelog, 0, kNewestEntry},
    {"InsideAnotherCheckoutTakesItsOwnChangelog", Where::InsideAnotherCheckout, kChangelog, 0, kNewestEntry},
    {"CheckoutWithNoCommitTakesTheChangelog", Where::CheckoutWithNothingAdded, kChangelog, 0, kNewestEntry},
    {"ChangelogWithoutTrailerFails", Where::NoCheckout, "zarvotone (2.2) stable; urgency=medium\n\n  * Notes.\n", 1,
     "has no ' -- NAME <MAIL>"},
    {"ChangelogWithUnreadableDateFails", Where::NoCheckout,
     "zarvotone (2.2) stable; urgency=medium\n\n -- A <a@b.invalid>  Tue, 99 Foo 2026 08:00:00 +0000\n", 1,
     "'Tue, 99 Foo 2026 08:00:00 +0000'"},
};

class SourceDate : public testing::TestWithParam<DateCase> {};

TEST_P(SourceDate, ComesFromTheSource)
{
    const DateCase& c = GetParam();
    if (needsGit(c.where) && !haveGit())
        GTEST_SKIP() << "git is needed to make this tree";
    TempDir root;
    const fs::path tree = makeTree(root.path, c.where, {{"packaging/changelog", c.changelog}, {"src/a.cpp", kCpp}},
                                   "2027-01-02T03:04:05Z");
    const ChildResult r = run(
        {ZV_CMAKE, "-DZV_SOURCE_DIR=" + tree.string(), "-P", (kSource / "packaging/source_date_epoch.cmake").string()},
        root.path, c.where == Where::WithoutGit);
    if (c.exitCode == 0) {
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, c.printed + "\n") << r.err;
    } else {
        EXPECT_NE(r.exitCode, 0) << r.out;
        // CMake wraps its messages: compared with the spaces and line breaks run together.
        const std::string err = std::regex_replace(r.err, std::regex(R"(\s+)"), " ");
        EXPECT_NE(err.find(c.printed), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, SourceDate, testing::ValuesIn(kDateCases),
                         [](const testing::TestParamInfo<DateCase>& row) { return std::string(row.param.name); });

}  // namespace
