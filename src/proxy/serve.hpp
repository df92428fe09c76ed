#pragma once
// A machine proxy's tasks: the proxy task that owns the listeners and the
// route watcher, an accept loop per listener, and one task per connection.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/active_route.hpp"
#include "proxy/failover.hpp"
#include "proxy/handle.hpp"

namespace proxy {

struct Settings {
    Limits limits;
    Sleep watch_sleep;  // empty: 10 seconds
    // Single-threaded contexts, each given a listener of its own on the
    // proxy's port: a connection runs where it was accepted, from its first
    // read to its close. Empty: one listener, a strand per connection.
    std::vector<boost::asio::any_io_executor> lanes;
};

inline constexpr std::size_t max_connections = 64;

// Counting permits, one per connection allowed to run. While one is free,
// taking and giving back are one atomic step each, whatever thread asks.
class Permits {
public:
    Permits(boost::asio::any_io_executor executor, std::size_t count);
    // True when a free permit was taken. False: the caller is queued and
    // must `wait` for its permit.
    bool take() { return free_.fetch_sub(1, std::memory_order_acq_rel) > 0; }
    // The queued caller's permit; false when waiting was cut short (the
    // place in the queue is then given up).
    boost::asio::awaitable<bool> wait();
    // Gives a permit back, to the longest queued caller if any.
    void give();

private:
    // Below zero: that many callers are queued.
    std::atomic<std::ptrdiff_t> free_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> handoff_;
};

// Ordinary disconnections, never reported.
bool quiet_error(std::string_view text);

boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                   std::shared_ptr<state::App> app, std::string machine_id, std::string base,
                                   std::shared_ptr<ActiveRoute> active, Settings settings = {});

}  // namespace proxy
