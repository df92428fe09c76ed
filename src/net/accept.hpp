#pragma once
// The accept loop of the desk's listeners: connections come close-on-exec and
// non-blocking from the accept itself, and failures that would only repeat at
// once are waited out.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/budget.hpp"
#include "net/permits.hpp"
#include "net/waiting.hpp"

namespace net {

// A connection just accepted and not yet given to an executor; closed when
// dropped untaken.
class Accepted {
public:
    Accepted(int fd, boost::asio::ip::tcp protocol) : fd_(fd), protocol_(protocol) {}
    Accepted(Accepted&& other) noexcept : fd_(std::exchange(other.fd_, -1)), protocol_(other.protocol_) {}
    Accepted& operator=(Accepted&&) = delete;
    ~Accepted();

    // The connection as a socket whose completions run on `executor`;
    // nothing when the runtime would not take it (it is closed then).
    std::optional<boost::asio::ip::tcp::socket> on(const boost::asio::any_io_executor& executor) &&;

private:
    int fd_;
    boost::asio::ip::tcp protocol_;
};

// How long to wait before the next accept after this failure: a lack of
// descriptors or memory does not clear at once, so retrying at once would
// spin. Nothing when the listener is closed.
std::optional<std::chrono::milliseconds> accept_pause(const boost::system::error_code& error);

// The connection, its server's permit and its seat in the budget, each empty when not asked for.
using Serve = std::function<void(Accepted, Permit, Permit)>;

// Accepts on `listener` until it is closed and hands each connection to
// `serve` at once. With `permits`, one is taken before each accept and goes
// with its connection. At the limit, once a client knocks, the oldest
// connection of `waiting` is closed to give its permit to that client; while
// none waits for its head, further clients wait in the listen queue, which
// holds none of the desk's descriptors. With `budget`, a seat in it is taken the same way
// after the permit, and a full budget lets one of its spare connections go.
// With either, it must run one step at a time (a strand, or a context run
// by one thread): its waits are woken there.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& listener, Serve serve,
                                         std::shared_ptr<Permits> permits = nullptr,
                                         std::shared_ptr<Waiting> waiting = nullptr,
                                         std::shared_ptr<Budget> budget = nullptr);

}  // namespace net
