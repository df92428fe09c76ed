// A whole scan against a fake prober: no `tailscale` on PATH, public origins
// from the environment.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fakes/servers.hpp"
#include "scan/scan.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class Env {
public:
    Env(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~Env() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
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
    fs::path empty = fs::path(testing::TempDir()) / "scan-empty-bin";
    fs::create_directories(empty);
    Env path("PATH", empty.string());
    Env origins("TARVEL_PUBLIC_ORIGINS", "https://pub.example, https://broken.example");

    model::Store store;
    model::Machine m;
    m.id = "m";
    m.routes = {model::Route{"r", model::RouteKind::tailscale, "Tailscale", "https://pc.ts.net", true, false},
                model::Route{"s", model::RouteKind::lan, "LAN", "http://192.168.1.4:9090", false, false}};
    store.machines = {m};

    asio::io_context io;
    auto gate = std::make_shared<Gate>();
    gate->expected = 5;  // the saved LAN route, two local ports, two public origins
    gate->timer.emplace(io, asio::steady_timer::time_point::max());
    scan::Prober prober = [gate](std::string origin, net::Trust, net::Tls) -> asio::awaitable<model::Probe> {
        if (++gate->started == gate->expected)
            gate->timer->cancel();
        else
            co_await gate->timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (origin == "https://broken.example") throw std::runtime_error("prober fault");
        bool up = origin == "https://pub.example" || origin == "http://192.168.1.4:9090";
        co_return model::Probe{up, 4, up ? std::nullopt : std::optional<std::string>("refused"), std::nullopt, false};
    };

    auto out = fakes::run_until_done(io, scan::scan(store, net::Tls(), prober));
    EXPECT_EQ(out.status, tailscale::Status::unavailable("missing"));
    ASSERT_EQ(gate->started, 5u);
    std::vector<std::string> origins_seen;
    for (const auto& [origin, probe] : out.results) origins_seen.push_back(origin);
    EXPECT_EQ(origins_seen, (std::vector<std::string>{"http://192.168.1.4:9090", "http://127.0.0.1:9090",
                                                      "http://127.0.0.1:9091", "https://pub.example",
                                                      "https://pc.ts.net"}));
    EXPECT_EQ(out.results.back().second.error, "Tailscale is not running");
    ASSERT_EQ(out.hits.size(), 2u);
    EXPECT_EQ(out.hits[0].group_key, "host:http://192.168.1.4:9090");  // a disabled route still answers
    EXPECT_EQ(out.hits[1].group_key, "public");
}

}  // namespace
