/*
 * Listens on a port chosen by the system and answers HTTP requests, plain or over TLS, with
 * whatever the current script returns. accept_loop gives each socket its own strand and spawns
 * serve_connection there, which registers the stream with track, does the TLS handshake if needed
 * and runs serve_requests until the connection should end. The coroutines share State through a
 * shared_ptr, so it can outlive the FakePc object. Its mutex guards the script, the seen requests
 * and the closers, while the counters are atomic. stop() closes the acceptor and then runs the
 * closers.
 */
#include "fake_pc.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/reader.hpp"
#include "net/spawn.hpp"
#include "sys/text.hpp"

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Errors come back as the first tuple element instead of being thrown, so each await that matters
// checks its own `ec`.
constexpr auto token = asio::as_tuple(asio::use_awaitable);

std::string PcRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sys::iequals_ascii(n, name)) return v;
    return {};
}

// extra_headers must be empty or consist of whole lines that each end in "\r\n", because the blank
// line follows directly. For example, answer(404, "{}") gives "HTTP/1.1 404
// Status\r\nContent-Length: 2\r\n\r\n{}".
PcReply answer(int status, std::string body, std::string extra_headers) {
    PcReply reply;
    reply.bytes = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n" + extra_headers + "\r\n" + body;
    return reply;
}

// The bytes go out as they are, so a reply that needs a status line and headers must carry them
// itself.
PcReply with(PcReply::Kind kind, std::string bytes) {
    PcReply reply;
    reply.kind = kind;
    reply.bytes = std::move(bytes);
    return reply;
}

namespace {

// Collects what a body copy writes.
struct Sink {
    std::string* out;
    using executor_type = asio::any_io_executor;
    executor_type ex;
    executor_type get_executor() { return ex; }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& tok) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                // Each write is taken whole, so the caller never sees a short write.
                std::size_t n = asio::buffer_size(b);
                std::string chunk(n, '\0');
                asio::buffer_copy(asio::buffer(chunk), b);
                out->append(chunk);
                // Posted rather than called, because an Asio operation must not run its handler
                // inside the initiating call.
                asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
            },
            tok, buffers);
    }
};

// A stream the reader can own while the connection stays shared with stop().
template <class Stream>
struct Ref {
    std::shared_ptr<Stream> s;
    using executor_type = asio::any_io_executor;
    executor_type get_executor() { return s->get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& tok) {
        return s->async_read_some(b, std::forward<Token>(tok));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& tok) {
        return s->async_write_some(b, std::forward<Token>(tok));
    }
};

// Reaches the TCP socket under either stream type, so that shutdown, linger and close need no
// separate TLS code.
tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

}  // namespace

struct FakePc::State {
    State(asio::io_context& io, Script s) : io(io), acceptor(asio::make_strand(io)), script(std::move(s)) {}
    asio::io_context& io;
    // Runs on its own strand; accept_loop lives there and stop() sends the close there, so the two
    // never touch the acceptor at once.
    tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    std::string scheme = "http";
    std::string host;
    std::uint16_t port = 0;

    // Guards script, seen and closers. The fields above are set in the constructor before
    // accept_loop is spawned.
    mutable std::mutex mutex;
    Script script;
    std::vector<PcRequest> seen;
    std::vector<std::function<void()>> closers;  // each posts a close onto its connection's strand
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};
    std::atomic<bool> stopped{false};
};

namespace {

template <class Stream>
asio::awaitable<void> echo(Stream& stream) {
    std::vector<char> buf(16384);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), token);
        if (ec || n == 0) break;
        auto [wec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), token);
        if (wec) co_return;
    }
    boost::system::error_code ignored;
    // Closes only the sending direction, so the client sees the end of the echo while its own
    // remaining bytes can still be read.
    lowest(stream).shutdown(tcp::socket::shutdown_send, ignored);
}

// Handles requests one after another on a kept-open connection. Returning is how it asks for the
// connection to end; serve_connection then closes the socket.
template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<FakePc::State> state, std::shared_ptr<Stream> stream) {
    net::Reader<Ref<Stream>> reader(Ref<Stream>{stream});
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto head = co_await reader.read_head();
        if (!head) co_return;
        PcRequest request;
        request.line = head->line;
        for (const auto& h : head->headers) request.headers.emplace_back(h.name, h.value);
        reader.prefix(head->rest);
        // Chunked coding is tested first and wins over a Content-Length. When neither branch
        // applies, the body stays empty and the request still goes to the script.
        if (net::is_chunked(head->headers)) {
            Sink sink{&request.body, ex};
            auto copied = co_await reader.copy_chunked(sink);
            if (!copied) co_return;
        } else if (auto length = net::content_length(head->headers); length && *length) {
            net::Bytes body;
            auto copied = co_await reader.copy_exact(body, **length);
            if (!copied) co_return;
            request.body.assign(body.begin(), body.end());
        }
        // The script is copied under the lock but called outside it, so it may itself call
        // set_script() or seen() without deadlocking on the mutex. The request is recorded before
        // it is counted, so seen() holds at least as many entries as an earlier requests()
        // reported.
        FakePc::Script script;
        {
            std::lock_guard lock(state->mutex);
            state->seen.push_back(request);
            script = state->script;
        }
        ++state->requests;
        PcReply reply = script(request);
        // The delay comes before the kind is looked at, so it also postpones a close_before_head.
        if (reply.delay.count() > 0) {
            asio::steady_timer wait(ex, reply.delay);
            co_await wait.async_wait(token);
        }
        using Kind = PcReply::Kind;
        if (reply.kind == Kind::close_before_head) co_return;
        // A timer set to the maximum time never fires. stop() closes the socket but does not touch
        // this timer, so the suspended coroutine stays until the io_context is destroyed.
        if (reply.kind == Kind::hang) {
            asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
            co_await forever.async_wait(token);
            co_return;
        }
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(reply.bytes), token);
        if (ec) co_return;
        // Writes the same buffer again and again: a 64 KiB `repeat` with `times` = 1024 sends 64
        // MiB while holding 64 KiB. Any Content-Length in `bytes` has to count this part too.
        for (std::size_t i = 0; i < reply.times; ++i) {
            auto [rec, rn] = co_await asio::async_write(*stream, asio::buffer(reply.repeat), token);
            if (rec) co_return;
        }
        // Linger with a zero timeout makes the coming close send a RST instead of a normal FIN,
        // and unsent data is dropped.
        if (reply.kind == Kind::reset) {
            ::linger hard{1, 0};
            ::setsockopt(lowest(*stream).native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            co_return;
        }
        if (reply.kind == Kind::upgrade_echo) {
            // The client may have sent data right behind its request. Those bytes already sit in
            // the reader, so they are echoed first; reading straight from the stream would miss
            // them.
            auto early = reader.take_unread();
            if (!early.empty()) co_await asio::async_write(*stream, asio::buffer(early), token);
            co_await echo(*stream);
            // Wait for the client to end its side too.
            std::array<char, 256> rest;
            for (;;) {
                auto [rec, rn] = co_await stream->async_read_some(asio::buffer(rest), token);
                if (rec || rn == 0) break;
            }
            co_return;
        }
        if (reply.close) co_return;
    }
}

