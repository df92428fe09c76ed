#pragma once
// A machine proxy's tasks: the proxy task that owns the listener and the
// route watcher, the accept loop, and one task per connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/budget.hpp"
#include "net/permits.hpp"
#include "net/waiting.hpp"
#include "proxy/active_route.hpp"
#include "proxy/failover.hpp"
#include "proxy/handle.hpp"

namespace proxy {

struct Settings {
    Limits limits;
    Sleep watch_sleep;  // empty: 10 seconds
    // Single-threaded contexts that serve the accepted connections, the
    // first also listening: a connection runs on its lane from its first
    // read to its close. Empty: a strand per connection.
    std::vector<boost::asio::any_io_executor> lanes;
    // Runs on a lane once a short while has passed since its last connection.
    std::function<void()> lane_quiet;
    // Connections waiting for their request head; past it the oldest is
    // closed for the newest.
    std::size_t max_waiting = 1024;
    // Requests waiting for a permit; past it the one waiting longest is
    // answered that the PC is busy.
    std::size_t max_queued = 1024;
    // Shared by every server of the desk; none: no limit beyond the above.
    std::shared_ptr<net::Budget> budget;
};

// Connections being served at once; those still sending their request head
// count against `Settings::max_waiting` instead.
inline constexpr std::size_t max_connections = 64;

// A proxy's two limits: connections waiting for their request head, and
// permits for those being served, with the line of requests waiting for one.
struct Gate {
    Gate(std::size_t max_waiting, std::size_t max_queued, std::shared_ptr<net::Budget> budget)
        : budget(std::move(budget)), permits(max_connections, max_queued), waiting(max_waiting, this->budget.get()) {}
    std::shared_ptr<net::Budget> budget;
    net::Permits permits;
    net::Waiting waiting;
};

// One connection's place under its proxy's limits: among the waiting
// connections while it waits for its request head, then holding a permit,
// which is given back when it ends or `release`s it. While it holds one it
// also holds a second seat in the budget, when there is one, for the
// connection to the PC it may open; it is served only once it has both.
class Admission {
public:
    explicit Admission(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    ~Admission() { release(); }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    net::Waiting& waiting() { return gate_->waiting; }
    net::Budget* budget() { return gate_->budget.get(); }
    // Takes a free permit and a free seat; false: it is queued and must `wait`.
    bool admit();
    // What `admit` could not take, waited for at most `limit` in all while
    // `client` stays open; meanwhile it may be let go to make room.
    boost::asio::awaitable<net::Permits::Queued> wait(boost::asio::ip::tcp::socket& client,
                                                     std::chrono::steady_clock::duration limit);
    // Gives the permit and the seat back early: the connection is no longer served.
    void release();

private:
    std::shared_ptr<Gate> gate_;
    bool permit_ = false;
    bool second_seat_ = false;
};

boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                   std::shared_ptr<Host> app, std::string machine_id, std::string base,
                                   std::shared_ptr<ActiveRoute> active, Settings settings = {});

}  // namespace proxy
