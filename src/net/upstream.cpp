/*
 * Turns an origin into an open connection: connect_upstream parses it, connect_tcp resolves the
 * host and tries its addresses in turn, and for https a handshake follows, using the configuration
 * that belongs to the trust. Connect and TLS failures travel as Result values whose messages name
 * the origin. One deadline spans resolution and the TCP attempts, while the handshake gets a fresh
 * limit. A plain connection that is already open can also be moved to another executor or tried
 * without waiting.
 */
#include "net/upstream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/adopt.hpp"
#include "net/watch.hpp"
#include "net/resolve.hpp"
#include "url/url.hpp"

namespace net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the brackets off an IPv6 literal, so "[::1]" is resolved as "::1"; a host of nothing but
// brackets ends up empty.
std::string_view trim_brackets(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return host;
}

std::unexpected<Error> connect_failed(const std::string& origin, const std::string& why) {
    return fail(Error(ErrorKind::io, why).wrap("could not connect to " + origin + ": " + why));
}

// Every descriptor the desk opens is close-on-exec, so children it starts
// inherit none; non-blocking from the start, as Asio and the inline
// attempts would make it anyway, each with a call of its own.
Result<tcp::socket> open_socket(const asio::any_io_executor& ex, const tcp::endpoint& ep) {
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return fail(ErrorKind::io, std::strerror(errno));
    boost::system::error_code ec;
    auto socket = adopt(fd, ep.protocol(), ex, true, ec);
    // The descriptor is still ours to close when adopting fails. The reason sits in `ec`, not
    // errno, so close cannot overwrite it.
    if (!socket) {
        ::close(fd);
        return fail(ErrorKind::io, ec.message());
    }
    return std::move(*socket);
}

asio::awaitable<Status> connect(tcp::socket& socket, const tcp::endpoint& ep) {
    auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::io, ec.message());
    co_return Status{};
}

asio::awaitable<Result<tcp::socket>> connect_tcp(const std::string& origin, std::string host,
                                                 std::uint16_t port, Clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    // Fixed once, so slow steps eat into the later ones: with a limit of 10 s, 2 s of resolving
    // and 1 s on a refused address leave 7 s for the next.
    auto deadline = Clock::now() + limit;
    auto addresses = co_await resolve(std::move(host), port, deadline);
    if (!addresses) {
        if (addresses.error().kind == ErrorKind::timed_out)
            co_return fail(ErrorKind::timed_out, "timed out connecting to " + origin);
        co_return connect_failed(origin, addresses.error().message);
    }
    std::string last;
    for (const auto& ep : *addresses) {
        auto socket = open_socket(ex, ep);
        if (!socket) {
            last = socket.error().message;
            continue;
        }
        auto connected = co_await with_deadline(*socket, deadline - Clock::now(), connect(*socket, ep),
                                                "timed out connecting to " + origin);
        if (connected) co_return std::move(*socket);
        // The shared deadline is used up, so further addresses would get no time. A connect that
        // the system itself timed out comes back from `connect` as kind io and does move on to the
        // next address.
        if (connected.error().kind == ErrorKind::timed_out) co_return fail(std::move(connected.error()));
        last = connected.error().message;
    }
    co_return connect_failed(origin, last);
}

bool certificate_refused(const boost::system::error_code& ec) {
    if (ec.category() != asio::error::get_ssl_category()) return false;
    // OpenSSL's packed code arrives as an int. Going through unsigned int keeps a code with its
    // top bit set from being sign-extended: -2147483648 becomes 2147483648, which the ERR_GET
    // macros can split.
    auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// The client handshake, failing with a message that tells a refused
// certificate from other failures.
asio::awaitable<Status> handshake(Upstream::TlsStream& stream, const std::string& origin, const Trust& trust) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Status{};
    SSL* session = stream.native_handle();
    bool refused = certificate_refused(ec);
    // The error code only says that verification failed; the reason is the result the verifier
    // left in the session. The word "certificate" in the prefix is also what `tls_failure` looks
    // for.
    std::string text = refused ? std::string("invalid peer certificate: ") +
                                     X509_verify_cert_error_string(SSL_get_verify_result(session))
                               : ec.message();
    // The text stays in the chain as a cause of kind tls beneath the io error, because
    // `tls_failure` considers causes of that kind alone.
    Error cause(ErrorKind::tls, text);
    if (refused && trust.pin())
        co_return fail(cause.wrap(ErrorKind::io, "TLS to " + origin +
                                                     " failed: that certificate is not this PC's "
                                                     "(not the one from pairing)"));
    co_return fail(cause.wrap(ErrorKind::io, "TLS to " + origin + " failed: " + text));
}

}  // namespace

