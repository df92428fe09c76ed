/*
 * Pins the exact bytes a proxy sends when it passes HTTP heads between a browser and a route, and
 * the Host and Origin checks that tell its own requests from others. Text goes through head() to
 * become a parsed net::Head, the function under test rewrites or judges it, and str() turns
 * rewritten bytes back into text. The golden tables compare whole heads, so header order, letter
 * case and the closing blank line count as much as the values do.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/rewrite.hpp"

namespace {

using net::Bytes;

// Copies byte for byte without decoding, so rows holding bytes outside ASCII, such as \xE9, are
// compared exactly.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A head that does not parse is reported but does not stop the test: an empty Head comes back, so
// a mismatch reported right after may only follow from this. The error is read only when the check
// fails, as the streamed message is not evaluated otherwise.
net::Head head(const std::string& text) {
    auto parsed = net::parse_head(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? *parsed : net::Head{};
}

// The port is optional because leaving it out and naming the scheme's default are separate cases.
// Both must give a Host without a port: https with 443 is sent as "pc.example", with 8443 as
// "pc.example:8443".
url::Url route(std::string scheme, std::string host, std::optional<std::uint16_t> port = std::nullopt) {
    url::Url u;
    u.scheme = std::move(scheme);
    u.host = std::move(host);
    u.port = port;
    return u;
}

const std::string base = "http://127.0.0.1:47621";

// The new head opens with Host, Connection and, when one is due, Origin; the headers that remain
// follow in the order they came. A length is written again from its number, so "+007" goes out as
// "7". Beside chunked encoding the length is dropped, which leaves the route a single way to find
// the end of the body.
TEST(RewriteRequest, GoldenHeads) {
    struct Case {
        const char* name;
        std::string in;
        url::Url route;
        // The origin to send in place of the browser's. When set it goes out even if the browser
        // sent none, as in the row "origin value and close"; when null, a head without Origin
        // stays without one.
        std::optional<std::string> origin;
        // Picks "Connection: keep-alive" or "Connection: close" whatever the browser asked for. An
        // upgrade overrides it: the websocket row passes true and still expects "Connection:
        // Upgrade".
        bool keep_alive;
        std::string out;
    } cases[] = {
        {"browser's own connection headers never reach the route",
         "GET /a?b HTTP/1.1\r\nHost: 127.0.0.1:47621\r\nReferer: http://127.0.0.1:47621/\r\nOrigin: http://127.0.0.1:47621\r\n"
         "Connection: close\r\nKeep-Alive: 5\r\nAccept: */*\r\nTE: trailers\r\nProxy-Connection: x\r\n\r\n",
         route("https", "pc.example"), std::nullopt, true,
         "GET /a?b HTTP/1.1\r\nHost: pc.example\r\nConnection: keep-alive\r\nOrigin: https://pc.example\r\n"
         "Accept: */*\r\n\r\n"},
        {"origin value and close",
         "POST /api HTTP/1.1\r\nHost: localhost:47621\r\nContent-Length: 2\r\n\r\n", route("http", "10.0.0.5", 8080),
         "https://pc.example", false,
         "POST /api HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nConnection: close\r\nOrigin: https://pc.example\r\n"
         "Content-Length: 2\r\n\r\n"},
        {"a length goes as the decimal number read",
         "POST /api HTTP/1.1\r\ncontent-length:  +007 \r\nX-A: 1\r\n\r\n", route("http", "pc.lan"), std::nullopt, true,
         "POST /api HTTP/1.1\r\nHost: pc.lan\r\nConnection: keep-alive\r\ncontent-length: 7\r\nX-A: 1\r\n\r\n"},
        {"chunked drops Content-Length",
         "PUT /f HTTP/1.1\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n",
         route("https", "pc.example"), std::nullopt, true,
         "PUT /f HTTP/1.1\r\nHost: pc.example\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"},
        {"websocket upgrade whatever the browser's Connection said",
         "GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key: abc\r\n\r\n",
         route("https", "pc.example", 8443), std::nullopt, true,
         "GET /ws HTTP/1.1\r\nHost: pc.example:8443\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: abc\r\n\r\n"},
        {"IPv6 route with a port", "GET / HTTP/1.1\r\n\r\n", route("https", "[fd7a::1]", 8443), std::nullopt, false,
         "GET / HTTP/1.1\r\nHost: [fd7a::1]:8443\r\nConnection: close\r\n\r\n"},
        {"an explicit default port is left out", "GET / HTTP/1.1\r\n\r\n", route("https", "pc.example", 443),
         std::nullopt, false, "GET / HTTP/1.1\r\nHost: pc.example\r\nConnection: close\r\n\r\n"},
        {"values go on as the bytes sent",
         "GET / HTTP/1.1\r\nCookie: n=caf\xE9\r\nX-Pad: \xC2\xA0v\r\n\r\n", route("http", "pc.lan"), std::nullopt, false,
         "GET / HTTP/1.1\r\nHost: pc.lan\r\nConnection: close\r\nCookie: n=caf\xE9\r\nX-Pad: \xC2\xA0v\r\n\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(net::rewrite_request_with(head(c.in), c.route, c.origin, c.keep_alive)), c.out) << c.name;
}

