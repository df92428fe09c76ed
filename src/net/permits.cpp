#include "net/permits.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

namespace asio = boost::asio;

Permits::Permits(asio::any_io_executor executor, std::size_t count)
    : free_(static_cast<std::ptrdiff_t>(count)), handoff_(std::move(executor), count) {}

asio::awaitable<bool> Permits::wait() {
    boost::system::error_code ec;
    co_await handoff_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return true;
    give();
    co_return false;
}

void Permits::give() {
    if (free_.fetch_add(1, std::memory_order_acq_rel) >= 0) return;
    // Someone is queued: the permit goes to it, even if it has not begun to wait yet.
    if (!handoff_.try_send(boost::system::error_code{}))
        handoff_.async_send(boost::system::error_code{}, [](boost::system::error_code) {});
}

}  // namespace net
