/*
 * Talks to a PC's pairing API over HTTP and turns its answers into typed results. request runs
 * exchange on a strand, with a new connection for each call; redeem and approval build on it and
 * pass the raw Answer to the parsers below. redeem asks held first, then sorts by status, and
 * gives parse_response a 200 body alone. The parsers do no network work and share no state; they
 * look fields up through member and text_member, so a missing field or a wrong type becomes null
 * instead of an exception.
 */
#include "pair/exchange.hpp"

#include <array>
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
#include "net/head.hpp"
#include "net/reader.hpp"
#include "net/start_line.hpp"
#include "net/strand.hpp"
#include "net/upstream.hpp"
#include "pair/link.hpp"
#include "probe/probe.hpp"
#include "sys/env.hpp"
#include "sys/fs.hpp"
#include "sys/text.hpp"

namespace pair {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Connection = net::Reader<net::Upstream>;

constexpr std::size_t read_size = 8192;
// Compared before each read, so a body can pass it by one buffer: at 65535 bytes one more read may
// bring it to 73727.
constexpr std::size_t body_cap = 65535;
constexpr std::uint64_t default_lifetime = 900;

// With exceptions off, bad JSON gives a discarded value. That is no object, so member and
// text_member answer null for it.
json parse_json(std::span<const std::uint8_t> body) { return json::parse(net::text_of(body), nullptr, false); }

// A member of an object, or null.
const json* member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The pointer leads into `value` and holds only while that document lives unchanged, so callers
// copy the string before they return.
const std::string* text_member(const json& value, std::string_view key) {
    const json* m = member(value, key);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Exactly two ASCII digits, or nothing.
std::optional<std::string> approval_number(const json& value) {
    const std::string* code = text_member(value, "code");
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The length is tested before the characters are indexed. "07" passes; "7", "123" and the JSON
    // number 42 give nothing.
    if (!code || code->size() != 2 || !digit((*code)[0]) || !digit((*code)[1])) return std::nullopt;
    return *code;
}

std::string head_text(std::string_view method, std::string_view path, std::string_view host,
                      const std::optional<std::string>& body) {
    std::string out;
    out.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
    out.append("\r\nUser-Agent: tarvel-desk\r\nAccept: application/json\r\n");
    // An empty string is still a body and sends Content-Length: 0; without a body neither header
    // is written.
    if (body) {
        out.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body->size()));
        out.append("\r\n");
    }
    // read_rest reads until the stream ends and does not look at Content-Length, so without this a
    // server that keeps connections open would hold it until the deadline.
    out.append("Connection: close\r\n\r\n");
    if (body) out.append(*body);
    return out;
}

// Appends what arrives until the end of the stream, a read error, or the cap.
asio::awaitable<Result<bool>> read_rest(net::Upstream& stream, std::vector<std::uint8_t>& body) {
    std::array<std::uint8_t, read_size> buf;
    while (body.size() <= body_cap) {
        boost::system::error_code ec;
        std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        body.insert(body.end(), buf.begin(), buf.begin() + n);
        if (ec || n == 0) break;
    }
    co_return true;
}

// The strings come by value so that the coroutine's frame owns them across each suspension.
asio::awaitable<Result<Answer>> exchange(std::string origin, std::string method, std::string path,
                                         std::optional<std::string> body, net::Trust trust, net::Tls tls,
                                         Clock::duration limit) {
    auto up = co_await net::connect_upstream(origin, std::move(trust), std::move(tls), limit);
    if (!up) co_return fail(std::move(up.error()));
    Connection conn(std::move(*up));
    auto host = probe::host_header(origin);
    if (!host) co_return fail(std::move(host.error()));
    // The temporary head text lives to the end of this full expression, so the view of it stays
    // good while the write is awaited.
    if (auto sent = co_await net::write_all(conn.stream(), net::bytes_of(head_text(method, path, *host, body))); !sent)
        co_return fail(std::move(sent.error()));

    auto head = co_await net::with_deadline(conn.stream(), limit, conn.read_head(), std::string("timed out"));
    if (!head) co_return fail(std::move(head.error()));

    Answer answer;
    answer.status = net::status_code(head->line).value_or(0);
    // Bytes that were read along with the head begin the body; read_rest appends after them.
    answer.body = std::move(head->rest);
    // However the body ends (closed, failed, out of time), what came is the body.
    co_await net::with_deadline(conn.stream(), limit, read_rest(conn.stream(), answer.body), std::string("timed out"));
    conn.stream().close();

    // Chunked framing wins over a Content-Length. Otherwise the length can only shorten the body:
    // with 100 declared, 120 bytes read are cut to 100, while 80 stay 80.
    if (net::is_chunked(head->headers)) {
        answer.body = net::dechunk(answer.body);
    } else if (auto length = net::content_length(head->headers); length && *length && answer.body.size() > **length) {
        answer.body.resize(static_cast<std::size_t>(**length));
    }
    co_return answer;
}

}  // namespace

