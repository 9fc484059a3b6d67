// SPDX-License-Identifier: GPL-3.0-or-later
// The sound server helper against a stand-in script that starts nothing: it
// logs each call in the folder it is given, and fails or hangs on `start`
// when a file there asks it to.
#include "sound_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using zv::test::SoundServer;
using zv::test::TempDir;

constexpr const char* kStandIn = R"(set -eu
mkdir -p "$2"
echo "$1 $2" >>"$2/calls"
if [ "$1" = start ]; then
    [ ! -e "$2/fail" ] || { echo "stand-in: refused to start" >&2; exit 1; }
    [ ! -e "$2/hang" ] || exec sleep 60
    echo "PULSE_SERVER=unix:$2/native"
fi
)";

class SoundServerTest : public testing::Test {
public:
    SoundServerTest()
    {
        std::ofstream(script) << kStandIn;
        std::filesystem::create_directories(dir);
    }

    // What the script was asked to do, a line a call, the folder as "D".
    std::string calls() const
    {
        std::ifstream in(dir + "/calls");
        std::stringstream text;
        text << in.rdbuf();
        const std::string logged = text.str();
        std::string plain;
        size_t from = 0;
        for (size_t at; (at = logged.find(dir, from)) != std::string::npos; from = at + dir.size())
            plain += logged.substr(from, at - from) + "D";
        return plain + logged.substr(from);
    }

    void ask(const char* what) const { std::ofstream(dir + "/" + what).put('\n'); }

    TempDir temp;
    std::string script = temp / "stand-in.sh";
    std::string dir = temp / "server";
};

TEST_F(SoundServerTest, StopsWhatItStartedOnceAndCanStartAgain)
{
    {
        SoundServer server(script, dir);
        EXPECT_EQ(server.dir(), dir);
        EXPECT_EQ(server.pulseServer(), "unix:" + dir + "/native");
        ASSERT_TRUE(server.start()) << server.errors();
        // The script's standard output is not an error.
        EXPECT_EQ(server.errors(), "");
        server.stop();
    }  // stopped already: nothing more
    {
        SoundServer server(script, dir);
    }  // never started: nothing
    {
        // A server that went away is started again in the same folder, and
        // stopped once at the end.
        SoundServer server(script, dir);
        ASSERT_TRUE(server.start()) << server.errors();
        ASSERT_TRUE(server.start()) << server.errors();
    }
    EXPECT_EQ(calls(), "start D\nstop D\nstart D\nstart D\nstop D\n");
}

TEST_F(SoundServerTest, AFailedStartKeepsTheScriptsErrorsAndStillStopsAtTheEnd)
{
    ask("fail");
    {
        SoundServer server(script, dir);
        EXPECT_FALSE(server.start());
        EXPECT_EQ(server.errors(), "stand-in: refused to start\n");
    }
    // A failed start may have left a server half started: it is stopped too.
    EXPECT_EQ(calls(), "start D\nstop D\n");
}

TEST_F(SoundServerTest, AScriptOverItsTimeLimitIsKilledAndTheStartFails)
{
    ask("hang");
    {
        SoundServer server(script, dir, SoundServer::Errors::Kept, 200ms);
        EXPECT_FALSE(server.start());
        EXPECT_NE(server.errors().find("killed"), std::string::npos) << server.errors();
    }
    EXPECT_EQ(calls(), "start D\nstop D\n");
}

TEST_F(SoundServerTest, AMissingScriptIsAFailedStart)
{
    SoundServer server(temp / "no-such-script.sh", dir);
    EXPECT_FALSE(server.start());
    EXPECT_NE(server.errors().find("no-such-script.sh"), std::string::npos) << server.errors();
}

}  // namespace
