// The built program, started as a user would start it, with its directories
// in a temporary folder.

#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desk_process.hpp"
#include "fakes/fake_pc.hpp"
#include "state/support.hpp"
#include "sys/fs.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Desk = support::DeskProcess;
using support::origin_from;

// One HTTP exchange with the desk at `origin`; the answer's body.
std::pair<std::string, json> call(const std::string& origin, const std::string& method, const std::string& path,
                                  const std::string& body = "") {
    auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (method == "POST")
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    auto split = answer.find("\r\n\r\n");
    if (split == std::string::npos) return {answer, json()};  // closed without an answer
    return {answer.substr(0, answer.find("\r\n")), json::parse(answer.substr(split + 4), nullptr, false)};
}

const std::string link = "tarvel://pair?v=1&s=0123456789abcdef&o=http%3A%2F%2F127.0.0.1%3A9&name=Den";

TEST(Program, RunsHeadlessUntilCtrlC) {
    support::TempDir root;
    Desk desk(root.path(), {{"--no-window"}});
    std::string origin = origin_from(desk.line());
    EXPECT_EQ(sys::read_file(root.path() / "config/tarvel-desk/desk-url").value_or(""), origin + "\n");
    EXPECT_TRUE(fs::is_directory(root.path() / "data/tarvel-desk/webview"));

    auto [status, state] = call(origin, "GET", "/api/state");
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_EQ(state["machines"], json::array());
    EXPECT_TRUE(state["scanning"].is_boolean());

    // The first discovery pass runs by itself and ends.
    for (int i = 0; i < 500 && state["scanning"] != false; ++i) {
        std::this_thread::sleep_for(20ms);
        state = call(origin, "GET", "/api/state").second;
    }
    EXPECT_EQ(state["scanning"], false);
    EXPECT_EQ(state["tailscale"]["backend"], "missing");

    auto [act_status, reply] = call(origin, "POST", "/api/act", R"({"op":"set_tailscale","enabled":false})");
    EXPECT_EQ(act_status, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply["use_tailscale"], false);
    auto saved = sys::read_file(root.path() / "config/tarvel-desk/machines.json");
    EXPECT_NE(saved.value_or("").find("\"use_tailscale\": false"), std::string::npos);

    desk.interrupt();
    EXPECT_EQ(desk.wait(), 0);
    EXPECT_EQ(desk.line(), std::nullopt);  // nothing more was printed
    // desk-url stays, naming the desk that stopped.
    EXPECT_EQ(sys::read_file(root.path() / "config/tarvel-desk/desk-url").value_or(""), origin + "\n");
}

// Ctrl-C writes an edit whose save another process's lock kept out and says
// so; when the lock is still held then, it says the edit could not be saved.
TEST(Program, CtrlCWritesAnEditWhoseSaveFailed) {
    struct Case {
        const char* name;
        bool held_through_stop;
    } cases[] = {{"lock let go before Ctrl-C", false}, {"lock held through Ctrl-C", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir root;
        Desk desk(root.path(), {{"--no-window"}});
        std::string origin = origin_from(desk.line());
        const auto config = root.path() / "config/tarvel-desk";
        // The first discovery pass saves once, a while after it shows as ended;
        // that save must be over, or it would be the one to fail or to write the edit.
        for (int i = 0; i < 500 && !fs::exists(config / "machines.json"); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(config / "machines.json"));
        // Waited for: that save lets go of the lock just after its file is in place.
        auto lock = sys::FileLock::acquire(config / "machines.json.lock", 10s);
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        std::optional<sys::FileLock> held(std::move(*lock));
        auto [status, reply] = call(origin, "POST", "/api/act", R"({"op":"set_tailscale","enabled":false})");
        EXPECT_EQ(status, "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Could not save the desk (")) << reply;
        if (!c.held_through_stop) held.reset();

        desk.interrupt();
        EXPECT_EQ(desk.wait(), 0);
        if (c.held_through_stop)
            EXPECT_EQ(desk.line(), "tarvel-desk: could not save the desk: could not lock " +
                                       (config / "machines.json.lock").string() + ": another process holds it");
        else
            EXPECT_EQ(desk.line(), "tarvel-desk: saved the desk.");
        EXPECT_EQ(desk.line(), std::nullopt);
        auto saved = sys::read_file(config / "machines.json");
        EXPECT_EQ(saved.value_or("").find("\"use_tailscale\": false") != std::string::npos, !c.held_through_stop)
            << saved.value_or("");
    }
}

