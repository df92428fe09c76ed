// The tailscale command as the desk runs it, with stand-in scripts first on PATH.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/servers.hpp"
#include "fakes/temp_dir.hpp"
#include "sys/fs.hpp"
#include "tailscale/command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary bin directory put first on PATH (or alone on it) for one test.
class StandIn : public testing::Test {
protected:
    void SetUp() override {
        // An unset PATH leaves old_path_ without a value, so TearDown can tell "was not set" from
        // "was empty" and restore either.
        if (const char* path = std::getenv("PATH")) old_path_ = path;
        ::setenv("PATH", (dir_.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    // The environment belongs to the whole process: a PATH left changed would send later tests to
    // a directory that is already gone.
    void TearDown() override {
        if (old_path_)
            ::setenv("PATH", old_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    // `body` runs under /bin/sh as the `tailscale` command.
    void script(const std::string& body, bool with_shebang = true) {
        auto path = dir_ / "tailscale";
        // Without the first line the kernel refuses to execute the file, which is how a test gets
        // a command that is found but cannot be run.
        ASSERT_TRUE(sys::write_file(path, (with_shebang ? "#!/bin/sh\n" : "") + body + "\n").has_value());
        // The file needs its execute bit to be run as a command, and writing text does not promise
        // one.
        fs::permissions(path, fs::perms::owner_all);
    }
    // Hides a tailscale that is really installed on the machine. It also hides the usual tools, so
    // a script run after this could not call sleep.
    void only_stand_ins_on_path() { ::setenv("PATH", dir_.c_str(), 1); }

    tailscale::Status load() {
        // Each call drives an event loop of its own until the coroutine is done, so no pending
        // work carries over into the next call.
        boost::asio::io_context io;
        return fakes::run_until_done(io, tailscale::load_status());
    }
    Result<std::string> capture(std::vector<std::string> argv, std::chrono::milliseconds limit) {
        boost::asio::io_context io;
        return fakes::run_until_done(io, tailscale::capture_output(std::move(argv), limit));
    }

    // The pid the script wrote to `name`.
    pid_t pid_in(const std::string& name) {
        auto text = sys::read_file(dir_ / name);
        EXPECT_TRUE(text.has_value()) << name;
        // The number ends at the newline that echo wrote. A missing file has already failed the
        // test, and -1 stands in for the pid.
        return text ? static_cast<pid_t>(std::stol(*text)) : -1;
    }

    const fs::path& dir() const { return dir_; }

private:
    fakes::TempDir tmp_{"tailscale"};
    // Read from tmp_, so it must be declared after it.
    fs::path dir_ = tmp_.path();
    std::optional<std::string> old_path_;
};

// Gone, or dead and waiting for whoever adopted it to reap it.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may hold spaces or a `)` itself, so the last one
    // is taken. In "42 (a) b) Z 1" that is index 8, and the state letter is two further on, at
    // index 10.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Our own child must also have been reaped: not even a zombie is left.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// SIGKILL lands at once but the kernel may take a moment to finish the process.
bool ends_soon(pid_t pid) {
    // At most 500 naps of 10 ms, about five seconds, before the process counts as still alive.
    for (int i = 0; i < 500 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
    return gone(pid);
}

TEST_F(StandIn, ReadsWhatTheCommandPrints) {
    // Other arguments make the script exit without printing, so the comparison below also proves
    // how the command is called. The own node has no Online member and is online because the state
    // is Running; the final dot of its DNS name is dropped.
    script(R"(
[ "$1 $2" = "status --json" ] || exit 3
echo '{"BackendState":"Running","Self":{"DNSName":"me.tail1.ts.net.","HostName":"Me","TailscaleIPs":["100.64.0.1"]}}')");
    EXPECT_EQ(load(), (tailscale::Status{.state = "Running",
                                         .nodes = {{.dns = "me.tail1.ts.net", .name = "Me", .os = "",
                                                    .ips = {"100.64.0.1"}, .online = true, .is_self = true}},
                                         .installed = true, .running = true}));
}

TEST_F(StandIn, TellsEveryOutcomeApart) {
    struct Case {
        const char* name;
        const char* body;  // nothing: no tailscale on PATH at all
        const char* state;
        bool installed;
        bool with_shebang = true;
    };
    // The printed text decides, not the exit status: the first row exits with 1 and still yields
    // "Stopped". The missing command must stay last, because it narrows PATH for the rest of the
    // test.
    const std::vector<Case> cases = {
        {"failure status with good JSON", R"(echo '{"BackendState":"Stopped"}'; echo oops >&2; exit 1)", "Stopped", true},
        {"garbage", "echo 'not json'", "no-json", true},
        {"nothing printed", "exit 0", "no-json", true},
        {"JSON on standard error only", R"(echo '{"BackendState":"Running"}' >&2)", "no-json", true},
        {"not runnable", "echo '{}'", "error", true, false},
        {"missing", nullptr, "missing", false},
    };
    for (const auto& c : cases) {
        if (c.body) {
            script(c.body, c.with_shebang);
        } else {
            fs::remove(dir() / "tailscale");
            only_stand_ins_on_path();
        }
        auto status = load();
        EXPECT_EQ(status.state, c.state) << c.name;
        EXPECT_EQ(status.installed, c.installed) << c.name;
        EXPECT_FALSE(status.running) << c.name;
        EXPECT_TRUE(status.nodes.empty()) << c.name;
    }
}

TEST_F(StandIn, AHangingCommandTimesOutAndItsWholeGroupIsKilled) {
    // A background child that keeps standard output open, and a leader that sleeps.
    script("echo partial; sleep 30 & echo $! > " + (dir() / "child.pid").string() + "; echo $$ > " +
           (dir() / "leader.pid").string() + "; wait");
    // The background sleep inherits standard output, so the pipe would stay open for 30 seconds;
    // only the limit can end this run. The "partial" already printed is given up for the error.
    auto run = capture({"tailscale"}, 1s);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, ErrorKind::timed_out);
    EXPECT_TRUE(reaped(pid_in("leader.pid")));  // before the result came back
    // This one is a grandchild, reaped by whoever adopts it and not by us, so the test allows it
    // some time and accepts a zombie.
    EXPECT_TRUE(ends_soon(pid_in("child.pid")));
}

TEST_F(StandIn, TheStatusReadsTimeoutPastTwoSeconds) {
    script("sleep 30");
    auto status = load();
    // A command that hangs was still found and started, so it counts as installed.
    EXPECT_EQ(status, (tailscale::Status{.state = "timeout", .nodes = {}, .installed = true, .running = false}));
}

TEST_F(StandIn, ALeaderThatClosesItsOutputStillEndsInTime) {
    // The shell closes its output first, so the reader sees the end of it while the process lives
    // on. The limit must therefore cover waiting for the exit as well as reading.
    script("exec >&-; echo $$ > " + (dir() / "leader.pid").string() + "; sleep 30");
    auto run = capture({"tailscale"}, 1s);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, ErrorKind::timed_out);
    EXPECT_TRUE(reaped(pid_in("leader.pid")));
}

TEST_F(StandIn, NothingOfTheGroupOutlivesAFinishedCommand) {
    // The sleep writes to /dev/null and does not hold the pipe open, so the run ends when the
    // shell does. The sleep must be killed even though the run succeeded.
    script("sleep 30 >/dev/null & echo $! > " + (dir() / "child.pid").string() + "; echo '{}'");
    auto run = capture({"tailscale"}, 5s);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(*run, "{}\n");
    EXPECT_TRUE(ends_soon(pid_in("child.pid")));
}

TEST_F(StandIn, CollectsLargeOutputWhole) {
    script("i=0; while [ $i -lt 20000 ]; do echo 0123456789abcdef0123456789abcdef; i=$((i+1)); done");
    auto run = capture({"tailscale"}, 10s);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    // Each line is 32 characters and a newline, 660000 bytes in all. That is more than a pipe
    // usually holds, so the output must be drained while the command still runs.
    EXPECT_EQ(run->size(), 20000u * 33u);
}

}  // namespace
