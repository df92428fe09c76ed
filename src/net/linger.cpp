/*
 * Half-closes a connection, then discards incoming bytes until the peer ends, the socket fails or
 * the time limit passes. The outcome is ignored, since the answer has already been sent.
 */
#include "net/linger.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/watch.hpp"
#include "result.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Dropped in the kernel: a lingering connection keeps no buffer of its own.
asio::awaitable<Status> drop_until_end(tcp::socket& socket) {
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Status{};
        for (;;) {
            // For TCP, MSG_TRUNC discards the bytes instead of copying them, so the null buffer is
            // never written; one call drops up to 1 MiB.
            const ssize_t n = ::recv(socket.native_handle(), nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT);
            if (n == 0) co_return Status{};
            if (n < 0) {
                // Nothing left for now, or a signal came: wait for readability again.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                co_return Status{};
            }
        }
    }
}

}  // namespace

asio::awaitable<void> linger(tcp::socket& socket, std::chrono::steady_clock::duration limit, LaneClock* clock,
                             Budget* budget) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    // Must live across the wait below, as it offers the socket to the budget meanwhile.
    Budget::Spare spare(budget, Budget::Tier::lingering, socket);
    (void)co_await with_deadline(clock, socket, limit, drop_until_end(socket), "client kept sending");
}

}  // namespace net