// Without desk-url a later launch cannot hand its link over; the desk says so
// at start and serves all the same.
TEST(Program, SaysAtStartThatDeskUrlCouldNotBeWritten) {
    support::TempDir root;
    const auto desk_url = root.path() / "config/tarvel-desk/desk-url";
    fs::create_directories(desk_url);
    Desk desk(root.path(), {{"--no-window"}});
    std::vector<std::string> said;
    auto line = desk.line();
    for (; line && !line->starts_with("tarvel-desk: http://"); line = desk.line()) said.push_back(*line);
    std::string origin = origin_from(line);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("tarvel-desk: could not write " + desk_url.string() + ": ")) << said[0];
    EXPECT_TRUE(said[0].ends_with("; a link opened elsewhere cannot reach this desk.")) << said[0];
    EXPECT_EQ(call(origin, "GET", "/api/state").first, "HTTP/1.1 200 OK");
    desk.interrupt();
    EXPECT_EQ(desk.wait(), 0);
    EXPECT_EQ(desk.line(), std::nullopt);
}

// Machine proxies need descriptors by the hundred; the desk takes all the
// system allows it rather than the usual soft limit.
TEST(Program, RaisesItsDescriptorLimitToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // the desk inherits it
    support::TempDir root;
    Desk desk(root.path(), {{"--no-window"}});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    origin_from(desk.line());

    auto limits = sys::read_file("/proc/" + std::to_string(desk.pid()) + "/limits");
    ASSERT_TRUE(limits.has_value());
    // "Max open files   {soft}   {hard}   files"
    std::istringstream line(limits->substr(limits->find("Max open files") + 14));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(saved.rlim_max));
    EXPECT_EQ(hard, std::to_string(saved.rlim_max));
    desk.interrupt();
    EXPECT_EQ(desk.wait(), 0);
}

// Whatever arrives at the machines, the desk's own page answers and its
// saves find the descriptors they need, even at a container's low limit:
// the connections to the PCs count in the machines' budget, and the desk's
// own server has a share of its own.
TEST(Program, ItsOwnPageAnswersWhileEveryMachineIsFlooded) {
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit to start the desk with a low limit";
    constexpr int limit = 512, machines = 3, flood = 200;
    struct Pcs {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
        std::thread thread{[this] { io.run(); }};
        ~Pcs() {
            io.stop();
            thread.join();
        }
    } running;
    auto& io = running.io;
    // PCs whose health check answers and that never answer anything else.
    std::vector<std::unique_ptr<fakes::FakePc>> pcs;
    for (int i = 0; i < machines; ++i)
        pcs.push_back(std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest& request) {
            if (request.line.starts_with("GET /api/health "))
                return fakes::answer(200, R"({"status":"ok"})", "Content-Type: application/json\r\n");
            return fakes::with(fakes::PcReply::Kind::hang);
        }));

    support::TempDir root;
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    Desk desk(root.path(), {.args = {nofile, "--", TARVEL_DESK_PROGRAM, "--no-window"}, .program = "/usr/bin/prlimit"});
    const std::string origin = origin_from(desk.line());
    std::vector<std::string> ids;
    std::vector<asio::ip::tcp::endpoint> sessions;
    for (auto& pc : pcs) {
        auto added = call(origin, "POST", "/api/act", json{{"op", "add_machine"}, {"origin", pc->origin()}, {"name", "PC"}}.dump());
        ASSERT_EQ(added.first, "HTTP/1.1 200 OK") << added.second;
        ids.push_back(added.second["machines"].back()["id"]);
        auto opened = call(origin, "POST", "/api/act", json{{"op", "open"}, {"id", ids.back()}}.dump());
        ASSERT_EQ(opened.first, "HTTP/1.1 200 OK") << opened.second;
        // "http://127.0.H.L:{port}/"
        const std::string url = opened.second["url"];
        const std::string host = url.substr(7, url.rfind(':') - 7);
        sessions.emplace_back(asio::ip::make_address(host), std::stoi(url.substr(url.rfind(':') + 1)));
    }
    // Requests that stay: each waits for its PC's answer, or for a place.
    std::vector<asio::ip::tcp::socket> flooding;
    for (const auto& session : sessions)
        for (int i = 0; i < flood; ++i) {
            auto& s = flooding.emplace_back(io);
            s.connect(session);
            const std::string get = "GET /held HTTP/1.1\r\nHost: " + session.address().to_string() + ":" +
                                    std::to_string(session.port()) + "\r\n\r\n";
            asio::write(s, asio::buffer(get));
        }
    auto reached = [&] {
        int n = 0;
        for (auto& pc : pcs) n += pc->requests();
        return n;
    };
    for (int n = 0; n < 500 && reached() < 64; ++n) std::this_thread::sleep_for(10ms);

    for (int i = 0; i < 20; ++i) EXPECT_EQ(call(origin, "GET", "/api/state").first, "HTTP/1.1 200 OK") << i;
    auto renamed = call(origin, "POST", "/api/act", json{{"op", "rename"}, {"id", ids[0]}, {"name", "Flooded"}}.dump());
    EXPECT_EQ(renamed.first, "HTTP/1.1 200 OK") << renamed.second;
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/" + std::to_string(desk.pid()) + "/fd")) ++open;
    EXPECT_LT(open, static_cast<std::size_t>(limit));

    desk.interrupt();
    EXPECT_EQ(desk.wait(), 0);
}

