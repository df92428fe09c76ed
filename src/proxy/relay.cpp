#include "proxy/relay.hpp"

#include <array>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/pool.hpp"
#include "net/rewrite.hpp"
#include "proxy/status.hpp"
#include "state/app.hpp"
#include "sys/text.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t plain_buffer = 8192;
constexpr std::size_t upgrade_buffer = 65536;

bool is_end(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

void shutdown_send(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}
void shutdown_send(net::Upstream& upstream) { upstream.shutdown_send(); }

asio::awaitable<bool> cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// One direction of an upgraded connection: until the source ends, then the
// destination's sending side is shut. An error ends both directions.
template <class From, class To>
asio::awaitable<void> one_way(From& from, To& to) {
    std::vector<std::uint8_t> buffer(upgrade_buffer);
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (is_end(ec) || (!ec && n == 0)) {
            shutdown_send(to);
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
        const bool stop = co_await cancelled();
        if (stop) throw boost::system::system_error(asio::error::operation_aborted);
        if (auto w = co_await net::write_all(to, std::span<const std::uint8_t>(buffer.data(), n)); !w)
            throw boost::system::system_error(asio::error::connection_aborted);
    }
}

asio::awaitable<void> pipe(tcp::socket& client, net::Upstream& upstream) {
    try {
        co_await (one_way(client, upstream) && one_way(upstream, client));
    } catch (const boost::system::system_error&) {
        // An error of either direction simply ends the upgrade.
    }
}

asio::awaitable<void> route_moved(ActiveRoute& active, ActiveRoute::Receiver receiver, std::string route_id) {
    for (;;) {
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
    if (auto early = upstream.take_unread(); !early.empty())
        if (auto w = co_await net::write_all(browser, early); !w) co_return w;
    if (auto early = client.take_unread(); !early.empty())
        if (auto w = co_await net::write_all(route, early); !w) co_return w;

    auto receiver = active->subscribe(co_await asio::this_coro::executor);
    co_await (pipe(browser, route) || route_moved(*active, std::move(receiver), target.id));
    boost::system::error_code ignored;
    browser.close(ignored);
    route.close();
    co_return Status{};
}

// Everything the route sends until it closes; an error only ends the copy.
asio::awaitable<void> until_end(UpstreamReader& upstream, tcp::socket& browser) {
    std::array<std::uint8_t, plain_buffer> buffer;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await upstream.stream().async_read_some(asio::buffer(buffer),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return;
        if (auto w = co_await net::write_all(browser, std::span<const std::uint8_t>(buffer.data(), n)); !w) co_return;
    }
}

}  // namespace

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

asio::awaitable<Status> relay(state::App& app, ClientReader& client, const net::Head& request, const Target& target,
                              std::string_view base, bool websocket, std::shared_ptr<ActiveRoute> active,
                              UpstreamReader upstream, net::Head answer) {
    const int status = status_code(answer.line).value_or(0);
    auto& browser = client.stream();
    if (auto w = co_await net::write_all(browser, net::rewrite_response(answer, target.url, base)); !w) co_return w;
    upstream.prefix(answer.rest);
    if (status == 101) co_return co_await upgrade(client, target, std::move(active), upstream);

    const bool interim = status >= 100 && status <= 199;
    auto connection = net::header(answer.headers, "Connection");
    bool reusable = !websocket && !interim &&
                    (!connection || sys::ascii_lower(*connection).find("close") == std::string::npos);

    const bool head_only = sys::iequals_ascii(request_method(request.line), "HEAD");
    if (head_only || interim || status == 204 || status == 304) {
        // No body.
    } else if (net::is_chunked(answer.headers)) {
        if (auto c = co_await upstream.copy_chunked(browser); !c) co_return c;
    } else {
        auto length = net::content_length(answer.headers);
        if (!length) co_return std::unexpected(std::move(length.error()));
        if (*length) {
            if (auto c = co_await upstream.copy_exact(browser, **length); !c) co_return c;
        } else {
            reusable = false;
            if (auto early = upstream.take_unread(); !early.empty())
                if (auto w = co_await net::write_all(browser, early); !w) co_return w;
            co_await until_end(upstream, browser);
        }
    }
    if (reusable)
        app.pool().put(target.pool_key, std::move(upstream));
    else
        upstream.stream().close();
    co_return Status{};
}

}  // namespace proxy
