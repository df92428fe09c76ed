#include "net/accept.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/adopt.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Accepted::~Accepted() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<tcp::socket> Accepted::on(const asio::any_io_executor& executor) && {
    // Accepted close-on-exec and non-blocking: Asio need not set the mode.
    boost::system::error_code ec;
    auto socket = adopt(fd_, protocol_, executor, true, ec);
    if (socket) fd_ = -1;
    return socket;
}

std::optional<std::chrono::milliseconds> accept_pause(const boost::system::error_code& error) {
    using std::chrono::milliseconds;
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) return std::nullopt;
    if (error.category() == boost::system::system_category()) {
        switch (error.value()) {
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM: return milliseconds(100);
            default: break;
        }
    }
    return milliseconds(0);
}

namespace {

// One of `places` for a newcomer, once a spare connection, if any, made
// room for it; false when the wait was given up or the listener closed.
// Room is asked for only once someone knocks: made for nobody, it would
// close a connection for nothing.
asio::awaitable<bool> room_for_one(tcp::acceptor& listener, Permits& places, Spares* spares) {
    auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return false;
    co_return co_await wait_with_room(places, spares) == Permits::Queued::granted;
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor& listener, Serve serve, std::shared_ptr<Permits> permits,
                                  std::shared_ptr<Waiting> waiting, std::shared_ptr<Budget> budget) {
    boost::system::error_code ec;
    const auto protocol = listener.local_endpoint(ec).protocol();
    if (ec) co_return;
    // A connection that goes away between the wait and the accept must not
    // leave the accept blocking the thread.
    listener.native_non_blocking(true, ec);
    asio::steady_timer timer(listener.get_executor());
    for (;;) {
        if (permits && !permits->take()) {
            if (!co_await room_for_one(listener, *permits, waiting ? &waiting->line() : nullptr)) co_return;
        }
        Permit permit = permits ? Permit(permits) : Permit();
        if (budget && !budget->seats().take()) {
            if (!co_await room_for_one(listener, budget->seats(), &budget->spares())) co_return;
        }
        Permit seat = budget ? Permit(std::shared_ptr<Permits>(budget, &budget->seats())) : Permit();
        // Accepted by hand once the listener is ready: Asio's own accept
        // gives a socket that needs two more system calls to be
        // close-on-exec and non-blocking.
        int fd = -1;
        while (fd < 0) {
            std::tie(ec) = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
            if (!ec) {
                fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) break;
                ec.assign(errno, boost::system::system_category());
            }
            auto pause = accept_pause(ec);
            if (!pause) co_return;
            if (pause->count() > 0) {
                timer.expires_after(*pause);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        serve(Accepted(fd, protocol), std::move(permit), std::move(seat));
    }
}

}  // namespace net