// Most of a desk's memory would be the window's libraries, which only a window loads.
TEST(Program, HeadlessLoadsNoToolkit) {
    support::TempDir root;
    Desk desk(root.path(), {{"--no-window"}});
    origin_from(desk.line());
    auto maps = sys::read_file("/proc/" + std::to_string(desk.pid()) + "/maps");
    ASSERT_TRUE(maps.has_value());
    for (std::string_view library :
         {"tarvel-window.so", "libgtk-3.so", "libwebkit2gtk-4.1.so", "libglib-2.0.so", "libgio-2.0.so"})
        EXPECT_EQ(maps->find(library), std::string::npos) << library;
    desk.interrupt();
    EXPECT_EQ(desk.wait(), 0);
}

TEST(Program, HandsALinkToTheRunningDesk) {
    support::TempDir root;
    Desk first(root.path(), {{"--no-window"}});
    std::string origin = origin_from(first.line());

    Desk second(root.path(), {{"--no-window", "  tarvel://pair?v=1&s=0123456789abcdef&o=http%3A%2F%2F127.0.0.1%3A9\n&name=Den"}});
    EXPECT_EQ(second.line(), "tarvel-desk: handed the pairing link to the running desk.");
    EXPECT_EQ(second.wait(), 0);

    EXPECT_EQ(call(origin, "GET", "/api/state").second["pending_link"], link);
    first.interrupt();
    EXPECT_EQ(first.wait(), 0);
}

TEST(Program, OneDeskPerConfigurationDirectory) {
    support::TempDir root;
    const auto config = root.path() / "config/tarvel-desk";
    Desk first(root.path(), {{"--no-window"}});
    std::string origin = origin_from(first.line());
    ASSERT_EQ(call(origin, "POST", "/api/act", R"({"op":"add_machine","origin":"http://127.0.0.1:9","name":"Den"})")
                  .first,
              "HTTP/1.1 200 OK");
    const std::string saved = sys::read_file(config / "machines.json").value_or("");
    ASSERT_NE(saved.find("\"Den\""), std::string::npos);

    // No link, a link the running desk refuses, and a launch for a window on no display.
    const std::vector<support::DeskRun> runs = {
        {{"--no-window"}},
        {{"https://pc.example/nothing", "--no-window"}},
        {.display = ""},
    };
    for (const auto& run : runs) {
        Desk second(root.path(), run);
        EXPECT_EQ(second.line(), "tarvel-desk: another desk is already running for " + config.string() + ", at " +
                                     origin + "; this one does not start.");
        EXPECT_EQ(second.wait(), 1);
        EXPECT_EQ(second.line(), std::nullopt);
    }
    EXPECT_EQ(sys::read_file(config / "machines.json").value_or(""), saved);
    EXPECT_EQ(sys::read_file(config / "desk-url").value_or(""), origin + "\n");
    EXPECT_EQ(call(origin, "GET", "/api/state").second["machines"][0]["name"], "Den");
    EXPECT_EQ(call(origin, "GET", "/api/state").second["pending_link"], nullptr);

    // Once the first desk has stopped, the next one starts and keeps the link for itself.
    first.interrupt();
    EXPECT_EQ(first.wait(), 0);
    Desk third(root.path(), {{"--no-window", link}});
    std::string third_origin = origin_from(third.line());
    auto state = call(third_origin, "GET", "/api/state").second;
    EXPECT_EQ(state["pending_link"], link);
    EXPECT_EQ(state["machines"][0]["name"], "Den");
    third.interrupt();
    EXPECT_EQ(third.wait(), 0);
}

TEST(Program, FailsToStartWithoutItsWebViewDirectory) {
    support::TempDir root;
    ASSERT_TRUE(sys::write_file(root.path() / "not-a-dir", "x").has_value());
    Desk desk(root.path(), {{"--no-window"}, root.path() / "not-a-dir"});
    auto line = desk.line();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with("tarvel-desk: ")) << *line;
    EXPECT_EQ(line->find("http://127.0.0.1"), std::string::npos) << *line;
    EXPECT_EQ(desk.wait(), 1);
}

}  // namespace
