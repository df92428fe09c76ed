#pragma once
// What a failed route does to the shared state, the background re-probe, the
// route watcher and the route-failure page.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/active_route.hpp"
#include "proxy/decision.hpp"
#include "proxy/plan.hpp"
#include "result.hpp"

namespace proxy {

// One failed attempt of a request on one route.
struct Failure {
    std::string detail;
    bool sent = false;          // bytes may have reached the PC
    bool blames_route = false;  // counts against the route
    Outcome why = Outcome::failed;  // never `answered`

    static Failure route(bool sent, const Error& error) {
        return Failure{.detail = error.message, .sent = sent, .blames_route = true};
    }
};

// Drops the route's idle connections and marks its origin failed.
void route_failed(Host& app, const Target& target, const std::string& detail);

// Re-probes the machine in the background, at most one at a time per machine.
void spawn_reprobe(boost::asio::any_io_executor executor, std::shared_ptr<Host> app, std::string machine_id,
                   std::shared_ptr<ActiveRoute> active);

// Waits before each check of the route watcher; false ends the watcher.
using Sleep = std::function<boost::asio::awaitable<bool>()>;
Sleep sleep_for(std::chrono::steady_clock::duration period);

// The routes on which requests have waited too long.
using Stalled = std::function<std::vector<std::string>()>;
// Tells the requests waiting on the route with this id that it was found failing.
using Dropped = std::function<void(std::string_view route_id)>;

// Checks the route in use after each sleep and fails over when it stopped
// answering. A route not in use that requests have waited on too long is
// checked too: when it fails, they stop waiting instead of running out their
// limit, and the route in use stays.
boost::asio::awaitable<void> watch_route(std::shared_ptr<Host> app, std::string machine_id,
                                         std::shared_ptr<ActiveRoute> active, Sleep sleep, Stalled stalled = {},
                                         Dropped dropped = {});

// Writes the route-failure page with status 502.
boost::asio::awaitable<Status> fail(boost::asio::ip::tcp::socket& connection, Host& app,
                                    std::string_view detail);

std::string failure_page(std::string_view desk_origin, std::string_view detail);

}  // namespace proxy
