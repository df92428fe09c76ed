/*
 * Carries a route's answer to the browser and settles what becomes of the route's connection.
 * relay() puts a write limit on the browser socket, sends the kept interim answers and leaves the
 * rest to relay_answer, which writes the rewritten head and copies the body by its framing:
 * chunked, counted or until close. A 101 branches off to upgrade(), which copies both ways until
 * the connection ends or the active route changes. Bytes read past a head are passed on before
 * anything newer from the socket.
 */
#include "proxy/relay.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/pool.hpp"
#include "net/rewrite.hpp"
#include "net/watch.hpp"
#include "net/write_limit.hpp"
#include "proxy/host.hpp"
#include "proxy/status.hpp"
#include "sys/text.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t copy_buffer = 262144;

// A TLS peer that closes without its closing alert gives stream_truncated; it counts as an end,
// like a plain eof.
bool is_end(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

void shutdown_send(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}
void shutdown_send(net::Upstream& upstream) { upstream.shutdown_send(); }

// Whether the && or || running this coroutine has asked it to stop. An inline read does not
// suspend, so the copying loop has to ask for itself.
asio::awaitable<bool> cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// One read: inline when the last one filled the buffer (more is likely
// waiting), else through the runtime.
template <class From>
asio::awaitable<std::size_t> read_some(From& from, std::span<std::uint8_t> room, bool& ready,
                                       boost::system::error_code& ec) {
    std::size_t n = 0;
    if (!ready || net::try_read(from, room, n, ec) != net::Attempt::done)
        n = co_await from.async_read_some(asio::buffer(room.data(), room.size()),
                                          asio::redirect_error(asio::use_awaitable, ec));
    // A read of 262144 bytes lets the next one try inline; one of 1000, or an error, sends it back
    // to waiting. The flag lives in the caller so that it lasts from read to read.
    ready = !ec && n == room.size();
    co_return n;
}

// One direction of an upgraded connection: until the source ends, then the
// destination's sending side is shut. An error ends both directions.
template <class From, class To>
asio::awaitable<void> one_way(From& from, To& to) {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(copy_buffer);
    const std::span<std::uint8_t> room(buffer.get(), copy_buffer);
    bool ready = false;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await read_some(from, room, ready, ec);
        // Only the destination's sending side is shut, so the other direction can still finish.
        // Zero bytes without an error count as the end too, or the loop would spin.
        if (is_end(ec) || (!ec && n == 0)) {
            shutdown_send(to);
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
        const bool stop = co_await cancelled();
        if (stop) throw boost::system::system_error(asio::error::operation_aborted);
        if (auto w = co_await net::write_all(to, std::span<const std::uint8_t>(buffer.get(), n)); !w)
            throw boost::system::system_error(asio::error::connection_aborted);
    }
}

asio::awaitable<void> pipe(tcp::socket& client, net::Upstream& upstream) {
    try {
        // When one direction returns, && still waits for the other; when one throws, it cancels
        // the other. That is why one_way throws on a failed write instead of returning.
        co_await (one_way(client, upstream) && one_way(upstream, client));
    } catch (const boost::system::system_error&) {
        // An error of either direction simply ends the upgrade.
    }
}

asio::awaitable<void> route_moved(ActiveRoute& active, ActiveRoute::Receiver receiver, std::string route_id) {
    for (;;) {
        // Compares ids before each wait, so a change made before the first wait is seen, and a
        // wake-up that finds the same id just waits again.
        if (active.get() != route_id) break;
        co_await receiver.changed();
        const bool stop = co_await cancelled();
        if (stop) break;
    }
}

asio::awaitable<Status> upgrade(ClientReader& client, const Target& target, std::shared_ptr<ActiveRoute> active,
                                UpstreamReader& upstream) {
    auto& browser = client.stream();
    auto& route = upstream.stream();
    // The pipe reads the sockets directly and bypasses both readers, so what they already hold
    // must be sent first, or it would be lost.
    if (auto early = upstream.take_unread(); !early.empty())
        if (auto w = co_await net::write_all(browser, early); !w) co_return w;
    if (auto early = client.take_unread(); !early.empty())
        if (auto w = co_await net::write_all(route, early); !w) co_return w;

    // Subscribed before route_moved first reads the active id, so no change can fall between the
    // two.
    auto receiver = active->subscribe(co_await asio::this_coro::executor);
    // Whichever side finishes first cancels the other; then both connections are closed, since an
    // upgraded one cannot serve another request.
    co_await (pipe(browser, route) || route_moved(*active, std::move(receiver), target.id));
    boost::system::error_code ignored;
    browser.close(ignored);
    route.close();
    co_return Status{};
}

// Everything the route sends until it closes; an error only ends the copy.
asio::awaitable<void> until_end(UpstreamReader& upstream, net::WriteLimit<tcp::socket>& browser) {
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(copy_buffer);
    const std::span<std::uint8_t> room(buffer.get(), copy_buffer);
    bool ready = false;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await read_some(upstream.stream(), room, ready, ec);
        if (ec || n == 0) co_return;
        if (auto w = co_await net::write_all(browser, std::span<const std::uint8_t>(buffer.get(), n)); !w) co_return;
    }
}

}  // namespace