// Stores a way to close the connection from any thread: the close is dispatched to the socket's
// strand, since a socket must not be used concurrently. The weak pointer keeps the list from
// holding finished connections open.
template <class Stream>
void track(const std::shared_ptr<FakePc::State>& state, const std::shared_ptr<Stream>& stream) {
    auto ex = lowest(*stream).get_executor();
    std::weak_ptr<Stream> weak = stream;
    std::lock_guard lock(state->mutex);
    state->closers.push_back([ex, weak] {
        asio::dispatch(ex, [weak] {
            if (auto s = weak.lock()) {
                boost::system::error_code ignored;
                lowest(*s).close(ignored);
            }
        });
    });
}

asio::awaitable<void> serve_connection(std::shared_ptr<FakePc::State> state, tcp::socket socket) {
    if (!state->tls) {
        auto stream = std::make_shared<tcp::socket>(std::move(socket));
        track(state, stream);
        ++state->connections;
        co_await serve_requests(state, stream);
        boost::system::error_code ignored;
        stream->close(ignored);
        co_return;
    }
    auto stream = std::make_shared<TlsStream>(std::move(socket), *state->tls);
    // Tracked before the handshake, so stop() can also cut off a client that stalls in the middle
    // of it.
    track(state, stream);
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, token);
    if (ec) co_return;
    ++state->connections;
    co_await serve_requests(state, stream);
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakePc::State> state) {
    for (;;) {
        // A strand over the io_context itself: one over the acceptor's strand would be
        // a shared, reference-counted executor whose release the thread sanitizer cannot follow.
        tcp::socket socket(asio::make_strand(state->io));
        auto [ec] = co_await state->acceptor.async_accept(socket, token);
        // Only a closed acceptor or a stopped server ends the loop; after other errors, such as a
        // connection aborted before it was accepted, it goes on accepting.
        if (ec) {
            if (!state->acceptor.is_open() || state->stopped) co_return;
            continue;
        }
        // Fetched before the socket is moved, because function arguments have no fixed order of
        // evaluation.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_connection(state, std::move(socket)), net::report_failure);
    }
}

}  // namespace

// The socket is already listening when the constructor returns, so clients can connect at once and
// wait in the backlog until the io_context runs. The PEM texts are parsed into the context here,
// so `tls` need not outlive the call.
FakePc::FakePc(asio::io_context& io, Script script, const Cert* tls, const std::string& address)
    : state_(std::make_shared<State>(io, std::move(script))) {
    auto endpoint = tcp::endpoint(asio::ip::make_address(address), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Binding to port 0 lets the system choose, so the real port is known only after bind.
    state_->port = state_->acceptor.local_endpoint().port();
    state_->host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    if (tls) {
        state_->scheme = "https";
        state_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        state_->tls->use_certificate(asio::buffer(tls->cert_pem), asio::ssl::context::pem);
        state_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), net::report_failure);
}

FakePc::~FakePc() { stop(); }

std::string FakePc::origin() const { return state_->scheme + "://" + state_->host + ":" + std::to_string(state_->port); }
std::uint16_t FakePc::port() const { return state_->port; }

// Takes effect from the next request that copies the script; one that already has its copy
// finishes with the old script.
void FakePc::set_script(Script script) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(script);
}

int FakePc::connections() const { return state_->connections.load(); }
int FakePc::requests() const { return state_->requests.load(); }

std::vector<PcRequest> FakePc::seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

void FakePc::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (state_->stopped.exchange(true)) return;
    auto state = state_;
    // Outside the acceptor's strand this only queues the close, which happens once the io_context
    // runs it. The lambda holds State, so the FakePc may be gone by then.
    asio::dispatch(state->acceptor.get_executor(), [state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    // The list is taken out under the lock and run without it, because dispatch may carry out a
    // close immediately on this thread.
    std::vector<std::function<void()>> closers;
    {
        std::lock_guard lock(state->mutex);
        closers.swap(state->closers);
    }
    for (auto& close : closers) close();
}

}  // namespace fakes