asio::awaitable<Result<Answer>> request(std::string origin, std::string method, std::string path,
                                        std::optional<std::string> body, net::Trust trust, net::Tls tls,
                                        Clock::duration limit) {
    // A strand of its own: the deadline timer closes the connection from a
    // handler that must never run beside the exchange's reads.
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(net::own_strand(ex),
                                      exchange(std::move(origin), std::move(method), std::move(path), std::move(body),
                                               std::move(trust), std::move(tls), limit),
                                      asio::use_awaitable);
}

asio::awaitable<std::expected<Paired, PairError>> redeem(std::string origin, std::string body, net::Trust trust,
                                                         net::Tls tls, Clock::duration limit) {
    auto answer = co_await request(std::move(origin), "POST", "/api/auth/pair", std::move(body), std::move(trust),
                                   std::move(tls), limit);
    if (!answer) co_return std::unexpected(PairError{PairError::NoAnswer{answer.error().message}});
    // Asked before the status is sorted, because a hold comes as a 403 and would otherwise end
    // below as a Refused, which stops the caller.
    if (auto on_hold = held(answer->status, answer->body)) co_return std::unexpected(PairError{std::move(*on_hold)});
    const auto status = answer->status;
    if (status == 0) co_return std::unexpected(PairError{PairError::NoAnswer{"no HTTP status"}});
    // A 200 whose body lacks the tokens is a Refused and not a NoAnswer: the PC did answer, so the
    // next address is not tried.
    if (status == 200) {
        auto paired = parse_response(answer->body);
        if (!paired)
            co_return std::unexpected(PairError{PairError::Refused{.message = paired.error().message, .status = 200}});
        co_return std::move(*paired);
    }
    // These are the codes a gateway sends when the server behind it is down or silent, so they
    // count as no answer and the caller can try another address.
    if (status == 502 || status == 503 || status == 504)
        co_return std::unexpected(PairError{PairError::NoAnswer{"HTTP " + std::to_string(status)}});
    co_return std::unexpected(
        PairError{PairError::Refused{.message = refusal_message(status, sys::lossy_utf8(net::text_of(answer->body))),
                                     .status = status}});
}

asio::awaitable<Approval> approval(std::string origin, std::string fingerprint, net::Trust trust, net::Tls tls,
                                   Clock::duration limit) {
    auto answer = co_await request(std::move(origin), "GET", "/api/auth/approval?fingerprint=" + fingerprint,
                                   std::nullopt, std::move(trust), std::move(tls), limit);
    // A failed request looks like a wait without a number, so one lost poll does not end the
    // pairing.
    if (!answer || answer->status != 200) co_return Approval{Approval::Pending{}};
    co_return approval_from(answer->body);
}

std::string request_body(const Proof& proof, std::string_view fingerprint, std::string_view device_name) {
    // nlohmann's object keeps its keys in byte order, which the PC expects.
    json body = json::object();
    body["client"] = json{{"platform", "linux"}, {"surface", "desk"}};
    body[proof.kind == Proof::Kind::code ? "code" : "secret"] = proof.text;
    body["device_fingerprint"] = std::string(fingerprint);
    body["device_name"] = std::string(device_name);
    // The replace handler writes U+FFFD for bytes that are no valid UTF-8, where dump would throw
    // by default.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string device_name_from(std::optional<std::string_view> host) {
    std::string name;
    if (host) {
        std::string text = sys::lossy_utf8(*host);
        std::string_view trimmed = sys::trim(text);
        std::size_t kept = 0;
        // The limit of 48 counts characters, not bytes, and a dropped control character does not
        // count. "my\tpc" gives "Tarvel Desk on mypc"; a host with nothing left gives the plain
        // name.
        for (std::size_t pos = 0; pos < trimmed.size() && kept < 48;) {
            std::size_t start = pos;
            if (sys::is_control(sys::next_char(trimmed, pos))) continue;
            name.append(trimmed.substr(start, pos - start));
            ++kept;
        }
    }
    return name.empty() ? "Tarvel Desk" : "Tarvel Desk on " + name;
}

// The first source that yields a value decides, even if cleaning leaves nothing of it; the later
// ones are then not read.
std::string device_name() {
    if (auto host = sys::env_text("HOSTNAME")) return device_name_from(*host);
    if (auto host = sys::env_text("COMPUTERNAME")) return device_name_from(*host);
    if (auto file = sys::read_file("/etc/hostname")) return device_name_from(*file);
    return device_name_from(std::nullopt);
}

