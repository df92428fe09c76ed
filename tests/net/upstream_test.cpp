/*
 * Drives net::connect_upstream against peers on loopback and checks the stream it returns or the
 * error it reports. A test owns an io_context, usually with a fake peer on it, and connect runs
 * that context until the coroutine finishes, so client and peer share one thread unless the
 * connection is moved to a second context. Failures are told apart by message, by kind and by
 * whether net::tls_failure counts them as certificate trouble. On success, plain connections can
 * be exercised further through echo.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fakes/certs.hpp"
#include "fakes/servers.hpp"
#include "net/tls.hpp"
#include "net/upstream.hpp"
#include "url/url.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Result<net::Upstream> connect(asio::io_context& io, const std::string& origin,
                              net::Trust trust = net::Trust::verified(),
                              std::chrono::steady_clock::duration limit = 5s) {
    // Built on the first call and kept until the process ends, so it outlives each Upstream a test
    // holds.
    static const net::Tls tls;
    return fakes::run_until_done(io, net::connect_upstream(origin, trust, tls, limit));
}

int int_option(int fd, int level, int name) {
    // Starts at -1 so that a failing getsockopt leaves a number that matches none of the expected
    // option values.
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

// Writes the text to an echoing peer and reads as many bytes back.
asio::awaitable<std::string> echo(net::Upstream& u, std::string text) {
    // The text is a by-value parameter, so it stays in the coroutine frame while the write is
    // suspended; the stream is only referenced and must outlive the call.
    co_await asio::async_write(u, asio::buffer(text), asio::use_awaitable);
    // Sized up front because async_read completes only when the whole buffer is filled; a peer
    // that closes early ends the coroutine with an exception.
    std::string back(text.size(), '\0');
    co_await asio::async_read(u, asio::buffer(back), asio::use_awaitable);
    co_return back;
}

TEST(ConnectUpstream, PlainOriginIsATunedCloseOnExecStream) {
    asio::io_context io;
    fakes::PlainEchoServer server(io);
    // A plain origin never looks at the trust: this pin matches nothing.
    auto up = connect(io, server.origin(), net::Trust::pinned(std::string(43, 'A')));
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_FALSE(up->is_tls());

    // The descriptor is only borrowed here; the Upstream still owns and closes it.
    int fd = up->socket().native_handle();
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Together the three values bound how long a vanished peer goes unnoticed on an idle
    // connection: 15 s of silence, then 3 probes 5 s apart, about 30 s.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);

    EXPECT_EQ(fakes::run_until_done(io, echo(*up, "hello")), "hello");
}

TEST(ConnectUpstream, PlainConnectionMovesToAnotherContext) {
    asio::io_context io, other;
    fakes::PlainEchoServer server(io);
    auto up = connect(io, server.origin());
    ASSERT_TRUE(up) << up.error().message;
    // Moved while no read or write is pending on the stream, since the echo starts only
    // afterwards.
    ASSERT_TRUE(up->move_to(other.get_executor()));
    EXPECT_EQ(&asio::query(up->get_executor(), asio::execution::context), &other);

    // The server keeps running on the first context; the moved connection completes on the other.
    io.restart();
    // Keeps run() from returning in the new thread if the server has no operation pending at that
    // moment.
    auto work = asio::make_work_guard(io);
    std::thread server_thread([&] { io.run(); });
    auto echoed = fakes::run_until_done(other, echo(*up, "moved"));
    work.reset();
    // Dropping the guard is not enough while the server still waits for input, so the context is
    // stopped as well. The join has to follow before server and io are destroyed.
    io.stop();
    server_thread.join();
    EXPECT_EQ(echoed, "moved");
}

TEST(ConnectUpstream, ResolvesNames) {
    asio::io_context io;
    fakes::PlainEchoServer server(io);
    // localhost may resolve to ::1 first, where nothing listens: the next address is tried.
    auto up = connect(io, "http://localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(up) << up.error().message;
}

TEST(ConnectUpstream, ShutdownSendEndsTheWritingSide) {
    asio::io_context io;
    fakes::PlainEchoServer server(io);
    auto up = connect(io, server.origin());
    ASSERT_TRUE(up) << up.error().message;
    up->shutdown_send();
    // The echo server sees the end and closes; reading then ends too.
    auto ec = fakes::run_until_done(io, [](net::Upstream& u) -> asio::awaitable<boost::system::error_code> {
        char byte;
        boost::system::error_code ec;
        // redirect_error stores the end of the stream in ec; plain use_awaitable would throw it
        // instead.
        co_await u.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }(*up));
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(ConnectUpstream, RefusedPortGivesTheConnectMessage) {
    asio::io_context io;
    std::string port = std::to_string(fakes::closed_port());
    struct Case {
        std::string origin;
    } cases[] = {
        {"http://127.0.0.1:" + port},
        {"https://127.0.0.1:" + port},
        // The scheme is only looked at once the port answered.
        {"ftp://127.0.0.1:" + port},
        // A marker word in the origin must not make it a certificate failure.
        {"http://certificate@127.0.0.1:" + port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto up = connect(io, c.origin);
        ASSERT_FALSE(up);
        // The origin is quoted exactly as given, including the user part before the @.
        EXPECT_EQ(up.error().message, "could not connect to " + c.origin + ": Connection refused");
        EXPECT_FALSE(net::tls_failure(up.error()));
    }
}

// The peer really accepts these connections, so the error comes from the scheme and not from the
// port. For wss no handshake is tried either.
TEST(ConnectUpstream, RefusesOtherSchemesAfterConnecting) {
    asio::io_context io;
    fakes::PlainEchoServer server(io);
    for (const char* scheme : {"ftp", "ws", "wss", "gopher"}) {
        SCOPED_TRACE(scheme);
        auto up = connect(io, std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()));
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().message, "unsupported scheme");
    }
}

TEST(ConnectUpstream, BadOriginTexts) {
    asio::io_context io;
    for (const char* origin : {"not an address", "http://", "https://[::1"}) {
        SCOPED_TRACE(origin);
        // The expected text is taken from the parser itself, which pins that connect_upstream
        // passes a parse error on unchanged.
        auto parsed = url::parse(origin);
        ASSERT_FALSE(parsed);
        auto up = connect(io, origin);
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().message, parsed.error().message);
    }
    // This text has a scheme but no host, and gets its own message instead of a parser's.
    auto up = connect(io, "mailto:pc");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message, "route has no host");
}

TEST(ConnectUpstream, ConnectThatNeverCompletesTimesOut) {
    asio::io_context io;
    fakes::FullListener listener;
    for (const char* scheme : {"http", "https"}) {
        std::string origin = std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port());
        // Both schemes give the same message because https is still waiting for the TCP connection
        // and has not begun its handshake.
        auto up = connect(io, origin, net::Trust::verified(), 200ms);
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().message, "timed out connecting to " + origin);
        EXPECT_EQ(up.error().kind, ErrorKind::timed_out);
    }
}

TEST(ConnectUpstream, HandshakeThatNeverCompletesTimesOut) {
    asio::io_context io;
    // The TCP connection succeeds here, so the limit runs out one stage later and the message
    // names TLS. Accepting any certificate does not help, as none arrives.
    fakes::SilentServer server(io);
    for (auto trust : {net::Trust::verified(), net::Trust::any_cert()}) {
        auto up = connect(io, server.origin(), trust, 200ms);
        ASSERT_FALSE(up);
        EXPECT_EQ(up.error().message, "timed out during TLS to " + server.origin());
        EXPECT_EQ(up.error().kind, ErrorKind::timed_out);
        EXPECT_FALSE(net::tls_failure(up.error()));
    }
}

TEST(ConnectUpstream, TlsFailureThatIsNoCertificateFailure) {
    // A plain server answering a TLS hello: the TLS layer fails with no certificate in sight.
    asio::io_context io;
    fakes::PlainEchoServer server(io);
    std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    auto up = connect(io, origin, net::Trust::pinned(std::string(43, 'A')), 2s);
    ASSERT_FALSE(up);
    // Only the start is compared, because the rest is the TLS layer's own description.
    EXPECT_TRUE(up.error().message.starts_with("TLS to " + origin + " failed: ")) << up.error().message;
    EXPECT_FALSE(net::tls_failure(up.error())) << up.error().message;
}

}  // namespace
