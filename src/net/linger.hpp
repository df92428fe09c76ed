#pragma once
// The end of a connection whose client may still be sending its request
// body: closed at once, the kernel would answer those bytes with a reset,
// which can take the answer just written with it.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/budget.hpp"
#include "net/lane_clock.hpp"

namespace net {

// Shuts the sending side, so the client sees the answer end, then reads and
// drops what it still sends until it closes or `limit` passes; meanwhile it
// is the first to go when `budget` runs out of room. `clock` and `budget`
// may be null.
boost::asio::awaitable<void> linger(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit,
                                    LaneClock* clock, Budget* budget = nullptr);

}  // namespace net
