#pragma once
// Name resolution for upstream connections.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "result.hpp"

namespace net {

// The addresses of (host, port), in the resolver's order. An IP literal is
// taken as it is; a name goes to getaddrinfo on a pool of blocking threads.
// Past the deadline the result is an error of kind timed_out.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace net
