/*
 * Checks how HTTP heads are parsed and then read. Raw text goes through net::parse_head, which
 * yields a normalised start line, the headers in order and the bytes left over, or an invalid_data
 * error with a fixed message. The readers for content length, transfer coding and upgrade are
 * tested on header lists built by hand, so their results do not depend on the parser. The status
 * reader takes a start line alone.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/head.hpp"
#include "proxy/status.hpp"

namespace {

using net::Bytes;

// A refused head is reported and replaced by an empty one, so the caller's comparison fails too,
// but nothing dereferences an error and the remaining rows still run.
net::Head parse_ok(const std::string& text) {
    auto head = net::parse_head(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
    EXPECT_TRUE(head) << text << " -> " << head.error().message;
    return head ? *head : net::Head{};
}

// Returns the refusal's message. "(parsed)" matches no expected message, so input that was wrongly
// accepted shows up as a mismatch in its row.
std::string parse_error(const std::string& text) {
    auto head = net::parse_head(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
    if (head) return "(parsed)";
    EXPECT_EQ(head.error().kind, ErrorKind::invalid_data);
    return head.error().message;
}

std::string with_headers(int n) {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

// The line is rebuilt, not copied: the version always comes out as HTTP/1.1, the status is printed
// as a number, so 099 becomes 99, and the space after the status stays even when there is no
// reason.
TEST(ParseHead, StartLines) {
    struct Case {
        std::string input, line;
    } cases[] = {
        {"GET /a?b=c HTTP/1.1\r\n\r\n", "GET /a?b=c HTTP/1.1"},
        {"GET //double/x HTTP/1.1\r\n\r\n", "GET //double/x HTTP/1.1"},  // a path, however it starts
        {"GET /go?to=https://elsewhere/ HTTP/1.1\r\n\r\n", "GET /go?to=https://elsewhere/ HTTP/1.1"},
        {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1"},
        {"\r\n\nGET / HTTP/1.1\n\n", "GET / HTTP/1.1"},  // empty lines before, bare line feeds
        {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HTTP/1.0 302 Found It\r\n\r\n", "HTTP/1.1 302 Found It"},
        {"HTTP/1.1 204\r\n\r\n", "HTTP/1.1 204 "},
        {"HTTP/1.1 204 \r\n\r\n", "HTTP/1.1 204 "},
        {"HTTP/1.1 099 Low\r\n\r\n", "HTTP/1.1 99 Low"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ok(c.input).line, c.line) << c.input;
}

// A folded line is refused as a bad name because it starts with a space. Empty lines before the
// start line are skipped, so a head of nothing else is a partial request, as is one that stops
// before its closing empty line.
TEST(ParseHead, Refusals) {
    struct Case {
        std::string input, message;
    } cases[] = {
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\n: x\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nX: a\rz\r\n\r\n", "invalid header value"},
        {"GET / HTTP/1.1\rX\r\n\r\n", "invalid new line"},
        {"GET / HTTP/1.1 \r\n\r\n", "invalid new line"},
        {"GET / HTTP/1.1\r\nX: y\r\n\rZ\r\n\r\n", "invalid new line"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "invalid response status"},
        {"HTTP/1.1 200OK\r\n\r\n", "invalid response status"},
        {"HTTP/1.1 200 O\x01K\r\n\r\n", "invalid response status"},
        {"G(T / HTTP/1.1\r\n\r\n", "invalid token"},
        {" GET / HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET \x7f HTTP/1.1\r\n\r\n", "invalid token"},
        {"GET /a b HTTP/1.1\r\n\r\n", "invalid HTTP version"},
        {"GET / HTTP/2.0\r\n\r\n", "invalid HTTP version"},
        {"HTTP/1.2 200 OK\r\n\r\n", "invalid HTTP version"},
        {"HTTP/1.1\r\n\r\n", "invalid HTTP version"},
        {with_headers(97), "too many headers"},
        {"\r\n\r\n", "partial request"},
        {"GET / HTTP/1.1\r\nX: y\r\n", "partial request"},
        {"HTTP/1.1 200 OK\r\n", "partial response"},
        {"GET http://elsewhere/ HTTP/1.1\r\n\r\n", "absolute request target"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.message) << c.input;
    // The limit is inclusive: 96 headers pass, while the 97 in the table above are refused.
    EXPECT_EQ(parse_ok(with_headers(96)).headers.size(), 96u);
}

TEST(ParseHead, HeaderValues) {
    auto head = parse_ok(
        "HTTP/1.1 200 OK\r\n"
        "content-TYPE:text/html  \r\n"
        "X-Pad: \t \xC2\xA0spaced\xE2\x80\x83\t\r\n"
        "X-Bad: a\xFF"
        "b\xE2\x82z\r\n"
        "Content-Disposition: attachment; filename=\"r\xE9sum\xE9.pdf\"\r\n"
        "Set-Cookie: a=1\r\n"
        "Set-Cookie: b=2\r\n"
        "Empty:\r\n"
        "\r\n");
    ASSERT_EQ(head.headers.size(), 7u);
    EXPECT_EQ(head.headers[0].name, "content-TYPE");
    EXPECT_EQ(head.headers[0].value, "text/html");
    // Unicode white space goes from the text, but the bytes as sent keep it.
    EXPECT_EQ(head.headers[1].value, "spaced");
    EXPECT_EQ(head.headers[1].raw, "\xC2\xA0spaced\xE2\x80\x83");
    // Bytes that are not UTF-8 become U+FFFD, one for the lone \xFF and one for the whole cut-off
    // sequence \xE2\x82. The literal is split because a hex escape would otherwise swallow the "b"
    // after it.
    EXPECT_EQ(head.headers[2].value, "a\xEF\xBF\xBD" "b\xEF\xBF\xBDz");
    // \xE9 on its own is not valid UTF-8, so the file name survives unchanged in `raw` but not in
    // `value`.
    EXPECT_EQ(head.headers[3].raw, "attachment; filename=\"r\xE9sum\xE9.pdf\"");
    // Headers of the same name stay separate entries, in the order sent.
    EXPECT_EQ(head.headers[4].value, "a=1");
    EXPECT_EQ(head.headers[5].value, "b=2");
    EXPECT_EQ(head.headers[6].value, "");
}

TEST(ParseHead, RestIsKept) {
    const std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    Bytes rest = {'a', 'b'};
    auto head = net::parse_head(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), rest);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->rest, rest);
}

// The bare "\n\n" already ends this head, although the text runs on to a later "\r\n\r\n". What
// follows it was read before `rest`, so it must come first: "BODY\r\n\r\n" and then "!".
TEST(ParseHead, BytesAfterAnEarlyEndGoInFrontOfRest) {
    const std::string text = "GET / HTTP/1.1\r\nHost: x\n\nBODY\r\n\r\n";
    auto head = net::parse_head(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {'!'});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers.size(), 1u);
    EXPECT_EQ(std::string(head->rest.begin(), head->rest.end()), "BODY\r\n\r\n!");
}

// Gives `value` and `raw` the same text, untrimmed, so the readers see padding such as " +7 " that
// the parser would have removed.
net::Headers headers(std::vector<std::pair<std::string, std::string>> pairs) {
    net::Headers out;
    for (auto& [n, v] : pairs) out.push_back({n, v, v});
    return out;
}

// 18446744073709551615 is 2^64 - 1, the largest length that fits; one more is refused, not
// wrapped. Two equal lengths are refused as well, and "5" followed by "x" is called bad, not
// repeated, so the second value is examined too.
TEST(ContentLength, Values) {
    struct Case {
        net::Headers headers;
        std::optional<std::uint64_t> length;
        std::string error;
    } cases[] = {
        {headers({}), std::nullopt, ""},
        {headers({{"Content-Length", "42"}}), 42, ""},
        {headers({{"content-length", " +7 "}}), 7, ""},
        {headers({{"CONTENT-LENGTH", "18446744073709551615"}}), 18446744073709551615ull, ""},
        {headers({{"Content-Length", "18446744073709551616"}}), std::nullopt, "bad content-length"},
        {headers({{"Content-Length", "-1"}}), std::nullopt, "bad content-length"},
        {headers({{"Content-Length", ""}}), std::nullopt, "bad content-length"},
        {headers({{"Content-Length", "+"}}), std::nullopt, "bad content-length"},
        {headers({{"Content-Length", "1 2"}}), std::nullopt, "bad content-length"},
        {headers({{"Content-Length", "0x10"}}), std::nullopt, "bad content-length"},
        {headers({{"Content-Length", "5"}, {"Content-Length", "5"}}), std::nullopt, "repeated content-length"},
        {headers({{"Content-Length", "5"}, {"Content-Length", "x"}}), std::nullopt, "bad content-length"},
    };
    for (const auto& c : cases) {
        auto got = net::content_length(c.headers);
        if (c.error.empty()) {
            // No header at all is a success that holds nullopt, which is why the result and the
            // length in it are checked separately.
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, c.length);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
            EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
        }
    }
}

// Later lines of the same name are ignored: "h2c" hides the "websocket" after it, and "gzip" a
// "chunked" on a second line. Within the first line, is_chunked finds its coding in a list, while
// is_websocket wants the whole value to match.
TEST(HeaderReaders, FirstHeaderDecides) {
    auto h = headers({{"X-A", "1"}, {"x-a", "2"}, {"Transfer-Encoding", "gzip, CHUNKED"}, {"Upgrade", "h2c"},
                      {"Upgrade", "websocket"}});
    EXPECT_EQ(net::header(h, "x-A"), "1");
    EXPECT_EQ(net::header(h, "missing"), std::nullopt);
    EXPECT_TRUE(net::is_chunked(h));
    EXPECT_FALSE(net::is_websocket(h));
    EXPECT_FALSE(net::is_chunked(headers({{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}})));
    EXPECT_TRUE(net::is_websocket(headers({{"upgrade", "WebSocket"}})));
    EXPECT_FALSE(net::is_websocket(headers({{"Upgrade", "websocket, h2c"}})));
    EXPECT_FALSE(net::is_websocket(headers({})));
}

// A request is chunked only when its Transfer-Encoding lines, taken
// together, name the one coding "chunked"; anything else is refused.
TEST(HeaderReaders, RequestCodingTakesEveryTransferEncodingLine) {
    using C = net::RequestCoding;
    // Case, blanks and empty list items do not matter, so " ,\tChunked ," still counts as chunked.
    // Naming it twice does not, and a header with an empty value is `other`, not `none`: the line
    // is there but names no coding.
    struct Case {
        net::Headers headers;
        C coding;
    } cases[] = {
        {headers({{"Content-Length", "5"}}), C::none},
        {headers({{"Transfer-Encoding", "chunked"}}), C::chunked},
        {headers({{"transfer-encoding", "CHUNKED"}}), C::chunked},
        {headers({{"Transfer-Encoding", " ,\tChunked ,"}}), C::chunked},
        {headers({{"Transfer-Encoding", "xchunked"}}), C::other},
        {headers({{"Transfer-Encoding", "chunked, identity"}}), C::other},
        {headers({{"Transfer-Encoding", "gzip, chunked"}}), C::other},
        {headers({{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}), C::other},
        {headers({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}), C::other},
        {headers({{"Transfer-Encoding", "chunked;q=1"}}), C::other},
        {headers({{"Transfer-Encoding", ""}}), C::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::request_coding(c.headers), c.coding)
            << (c.headers.empty() ? "" : c.headers.back().value) << " in " << c.headers.size() << " line(s)";
}

// The code is the second word, split at any run of white space, U+2003 included. It may carry a
// plus sign and must fit 16 bits, so 65535 is read and 65536 is not; three digits are not
// required.
TEST(StatusCode, Lines) {
    struct Case {
        std::string line;
        std::optional<std::uint16_t> code;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1   404\tNot Found", 404},
        {"HTTP/1.1 +301 Moved", 301},
        {"HTTP/1.1 65535 Max", 65535},
        {"HTTP/1.1 65536 Over", std::nullopt},
        {"HTTP/1.1", std::nullopt},
        {"HTTP/1.1 ", std::nullopt},
        {"HTTP/1.1 -1 No", std::nullopt},
        {"HTTP/1.1 + No", std::nullopt},
        {"HTTP/1.1 2OO OK", std::nullopt},
        {"HTTP/1.1\xE2\x80\x83" "503 Busy", 503},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::status_code(c.line), c.code) << c.line;
}

}  // namespace
