// SPDX-License-Identifier: GPL-3.0-or-later
// Installation: what `cmake --install` lays out, the programs run from there,
// the menu entry, icons and manual pages; and what the installed Debian
// package did in a fresh Debian 12 system (scripts/package-test.sh leaves
// that in the build's package-check folder).

#include "support/child_process.h"
#include "support/test_support.h"
#include "support/wave_layout.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zv::test::ChildResult;
using zv::test::readFileBytes;
using zv::test::runChild;
using zv::test::TempDir;

const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

std::string readText(const fs::path& path)
{
    const std::vector<uint8_t> bytes = readFileBytes(path.string());
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Every file and link under `root`, as paths relative to it.
std::set<std::string> treeOf(const fs::path& root)
{
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory() || e.is_symlink())
            entries.insert(e.path().lexically_relative(root).string());
    return entries;
}

// The build's render tool saving `args` into `folder`/`name`.
std::vector<uint8_t> renderWithBuild(std::vector<std::string> args, const TempDir& folder, const std::string& name)
{
    args.insert(args.begin(), ZV_RENDER_TOOL);
    args.push_back(folder / name);
    const ChildResult r = runChild(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFileBytes(folder / name);
}

// One install per test program, made the first time a test asks for it.
const fs::path& installedPrefix()
{
    static TempDir root;
    static const fs::path prefix = [] {
        const fs::path p = root / "usr";
        const ChildResult r = runChild({ZV_CMAKE, "--install", ZV_BUILD_DIR, "--prefix", p.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return p;
    }();
    return prefix;
}

TEST(Install, LaysOutOneProgramFolderAndLinksOnThePath)
{
    const fs::path& prefix = installedPrefix();
    std::set<std::string> expected = {
        "bin/zarvotone",
        "bin/zarvotone-render",
        "lib/zarvotone/zarvotone",
        "lib/zarvotone/zarvotone-render",
        "lib/zarvotone/pink.wav",
        "lib/zarvotone/modules/zarvotone-pulse.so",
        "share/applications/io.github.zarvotone.Zarvotone.desktop",
        "share/metainfo/io.github.zarvotone.Zarvotone.metainfo.xml",
        "share/doc/zarvotone/copyright",
        "share/doc/zarvotone/changelog.gz",
        "share/lintian/overrides/zarvotone",
        "share/icons/hicolor/scalable/apps/zarvotone.svg",
        "share/man/man1/zarvotone.1.gz",
        "share/man/man1/zarvotone-render.1.gz",
    };
    // The pink-noise sources at the other frame rates.
    for (const char* rate : {"48000", "88200", "96000", "176400", "192000"})
        expected.insert("lib/zarvotone/pink-" + std::string(rate) + ".wav");
    for (int n : kIconSizes)
        expected.insert("share/icons/hicolor/" + std::to_string(n) + "x" + std::to_string(n) + "/apps/zarvotone.png");
    EXPECT_EQ(treeOf(prefix), expected);

    for (const char* program : {"zarvotone", "zarvotone-render"}) {
        SCOPED_TRACE(program);
        const fs::path link = prefix / "bin" / program;
        ASSERT_TRUE(fs::is_symlink(link));
        // Relative, so the tree can move as a whole.
        EXPECT_TRUE(fs::read_symlink(link).is_relative()) << fs::read_symlink(link);
        EXPECT_EQ(fs::canonical(link), fs::canonical(prefix / "lib/zarvotone" / program));
        EXPECT_NE(fs::status(link).permissions() & fs::perms::others_exec, fs::perms::none);
    }
    for (const char* name : {"pink.wav", "pink-48000.wav", "pink-192000.wav"})
        EXPECT_EQ(readFileBytes(prefix / "lib/zarvotone" / name), readFileBytes(std::string(ZV_BIN_DIR "/") + name))
            << name;
    const ChildResult version = runChild({(prefix / "bin/zarvotone").string(), "--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // The version, then the licence.
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "zarvotone " ZV_VERSION "\n");
    EXPECT_NE(version.out.find("License GPL-3.0-or-later"), std::string::npos) << version.out;
}

// The tool finds pink.wav beside its real executable, however it is called
// and wherever it runs from; a copy of the program elsewhere does not.
TEST(Install, PinkSourceIsFoundBesideTheResolvedProgram)
{
    const fs::path& prefix = installedPrefix();
    TempDir work;
    fs::create_directories(work / "links");
    fs::create_symlink(prefix / "bin/zarvotone-render", work / "links/first");
    fs::create_symlink("first", work / "links/second");
    fs::create_directories(work / "copy");
    fs::copy_file(prefix / "lib/zarvotone/zarvotone-render", work / "copy/zarvotone-render");

    const std::vector<uint8_t> expected = renderWithBuild({"--speed", "pink"}, work, "expected.wav");
    ASSERT_GT(zv::test::peakOf(zv::test::samples(expected, zv::test::walk(expected)).left), 0);

    const struct {
        fs::path program;
        bool finds;
    } cases[] = {
        {prefix / "bin/zarvotone-render", true},
        {prefix / "lib/zarvotone/zarvotone-render", true},
        {work / "links/second", true},
        {work / "copy/zarvotone-render", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        zv::test::ChildOptions options;
        options.cwd = work.path;  // not the program's folder
        fs::remove(work / "out.wav");
        const ChildResult r = runChild({c.program.string(), "--speed", "pink", "out.wav"}, options);
        if (c.finds) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            zv::test::expectSameWave(readFileBytes(work / "out.wav"), expected);
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("Error opening pink noise wave file (" + (work / "copy/pink.wav") + ")"),
                      std::string::npos)
                << r.err;
        }
    }
}

// Key=value lines of the [Desktop Entry] group.
std::map<std::string, std::string> desktopKeys(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#')
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

TEST(Install, MenuEntryNamesTheProgramAndItsIcon)
{
    const fs::path& prefix = installedPrefix();
    const fs::path entry = prefix / "share/applications/io.github.zarvotone.Zarvotone.desktop";
    const ChildResult valid = runChild({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");

    auto keys = desktopKeys(readText(entry));
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Zarvotone");
    EXPECT_FALSE(keys["Comment"].empty());
    EXPECT_EQ(keys["Terminal"], "false");
    const std::string categories = ";" + keys["Categories"];
    EXPECT_NE(categories.find(";Audio;"), std::string::npos) << categories;
    EXPECT_NE(categories.find(";AudioVideo;"), std::string::npos) << categories;
    // The command is the program on the path; the icon is ours, every size.
    EXPECT_TRUE(fs::exists(prefix / "bin" / keys["Exec"])) << keys["Exec"];
    ASSERT_EQ(keys["Icon"], "zarvotone");
    for (int n : kIconSizes) {
        SCOPED_TRACE(n);
        const std::string size = std::to_string(n) + "x" + std::to_string(n);
        const QImage icon(
            QString::fromStdString((prefix / "share/icons/hicolor" / size / "apps/zarvotone.png").string()));
        EXPECT_EQ(icon.width(), n);
        EXPECT_EQ(icon.height(), n);
        EXPECT_TRUE(icon.hasAlphaChannel());
    }
    const std::string svg = readText(prefix / "share/icons/hicolor/scalable/apps/zarvotone.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

// The software-centre metadata validates, and names the installed menu entry
// and both programs under the one application id.
TEST(Install, SoftwareCentreMetadataValidatesAndNamesWhatIsInstalled)
{
    const fs::path& prefix = installedPrefix();
    const std::string id = "io.github.zarvotone.Zarvotone";
    const fs::path metainfo = prefix / "share/metainfo" / (id + ".metainfo.xml");
    const ChildResult valid = runChild({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;

    const std::string xml = readText(metainfo);
    EXPECT_NE(xml.find("<id>" + id + "</id>"), std::string::npos);
    EXPECT_NE(xml.find("<project_license>GPL-3.0-or-later</project_license>"), std::string::npos);
    const std::smatch launchable = [&xml] {
        std::smatch m;
        std::regex_search(xml, m, std::regex(R"(<launchable type="desktop-id">([^<]+)</launchable>)"));
        return m;
    }();
    ASSERT_EQ(launchable.size(), 2u);
    EXPECT_TRUE(fs::exists(prefix / "share/applications" / launchable[1].str())) << launchable[1].str();
    for (const char* program : {"zarvotone", "zarvotone-render"}) {
        EXPECT_NE(xml.find("<binary>" + std::string(program) + "</binary>"), std::string::npos) << program;
        EXPECT_TRUE(fs::exists(prefix / "bin" / program)) << program;
    }
    // The release the metadata lists is this build's version.
    EXPECT_NE(xml.find("<release version=\"" ZV_VERSION "\""), std::string::npos);
}

// The metadata names no web address: the project has no site of its own, and
// a software centre that fetches an address that is not there (or a
// validator that tries it) reports the whole entry as broken. Validated with
// its addresses tried, it passes with or without a network.
TEST(Install, SoftwareCentreMetadataNamesNoAddressThatIsNotThere)
{
    const fs::path metainfo = installedPrefix() / "share/metainfo/io.github.zarvotone.Zarvotone.metainfo.xml";
    const ChildResult valid = runChild({"appstreamcli", "validate", metainfo.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    for (const char* problem : {"url-not-reachable", "screenshot-image-not-found"})
        EXPECT_EQ(valid.out.find(problem), std::string::npos) << valid.out;
    const std::string xml = readText(metainfo);
    const std::regex address(R"(<(url|image)\b[^>]*>\s*https?://)");
    EXPECT_FALSE(std::regex_search(xml, address)) << xml;
}

// Each manual page follows the program's --help: every option it lists, and
// its version.
TEST(Install, ManualPagesFollowTheHelp)
{
    const fs::path& prefix = installedPrefix();
    for (const char* program : {"zarvotone", "zarvotone-render"}) {
        SCOPED_TRACE(program);
        const std::string binary = (prefix / "bin" / program).string();
        const ChildResult help = runChild({binary, "--help"});
        const ChildResult version = runChild({binary, "--version"});
        ASSERT_EQ(help.exitCode, 0);
        ASSERT_EQ(version.exitCode, 0);
        const ChildResult page =
            runChild({"gzip", "-dc", (prefix / "share/man/man1" / (std::string(program) + ".1.gz")).string()});
        ASSERT_EQ(page.exitCode, 0) << page.err;
        std::string roff = std::regex_replace(page.out, std::regex(R"(\\-)"), "-");

        const std::regex option(R"(--[a-z0-9][a-z0-9-]*)");
        int options = 0;
        for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator();
             ++it, ++options)
            EXPECT_NE(roff.find(it->str()), std::string::npos) << it->str() << " is not in the manual page";
        EXPECT_GE(options, 2);
        std::string upper = program;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(roff.find(".TH " + upper + " \"1\""), std::string::npos) << roff.substr(0, 400);
        const std::string versionLine = version.out.substr(0, version.out.find('\n'));
        EXPECT_NE(roff.find("\"" + versionLine + "\""), std::string::npos)
            << "the version \"" << versionLine << "\" is not in the page's title line";
    }
}

// The window's manual page tells what its --help cannot: every key of the
// README's key table, the Output menu, and where the settings are kept.
TEST(Install, WindowManualPageTellsTheKeysTheOutputMenuAndTheSettings)
{
    const ChildResult page = runChild({"gzip", "-dc", (installedPrefix() / "share/man/man1/zarvotone.1.gz").string()});
    ASSERT_EQ(page.exitCode, 0) << page.err;
    const std::string roff = page.out;

    // The key column of the README's table, each cell split at " / " and ", ".
    const std::string readme = readText(ZV_README);
    const size_t table = readme.find("| key | what it does |");
    ASSERT_NE(table, std::string::npos) << "no key table in the README";
    std::vector<std::string> keys;
    std::istringstream rows(readme.substr(table));
    std::string row;
    std::getline(rows, row);
    std::getline(rows, row);  // the table's rule
    while (std::getline(rows, row) && row.starts_with("| ")) {
        const std::string cell = row.substr(2, row.find(" |", 2) - 2);
        const std::regex separator(" / |, ");
        for (auto it = std::sregex_token_iterator(cell.begin(), cell.end(), separator, -1);
             it != std::sregex_token_iterator(); ++it)
            keys.push_back(it->str());
    }
    EXPECT_GE(keys.size(), 9u);
    for (const std::string& key : keys)
        EXPECT_NE(roff.find(key), std::string::npos) << "the key " << key << " is not in the manual page";

    EXPECT_NE(roff.find(".SS The Output menu"), std::string::npos);
    EXPECT_NE(roff.find("$XDG_CONFIG_HOME/Zarvotone/Zarvotone.conf"), std::string::npos);
    EXPECT_NE(roff.find("~/.config/Zarvotone/Zarvotone.conf"), std::string::npos);
}

// --- The Debian package in a fresh system -----------------------------------

const fs::path kChecked = ZV_PACKAGE_CHECK_DIR;

// The script's results are there after it ran; CI asks for them.
bool packageChecked()
{
    if (fs::exists(kChecked / "manifest.txt"))
        return true;
    const char* required = std::getenv("ZV_REQUIRE_PACKAGE_CHECK");
    if (required && *required)
        ADD_FAILURE() << kChecked << " holds no results: scripts/package-test.sh did not run";
    return false;
}

TEST(InstalledPackage, SavedTheSameFilesAsTheBuild)
{
    if (!packageChecked())
        GTEST_SKIP() << "scripts/package-test.sh has not run for this build";
    std::istringstream manifest(readText(kChecked / "manifest.txt"));
    TempDir work;
    int files = 0;
    for (std::string row; std::getline(manifest, row); ++files) {
        SCOPED_TRACE(row);
        const auto bar = row.find('|');
        ASSERT_NE(bar, std::string::npos);
        const std::string name = row.substr(0, bar);
        const std::vector<uint8_t> expected = renderWithBuild(words(row.substr(bar + 1)), work, name);
        zv::test::expectSameWave(readFileBytes(kChecked / name), expected);
    }
    EXPECT_GE(files, 5);
}

// The tone played by the installed tool, as the test sink's monitor heard
// it: 1 kHz at -6 dB on both channels, for the 2 s asked for.
TEST(InstalledPackage, PlayedAToneThroughTheSoundServer)
{
    if (!packageChecked())
        GTEST_SKIP() << "scripts/package-test.sh has not run for this build";
    const std::vector<uint8_t> b = readFileBytes(kChecked / "played.wav");
    // The recorder may leave the sizes unset: take everything after "data".
    size_t at = 12;
    while (at + 8 <= b.size() &&
           std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4) != "data")
        at += 8 + zv::test::le32(b, at + 4);
    ASSERT_LE(at + 8, b.size()) << "no data chunk";
    std::vector<int16_t> left, right;
    for (size_t i = at + 8; i + 4 <= b.size(); i += 4) {
        left.push_back(static_cast<int16_t>(zv::test::le16(b, i)));
        right.push_back(static_cast<int16_t>(zv::test::le16(b, i + 2)));
    }
    EXPECT_EQ(left, right);
    // The sounding stretch: from the first to the last sample above a tenth
    // of the level.
    size_t first = left.size(), last = 0;
    for (size_t i = 0; i < left.size(); ++i)
        if (std::abs(left[i]) > 1600) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last) << "silence";
    const double seconds = static_cast<double>(last - first) / 44100;
    EXPECT_NEAR(seconds, 2.0, 0.1);
    const std::vector<int16_t> tone(left.begin() + static_cast<long>(first), left.begin() + static_cast<long>(last));
    EXPECT_NEAR(zv::test::peakOf(tone), 32767 * std::pow(10.0, -6.0 / 20), 2);
    int crossings = 0;
    for (size_t i = 1; i < tone.size(); ++i)
        crossings += (tone[i - 1] < 0) != (tone[i] < 0);
    EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 2.0);
}

// The installed window, with only the package's dependencies, shows exactly
// what the build's own program shows.
TEST(InstalledPackage, ShowedTheSameWindowAsTheBuild)
{
    if (!packageChecked())
        GTEST_SKIP() << "scripts/package-test.sh has not run for this build";
    TempDir work;
    const ChildResult shot = runChild({ZV_WINDOW_SHOT, "Zarvotone - V" ZV_VERSION, work / "build.png", ZV_PROGRAM});
    ASSERT_EQ(shot.exitCode, 0) << shot.err;
    const QImage installed(QString::fromStdString((kChecked / "window.png").string()));
    const QImage built(QString::fromStdString((work / "build.png")));
    ASSERT_FALSE(installed.isNull());
    ASSERT_FALSE(built.isNull());
    EXPECT_EQ(installed.convertToFormat(QImage::Format_RGB32), built.convertToFormat(QImage::Format_RGB32));
}

}  // namespace
