/*
 * Sends one GET over a new connection and turns the answer into a health record or a body. The
 * health exchange and the general fetch share send_get for connecting and writing the request,
 * then read the head, check for status 200 and read the body under a time limit. Both are started
 * through on_own_strand by the public functions at the end. Failures travel up as Result errors,
 * and only probe_origin turns them into data for its caller. The health path reads a declared
 * length, while fetch reads to the end of the stream and judges the framing afterwards.
 */
#include "probe/probe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "model/origin.hpp"
#include "net/codec.hpp"
#include "net/watch.hpp"
#include "net/reader.hpp"
#include "net/start_line.hpp"
#include "net/strand.hpp"
#include "net/upstream.hpp"
#include "sys/text.hpp"
#include "url/url.hpp"

namespace probe {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Connection = net::Reader<net::Upstream>;

// The limit applies to each step and not to the whole exchange: connecting, the head and the body
// are each given it afresh, so a slow probe can take longer than 2.5 seconds in all.
constexpr Clock::duration probe_limit = std::chrono::milliseconds(2500);
constexpr Clock::duration fetch_limit = std::chrono::seconds(4);
constexpr std::uint64_t health_body_limit = 8192;
// A threshold for starting another read, not an exact maximum; see read_to_end.
constexpr std::size_t fetch_body_limit = 16384;
constexpr std::size_t fetch_read_size = 4096;

// Each exchange runs on a strand of its own: its deadline timer closes the
// connection from a handler that must never run beside the exchange's reads.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
    // An awaitable does nothing until it is awaited or spawned, so the task runs on the new strand
    // from its first step, and the caller resumes on its own executor afterwards.
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(net::own_strand(ex), std::move(task), asio::use_awaitable);
}

// Clamped before narrowing, so that a very long wait reads as 4294967295 instead of wrapping round
// to a small number.
std::uint32_t elapsed_ms(Clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The values are pasted in as they are, with no escaping, so path, host and accept must already be
// fit for a request head. The empty line at the end closes the head; a GET has no body here.
std::string request(std::string_view path, std::string_view host, std::string_view accept) {
    std::string out;
    out.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
    out.append("\r\nUser-Agent: tarvel-desk\r\nAccept: ").append(accept);
    out.append("\r\nConnection: close\r\n\r\n");
    return out;
}

// Connects and sends the request; the connection is ready for the answer head.
asio::awaitable<Result<Connection>> send_get(const std::string& origin, const net::Trust& trust, const net::Tls& tls,
                                             Clock::duration limit, std::string_view path, std::string_view accept) {
    // The references and views stay valid across the suspensions because both callers keep the
    // strings in their own coroutine frames and await this call at once.
    auto up = co_await net::connect_upstream(origin, trust, tls, limit);
    if (!up) co_return fail(std::move(up.error()));
    Connection conn(std::move(*up));
    auto host = host_header(origin);
    if (!host) co_return fail(std::move(host.error()));
    // The request text is a temporary, but it lives until the whole co_await expression is done,
    // so the bytes outlast the write. Storing only the view from bytes_of in a variable would
    // leave it dangling.
    if (auto sent = co_await net::write_all(conn.stream(), net::bytes_of(request(path, *host, accept))); !sent)
        co_return fail(std::move(sent.error()));
    co_return conn;
}

// The host's version when the answer is a healthy Tarvel host's.
Result<std::optional<std::string>> read_health(const net::Bytes& body) {
    std::string text = sys::lossy_utf8(net::text_of(body));
    // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
    // before anything else is asked of it.
    auto value = nlohmann::json::parse(sys::trim(text), nullptr, false);
    if (value.is_discarded()) return fail(ErrorKind::invalid_data, "health was not Tarvel JSON");
    // The object test comes first because an answer such as [1] or "ok" is valid JSON too, and
    // indexing it by key would throw. Testing contains also keeps the non-const operator[] from
    // inserting a null member.
    const auto* status = value.is_object() && value.contains("status") ? &value["status"] : nullptr;
    if (!status || !status->is_string() || status->get_ref<const std::string&>() != "ok")
        return fail(ErrorKind::invalid_data, "that server is not a Tarvel host");
    // The version is optional: a host that answers "ok" without one, or with one that is not a
    // string, still counts as healthy.
    std::optional<std::string> version;
    if (auto it = value.find("version"); it != value.end() && it->is_string()) version = it->get<std::string>();
    return version;
}

asio::awaitable<Result<std::optional<std::string>>> ask_health(std::string origin, net::Trust trust, net::Tls tls) {
    auto conn = co_await send_get(origin, trust, tls, probe_limit, "/api/health", "application/json");
    if (!conn) co_return fail(std::move(conn.error()));
    auto head = co_await net::with_deadline(conn->stream(), probe_limit, conn->read_head(),
                                            std::string("timed out waiting for /api/health"));
    if (!head) co_return fail(std::move(head.error()));
    // A start line without a readable status counts as 0 and so fails the check below.
    int status = net::status_code(head->line).value_or(0);
    if (status != 200) co_return fail(ErrorKind::other, "health returned HTTP " + std::to_string(status));
    auto length = net::content_length(head->headers);
    if (!length) co_return fail(std::move(length.error()));

    // Without a length only what came with the head counts; a host answers in one packet.
    net::Bytes body = std::move(head->rest);
    // With a length of 300 and 120 bytes already here, 180 more are read. A length of 9000 is cut
    // to 8192, and the JSON then has to parse from those bytes alone.
    std::uint64_t wanted = *length ? std::min(**length, health_body_limit) : 0;
    bool complete = true;
    if (wanted > body.size()) {
        auto more = co_await net::with_deadline(conn->stream(), probe_limit, conn->copy_exact(body, wanted - body.size()),
                                                std::string("timed out reading /api/health"));
        // Only noted here, so that the connection is closed before either result is returned.
        complete = more.has_value();
    }
    conn->stream().close();
    if (!complete) co_return fail(ErrorKind::invalid_data, "health was not Tarvel JSON");
    co_return read_health(body);
}

// Appends what arrives until the end of the stream, a read error, or the cap.
asio::awaitable<Status> read_to_end(net::Upstream& stream, net::Bytes& body) {
    std::array<std::uint8_t, fetch_read_size> buf;
    // The size is checked before a read and not after it, so a body of 16383 bytes may still grow
    // by 4096 to 20479.
    while (body.size() < fetch_body_limit) {
        boost::system::error_code ec;
        std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // Stored before the error is looked at, so bytes that arrive together with an error are
        // kept. With n at 0 this inserts nothing.
        body.insert(body.end(), buf.begin(), buf.begin() + n);
        if (ec || n == 0) break;
    }
    co_return Status{};
}

asio::awaitable<Result<net::Bytes>> fetch(std::string origin, std::string path, std::string accept, net::Tls tls) {
    auto conn = co_await send_get(origin, net::Trust::verified(), tls, fetch_limit, path, accept);
    if (!conn) co_return fail(std::move(conn.error()));
    auto head = co_await net::with_deadline(conn->stream(), fetch_limit, conn->read_head(),
                                            "timed out waiting for " + path);
    if (!head) co_return fail(std::move(head.error()));
    int status = net::status_code(head->line).value_or(0);
    if (status != 200) co_return fail(ErrorKind::other, path + " returned HTTP " + std::to_string(status));

    // Whatever the ending (end of stream, read error, the time limit), the
    // framing below decides whether the body is whole.
    net::Bytes body = head->rest;
    co_await net::with_deadline(conn->stream(), fetch_limit, read_to_end(conn->stream(), body),
                                std::string("timed out reading ") + path);
    conn->stream().close();

    // Chunked framing is tested first, so a Content-Length sent beside it is ignored.
    if (net::is_chunked(head->headers)) co_return net::dechunk(body);
    auto length = net::content_length(head->headers);
    if (!length) co_return fail(std::move(length.error()));
    if (*length) {
        // A cut-off answer must not pass for a shorter document. Reading
        // stops at the cap, so an answer that outgrew it is not short but too large.
        if (body.size() < **length) {
            if (body.size() >= fetch_body_limit) co_return fail(ErrorKind::invalid_data, "answer too large");
            co_return fail(ErrorKind::unexpected_eof, "short body");
        }
        // Bytes past the declared length are not part of the document: 500 received with a length
        // of 480 leaves 480.
        body.resize(static_cast<std::size_t>(**length));
    }
    co_return body;
}

}  // namespace

