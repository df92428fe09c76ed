#include "net/write_limit.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/reader.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<std::size_t>> write_some(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes) {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(stream_error(ec));
    co_return n;
}

}  // namespace

asio::awaitable<Status> write_all(WriteLimit& dest, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (try_write(dest.socket_, bytes, n, ec) == Attempt::done) {
            if (ec) co_return std::unexpected(stream_error(ec));
        } else {
            auto wrote = co_await with_deadline(dest.clock_, dest.socket_, dest.limit_, write_some(dest.socket_, bytes),
                                                "the peer took nothing in time");
            if (!wrote) {
                dest.timed_out_ = wrote.error().kind == ErrorKind::timed_out && !dest.socket_.is_open();
                co_return std::unexpected(std::move(wrote.error()));
            }
            n = *wrote;
        }
        if (n == 0) co_return fail(ErrorKind::write_zero, "write zero");
        bytes = bytes.subspan(n);
    }
    co_return Status{};
}

}  // namespace net
