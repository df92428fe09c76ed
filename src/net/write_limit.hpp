#pragma once
// A stream whose writes fail when the peer takes nothing for a while: a
// peer that stops reading would otherwise hold its connection, and
// whatever the server gave it, for as long as it likes. Made for the
// browser's socket and for the connection to a PC.

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/lane_clock.hpp"
#include "result.hpp"

namespace net {

class Upstream;

template <class Stream>
class WriteLimit {
public:
    // `clock` may be null: a timer of its own then keeps the limit. With a
    // `client` socket, a write that waits also ends once that one is found
    // closed by its peer: nobody is left to wait for.
    WriteLimit(Stream& stream, std::chrono::steady_clock::duration limit, LaneClock* clock, int client = -1)
        : stream_(stream), limit_(limit), clock_(clock), client_(client) {}

    Stream& stream() { return stream_; }
    // A write waited past the limit, and the stream was closed for it.
    bool timed_out() const { return timed_out_; }
    // A write ended for the client that went away, and the stream was closed for it.
    bool gone() const { return gone_; }

    // Every byte, or a failure; each wait for the peer to take more is
    // limited on its own, so a slow reader that keeps taking is never cut
    // off. A write that can go at once arms nothing.
    boost::asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);

private:
    Stream& stream_;
    std::chrono::steady_clock::duration limit_;
    LaneClock* clock_;
    int client_;
    bool timed_out_ = false;
    bool gone_ = false;
};

// Found by argument lookup also where the reader's copies call `write_all`
// on their destination.
template <class Stream>
boost::asio::awaitable<Status> write_all(WriteLimit<Stream>& dest, std::span<const std::uint8_t> bytes) {
    return dest.write_all(bytes);
}

extern template class WriteLimit<boost::asio::ip::tcp::socket>;
extern template class WriteLimit<Upstream>;

}  // namespace net
