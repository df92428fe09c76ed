/*
 * Replays one fixed list of steps to each connection once its request head has arrived. The
 * constructors bundle the script, the request record and an optional TLS context into a Shared,
 * and accept_loop spawns a serve coroutine per socket, which does any handshake and then runs
 * play. Shared is const, so every connection starts the script from its beginning; what changes is
 * the last request, kept in Seen under its mutex.
 */
#include "http_script.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/spawn.hpp"

namespace fakes {

// Connections may be served on several threads at once.
struct HttpScriptServer::Seen {
    std::mutex mutex;
    std::string last_request;
};

namespace {

using tcp = asio::ip::tcp;
constexpr auto token = asio::as_tuple(asio::use_awaitable);

struct Shared {
    std::vector<Step> script;
    std::shared_ptr<HttpScriptServer::Seen> seen;
    std::shared_ptr<asio::ssl::context> tls;  // null for plain HTTP
};

// Reading the whole head first matters: closing with unread bytes would reset
// the connection and could drop the answer before the client reads it.
template <class Stream>
asio::awaitable<void> play(Stream& stream, const Shared& shared) {
    std::string got;
    char buf[1024];
    // Searches the whole text after each read, so an end marker split between two reads is still
    // found. A client that closes before finishing its head gets no script and leaves the record
    // unchanged.
    while (got.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), token);
        if (ec) co_return;
        got.append(buf, n);
    }
    {
        std::lock_guard lock(shared.seen->mutex);
        // The 4 keeps the empty line and cuts off any body bytes from the same read: for "GET /
        // HTTP/1.1\r\n\r\nabc" the marker is at 14, so 18 characters are stored.
        shared.seen->last_request = got.substr(0, got.find("\r\n\r\n") + 4);
    }
    asio::steady_timer timer(stream.get_executor());
    for (const Step& step : shared.script) {
        switch (step.kind) {
            case Step::Kind::send: {
                // Bytes go out unaltered, so an answer can be cut anywhere, even inside its status
                // line, by placing a pause between two sends.
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(step.bytes), token);
                if (ec) co_return;
                break;
            }
            case Step::Kind::pause: {
                timer.expires_after(step.wait);
                co_await timer.async_wait(token);
                break;
            }
            case Step::Kind::hang: {
                // This time is never reached, so the coroutine stays suspended here and keeps the
                // stream in its caller's frame open.
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(token);
                co_return;
            }
        }
    }
}

// The socket, or the TLS stream it is moved into, lives in this coroutine's frame, so returning
// closes the connection. play() takes references, which stay valid because it is awaited here.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Shared> shared) {
    if (!shared->tls) {
        co_await play(socket, *shared);
        co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *shared->tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, token);
    if (!ec) co_await play(stream, *shared);
}

// Returns at once; the spawned coroutine keeps acceptor and shared alive through its captures. It
// ends only when the acceptor has been closed, and retries after other errors.
void accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Shared> shared) {
    asio::co_spawn(
        acceptor->get_executor(),
        [acceptor, shared]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor->async_accept(token);
                if (ec) {
                    if (!acceptor->is_open()) co_return;
                    continue;
                }
                // Spawned rather than awaited, so a connection that pauses or hangs does not hold
                // up the next one.
                asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), shared), net::report_failure);
            }
        },
        net::report_failure);
}

}  // namespace

HttpScriptServer::HttpScriptServer(asio::io_context& io, std::vector<Step> script, const std::string& address)
    : Server(io, "http", address), seen_(std::make_shared<Seen>()) {
    // The null context is what makes serve() speak plain HTTP.
    accept_loop(acceptor_, std::make_shared<const Shared>(Shared{std::move(script), seen_, nullptr}));
}

HttpScriptServer::HttpScriptServer(asio::io_context& io, const Cert& cert, std::vector<Step> script,
                                   const std::string& address)
    : Server(io, "https", address), seen_(std::make_shared<Seen>()) {
    // The certificate and key are parsed into the context here, so `cert` need not outlive the
    // constructor.
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate(asio::buffer(cert.cert_pem), asio::ssl::context::pem);
    ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    accept_loop(acceptor_, std::make_shared<const Shared>(Shared{std::move(script), seen_, std::move(ctx)}));
}

// Returns a copy taken under the lock; it is empty until a first full head has arrived.
std::string HttpScriptServer::last_request() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->last_request;
}

// Adds no Content-Length, so the caller passes one or lets the close mark the end of the body.
// http_answer(200, {"Content-Length: 2"}, "ok") gives "HTTP/1.1 200 X\r\nContent-Length:
// 2\r\n\r\nok".
std::string http_answer(int status, const std::vector<std::string>& headers, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "\r\n";
    return out + body;
}

}  // namespace fakes
