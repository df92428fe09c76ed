#include "net/accept.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A socket whose descriptor came from accept4 itself: non-blocking already,
// and no duplicate of another. Asio keeps its own record of both and, not
// knowing, would set the mode again before the first operation and take the
// descriptor out of its epoll set before closing it (which does that anyway):
// two more system calls per connection. There is no public way to tell it.
class AdoptedSocket : public tcp::socket {
public:
    explicit AdoptedSocket(const asio::any_io_executor& executor) : tcp::socket(executor) {}
    void fresh_from_accept() {
        namespace ops = asio::detail::socket_ops;
        auto& state = impl_.get_implementation().state_;
        state |= ops::user_set_non_blocking | ops::internal_non_blocking;
        state &= static_cast<ops::state_type>(~ops::possible_dup);
    }
};

}  // namespace

Accepted::~Accepted() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<tcp::socket> Accepted::on(const asio::any_io_executor& executor) && {
    AdoptedSocket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol_, fd_, ec);
    if (ec) return std::nullopt;
    fd_ = -1;
    socket.fresh_from_accept();
    return tcp::socket(std::move(socket));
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

asio::awaitable<void> accept_loop(tcp::acceptor& listener, Serve serve, std::shared_ptr<Permits> permits) {
    boost::system::error_code ec;
    const auto protocol = listener.local_endpoint(ec).protocol();
    if (ec) co_return;
    // A connection that goes away between the wait and the accept must not
    // leave the accept blocking the thread.
    listener.native_non_blocking(true, ec);
    asio::steady_timer timer(listener.get_executor());
    for (;;) {
        if (permits && !permits->take() && !co_await permits->wait()) co_return;
        Permit permit = permits ? Permit(permits) : Permit();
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
        serve(Accepted(fd, protocol), std::move(permit));
    }
}

}  // namespace net
