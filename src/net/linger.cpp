#include "net/linger.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "result.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<Status> drop_until_end(tcp::socket& socket) {
    std::array<std::uint8_t, 16384> scratch;
    for (;;) {
        boost::system::error_code ec;
        co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Status{};
    }
}

}  // namespace

asio::awaitable<void> linger(tcp::socket& socket, std::chrono::steady_clock::duration limit, LaneClock* clock) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    (void)co_await with_deadline(clock, socket, limit, drop_until_end(socket), "client kept sending");
}

}  // namespace net
