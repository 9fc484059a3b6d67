// SPDX-License-Identifier: GPL-3.0-or-later
// The render tool's playback when the sound server fails under it, and which
// libraries it loads for what.
//
// Each test starts sound servers of its own: killed at random moments
// hundreds of times over (the storm), frozen with SIGSTOP, or only played to.
// The tool's output is collected through pipes and its exit status checked:
// a failure must end the playback with exit status 1 and a message, never
// with a signal or a hang.

#include "support/sound_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::test::SoundServer;
using zv::test::TempDir;

const std::string kTool = ZV_RENDER_TOOL;
const std::string kScript = ZV_PULSE_SERVER_SCRIPT;
constexpr const char* kPlaying = "zarvotone-render: playing;";
constexpr const char* kPlayError = "Error playing waveform audio.";
constexpr const char* kNoAnswer = "the sound server does not answer.";

double toMs(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// This process's environment with `changes` made: "NAME=value" sets NAME,
// a bare "NAME" removes it.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes)
{
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const std::string& c) { return nameOf(c) == nameOf(entry); });
        if (!changed)
            env.push_back(entry);
    }
    for (const std::string& c : changes)
        if (c.find('=') != std::string::npos)
            env.push_back(c);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A program running beside the test, its standard output and error read
// through pipes as they come. Safe to use from several threads at once, one
// child per thread. A child still running at the end is killed.
class Child {
public:
    Child(std::vector<std::string> args, const std::vector<std::string>& envChanges = {})
        : m_args(std::move(args)), m_env(environmentWith(envChanges))
    {
        // Everything the child needs is built before the fork: another
        // thread may hold a lock of the allocator at that moment.
        std::vector<char*> argv = pointers(m_args);
        std::vector<char*> envp = pointers(m_env);
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            problem = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        started = Clock::now();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(outPipe[1], STDOUT_FILENO);
            ::dup2(errPipe[1], STDERR_FILENO);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        if (m_pid < 0) {
            problem = std::string("fork: ") + std::strerror(errno);
            ::close(outPipe[0]);
            ::close(errPipe[0]);
            return;
        }
        m_fds[0] = outPipe[0];
        m_fds[1] = errPipe[0];
    }
    ~Child()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            reap(true);
        }
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads its output until `done()` holds, both streams have ended or
    // `limit` passes; whether `done()` held.
    template <typename Done>
    bool readUntil(Done done, Clock::duration limit)
    {
        const auto end = Clock::now() + limit;
        while (!done()) {
            const auto now = Clock::now();
            if (now >= end || (m_fds[0] < 0 && m_fds[1] < 0))
                return done();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
            pollfd fds[2] = {{m_fds[0], POLLIN, 0}, {m_fds[1], POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 10))) < 0 && errno != EINTR)
                return done();
            for (int k = 0; k < 2; ++k) {
                if (m_fds[k] < 0 || fds[k].revents == 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(m_fds[k], buffer, sizeof buffer);
                if (n > 0) {
                    (k == 0 ? out : err).append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(m_fds[k]);
                    m_fds[k] = -1;
                }
            }
        }
        return true;
    }
    // Reads its output for `time`; false if both streams ended before.
    bool readFor(Clock::duration time)
    {
        readUntil([] { return false; }, time);
        return m_fds[0] >= 0 || m_fds[1] >= 0;
    }
    // Waits up to `limit` for its exit, reading its output meanwhile. One
    // still running then is killed: false.
    bool waitExit(Clock::duration limit)
    {
        const auto end = Clock::now() + limit;
        readUntil([] { return false; }, limit);
        while (!reap(false)) {
            if (Clock::now() >= end) {
                ::kill(m_pid, SIGKILL);
                reap(true);
                exited = Clock::now();
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::string out, err;
    std::string problem;  // the child could not be started
    Clock::time_point started, exited;
    int exitCode = -1;  // when it exited by itself
    int signal = 0;     // when a signal ended it

private:
    bool reap(bool wait)
    {
        if (m_pid <= 0 || m_reaped)
            return m_reaped;
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(m_pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r != m_pid)
            return false;
        m_reaped = true;
        exited = Clock::now();
        if (WIFEXITED(status))
            exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            signal = WTERMSIG(status);
        return true;
    }

    std::vector<std::string> m_args, m_env;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_fds[2] = {-1, -1};  // its standard output and error; -1 once ended
};

// What a sanitizer build prints when it finds a fault; UndefinedBehavior-
// Sanitizer then exits with status 1, which alone would look like success.
bool sanitizerReport(const std::string& err)
{
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// The line of `text` holding `what`, or "".
std::string lineWith(const std::string& text, const std::string& what)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos)
            return line;
    return {};
}

// A sound server for the storm, started straight from the test in a folder
// of its own, with the flags of scripts/pulse-server.sh but one sink: the
// script's checks (pactl, three times) take half a second of its hundreds of
// starts. Ready once its socket is there: a client that connects while it
// still loads its sink waits for it. It dies with the thread that started it.
class BareServer {
public:
    explicit BareServer(const std::string& dir) : m_dir(dir)
    {
        for (const char* sub : {"home", "runtime", "state"}) {
            std::filesystem::create_directories(m_dir + "/" + sub);
            ::chmod((m_dir + "/" + sub).c_str(), 0700);
        }
        m_args = {"pulseaudio",
                  "-n",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--disable-shm=yes",
                  "--use-pid-file=no",
                  "--realtime=no",
                  "--high-priority=no",
                  "--log-target=file:" + m_dir + "/log",
                  "-L",
                  "module-native-protocol-unix socket=" + m_dir + "/native auth-anonymous=1",
                  "-L",
                  "module-null-sink sink_name=zv rate=44100 channels=2 norewinds=1"};
        m_env = environmentWith({"PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "HOME=" + m_dir + "/home",
                                 "XDG_RUNTIME_DIR=" + m_dir + "/runtime", "XDG_CONFIG_HOME=" + m_dir + "/home/.config",
                                 "PULSE_RUNTIME_PATH=" + m_dir + "/runtime", "PULSE_STATE_PATH=" + m_dir + "/state"});
    }
    ~BareServer() { kill(); }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    std::string address() const { return "unix:" + m_dir + "/native"; }

    // Starts it without waiting for it (one still running is killed first).
    void start()
    {
        kill();
        ::unlink((m_dir + "/native").c_str());
        std::vector<char*> argv = pointers(m_args);
        std::vector<char*> envp = pointers(m_env);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    // Waits up to `limit` for its socket; false if it exited or did not
    // make one in time.
    bool waitReady(Clock::duration limit)
    {
        const auto end = Clock::now() + limit;
        struct stat st {};
        while (::stat((m_dir + "/native").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            int status = 0;
            if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    void signal(int signal)
    {
        if (m_pid > 0)
            ::kill(m_pid, signal);
    }
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    // The end of its log, for a failure message.
    std::string logTail() const
    {
        std::ifstream in(m_dir + "/log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
    }

private:
    std::string m_dir;
    std::vector<std::string> m_args, m_env;
    pid_t m_pid = -1;
};

// A server from scripts/pulse-server.sh in a folder of the test's own, which
// the test may freeze (SIGSTOP keeps its socket open and unanswered, as a
// hung server does). At the end it is thawed and stopped.
class FreezableServer {
public:
    FreezableServer() : m_server(kScript, m_temp / "pulse", SoundServer::Errors::Kept, 15s) {}
    // A frozen server is let go on before it is stopped.
    ~FreezableServer()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
    }
    FreezableServer(const FreezableServer&) = delete;
    FreezableServer& operator=(const FreezableServer&) = delete;

    // "" once it answers, else why not.
    std::string start()
    {
        if (!m_server.start())
            return "the server did not start: " + m_server.errors();
        std::ifstream in(m_server.dir() + "/pid");
        in >> m_pid;
        return m_pid > 0 ? "" : "no pid in " + m_server.dir();
    }
    std::string address() const { return m_server.pulseServer(); }
    bool freeze() const { return m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0; }

private:
    TempDir m_temp;
    SoundServer m_server;  // stopped before its folder goes
    pid_t m_pid = 0;
};

// ---------------------------------------------------------------------------
// The storm: a server killed (SIGKILL) at a random moment of a playback, over
// and over, in several lanes side by side. Each lane alternates between two
// servers, so the next one starts while the present one plays. The kinds and
// moments come from a seed that is printed; ZV_STORM_SEED sets it, and
// ZV_STORM_ROUNDS the number of rounds (300).

struct StormKind {
    const char* name;
    std::vector<std::string> args;
};

const std::vector<StormKind>& stormKinds()
{
    static const std::vector<StormKind> kinds = {
        {"slow", {"--speed", "slow", "--steps", "40", "--step-ms", "100"}},
        {"white", {"--speed", "white"}},
        {"manual", {"--speed", "manual"}},
        {"fast-smooth", {"--speed", "fast-smooth"}},
        {"fast-stepped", {"--speed", "fast-stepped"}},
    };
    return kinds;
}

struct StormRound {
    int index = 0;
    const StormKind* kind = nullptr;
    std::chrono::milliseconds killAfter{};  // from "playing" to the kill
    bool exited = false;                    // within the limit after the kill
    int exitCode = -1;
    int signal = 0;
    double exitMs = 0;    // from the kill to the exit
    std::string problem;  // the first thing wrong; "" when all is well
    std::string err;
};

constexpr auto kStormExitLimit = 2s;

void playAndKill(BareServer& server, StormRound& round)
{
    std::vector<std::string> args = {kTool, "--play"};
    args.insert(args.end(), round.kind->args.begin(), round.kind->args.end());
    Child tool(args, {"PULSE_SERVER=" + server.address()});
    if (!tool.problem.empty()) {
        round.problem = tool.problem;
        return;
    }
    const bool playing = tool.readUntil([&] { return tool.err.find(kPlaying) != std::string::npos; }, 10s);
    const bool stillPlaying = playing && tool.readFor(round.killAfter);
    if (stillPlaying)
        server.signal(SIGKILL);
    const auto killedAt = Clock::now();
    round.exited = tool.waitExit(stillPlaying ? Clock::duration(kStormExitLimit) : Clock::duration(5s));
    round.exitCode = tool.exitCode;
    round.signal = tool.signal;
    round.exitMs = toMs(tool.exited - killedAt);
    round.err = tool.err;
    if (!playing)
        round.problem = "did not start playing";
    else if (!stillPlaying)
        round.problem = "ended before the server was killed";
    else if (round.signal != 0 && round.exited)
        round.problem = "ended by a signal";
    else if (!round.exited)
        round.problem = "still running " + std::to_string(kStormExitLimit.count()) + " s after the kill";
    else if (round.exitCode != 1)
        round.problem = "wrong exit status";
    else if (round.err.find(kPlayError) == std::string::npos)
        round.problem = "no playback error shown";
    else if (sanitizerReport(round.err))
        round.problem = "sanitizer report";
}

void runLane(const std::string& folder, std::vector<StormRound*> rounds)
{
    BareServer servers[2] = {BareServer(folder + "/a"), BareServer(folder + "/b")};
    servers[0].start();
    for (size_t k = 0; k < rounds.size(); ++k) {
        BareServer& server = servers[k % 2];
        BareServer& next = servers[(k + 1) % 2];
        StormRound& round = *rounds[k];
        const bool ready = server.waitReady(10s);
        if (k + 1 < rounds.size())
            next.start();
        if (!ready) {
            round.problem = "the server did not start: " + server.logTail();
            continue;
        }
        playAndKill(server, round);
        server.kill();
    }
}

uint64_t stormSeed()
{
    if (const char* text = std::getenv("ZV_STORM_SEED"); text && *text)
        return std::strtoull(text, nullptr, 0);
    return std::random_device{}();
}

int stormRounds()
{
    const char* text = std::getenv("ZV_STORM_ROUNDS");
    const int rounds = text && *text ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 300;
}

TEST(OutputFaults, ServerKilledDuringPlaybackEndsItWithAnErrorEveryTime)
{
    constexpr int kLanes = 3;
    const uint64_t seed = stormSeed();
    const int count = stormRounds();
    std::cout << "server-kill storm: " << count << " rounds, seed " << seed << " (ZV_STORM_SEED repeats it)"
              << std::endl;
    RecordProperty("seed", std::to_string(seed));

    // Every round's kind and moment come from the seed.
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> moment(50, 600);
    std::vector<StormRound> rounds(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        StormRound& r = rounds[static_cast<size_t>(i)];
        r.index = i;
        r.kind = &stormKinds()[static_cast<size_t>(i) % stormKinds().size()];
        r.killAfter = std::chrono::milliseconds(moment(random));
    }

    TempDir dir;
    const auto t0 = Clock::now();
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        std::vector<StormRound*> mine;
        for (int i = lane; i < count; i += kLanes)
            mine.push_back(&rounds[static_cast<size_t>(i)]);
        lanes.emplace_back(runLane, dir / ("lane" + std::to_string(lane)), std::move(mine));
    }
    for (std::thread& t : lanes)
        t.join();
    const long total = std::lround(std::chrono::duration<double>(Clock::now() - t0).count());

    int crashes = 0, hangs = 0, failed = 0;
    std::vector<double> exitMs;
    for (const StormRound& r : rounds) {
        crashes += r.exited && r.signal != 0;
        hangs += !r.problem.empty() && !r.exited;
        if (!r.problem.empty()) {
            // How it ended, unless the test had to kill it.
            std::string ending;
            if (r.exited)
                ending = "; " +
                         (r.signal != 0 ? std::string("signal ") + strsignal(r.signal)
                                        : "exit status " + std::to_string(r.exitCode)) +
                         ", " + std::to_string(std::lround(r.exitMs)) + " ms after the kill";
            if (++failed <= 5)
                ADD_FAILURE() << "round " << r.index << " (" << r.kind->name << ", killed " << r.killAfter.count()
                              << " ms into the playback): " << r.problem << ending << "\nits standard error:\n"
                              << r.err;
        } else {
            exitMs.push_back(r.exitMs);
        }
    }
    std::sort(exitMs.begin(), exitMs.end());
    const auto at = [&](double q) {
        return exitMs.empty() ? 0L
                              : std::lround(exitMs[static_cast<size_t>(q * static_cast<double>(exitMs.size() - 1))]);
    };
    std::cout << "server-kill storm: " << count << " rounds in " << total << " s; " << crashes << " crashes, " << hangs
              << " hangs, " << failed << " rounds wrong; exit after the kill: median " << at(0.5) << " ms, 95% "
              << at(0.95) << " ms, greatest " << at(1.0) << " ms" << std::endl;
    EXPECT_EQ(crashes, 0);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(failed, 0) << "seed " << seed;
}

// ---------------------------------------------------------------------------
// A server that stops answering (SIGSTOP): before the playback and during it.

TEST(OutputFaults, FrozenServerFailsTheStartPromptly)
{
    // A stepped sweep and a manual tone, whose blocks are smaller.
    for (const char* speed : {"slow", "manual"}) {
        SCOPED_TRACE(speed);
        FreezableServer server;
        ASSERT_EQ(server.start(), "");
        ASSERT_TRUE(server.freeze());
        Child tool({kTool, "--play", "--speed", speed}, {"PULSE_SERVER=" + server.address()});
        ASSERT_EQ(tool.problem, "");
        ASSERT_TRUE(tool.waitExit(10s)) << "still running after 10 s";
        const double ms = toMs(tool.exited - tool.started);
        std::cout << speed << ": start refused after " << std::lround(ms) << " ms" << std::endl;
        EXPECT_EQ(tool.signal, 0) << strsignal(tool.signal);
        EXPECT_EQ(tool.exitCode, 1) << tool.err;
        // The server is waited for a second; the rest is the tool's start.
        EXPECT_LT(ms, 1500 + 500) << tool.err;
        // The code's text and the device's reason, on one line.
        const std::string line = lineWith(tool.err, "Error opening waveform audio.");
        EXPECT_NE(line.find(kNoAnswer), std::string::npos) << tool.err;
        EXPECT_EQ(tool.err.find(kPlaying), std::string::npos) << tool.err;
        EXPECT_FALSE(sanitizerReport(tool.err)) << tool.err;
    }
}

TEST(OutputFaults, ServerFrozenDuringPlaybackEndsItWithinTwoSeconds)
{
    // A stepped sweep (blocks refilled), a manual tone (small blocks) and a
    // noise loop (one block played over and over).
    struct Case {
        const char* speed;
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{"slow", {"--steps", "40", "--step-ms", "100"}}, Case{"manual", {}}, Case{"white", {}}}) {
        const char* speed = c.speed;
        SCOPED_TRACE(speed);
        FreezableServer server;
        ASSERT_EQ(server.start(), "");
        std::vector<std::string> args = {kTool, "--play", "--speed", speed};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child tool(args, {"PULSE_SERVER=" + server.address()});
        ASSERT_EQ(tool.problem, "");
        ASSERT_TRUE(tool.readUntil([&] { return tool.err.find(kPlaying) != std::string::npos; }, 10s)) << tool.err;
        // The moment of the fault: 300 ms into the playback.
        ASSERT_TRUE(tool.readFor(300ms)) << "ended before the freeze: " << tool.err;
        ASSERT_TRUE(server.freeze());
        const auto frozenAt = Clock::now();
        ASSERT_TRUE(tool.waitExit(10s)) << "still running 10 s after the server froze";
        const double ms = toMs(tool.exited - frozenAt);
        std::cout << speed << ": playback ended " << std::lround(ms) << " ms after the freeze" << std::endl;
        EXPECT_EQ(tool.signal, 0) << strsignal(tool.signal);
        EXPECT_EQ(tool.exitCode, 1) << tool.err;
        // The device gives up 1.5 s after the server's last answer, which
        // is at most a quarter of a second old.
        EXPECT_LT(ms, 2500) << tool.err;
        const std::string line = lineWith(tool.err, kPlayError);
        EXPECT_NE(line.find(kNoAnswer), std::string::npos) << tool.err;
        EXPECT_FALSE(sanitizerReport(tool.err)) << tool.err;
    }
}

// ---------------------------------------------------------------------------
// The sound output module is loaded at the first playback only.

// Whether the loader's trace (LD_DEBUG=files) shows libpulse, and the module.
// The module is loaded through the descriptor its check opened, so the
// trace names it by that descriptor's name under /proc.
struct Loaded {
    bool libpulse;
    bool module;
};
Loaded loadedBy(const std::string& trace)
{
    return {trace.find("libpulse") != std::string::npos, trace.find("zarvotone-pulse.so") != std::string::npos ||
                                                             trace.find("file=/proc/self/fd/") != std::string::npos};
}

TEST(OutputFaults, OnlyAPlaybackLoadsTheSoundLibraries)
{
    FreezableServer server;
    ASSERT_EQ(server.start(), "");
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"save", {dir / "out.wav"}, false},
        {"save of a slow sweep", {"--speed", "slow", "--steps", "5", dir / "slow.wav"}, false},
        {"help", {"--help"}, false},
        {"version", {"--version"}, false},
        {"play", {"--play", "--seconds", "0.3"}, true},
        {"list of outputs", {"--list-outputs"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {kTool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child tool(args, {"LD_DEBUG=files", "PULSE_SERVER=" + server.address()});
        ASSERT_TRUE(tool.waitExit(20s)) << "still running after 20 s";
        EXPECT_EQ(tool.exitCode, 0) << tool.err;
        const Loaded loaded = loadedBy(tool.err);
        EXPECT_EQ(loaded.libpulse, c.loads) << tool.err;
        EXPECT_EQ(loaded.module, c.loads) << tool.err;
    }
    EXPECT_GT(std::filesystem::file_size(dir / "out.wav"), 44u);
}

TEST(OutputFaults, WithoutTheModuleAPlaybackFailsAndASaveStillWorks)
{
    // The tool alone in a folder: no module beside it, no pink noise source.
    TempDir dir;
    const std::string tool = dir / "zarvotone-render";
    std::filesystem::copy_file(kTool, tool);
    ASSERT_FALSE(std::filesystem::exists(dir / "modules/zarvotone-pulse.so"));

    Child play({tool, "--play", "--seconds", "0.3"});
    ASSERT_TRUE(play.waitExit(10s)) << "still running after 10 s";
    EXPECT_EQ(play.signal, 0) << strsignal(play.signal);
    EXPECT_EQ(play.exitCode, 1) << play.err;
    const std::string line = lineWith(play.err, "Error opening waveform audio.");
    EXPECT_NE(line.find("the sound output module cannot be loaded"), std::string::npos) << play.err;
    EXPECT_NE(line.find(dir / "modules/zarvotone-pulse.so"), std::string::npos) << play.err;
    EXPECT_EQ(play.err.find(kPlaying), std::string::npos) << play.err;

    Child save({tool, dir / "out.wav"});
    ASSERT_TRUE(save.waitExit(20s)) << "still running after 20 s";
    EXPECT_EQ(save.exitCode, 0) << save.err;
    ASSERT_TRUE(std::filesystem::exists(dir / "out.wav"));
    EXPECT_GT(std::filesystem::file_size(dir / "out.wav"), 44u);
}

}  // namespace