// The Origin a route sees: the machine's accept origin when it has one,
// else the route's own origin in place of the browser's, else none.
TEST(RewriteRequest, OriginTable) {
    // The browser's Origin names the proxy's address, which is not the route's own, so the route
    // must never be sent this line as it stands.
    const std::string own = "Origin: " + base + "\r\n";
    struct Case {
        url::Url route;
        // Null and an empty string act alike here: with a browser Origin present, both fall back
        // to the route's own origin.
        std::optional<std::string> accept;
        std::string browser;  // the browser's Origin header line, or nothing
        const char* sent;     // the Origin the route gets; null for none
    } cases[] = {
        {route("https", "pc.example"), std::nullopt, own, "https://pc.example"},
        {route("https", "pc.example", 443), std::nullopt, own, "https://pc.example"},
        {route("https", "pc.example", 9090), std::nullopt, own, "https://pc.example:9090"},
        {route("http", "[fd7a::1]", 9091), std::nullopt, own, "http://[fd7a::1]:9091"},
        {route("https", "pc.example"), std::nullopt, "", nullptr},
        {route("https", "pc.example"), std::string(""), own, "https://pc.example"},
        {route("https", "pc.example"), std::string("https://set.example"), own, "https://set.example"},
        {route("https", "pc.example"), std::string("https://set.example"), "", "https://set.example"},
    };
    for (const auto& c : cases) {
        const std::string out =
            str(net::rewrite_request_with(head("POST /x HTTP/1.1\r\n" + c.browser + "\r\n"), c.route, c.accept, true));
        const std::string line = c.sent ? "\r\nOrigin: " + std::string(c.sent) + "\r\n" : "\r\nOrigin:";
        EXPECT_EQ(out.find(line) != std::string::npos, c.sent != nullptr) << out;
        if (c.sent) {
            // The first and last match are the same only if there is one match, so the browser's
            // Origin must be replaced and not joined by a second line.
            EXPECT_EQ(out.find("Origin:"), out.rfind("Origin:")) << "one Origin only: " << out;
        }
    }
}