Result<std::string> host_header(std::string_view origin) {
    auto parsed = url::parse(origin);
    if (!parsed) return fail(std::move(parsed.error()));
    std::string host = model::display_host(parsed->host.value_or("localhost"));
    // On https, port 8443 is written out, while an explicit 443 is left off just like a missing
    // port.
    if (parsed->port && parsed->port != url::default_port(parsed->scheme)) {
        host += ':';
        host += std::to_string(*parsed->port);
    }
    return host;
}

asio::awaitable<model::Probe> probe_origin(std::string origin, net::Trust trust, net::Tls tls) {
    const auto start = Clock::now();
    auto answer = co_await on_own_strand(ask_health(std::move(origin), std::move(trust), std::move(tls)));
    model::Probe probe;
    // Taken before the result is examined, so failures carry their latency too; it includes
    // connecting.
    probe.latency_ms = elapsed_ms(start);
    if (answer) {
        probe.ok = true;
        probe.version = std::move(*answer);
    } else {
        probe.error = answer.error().message;
        probe.tls_error = net::tls_failure(answer.error());
    }
    co_return probe;
}

asio::awaitable<Result<net::Bytes>> get_body(std::string origin, std::string path, std::string accept, net::Tls tls) {
    co_return co_await on_own_strand(fetch(std::move(origin), std::move(path), std::move(accept), std::move(tls)));
}

asio::awaitable<Result<std::string>> get_text(std::string origin, std::string path, std::string accept, net::Tls tls) {
    // The path is copied and not moved, because the message below still needs it.
    auto body = co_await get_body(origin, path, std::move(accept), std::move(tls));
    if (!body) co_return fail(std::move(body.error()));
    std::string text(net::text_of(*body));
    if (!sys::valid_utf8(text)) co_return fail(ErrorKind::invalid_data, path + " was not text");
    co_return text;
}

}  // namespace probe
