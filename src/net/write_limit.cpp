/*
 * Sends a span of bytes in passes. Each pass first tries a write that need not wait; if that does
 * not finish, it waits in an async write under a Watch made for that one wait. What was taken is
 * cut from the front until nothing is left or a pass fails.
 */
#include "net/write_limit.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/reader.hpp"
#include "net/upstream.hpp"
#include "net/watch.hpp"

namespace net {

namespace asio = boost::asio;

template <class Stream>
asio::awaitable<Status> WriteLimit<Stream>::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (try_write(stream_, bytes, n, ec) != Attempt::done) {
            const auto executor = co_await asio::this_coro::executor;
            Watch watch(clock_, executor, stream_, limit_, client_);
            n = co_await stream_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
            // Asked before ec, so a write the watch ended reports the lost client or the time
            // limit, not a stream error.
            if (watch.fired()) {
                gone_ = watch.gone();
                timed_out_ = !gone_;
                if (gone_) co_return fail(ErrorKind::disconnected, "the client went away");
                co_return fail(ErrorKind::timed_out, "the peer took nothing in time");
            }
        }
        if (ec) co_return std::unexpected(stream_error(ec));
        if (n == 0) co_return fail(ErrorKind::write_zero, "write zero");
        bytes = bytes.subspan(n);
    }
    co_return Status{};
}

template class WriteLimit<asio::ip::tcp::socket>;
template class WriteLimit<Upstream>;

}  // namespace net