TEST(RewriteResponse, GoldenHeads) {
    struct Case {
        const char* name;
        std::string in;
        url::Url route;
        std::string out;
    } cases[] = {
        {"location on the route goes to the proxy",
         "HTTP/1.1 302 Found\r\nlocation: https://pc.example/login?next=%2F#top\r\nConnection: keep-alive\r\n"
         "Content-Length: 0\r\n\r\n",
         route("https", "pc.example"),
         "HTTP/1.1 302 Found\r\nlocation: http://127.0.0.1:47621/login?next=%2F#top\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"the bare origin becomes the base", "HTTP/1.1 301 Moved\r\nLocation: https://pc.example:8443\r\n\r\n",
         route("https", "pc.example", 8443),
         "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:47621\r\nConnection: close\r\n\r\n"},
        {"query and fragment right after the origin",
         "HTTP/1.1 302 Found\r\nLocation: http://10.0.0.5:8080?x=1\r\nLocation: http://10.0.0.5:8080#f\r\n\r\n",
         route("http", "10.0.0.5", 8080),
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:47621?x=1\r\nLocation: http://127.0.0.1:47621#f\r\n"
         "Connection: close\r\n\r\n"},
        {"a longer host that starts with the route's is another site",
         "HTTP/1.1 302 Found\r\nLocation: https://pc.example.evil/x\r\n\r\n", route("https", "pc.example"),
         "HTTP/1.1 302 Found\r\nLocation: https://pc.example.evil/x\r\nConnection: close\r\n\r\n"},
        {"a longer port too", "HTTP/1.1 302 Found\r\nLocation: http://pc.lan:80800/x\r\n\r\n",
         route("http", "pc.lan", 8080),
         "HTTP/1.1 302 Found\r\nLocation: http://pc.lan:80800/x\r\nConnection: close\r\n\r\n"},
        {"relative, other host and other case pass unchanged",
         "HTTP/1.1 302 Found\r\nLocation: /relative\r\nLocation: https://other.example/\r\n"
         "Location: https://PC.example/\r\n\r\n",
         route("https", "pc.example"),
         "HTTP/1.1 302 Found\r\nLocation: /relative\r\nLocation: https://other.example/\r\n"
         "Location: https://PC.example/\r\nConnection: close\r\n\r\n"},
        {"chunked answer loses its Content-Length and says chunked after the headers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nKeep-Alive: timeout=5\r\n"
         "content-length: 7\r\nX-A: 1\r\n\r\n",
         route("https", "pc.example"),
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        {"a Latin-1 file name reaches the browser unchanged",
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"r\xE9sum\xE9.pdf\"\r\n\r\n",
         route("https", "pc.example"),
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"r\xE9sum\xE9.pdf\"\r\nConnection: close\r\n\r\n"},
        {"a Location's path bytes are kept as sent",
         "HTTP/1.1 302 Found\r\nLocation: https://pc.example/caf\xE9\r\n\r\n", route("https", "pc.example"),
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:47621/caf\xE9\r\nConnection: close\r\n\r\n"},
        {"IPv6 route", "HTTP/1.1 302 Found\r\nLocation: https://[fd7a::1]:8443/x\r\n\r\n",
         route("https", "[fd7a::1]", 8443),
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:47621/x\r\nConnection: close\r\n\r\n"},
        {"switching protocols gets the upgrade head",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: xyz\r\n"
         "Sec-WebSocket-Protocol: chat\r\n\r\n",
         route("https", "pc.example"),
         "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: xyz\r\nSec-WebSocket-Protocol: chat\r\n"
         "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
        {"switching protocols keeps the PC's own Upgrade value",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nUpgrade: other\r\n\r\n",
         route("https", "pc.example"),
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(str(net::rewrite_response(head(c.in), c.route, base)), c.out) << c.name;
}

// A bad name or value adds nothing at all; no part of it is repaired and sent. A carriage return
// or line feed would end the header early, so "1\r\nEvil: 2" would become two headers, and a colon
// in the name would move the place where the value starts. An empty value is allowed and still
// gives a line.
TEST(PushHeader, RefusesWhatWouldBreakTheHead) {
    struct Case {
        std::string name, value, out;
    } cases[] = {
        {"X-A", "1", "X-A: 1\r\n"},
        {"X-A", "", "X-A: \r\n"},
        {"X:A", "1", ""},
        {"X\r\nEvil", "1", ""},
        {"X-A", "1\r\nEvil: 2", ""},
        {"X-A", "1\n", ""},
        {"X-A", "1\r", ""},
    };
    for (const auto& c : cases) {
        // Fresh for each row, so an empty result shows that this call wrote nothing.
        Bytes out;
        net::push_header(out, c.name, c.value);
        EXPECT_EQ(str(out), c.out) << c.name << " / " << c.value;
    }
}

// The set is wider than HTTP's own list of connection headers: Host, Origin and Referer are in it
// too, and the request rows above show those being replaced or dropped. Letter case does not
// matter.
TEST(HopByHop, Names) {
    for (const char* name : {"te", "Host", "ORIGIN", "Expect", "trailer", "Upgrade", "referer", "Trailers", "connection",
                             "Keep-Alive", "proxy-connection", "Transfer-Encoding"})
        EXPECT_TRUE(net::hop_by_hop(name)) << name;
    // Content-Length is not in the set, since it normally goes on to the other side and is dropped
    // only beside chunked encoding. "Hosts" and "X-Forwarded-Host" would be caught by a comparison
    // that looked at just part of the name.
    for (const char* name : {"Content-Length", "Cookie", "Location", "Hosts", "X-Forwarded-Host"})
        EXPECT_FALSE(net::hop_by_hop(name)) << name;
}

TEST(LoopbackHost, OnlyThisComputerAtThisPort) {
    struct Case {
        std::string heads;
        bool ok;
    } cases[] = {
        {"Host: 127.0.0.1:47621\r\n", true},
        {"Host: LOCALHOST:47621 \t\r\n", true},
        {"host: [::1]:47621\r\n", true},
        {"Host: 127.0.0.1\r\n", false},
        {"Host: 127.0.0.1:47622\r\n", false},
        {"Host: evil.example:47621\r\n", false},
        {"X-Other: 1\r\n", false},
        {"Host: evil.example\r\nHost: 127.0.0.1:47621\r\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::loopback_host_ok(head("GET / HTTP/1.1\r\n" + c.heads + "\r\n").headers, 47621), c.ok) << c.heads;
}

// A machine proxy answers only to its own loopback address and port.
TEST(HostIs, OnlyTheProxysOwnAuthority) {
    struct Case {
        std::string heads;
        bool ok;
    } cases[] = {
        {"Host: 127.0.186.5:47621\r\n", true},
        {"host:  127.0.186.5:47621 \t\r\n", true},
        {"Host: 127.0.0.1:47621\r\n", false},
        {"Host: localhost:47621\r\n", false},
        {"Host: 127.0.186.5\r\n", false},
        {"Host: 127.0.186.5:47622\r\n", false},
        {"Host: 127.0.186.50:47621\r\n", false},
        {"Host: x127.0.186.5:47621\r\n", false},
        {"X-Other: 1\r\n", false},
        {"Host: evil.example\r\nHost: 127.0.186.5:47621\r\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::host_is(head("GET / HTTP/1.1\r\n" + c.heads + "\r\n").headers, "127.0.186.5:47621"), c.ok)
            << c.heads;
}

// An Origin counts only when it is exactly one of the server's own.
TEST(ForeignOrigin, AnyOriginButTheServersOwn) {
    // A request without an Origin is not foreign, but one with an empty value or "null" is. Letter
    // case is ignored, while the scheme, the port and even a trailing slash count. With two Origin
    // lines, a match in the second does not make up for a stranger in the first.
    struct Case {
        std::string heads;
        bool foreign;
    } cases[] = {
        {"", false},
        {"Origin: http://127.0.0.1:47621\r\n", false},
        {"origin: HTTP://LOCALHOST:47621\r\n", false},
        {"Origin: http://127.0.0.1:47622\r\n", true},
        {"Origin: https://127.0.0.1:47621\r\n", true},
        {"Origin: http://127.0.0.1:47621/\r\n", true},
        {"Origin: null\r\n", true},
        {"Origin: \r\n", true},
        {"Origin: https://evil.example\r\nOrigin: http://127.0.0.1:47621\r\n", true},
    };
    for (const auto& c : cases) {
        const auto headers = head("POST / HTTP/1.1\r\n" + c.heads + "\r\n").headers;
        // Both spellings are listed because the comparison is between texts: the address does not
        // cover the name localhost, nor the other way round.
        EXPECT_EQ(net::foreign_origin(headers, {"http://127.0.0.1:47621", "http://localhost:47621"}), c.foreign)
            << c.heads;
    }
}

// The single quote stays as it is, so the result fits text and attributes in double quotes, but
// not attributes in single quotes. The ampersands of the new entities must not be escaped again:
// "<" gives "&lt;", not "&amp;lt;".
TEST(HtmlEscape, FourCharacters) {
    EXPECT_EQ(net::html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(net::html_escape(""), "");
}

}  // namespace
