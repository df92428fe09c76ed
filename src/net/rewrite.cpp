#include "net/rewrite.hpp"

#include <algorithm>
#include <array>

#include "model/origin.hpp"
#include "net/start_line.hpp"
#include "sys/text.hpp"

namespace net {

namespace {

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void start_line(Bytes& out, const Head& head) {
    out.reserve(head.line.size() + 64 * (head.headers.size() + 4));
    append(out, head.line);
    append(out, "\r\n");
}

// Host, then ":" and the port only when it is not the scheme's default.
std::string authority(const url::Url& route) {
    std::string out = route.host ? model::display_host(*route.host) : std::string();
    if (route.port) {
        const bool default_port = (route.scheme == "https" && *route.port == 443) ||
                                  (route.scheme == "http" && *route.port == 80);
        if (!default_port) out.append(":").append(std::to_string(*route.port));
    }
    return out;
}

// A Location that names the route itself points the browser back at the proxy.
// The prefix must end where the value's authority ends, or "https://pc.example"
// would also claim "https://pc.example.evil".
void push_location(Bytes& out, const Header& h, std::string_view prefix, std::string_view base) {
    const std::string_view raw = h.raw;
    if (raw.starts_with(prefix)) {
        const std::string_view tail = raw.substr(prefix.size());
        if (tail.empty() || tail.front() == '/' || tail.front() == '?' || tail.front() == '#') {
            std::string value(base);
            value += tail;
            push_header(out, h.name, value);
            return;
        }
    }
    push_header(out, h.name, raw);
}

// A chunked answer drops any Content-Length: chunked framing wins (RFC 9112
// section 6.3), and a browser must not see both.
void pass_headers(Bytes& out, const Head& head, std::string_view prefix, std::string_view base, bool chunked) {
    for (const Header& h : head.headers) {
        if (hop_by_hop(h.name)) continue;
        if (chunked && sys::iequals_ascii(h.name, "content-length")) continue;
        if (sys::iequals_ascii(h.name, "location"))
            push_location(out, h, prefix, base);
        else
            push_header(out, h.name, h.raw);
    }
}

}  // namespace

bool hop_by_hop(std::string_view name) {
    static constexpr std::array<std::string_view, 12> names = {
        "te",       "host",       "origin",     "expect",           "trailer",          "upgrade",
        "referer",  "trailers",   "connection", "keep-alive",       "proxy-connection", "transfer-encoding"};
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return sys::iequals_ascii(n, name); });
}

void push_header(Bytes& out, std::string_view name, std::string_view value) {
    if (name.find_first_of("\r\n:") != std::string_view::npos) return;
    if (value.find_first_of("\r\n") != std::string_view::npos) return;
    append(out, name);
    append(out, ": ");
    append(out, value);
    append(out, "\r\n");
}

Bytes rewrite_request_with(const Head& head, const url::Url& route, const std::optional<std::string>& origin,
                           bool keep_alive) {
    const bool websocket = is_websocket(head.headers);
    const bool chunked = request_coding(head.headers) == RequestCoding::chunked;
    // The length goes as the number the proxy read: a PC that read "+5" or
    // "05" another way would take the body for the next request.
    const auto read = content_length(head.headers);
    std::string length = read && *read && !chunked ? std::to_string(**read) : std::string();
    Bytes out;
    start_line(out, head);
    const std::string host = authority(route);
    push_header(out, "Host", host);
    if (websocket) {
        push_header(out, "Connection", "Upgrade");
        push_header(out, "Upgrade", "websocket");
    } else {
        push_header(out, "Connection", keep_alive ? "keep-alive" : "close");
    }
    if (origin && !origin->empty())
        push_header(out, "Origin", *origin);
    else if (find_header(head.headers, "origin"))
        // The browser's Origin is the proxy's own; apps that check it against
        // the Host they see (WebSocket endpoints above all) expect the route's.
        push_header(out, "Origin", route.scheme + "://" + host);
    if (chunked && !websocket) push_header(out, "Transfer-Encoding", "chunked");
    for (const Header& h : head.headers) {
        if (hop_by_hop(h.name)) continue;
        if (sys::iequals_ascii(h.name, "content-length")) {
            // A length that does not read is never forwarded.
            if (!length.empty()) push_header(out, h.name, length);
            length.clear();
            continue;
        }
        push_header(out, h.name, h.raw);
    }
    append(out, "\r\n");
    return out;
}

Bytes rewrite_response(const Head& head, const url::Url& route, std::string_view base) {
    const std::string prefix = route.scheme + "://" + authority(route);
    const bool upgrade = status_code(head.line) == 101;
    const bool chunked = !upgrade && is_chunked(head.headers);
    Bytes out;
    start_line(out, head);
    pass_headers(out, head, prefix, base, chunked);
    if (upgrade) {
        push_header(out, "Connection", "Upgrade");
        // The protocol the PC switched to, as it named it.
        if (const Header* to = find_header(head.headers, "upgrade")) push_header(out, "Upgrade", to->raw);
    } else {
        if (chunked) push_header(out, "Transfer-Encoding", "chunked");
        push_header(out, "Connection", "close");
    }
    append(out, "\r\n");
    return out;
}

bool loopback_host_ok(const Headers& headers, std::uint16_t port) {
    const Header* host = find_header(headers, "host");
    if (!host) return false;
    const std::string value = sys::ascii_lower(sys::trim(host->value));
    const std::string_view v = value;
    const std::size_t colon = v.rfind(':');
    if (colon == std::string_view::npos || v.substr(colon + 1) != std::to_string(port)) return false;
    const std::string_view name = v.substr(0, colon);
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool host_is(const Headers& headers, std::string_view authority) {
    const Header* host = find_header(headers, "host");
    return host && sys::iequals_ascii(host->value, authority);
}

bool foreign_origin(const Headers& headers, std::initializer_list<std::string_view> own) {
    const Header* origin = find_header(headers, "origin");
    if (!origin) return false;
    for (std::string_view allowed : own)
        if (sys::iequals_ascii(origin->value, allowed)) return false;
    return true;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace net
