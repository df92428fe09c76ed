#pragma once
// A socket whose writes fail when the peer takes nothing for a while: a
// client that stops reading would otherwise hold its connection, and
// whatever the server gave it, for as long as it likes.

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/lane_clock.hpp"
#include "result.hpp"

namespace net {

class WriteLimit {
public:
    // `clock` may be null: a timer of its own then keeps the limit.
    WriteLimit(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit, LaneClock* clock)
        : socket_(socket), limit_(limit), clock_(clock) {}

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // A write waited past the limit, and the socket was closed for it.
    bool timed_out() const { return timed_out_; }

private:
    friend boost::asio::awaitable<Status> write_all(WriteLimit& dest, std::span<const std::uint8_t> bytes);

    boost::asio::ip::tcp::socket& socket_;
    std::chrono::steady_clock::duration limit_;
    LaneClock* clock_;
    bool timed_out_ = false;
};

// Every byte, or a failure; each wait for the peer to take more is limited
// on its own, so a slow reader that keeps taking is never cut off. A write
// that can go at once arms nothing. Found by argument lookup also where the
// reader's copies call `write_all` on their destination.
boost::asio::awaitable<Status> write_all(WriteLimit& dest, std::span<const std::uint8_t> bytes);

}  // namespace net