// Hop-by-hop headers concern only the connection to the route and are left out. The blank line
// ends the whole message, as an interim answer has no body.
net::Bytes interim_head(const net::Head& answer) {
    net::Bytes out(answer.line.begin(), answer.line.end());
    out.push_back('\r');
    out.push_back('\n');
    for (const auto& h : answer.headers)
        if (!net::hop_by_hop(h.name)) net::push_header(out, h.name, h.raw);
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

namespace {

asio::awaitable<Status> relay_answer(Host& app, ClientReader& client, const net::Head& request,
                                     const Target& target, std::string_view base, bool websocket,
                                     std::shared_ptr<ActiveRoute> active, UpstreamReader& upstream,
                                     net::Head answer, net::WriteLimit<tcp::socket>& browser, net::LaneClock* clock,
                                     bool may_reuse) {
    // An unreadable status becomes 0, which matches none of the special cases below and is relayed
    // as an ordinary answer with a body.
    const int status = status_code(answer.line).value_or(0);
    const bool head_only = sys::iequals_ascii(request_method(request.line), "HEAD");
    const bool interim = status >= 100 && status <= 199;
    // These answers carry no body whatever their headers say: a HEAD answer with Content-Length
    // 5000 would otherwise wait for bytes that do not come.
    const bool no_body = head_only || interim || status == 204 || status == 304;
    net::Bytes head = net::rewrite_response(answer, target.url, base);
    // The start of a body of known length leaves in the head's own write:
    // one send (and one packet) for a small answer instead of two.
    std::uint64_t sent_with_head = 0;
    if (!no_body && !answer.rest.empty() && !net::is_chunked(answer.headers)) {
        auto length = net::content_length(answer.headers);
        if (length && *length) {
            // With a length of 1000 and 300 bytes at hand, 300 leave here and copy_exact below
            // takes 700. With 1200 at hand only 1000 leave, so nothing beyond the body is sent as
            // part of it.
            sent_with_head = std::min<std::uint64_t>(**length, answer.rest.size());
            head.insert(head.end(), answer.rest.begin(), answer.rest.begin() + static_cast<std::ptrdiff_t>(sent_with_head));
        }
    }
    if (auto w = co_await net::write_all(browser, head); !w) co_return w;
    // What did not leave with the head goes back to the reader, ahead of the socket's bytes. This
    // must come before the upgrade and the body copy, which both take from there.
    upstream.prefix(std::span<const std::uint8_t>(answer.rest).subspan(static_cast<std::size_t>(sent_with_head)));
    if (status == 101) co_return co_await upgrade(client, target, std::move(active), upstream);

    auto connection = net::header(answer.headers, "Connection");
    // A missing Connection header permits reuse. The value is lowered first, so "Close" bars it
    // just as "close" does; may_reuse is the caller's veto.
    bool reusable = may_reuse && !websocket && !interim &&
                    (!connection || sys::ascii_lower(*connection).find("close") == std::string::npos);

    if (!no_body) {
        // Nothing reads from the browser meanwhile, and a PC may stay silent
        // for long (an event stream, a long poll): a browser that leaves is
        // found by looking at its socket, and the route's connection is
        // closed under the copy. An upgrade reads both sides itself.
        asio::any_io_executor executor;
        if (!clock) executor = co_await asio::this_coro::executor;
        net::Watch watch(clock, executor, upstream.stream(), net::Watch::none, client.stream().native_handle());
        Status copied;
        // Chunked is tested first because it overrides a Content-Length when both are present.
        if (net::is_chunked(answer.headers)) {
            copied = co_await upstream.copy_chunked(browser);
        } else if (auto length = net::content_length(answer.headers); !length) {
            copied = std::unexpected(std::move(length.error()));
        } else if (*length) {
            copied = co_await upstream.copy_exact(browser, **length - sent_with_head);
        } else {
            // Without a length the body ends when the route closes, so this connection cannot
            // carry another answer.
            reusable = false;
            if (auto early = upstream.take_unread(); !early.empty()) copied = co_await net::write_all(browser, early);
            if (copied) co_await until_end(upstream, browser);
        }
        // An ordinary disconnection: nothing to report.
        if (watch.fired()) {
            boost::system::error_code ignored;
            client.stream().close(ignored);
            upstream.stream().close();
            co_return Status{};
        }
        // Returns before the pool is reached: the rest of a half-read answer would be taken for
        // the start of the next one.
        if (!copied) co_return copied;
    }
    if (reusable)
        app.pool().put(target.pool_key, std::move(upstream));
    else
        upstream.stream().close();
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> relay(Host& app, ClientReader& client, const net::Head& request, const Target& target,
                              std::string_view base, bool websocket, std::shared_ptr<ActiveRoute> active,
                              UpstreamReader& upstream, net::Head answer,
                              std::chrono::steady_clock::duration write_limit, net::LaneClock* clock,
                              bool reusable, std::span<const net::Bytes> interims) {
    // One limit object covers the interim answers and the final one, so timed_out() below speaks
    // for every write to the browser made through it.
    net::WriteLimit browser(client.stream(), write_limit, clock);
    for (const net::Bytes& interim : interims) {
        if (auto w = co_await net::write_all(browser, interim); !w) {
            upstream.stream().close();
            co_return browser.timed_out() ? Status{} : w;
        }
    }
    auto done = co_await relay_answer(app, client, request, target, base, websocket, std::move(active), upstream,
                                      std::move(answer), browser, clock, reusable);
    // A browser that ran into the write limit counts as success, which keeps it out of the failure
    // report; other errors pass through.
    if (!done && browser.timed_out()) co_return Status{};
    co_return done;
}

}  // namespace proxy
