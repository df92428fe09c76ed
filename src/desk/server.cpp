/*
 * Serves the desk's page, state and actions over HTTP, one request per connection. The accept loop
 * runs on its own strand and starts a detached task, on a new strand, for each connection it is
 * given with a permit. A request has to pass the Host check before its path is looked at; an
 * action then passes content type, Origin and length checks before its body is read, parsed and
 * handed to the Host object. The connections share one Waiting list, through which one still short
 * of its head or body can be closed for another.
 */
#include "desk/server.hpp"

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "desk/content.hpp"
#include "desk/host.hpp"
#include "net/accept.hpp"
#include "net/answer.hpp"
#include "net/watch.hpp"
#include "net/reader.hpp"
#include "net/report.hpp"
#include "net/request_head.hpp"
#include "net/rewrite.hpp"
#include "net/spawn.hpp"
#include "net/start_line.hpp"
#include "net/strand.hpp"
#include "sys/print.hpp"
#include "sys/text.hpp"

namespace desk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr std::string_view html = "text/html; charset=utf-8";

// On every answer. No page elsewhere may frame the desk and lure clicks on its buttons.
constexpr std::string_view guard_headers =
    "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n";

asio::awaitable<Status> answer(tcp::socket& socket, std::uint16_t status, std::string_view type,
                               std::string_view body) {
    co_return co_await net::write_answer(socket, status, type, body, guard_headers);
}

asio::awaitable<Status> answer_json(tcp::socket& socket, std::uint16_t status, const json& value) {
    // Invalid UTF-8 is replaced here, where the default would throw. The text stays in this frame
    // until the write has ended.
    const std::string body = value.dump(-1, ' ', false, json::error_handler_t::replace);
    co_return co_await answer(socket, status, "application/json", body);
}

// Any Origin a browser sends with an action must be the desk's own (under
// any of the names its Host check accepts): a page elsewhere could otherwise
// make the desk act, with a form or a script that gets past the JSON test.
bool foreign_origin(const net::Headers& headers, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    return net::foreign_origin(headers, {"http://127.0.0.1" + suffix, "http://localhost" + suffix,
                                         "http://[::1]" + suffix});
}

// The permit is held until the connection ends.
asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<Host> app, Limits limits,
                                      std::shared_ptr<net::Waiting> waiting, net::Permit permit) {
    // The callee gets a bare pointer to the waiting list; the shared_ptr parameter of this frame
    // keeps the list alive until it is done.
    auto done = co_await handle(std::move(socket), std::move(app), limits, waiting.get());
    if (!done && !net::ordinary_disconnection(done.error())) sys::print_line("desk server, " + done.error().message);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<Host> app, Limits limits) {
    auto permits = std::make_shared<net::Permits>(limits.connections);
    auto waiting = std::make_shared<net::Waiting>(limits.connections);
    // Named, not a temporary in the awaited call: GCC 12 would destroy that twice.
    net::Serve serve = [app, limits, waiting, executor = listener.get_executor()](
                           net::Accepted connection, net::Permit permit, net::Permit) {
        auto socket = std::move(connection).on(net::own_strand(executor));
        // Returning destroys the permit too, as it is a by-value parameter not yet moved on.
        if (!socket) return;
        // Taken in a statement of its own: the order of call arguments is unspecified, and the
        // next one moves the socket away.
        auto where = socket->get_executor();
        asio::co_spawn(where,
                       connection_task(std::move(*socket), app, limits, waiting, std::move(permit)),
                       net::report_failure);
    };
    co_await net::accept_loop(listener, std::move(serve), std::move(permits), std::move(waiting));
}

}  // namespace

void serve(tcp::acceptor listener, std::shared_ptr<Host> app, Limits limits) {
    // On a strand: its wait for a permit is woken there.
    auto strand = net::own_strand(listener.get_executor());
    asio::co_spawn(strand, accept_loop(std::move(listener), std::move(app), limits), net::report_failure);
}

// Cuts the value at the first ";" and trims it: "application/json; charset=utf-8" leaves the 16
// characters compared below, while "application/json-patch+json" has 27 and fails. Without a ";"
// find gives npos and the whole value is kept.
bool json_content_type(const net::Headers& headers) {
    auto value = net::header(headers, "Content-Type");
    if (!value) return false;
    std::string_view media = *value;
    media = media.substr(0, media.find(';'));
    media = sys::trim(media);
    return media.size() == 16 && sys::iequals_ascii(media, "application/json");
}