bool Upstream::move_to(const executor_type& executor) {
    auto* plain = std::get_if<tcp::socket>(&stream_);
    if (!plain) return false;
    boost::system::error_code ec;
    // Asked while the socket still owns its descriptor, since adopting needs the protocol after
    // the release. A descriptor's family does not change, so later moves reuse the answer.
    if (!protocol_) {
        auto where = plain->local_endpoint(ec);
        if (ec) return false;
        protocol_ = where.protocol();
    }
    const bool non_blocking = plain->non_blocking();
    int fd = plain->release(ec);
    if (ec) return false;
    auto moved = adopt(fd, *protocol_, executor, non_blocking, ec);
    // Past the release there is no way back: a failure here closes the descriptor and the
    // connection is lost, whereas a false from the checks before the release leaves it in place.
    if (!moved) {
        ::close(fd);
        return false;
    }
    *plain = std::move(*moved);
    return true;
}

Attempt try_read(Upstream& connection, std::span<std::uint8_t> room, std::size_t& n, boost::system::error_code& ec) {
    // The socket beneath TLS carries encrypted records; reading them here would take them away
    // from the session.
    if (connection.is_tls()) return Attempt::unsupported;
    return try_read(connection.socket(), room, n, ec);
}

Attempt try_write(Upstream& connection, std::span<const std::uint8_t> bytes, std::size_t& n,
                  boost::system::error_code& ec) {
    // Bytes written straight to the socket would land unencrypted between the session's records.
    if (connection.is_tls()) return Attempt::unsupported;
    return try_write(connection.socket(), bytes, n, ec);
}

void tune_upstream(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int fd = socket.native_handle();
    // A silent peer is given up after about 15 + 3 * 5 = 30 s: the first probe goes out after 15
    // idle seconds, and three unanswered ones end the connection.
    int idle = 15, interval = 5, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

asio::awaitable<Result<Upstream>> connect_upstream(std::string origin, Trust trust, Tls tls,
                                                   Clock::duration limit) {
    auto parsed = url::parse(origin);
    if (!parsed) co_return fail(parsed.error());
    if (!parsed->host) co_return fail(ErrorKind::invalid_data, "route has no host");
    // A scheme without a default port is dialled on 80 and refused further down, once the connect
    // succeeded.
    std::uint16_t port = parsed->port ? *parsed->port : url::default_port(parsed->scheme).value_or(80);

    auto socket = co_await connect_tcp(origin, std::string(trim_brackets(*parsed->host)), port, limit);
    if (!socket) co_return fail(socket.error());
    tune_upstream(*socket);

    // The scheme only counts once the port answered, so a dead port reports the connect failure.
    if (parsed->scheme == "http") co_return Upstream(std::move(*socket));
    if (parsed->scheme != "https") co_return fail(ErrorKind::invalid_data, "unsupported scheme");

    auto name = server_name(*parsed->host);
    if (!name) co_return fail(name.error());
    auto config = tls.config(trust);
    Upstream::TlsStream stream(std::move(*socket), *config);
    SSL* session = stream.native_handle();
    // Server name indication carries DNS names only, so an IP address is not sent.
    if (name->kind == ServerName::Kind::dns) SSL_set_tlsext_host_name(session, name->text.c_str());
    // The name is matched against the certificate only here. The other trusts install a callback
    // that replaces OpenSSL's own verification, so a name set for them would not be looked at.
    if (trust.is_verified()) {
        if (name->kind == ServerName::Kind::dns)
            SSL_set1_host(session, name->text.c_str());
        else
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), name->text.c_str());
    }

    // `limit` starts afresh, so with 10 s the whole call may take up to about 20 s.
    auto shaken = co_await with_deadline(stream, limit, handshake(stream, origin, trust),
                                         "timed out during TLS to " + origin);
    if (!shaken) co_return fail(std::move(shaken.error()));
    co_return Upstream(std::move(stream), std::move(config));
}

}  // namespace net
