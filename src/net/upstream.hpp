#pragma once
// Connections to a route: plain TCP for http, TLS over TCP for https.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/reader.hpp"
#include "net/tls.hpp"
#include "net/trust.hpp"
#include "result.hpp"

namespace net {

// One open connection to a route. It is an Asio stream (async_read_some,
// async_write_some, get_executor), so a net::Reader can own it.
class Upstream {
public:
    using tcp = boost::asio::ip::tcp;
    using TlsStream = boost::asio::ssl::stream<tcp::socket>;
    using executor_type = boost::asio::any_io_executor;

    explicit Upstream(tcp::socket plain) : stream_(std::move(plain)) {}
    Upstream(TlsStream tls, std::shared_ptr<boost::asio::ssl::context> config)
        : stream_(std::move(tls)), config_(std::move(config)) {}

    bool is_tls() const { return std::holds_alternative<TlsStream>(stream_); }
    executor_type get_executor() { return socket().get_executor(); }

    // The TCP socket, beneath TLS for a TLS connection.
    tcp::socket& socket() {
        if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
        return std::get<tcp::socket>(stream_);
    }

    // Moves a plain connection to another executor's context, so that its
    // completions run there; false for TLS, whose session stays where it is.
    // Only while nothing waits on the connection.
    bool move_to(const executor_type& executor);

    // Drops the connection without any further exchange.
    void close() {
        boost::system::error_code ignored;
        socket().close(ignored);
    }

    // Ends the sending side. Under TLS this is the TCP half-close only: a
    // close_notify would need the session to itself while a read may be pending.
    void shutdown_send() {
        boost::system::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                std::visit([&](auto& s) { s.async_read_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                std::visit([&](auto& s) { s.async_write_some(b, std::move(handler)); }, stream_);
            },
            token, buffers);
    }

private:
    std::variant<tcp::socket, TlsStream> stream_;
    std::optional<tcp> protocol_;  // learnt on the first move, asked of the socket once
    // Holds the configuration whose verifier the session points at.
    std::shared_ptr<boost::asio::ssl::context> config_;
};

// Non-blocking attempts on a plain connection; TLS ones always wait.
Attempt try_read(Upstream& connection, std::span<std::uint8_t> room, std::size_t& n, boost::system::error_code& ec);
Attempt try_write(Upstream& connection, std::span<const std::uint8_t> bytes, std::size_t& n,
                  boost::system::error_code& ec);

// Connects to an origin ("http://host:port" or "https://…") with the given
// trust. `limit` applies to the TCP connect (name resolution included) and,
// separately, to the TLS handshake. Every error carries a ready message.
// The caller's executor must run one handler at a time (a strand or a lane),
// as the time limits close the connection from a timer of that executor.
boost::asio::awaitable<Result<Upstream>> connect_upstream(std::string origin, Trust trust, Tls tls,
                                                          std::chrono::steady_clock::duration limit);

// No-delay and keep-alive (15 s idle, 5 s between probes, 3 probes); failures are ignored.
void tune_upstream(boost::asio::ip::tcp::socket& socket);

}  // namespace net
