// A whole scan against a fake prober: no `tailscale` on PATH, public origins
// from the environment.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fakes/servers.hpp"
#include "scan/scan.hpp"
#include "sys/fs.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Sets an environment variable for the length of a scope and puts the old state back afterwards,
// so one test's PATH does not leak into the next.
class Env {
public:
    Env(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~Env() {
        // A variable that did not exist before is removed again, not left behind as an empty one.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object. The string literals passed
    // here do.
    const char* name_;
    std::optional<std::string> old_;
};

// Every probe waits until all of them have started, so the scan only ends
// when the probes run side by side.
struct Gate {
    std::size_t expected = 0;
    std::size_t started = 0;
    std::optional<asio::steady_timer> timer;
};

TEST(Scan, ProbesEveryCandidateAtOnceAndDropsTasksThatThrow) {
    // With an empty directory as the whole PATH no tailscale command can be found, which gives the
    // status "missing" expected below.
    fs::path empty = fs::path(testing::TempDir()) / "scan-empty-bin";
    fs::create_directories(empty);
    Env path("PATH", empty.string());
    // The space after the comma must be trimmed. Otherwise the prober would not recognise the
    // broken origin and would not throw for it.
    Env origins("TARVEL_PUBLIC_ORIGINS", "https://pub.example, https://broken.example");

    model::Store store;
    model::Machine m;
    m.id = "m";
    m.routes = {model::Route{.id = "r", .kind = model::RouteKind::tailscale, .label = "Tailscale",
                             .origin = "https://pc.ts.net", .enabled = true, .insecure_tls = false},
                model::Route{.id = "s", .kind = model::RouteKind::lan, .label = "LAN",
                             .origin = "http://192.168.1.4:9090", .enabled = false, .insecure_tls = false}};
    store.machines = {m};

    asio::io_context io;
    auto gate = std::make_shared<Gate>();
    gate->expected = 5;  // the saved LAN route, two local ports, two public origins
    // The timer has no reachable expiry, so only the cancel by the last probe lets the others go
    // on.
    gate->timer.emplace(io, asio::steady_timer::time_point::max());
    scan::Prober prober = [gate](std::string origin, net::Trust, net::Tls) -> asio::awaitable<model::Probe> {
        // The fifth probe cancels the timer instead of waiting on it. Probes run one after another
        // would stick at the first. as_tuple hands the cancellation back as a value, so a released
        // probe continues instead of throwing.
        if (++gate->started == gate->expected)
            gate->timer->cancel();
        else
            co_await gate->timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // The throw comes after the gate, so this probe counts as started. Its origin must then be
        // missing from the results while the other four are kept.
        if (origin == "https://broken.example") throw std::runtime_error("prober fault");
        bool up = origin == "https://pub.example" || origin == "http://192.168.1.4:9090";
        co_return model::Probe{.ok = up, .latency_ms = 4,
                               .error = up ? std::nullopt : std::optional<std::string>("refused"),
                               .version = std::nullopt, .tls_error = false};
    };

    auto out = fakes::run_until_done(io, scan::scan(store, net::Tls(), prober));
    EXPECT_EQ(out.status, tailscale::Status::unavailable("missing"));
    ASSERT_EQ(gate->started, 5u);
    std::vector<std::string> origins_seen;
    for (const auto& [origin, probe] : out.results) origins_seen.push_back(origin);
    // Probed origins stand in candidate order: the saved LAN route, the local ports, the public
    // origin. pc.ts.net was not probed, as Tailscale is missing, and its failure is appended last.
    EXPECT_EQ(origins_seen, (std::vector<std::string>{"http://192.168.1.4:9090", "http://127.0.0.1:9090",
                                                      "http://127.0.0.1:9091", "https://pub.example",
                                                      "https://pc.ts.net"}));
    EXPECT_EQ(out.results.back().second.error, "Tailscale is not running");
    ASSERT_EQ(out.hits.size(), 2u);
    EXPECT_EQ(out.hits[0].group_key, "host:http://192.168.1.4:9090");  // a disabled route still answers
    EXPECT_EQ(out.hits[1].group_key, "public");
}

// The desk runs its context on several threads: the command's output and the
// probes' results must come back whole when they finish on any of them.
TEST(Scan, GathersEverythingWhileSeveralThreadsRunTheContext) {
    fs::path bin = fs::path(testing::TempDir()) / "scan-threads-bin";
    fs::create_directories(bin);
    ASSERT_TRUE(sys::write_file(bin / "tailscale", R"(#!/bin/sh
echo '{"BackendState":"Running","Self":{"DNSName":"me.ts.net","TailscaleIPs":["100.64.0.1"]},'
echo ' "Peer":{"a":{"DNSName":"a.ts.net","Online":true},"b":{"DNSName":"b.ts.net","Online":true}}}'
)")
                    .has_value());
    // The file must be executable, or it could not be started as the tailscale command.
    fs::permissions(bin / "tailscale", fs::perms::owner_all);
    // The script's directory comes first, so it hides an installed tailscale. The environment is
    // changed before the threads start and restored after they are joined, since setenv is not
    // safe beside other threads that read it.
    Env path("PATH", bin.string() + ":/usr/bin:/bin");
    Env origins("TARVEL_PUBLIC_ORIGINS", "");

    asio::io_context io;
    scan::Prober prober = [](std::string origin, net::Trust, net::Tls) -> asio::awaitable<model::Probe> {
        // Hop through the queue so results arrive from whichever thread takes them.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        bool up = origin.find(".ts.net") != std::string::npos;
        co_return model::Probe{.ok = up, .latency_ms = 1,
                               .error = up ? std::nullopt : std::optional<std::string>("refused"),
                               .version = std::nullopt, .tls_error = false};
    };
    std::optional<scan::Outcome> out;
    asio::co_spawn(io, scan::scan({}, net::Tls(), prober), [&](std::exception_ptr e, scan::Outcome o) {
        // If the scan throws, out stays empty and the check after the joins reports it.
        if (!e) out = std::move(o);
    });
    std::vector<std::thread> threads;
    // The scan is spawned before the threads start, so run finds work at once. It returns when no
    // work is left, which lets the joins finish. out is read only after them and needs no lock.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();

    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->status.running);
    std::vector<std::string> origins_seen;
    for (const auto& [origin, probe] : out->results) origins_seen.push_back(origin);
    // The order is that of the candidates, whichever thread finished a probe first. The own node
    // gives its name and two ports on its address, each peer only its name.
    EXPECT_EQ(origins_seen, (std::vector<std::string>{"http://127.0.0.1:9090", "http://127.0.0.1:9091",
                                                      "https://me.ts.net", "http://100.64.0.1:9090",
                                                      "http://100.64.0.1:9091", "https://a.ts.net",
                                                      "https://b.ts.net"}));
    std::vector<std::string> groups;
    for (const auto& hit : out->hits) groups.push_back(hit.group_key);
    // Only the .ts.net origins answer, so the local ports and the own address give no hits.
    // me.ts.net is this computer and gets "self".
    EXPECT_EQ(groups, (std::vector<std::string>{"self", "ts:a.ts.net", "ts:b.ts.net"}));
}

}  // namespace