namespace {

// One request and its answer. `arrived` keeps the head, so that a failure
// can name its request.
asio::awaitable<Status> respond(tcp::socket connection, std::shared_ptr<Host> app, Limits limits,
                                net::Waiting* waiting, std::optional<Result<net::Head>>& arrived) {
    // Fixed before anything is read, so that head and body draw on the same allowance.
    const auto deadline = std::chrono::steady_clock::now() + limits.request;
    boost::system::error_code ec;
    connection.set_option(tcp::no_delay(true), ec);
    // Asked before the socket moves into the reader; the port is needed later for the Host and
    // Origin checks.
    auto local = connection.local_endpoint(ec);
    if (ec) co_return std::unexpected(net::stream_error(ec));

    net::Reader<tcp::socket> reader(std::move(connection));
    auto& socket = reader.stream();
    arrived = co_await net::request_head(reader, waiting, nullptr, limits.request);
    // No head and no error: the connection closes unanswered and counts as done, so nothing is
    // printed.
    if (!arrived) co_return Status{};
    auto& head = *arrived;
    if (!head) co_return std::unexpected(head.error());

    if (!net::loopback_host_ok(head->headers, local.port()))
        co_return co_await answer(socket, 421, "text/plain; charset=utf-8", "Misdirected request");

    const std::string method = net::request_method(head->line);
    const std::string target = net::request_target(head->line);
    // A view into `target`, which must therefore stay a named string. "/signin?x=1" gives
    // "/signin".
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));

    if (method == "GET" && path == "/api/state") co_return co_await answer_json(socket, 200, app->snapshot());
    if (method == "GET" && (path == "/" || path == "/index.html"))
        co_return co_await answer(socket, 200, html, desk_page(app->sites().app_site));
    if (method == "GET" && path == "/signin") co_return co_await answer(socket, 200, html, signin_page());
    if (method != "POST" || path != "/api/act") co_return co_await answer(socket, 404, "text/plain", "Not found");

    // A plain HTML form cannot send this type, and a browser asks the server before a script
    // elsewhere may.
    if (!json_content_type(head->headers))
        co_return co_await answer(socket, 415, "application/json", R"({"ok":false,"error":"Send JSON."})");
    if (foreign_origin(head->headers, local.port()))
        co_return co_await answer(socket, 403, "text/plain; charset=utf-8", "Cross-site request refused");
    reader.prefix(head->rest);
    auto length = net::content_length(head->headers);
    if (!length) co_return std::unexpected(std::move(length.error()));
    // A missing length counts as 0; the empty body then fails to parse and is answered with 400.
    std::uint64_t n = length->value_or(0);
    // Judged by the announced length, before any read or allocation: 262144 still passes, 262145
    // does not.
    if (n > max_action_body)
        co_return co_await answer(socket, 413, "application/json", R"({"ok":false,"error":"Request is too large."})");
    net::Bytes body;
    // A body still to come counts as waiting as a head does: clients that
    // send heads alone must not keep the rest out either.
    std::optional<net::Waiting::Stay> stay;
    // A body that came in whole with its head never joins the waiting ones.
    if (waiting && reader.unread() < n) stay.emplace(*waiting, socket);
    // What is left of the allowance: if the head took 4 of 10 seconds, the body has 6.
    auto read = co_await net::with_deadline(socket, deadline - std::chrono::steady_clock::now(),
                                            reader.copy_exact(body, n), "request body timed out");
    // Eviction is tested first, since closing the socket can make the read fail with some other
    // error. Both cases end quietly, without an answer.
    if ((stay && stay->evicted()) || (!read && read.error().kind == ErrorKind::timed_out)) co_return Status{};
    if (!read) co_return read;
    // The request is complete, so the connection must no longer be closed in favour of another
    // while the action runs.
    stay.reset();

    json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded())
        co_return co_await answer(socket, 400, "application/json", R"({"ok":false,"error":"That was not JSON."})");

    auto reply = co_await app->act(std::move(value));
    if (reply) {
        (*reply)["ok"] = true;
        co_return co_await answer_json(socket, 200, *reply);
    }
    // Taken after the action failed, so the client gets the current state together with the
    // message.
    json refused = app->snapshot();
    refused["ok"] = false;
    refused["error"] = reply.error().message;
    co_return co_await answer_json(socket, 400, refused);
}

}  // namespace

asio::awaitable<Status> handle(tcp::socket connection, std::shared_ptr<Host> app, Limits limits,
                               net::Waiting* waiting) {
    // Lives in this frame, outside respond, so that the head is still there to name the request
    // after respond has failed. It stays empty if the failure came before the head.
    std::optional<Result<net::Head>> arrived;
    auto done = co_await respond(std::move(connection), std::move(app), limits, waiting, arrived);
    if (done) co_return done;
    co_return std::unexpected(net::in_request(done.error(), net::request_name(arrived)));
}

}  // namespace desk
