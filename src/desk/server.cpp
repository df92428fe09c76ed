#include "desk/server.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desk/content.hpp"
#include "net/deadline.hpp"
#include "net/reader.hpp"
#include "net/rewrite.hpp"
#include "net/spawn.hpp"
#include "net/strand.hpp"
#include "proxy/serve.hpp"
#include "state/app.hpp"
#include "sys/text.hpp"

namespace desk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr std::string_view html = "text/html; charset=utf-8";

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 421: return "Misdirected Request";
        default: return "OK";
    }
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void print_line(std::string_view message) {
    std::string line = "tarvel-desk: " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Accepted sockets would otherwise leak into the browser and other children.
void close_on_exec(tcp::socket& socket) {
    int fd = socket.native_handle();
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

asio::awaitable<Status> answer(tcp::socket& socket, std::uint16_t status, std::string_view type,
                               std::string_view body) {
    co_return co_await write_response(socket, status, type, bytes_of(body));
}

asio::awaitable<Status> answer_json(tcp::socket& socket, std::uint16_t status, const json& value) {
    std::string body = value.dump(-1, ' ', false, json::error_handler_t::replace);
    co_return co_await write_response(socket, status, "application/json", bytes_of(body));
}

// Any Origin a browser sends with an action must be the desk's own (under
// any of the names its Host check accepts): a page elsewhere could otherwise
// make the desk act, with a form or a script that gets past the JSON test.
bool foreign_origin(const net::Headers& headers, std::uint16_t port) {
    const net::Header* origin = net::find_header(headers, "origin");
    if (!origin) return false;
    const std::string value = sys::ascii_lower(origin->value);
    const std::string suffix = ":" + std::to_string(port);
    for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
        if (value == std::string(host) + suffix) return false;
    return true;
}

// Gives its permit back however the connection ends.
class Permit {
public:
    explicit Permit(std::shared_ptr<proxy::Permits> permits) : permits_(std::move(permits)) {}
    Permit(Permit&&) noexcept = default;
    ~Permit() {
        if (permits_) permits_->give();
    }

private:
    std::shared_ptr<proxy::Permits> permits_;
};

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<state::App> app, Limits limits,
                                      Permit permit) {
    auto done = co_await handle(std::move(socket), std::move(app), limits);
    if (!done) {
        const std::string& message = done.error().message;
        if (message.find("reset") == std::string::npos && message.find("closed") == std::string::npos)
            print_line(message);
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<state::App> app, Limits limits) {
    asio::steady_timer timer(listener.get_executor());
    auto permits = std::make_shared<proxy::Permits>(listener.get_executor(), limits.connections);
    for (;;) {
        // At the limit nothing is accepted: further clients wait in the
        // listen queue, which holds none of the desk's descriptors.
        if (!permits->take() && !co_await permits->wait()) co_return;
        Permit permit(permits);
        boost::system::error_code ec;
        tcp::socket socket =
            co_await listener.async_accept(net::own_strand(listener.get_executor()),
                                           asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            close_on_exec(socket);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, connection_task(std::move(socket), app, limits, std::move(permit)),
                           net::report_failure);
            continue;
        }
        auto pause = accept_pause(ec);
        if (!pause) co_return;
        if (pause->count() > 0) {
            timer.expires_after(*pause);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
}

}  // namespace

void serve(tcp::acceptor listener, std::shared_ptr<state::App> app, Limits limits) {
    auto executor = listener.get_executor();
    asio::co_spawn(executor, accept_loop(std::move(listener), std::move(app), limits), net::report_failure);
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

bool json_content_type(const net::Headers& headers) {
    auto value = net::header(headers, "Content-Type");
    if (!value) return false;
    std::string_view media = *value;
    media = media.substr(0, media.find(';'));
    media = sys::trim(media);
    return media.size() == 16 && sys::iequals_ascii(media, "application/json");
}

asio::awaitable<Status> write_response(tcp::socket& connection, std::uint16_t status, std::string_view content_type,
                                       std::span<const std::uint8_t> body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                       "\r\nContent-Type: " + std::string(content_type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
                       // No page elsewhere may frame the desk and lure clicks on its buttons.
                       "\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n\r\n";
    if (auto w = co_await net::write_all(connection, bytes_of(head)); !w) co_return w;
    co_return co_await net::write_all(connection, body);
}

asio::awaitable<Status> handle(tcp::socket connection, std::shared_ptr<state::App> app, Limits limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.request;
    boost::system::error_code ec;
    connection.set_option(tcp::no_delay(true), ec);
    auto local = connection.local_endpoint(ec);
    if (ec) co_return fail(ErrorKind::io, ec.message());

    net::Reader<tcp::socket> reader(std::move(connection));
    auto& socket = reader.stream();
    // A client out of time is dropped without a word, like one that went away.
    auto head = co_await net::with_deadline(socket, limits.request, reader.read_head(), "request head timed out");
    if (!head && head.error().kind == ErrorKind::timed_out) co_return Status{};
    if (!head) co_return std::unexpected(std::move(head.error()));

    if (!net::loopback_host_ok(head->headers, local.port()))
        co_return co_await answer(socket, 421, "text/plain; charset=utf-8", "Misdirected request");

    // The start line split at white space: method, then target.
    std::string_view line = head->line;
    auto word = [&line]() {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::string_view{};
        std::size_t end = line.find_first_of(" \t", start);
        std::string_view w = line.substr(start, end == std::string_view::npos ? line.size() - start : end - start);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        return w;
    };
    std::string_view method = word();
    std::string_view target = word();
    if (method.empty()) method = "GET";
    if (target.empty()) target = "/";
    std::string_view path = target.substr(0, target.find('?'));

    if (method == "GET" && path == "/api/state") co_return co_await answer_json(socket, 200, app->snapshot());
    if (method == "GET" && (path == "/" || path == "/index.html"))
        co_return co_await answer(socket, 200, html, desk_page(app->sites().app_site));
    if (method == "GET" && path == "/signin") co_return co_await answer(socket, 200, html, signin_page());
    if (method != "POST" || path != "/api/act") co_return co_await answer(socket, 404, "text/plain", "Not found");

    if (!json_content_type(head->headers))
        co_return co_await answer(socket, 415, "application/json", R"({"ok":false,"error":"Send JSON."})");
    if (foreign_origin(head->headers, local.port()))
        co_return co_await answer(socket, 403, "text/plain; charset=utf-8", "Cross-site request refused");
    reader.prefix(head->rest);
    auto length = net::content_length(head->headers);
    if (!length) co_return std::unexpected(std::move(length.error()));
    std::uint64_t n = length->value_or(0);
    if (n > max_action_body)
        co_return co_await answer(socket, 413, "application/json", R"({"ok":false,"error":"Request is too large."})");
    net::Bytes body;
    auto read = co_await net::with_deadline(socket, deadline - std::chrono::steady_clock::now(),
                                            reader.copy_exact(body, n), "request body timed out");
    if (!read && read.error().kind == ErrorKind::timed_out) co_return Status{};
    if (!read) co_return read;

    json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded())
        co_return co_await answer(socket, 400, "application/json", R"({"ok":false,"error":"That was not JSON."})");

    auto reply = co_await app->act(std::move(value));
    if (reply) {
        (*reply)["ok"] = true;
        co_return co_await answer_json(socket, 200, *reply);
    }
    json refused = app->snapshot();
    refused["ok"] = false;
    refused["error"] = reply.error().message;
    co_return co_await answer_json(socket, 400, refused);
}

}  // namespace desk