// Another 403 gives nothing and is left to redeem as a refusal. The number is optional: with
// "approval_required" and code "42" the result holds "42", with code "4x" it is still a hold but
// has no number.
std::optional<PairError::Held> held(std::uint16_t status, std::span<const std::uint8_t> body) {
    if (status != 403) return std::nullopt;
    json value = parse_json(body);
    const std::string* error = text_member(value, "error");
    if (!error || *error != "approval_required") return std::nullopt;
    return PairError::Held{approval_number(value)};
}

// Only the two tokens are required. Valid JSON that is no object, such as [], fails at the access
// token; faults in the other fields leave them empty or at their default.
Result<Paired> parse_response(std::span<const std::uint8_t> body) {
    json value = parse_json(body);
    if (value.is_discarded()) return fail(ErrorKind::invalid_data, "The PC's answer was not JSON.");
    Paired paired;
    const std::string* access = text_member(value, "access_token");
    if (!access || access->empty()) return fail(ErrorKind::invalid_data, "The PC sent no access token.");
    const std::string* refresh = text_member(value, "refresh_token");
    if (!refresh || refresh->empty()) return fail(ErrorKind::invalid_data, "The PC sent no refresh token.");
    paired.access_token = *access;
    paired.refresh_token = *refresh;

    paired.expires_in = default_lifetime;
    if (const json* lifetime = member(value, "expires_in")) {
        // The parser stores a non-negative integer as unsigned, so 3600 goes this way. -5, 1.5 and
        // the string "3600" match neither branch and keep the 900 set above.
        if (lifetime->is_number_unsigned())
            paired.expires_in = lifetime->get<std::uint64_t>();
        else if (lifetime->is_number_integer() && lifetime->get<std::int64_t>() >= 0)
            paired.expires_in = static_cast<std::uint64_t>(lifetime->get<std::int64_t>());
    }

    // A host that is no object needs no test of its own, since member gives null for each lookup
    // in it.
    if (const json* host = member(value, "host")) {
        if (const std::string* name = text_member(*host, "name")) {
            std::string_view trimmed = sys::trim(*name);
            if (!trimmed.empty()) paired.name = std::string(trimmed);
        }
        if (const json* origins = member(*host, "origins"); origins && origins->is_array()) {
            for (const auto& item : *origins) {
                // A bad entry is skipped without losing the rest: one good origin, the number 5
                // and an ftp address leave one origin.
                if (!item.is_string()) continue;
                if (auto origin = strict_origin(item.get_ref<const std::string&>()))
                    paired.origins.push_back(std::move(*origin));
            }
        }
    }
    if (const std::string* pin = text_member(value, "pin"); pin && model::valid_pin(*pin)) paired.pin = *pin;
    return paired;
}

// The body's setup_local_only is tested before the status, so it wins whatever the status is. Any
// other error text is used only when no status has a sentence of its own: a 500 with error "busy"
// reads "The computer refused (busy).", and one without JSON reads "The computer refused (HTTP
// 500)."
std::string refusal_message(std::uint16_t status, std::string_view body) {
    std::string error;
    const json value = json::parse(body, nullptr, false);
    if (const std::string* text = text_member(value, "error")) error = *text;
    if (error == "setup_local_only")
        return "That computer has no owner yet. Run \xE2\x80\x9Ctarvel setup\xE2\x80\x9D on it first, then "
               "\xE2\x80\x9Ctarvel pair\xE2\x80\x9D.";
    if (status == 404 || status == 405)
        return "That computer runs an older Tarvel that cannot pair. Add it by address and sign in with the password.";
    if (status == 401)
        return "That code is wrong, already used, or expired. Run \xE2\x80\x9Ctarvel pair\xE2\x80\x9D on the computer "
               "for a new one.";
    if (status == 429) return "Too many tries. Wait a minute and try again.";
    if (!error.empty()) return "The computer refused (" + error + ").";
    return "The computer refused (HTTP " + std::to_string(status) + ").";
}

// The words must match exactly. Unreadable JSON, a missing status or an unknown word all count as
// pending, so approval takes a clear "approved".
Approval approval_from(std::span<const std::uint8_t> body) {
    json value = parse_json(body);
    if (value.is_discarded()) value = nullptr;
    const std::string* status = text_member(value, "status");
    if (status && *status == "revoked") return Approval{Approval::Revoked{}};
    if (status && *status == "approved") return Approval{Approval::Approved{}};
    return Approval{Approval::Pending{approval_number(value)}};
}

// The JSON is encoded because its quotes and braces may not stand as they are in a URL fragment.
// The keys are a for the access token, e for its lifetime and r for the refresh token.
std::string handoff_fragment(const Paired& paired) {
    json tokens = json::object();
    tokens["a"] = paired.access_token;
    tokens["e"] = paired.expires_in;
    tokens["r"] = paired.refresh_token;
    std::string text = tokens.dump(-1, ' ', false, json::error_handler_t::replace);
    return "#km_tokens=" + net::base64url(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace pair
