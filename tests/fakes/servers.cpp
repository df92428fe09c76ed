/*
 * Runs small servers on the caller's io_context, plus two helpers that give ports where a connect
 * does not succeed. A server's constructor binds its acceptor and starts an accept loop, which
 * spawns one coroutine for each accepted socket once the io_context runs. Loop and coroutines hold
 * what they use by value or shared pointer, not through the server object, whose destructor closes
 * the acceptor. FullListener works on raw sockets and blocks its caller instead.
 */
#include "servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/spawn.hpp"

namespace fakes {

namespace {

using tcp = asio::ip::tcp;
using Acceptor = std::shared_ptr<tcp::acceptor>;
// Awaiting with this token yields the error code as a value instead of throwing, so a client that
// hangs up ends a loop quietly and is not reported as a failure.
constexpr auto token = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<void> echo(Stream& stream) {
    std::vector<char> buf(4096);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), token);
        if (ec) co_return;
        // A read may bring fewer than 4096 bytes; the write sends exactly those n and ends before
        // buf is filled again.
        auto [wec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), token);
        if (wec) co_return;
    }
}

template <class Serve>
void accept_loop(Acceptor acceptor, Serve serve) {
    // co_spawn keeps the lambda alive while its coroutine runs, so the captured acceptor and serve
    // stay valid after accept_loop has returned.
    asio::co_spawn(
        acceptor->get_executor(),
        [acceptor, serve]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor->async_accept(token);
                if (ec) {
                    // Closing the acceptor aborts the pending accept and lands here, which ends
                    // the loop. Other errors, such as a client that gave up while queued, leave it
                    // open and the loop goes on.
                    if (!acceptor->is_open()) co_return;
                    continue;
                }
                asio::co_spawn(acceptor->get_executor(), serve(std::move(socket)), net::report_failure);
            }
        },
        net::report_failure);
}

// Free functions rather than capturing lambdas: a connection may outlive the accept loop.
asio::awaitable<void> serve_plain(tcp::socket socket) { co_await echo(socket); }

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                std::shared_ptr<TlsEchoServer::Hello> hello) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    hello->server_name = name ? name : "";
    if (!ec) co_await echo(stream);
}

asio::awaitable<void> hold(tcp::socket socket, std::shared_ptr<std::vector<tcp::socket>> held) {
    // The vector is shared with the accept loop's lambda, so the socket stays open after this
    // coroutine ends, until the loop itself goes away.
    held->push_back(std::move(socket));
    co_return;
}

}  // namespace

// Port 0 lets the kernel pick a free port, which port_ reads back; acceptor_ must be declared
// before port_ for that. A colon marks an IPv6 address, which a URL needs in brackets: ::1 gives
// [::1].
Server::Server(asio::io_context& io, std::string scheme, const std::string& address)
    : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address(address), 0))),
      scheme_(std::move(scheme)),
      host_(address.find(':') != std::string::npos ? "[" + address + "]" : address),
      port_(acceptor_->local_endpoint().port()) {}

Server::~Server() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
}

std::string Server::origin() const { return scheme_ + "://" + host_ + ":" + std::to_string(port_); }

PlainEchoServer::PlainEchoServer(asio::io_context& io, const std::string& address)
    : Server(io, "http", address) {
    accept_loop(acceptor_, [](tcp::socket socket) { return serve_plain(std::move(socket)); });
}

TlsEchoServer::TlsEchoServer(asio::io_context& io, const Cert& cert, TlsVersion version,
                             const std::string& address)
    : Server(io, "https", address) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate(asio::buffer(cert.cert_pem), asio::ssl::context::pem);
    ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    int v = version == TlsVersion::v1_2 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx->native_handle(), v);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), v);
    // The raw Hello pointer stays valid because the accept loop and serve_tls hold hello wherever
    // they hold ctx. The offered protocol is a length byte of 8 and eight characters, hence 9
    // bytes. With no match, NOACK lets the handshake go on without ALPN.
    SSL_CTX_set_alpn_select_cb(
        ctx->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void* arg) -> int {
            static_cast<Hello*>(arg)->alpn.assign(reinterpret_cast<const char*>(in), inlen);
            return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen,
                                         reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9, in,
                                         inlen) == OPENSSL_NPN_NEGOTIATED
                       ? SSL_TLSEXT_ERR_OK
                       : SSL_TLSEXT_ERR_NOACK;
        },
        hello_.get());
    accept_loop(acceptor_, [ctx, hello = hello_](tcp::socket socket) {
        return serve_tls(std::move(socket), ctx, hello);
    });
}

SilentServer::SilentServer(asio::io_context& io, const std::string& address) : Server(io, "https", address) {
    auto held = std::make_shared<std::vector<tcp::socket>>();
    accept_loop(acceptor_, [held](tcp::socket socket) { return hold(std::move(socket), held); });
}

FullListener::FullListener() {
    // sin_port stays 0, so bind picks a port; getsockname then writes it into addr, which the
    // filler connects to.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Backlog 0: Linux queues one connection, then drops further handshakes.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("full listener");
    port_ = ntohs(addr.sin_port);
    // Nonblocking, so connect returns at once and poll can limit the wait to 2 seconds. The filler
    // is never accepted and so keeps its place in the queue.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len);
    pollfd wait{filler_, POLLOUT, 0};
    if (::poll(&wait, 1, 2000) != 1) throw std::runtime_error("full listener: filler did not connect");
}

FullListener::~FullListener() {
    ::close(filler_);
    ::close(listener_);
}

std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace fakes
