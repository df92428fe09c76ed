#pragma once
// A machine proxy's tasks: the proxy task that owns the listener and the
// route watcher, its accept loop, and one task per connection.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/active_route.hpp"
#include "proxy/failover.hpp"
#include "proxy/handle.hpp"

namespace proxy {

// Where a connection runs: empty, on a strand of the proxy's own runtime.
using ConnectionExecutor = std::function<boost::asio::any_io_executor()>;

struct Settings {
    Limits limits;
    Sleep watch_sleep;  // empty: 10 seconds
    ConnectionExecutor connection_executor;
};

// Counting permits: one token per connection allowed to run.
using Permits = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
inline constexpr std::size_t max_connections = 64;

// Ordinary disconnections, never reported.
bool quiet_error(std::string_view text);

boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                   std::shared_ptr<state::App> app, std::string machine_id, std::string base,
                                   std::shared_ptr<ActiveRoute> active, Settings settings = {});

boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                         std::shared_ptr<state::App> app, std::string machine_id,
                                         std::string base, std::shared_ptr<ActiveRoute> active,
                                         std::shared_ptr<Permits> permits, Limits limits,
                                         ConnectionExecutor connection_executor = {});

}  // namespace proxy
