// The parser's results and messages for the addresses the desk handles, and the
// helpers that the conformance data does not reach directly.

#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace {

struct Parsed {
    const char* input;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* path;
    std::optional<std::string> query;
    const char* href;
};

TEST(Parse, Fields) {
    const Parsed cases[] = {
        {"HTTP://Example.COM:80/path?q=1", "http", "example.com", std::nullopt, "/path", "q=1",
         "http://example.com/path?q=1"},
        {"https://x.example:443/", "https", "x.example", std::nullopt, "/", std::nullopt, "https://x.example/"},
        {"http://[FD7A:115C:0:0::5]:9091", "http", "[fd7a:115c::5]", 9091, "/", std::nullopt,
         "http://[fd7a:115c::5]:9091/"},
        {"http://127.1:08/", "http", "127.0.0.1", 8, "/", std::nullopt, "http://127.0.0.1:8/"},
        {"http://0xC0.0250.1", "http", "192.168.0.1", std::nullopt, "/", std::nullopt, "http://192.168.0.1/"},
        {"  http://pc.tail1234.ts.net./a/../b/./c  ", "http", "pc.tail1234.ts.net.", std::nullopt, "/b/c",
         std::nullopt, "http://pc.tail1234.ts.net./b/c"},
        {"https://BÜCHER.example/", "https", "xn--bcher-kva.example", std::nullopt, "/", std::nullopt,
         "https://xn--bcher-kva.example/"},
        {"wss://relay.example:443/ws", "wss", "relay.example", std::nullopt, "/ws", std::nullopt,
         "wss://relay.example/ws"},
        {"tarvel://pair?v=1&o=https%3A%2F%2Fpc#x", "tarvel", "pair", std::nullopt, "", "v=1&o=https%3A%2F%2Fpc",
         "tarvel://pair?v=1&o=https%3A%2F%2Fpc#x"},
        {"tarvel:pair?v=1", "tarvel", std::nullopt, std::nullopt, "pair", "v=1", "tarvel:pair?v=1"},
        {"mailto:someone@example.com", "mailto", std::nullopt, std::nullopt, "someone@example.com", std::nullopt,
         "mailto:someone@example.com"},
        {"custom+x://h:80/p", "custom+x", "h", 80, "/p", std::nullopt, "custom+x://h:80/p"},
        {"file:///C|/x", "file", "", std::nullopt, "/C:/x", std::nullopt, "file:///C:/x"},
        // Bytes that are not UTF-8 count as U+FFFD.
        {"http://h/\xFF?\xC3", "http", "h", std::nullopt, "/%EF%BF%BD", "%EF%BF%BD", "http://h/%EF%BF%BD?%EF%BF%BD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto u = url::parse(c.input);
        ASSERT_TRUE(u) << u.error().message;
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->query, c.query);
        EXPECT_EQ(u->href(), c.href);
    }
}

TEST(Parse, UserInfo) {
    auto u = url::parse("http://us er:pa:ss@w@host/");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->username, "us%20er");
    EXPECT_EQ(u->password, "pa%3Ass%40w");
    EXPECT_EQ(u->host, "host");
    EXPECT_EQ(u->href(), "http://us%20er:pa%3Ass%40w@host/");
}

// Callers show these inside "Could not read that address ({})."
TEST(Parse, ErrorMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"example.com", "missing scheme"},
        {"//example.com", "missing scheme"},
        {"", "missing scheme"},
        {"http://", "empty host"},
        {"http://user@/", "empty host"},
        {"http://:80/", "empty host"},
        {"http://h:80a/", "invalid port"},
        {"http://fd7a:115c::5", "invalid port"},
        {"http://h:65536/", "port out of range"},
        {"http://h:99999999999999999999/", "port out of range"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:::2]/", "invalid IPv6 address"},
        {"http://[::1.2.3]/", "invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://pc.09/", "invalid IPv4 address"},
        {"http://a b/", "forbidden host code point"},
        {"http://ex%ample.com/", "forbidden host code point"},
        {"http://a%2Fb/", "forbidden host code point"},
        {"sc://a<b/", "forbidden host code point"},
        {"http://\xC2\xAD/", "invalid domain"},
        {"http://xn--a.\xC3\x9F/", "invalid domain"},
        {"http://\xD9\x8A" "a/", "invalid domain"},
        {"http://%FF/", "invalid domain"},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input);
        auto u = url::parse(input);
        ASSERT_FALSE(u) << "parsed as " << u->href();
        EXPECT_EQ(u.error().message, message);
        EXPECT_EQ(u.error().kind, ErrorKind::invalid_data);
    }
}

TEST(Host, Ipv4Forms) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"192.168.1.20", 0xC0A80114},
        {"0xc0.0xa8.1.20", 0xC0A80114},
        {"0300.0250.01.024", 0xC0A80114},
        {"192.168.276", 0xC0A80114},
        {"192.11010324", 0xC0A80114},
        {"3232235796", 0xC0A80114},
        {"0x", 0},
        {"1.2.3.4.", 0x01020304},
        {"4294967295", 0xFFFFFFFF},
        {"4294967296", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.65536", std::nullopt},
        {"08", std::nullopt},
        {"0xg", std::nullopt},
        {"1..2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(url::parse_ipv4(input), want);
    }
    EXPECT_EQ(url::serialize_ipv4(0), "0.0.0.0");
    EXPECT_EQ(url::serialize_ipv4(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(url::serialize_ipv4(0x7F000001), "127.0.0.1");
}

TEST(Host, Ipv6FormsAndShortestText) {
    using A = std::array<std::uint16_t, 8>;
    const std::pair<const char*, std::optional<A>> parses[] = {
        {"::1", A{0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", A{1, 0, 0, 0, 0, 0, 0, 0}},
        {"::", A{}},
        {"fd7a:115c::5", A{0xfd7a, 0x115c, 0, 0, 0, 0, 0, 5}},
        {"::ffff:192.168.0.1", A{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0001}},
        {"1:2:3:4:5:6:7:8", A{1, 2, 3, 4, 5, 6, 7, 8}},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        {":1", std::nullopt},
        {"1:", std::nullopt},
        {"1:::2", std::nullopt},
        {"1::2::3", std::nullopt},
        {"12345::", std::nullopt},
        {"::1.2.3", std::nullopt},
        {"::01.2.3.4", std::nullopt},
        {"::1.2.3.4.5", std::nullopt},
        {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [input, want] : parses) {
        SCOPED_TRACE(input);
        EXPECT_EQ(url::parse_ipv6(input), want);
    }
    const std::pair<A, const char*> texts[] = {
        {A{}, "::"},
        {A{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {A{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {A{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},        // one zero is not compressed
        {A{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},           // the first of equal runs
        {A{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},             // the longest run
        {A{0xabcd, 0x0ef0, 0, 0, 0, 0, 0, 0}, "abcd:ef0::"},  // lower case, no leading zeros
    };
    for (const auto& [address, want] : texts) EXPECT_EQ(url::serialize_ipv6(address), want);
}

TEST(Host, ParseHost) {
    EXPECT_EQ(url::parse_host("Example.COM"), "example.com");
    EXPECT_EQ(url::parse_host("[::FFFF:7F00:1]"), "[::ffff:7f00:1]");
    EXPECT_EQ(url::parse_host("0x7f.1"), "127.0.0.1");
    EXPECT_EQ(url::parse_host("%31%32%37.0.0.1"), "127.0.0.1");
    EXPECT_EQ(url::parse_host("b\xC3\xBC" "cher.example"), "xn--bcher-kva.example");
    EXPECT_FALSE(url::parse_host(""));
    EXPECT_FALSE(url::parse_host("::1"));
    EXPECT_EQ(url::domain_to_ascii("Xn--A.example"), "xn--a.example");
    EXPECT_FALSE(url::domain_to_ascii("a\xE2\x80\x8D" "b"));  // ZWJ outside its context
}

TEST(Form, Decode) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const std::pair<const char*, Pairs> cases[] = {
        {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
        {"a+b=c%20d%2B", {{"a b", "c d+"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"a", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
        {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
        {"%EF%BB%BFa=%C3%A9", {{"\xEF\xBB\xBF" "a", "\xC3\xA9"}}},
        {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
        {"", {}},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(url::form_decode(input), want);
    }
}

TEST(Form, Encode) {
    EXPECT_EQ(url::form_encode({{"v", "1"}, {"name", "my pc & co"}, {"s", "\xC3\xA9*-._~!'()/+=%"}}),
              "v=1&name=my+pc+%26+co&s=%C3%A9*-._%7E%21%27%28%29%2F%2B%3D%25");
    EXPECT_EQ(url::form_encode({}), "");
    EXPECT_EQ(url::form_encode({{"", ""}}), "=");
    EXPECT_EQ(url::form_encode_component("AZaz09 \n"), "AZaz09+%0A");
    // What the serialiser writes, the parser reads back.
    const std::vector<std::pair<std::string, std::string>> pairs = {{"a b", "c+d&e=f"}, {"\xE2\x82\xAC", "%41"}};
    EXPECT_EQ(url::form_decode(url::form_encode(pairs)), pairs);
}

TEST(PercentDecode, KeepsBadEscapes) {
    EXPECT_EQ(url::percent_decode("%41%62%zz%4"), "Ab%zz%4");
    EXPECT_EQ(url::percent_decode("%%41+"), "%A+");
    EXPECT_EQ(url::percent_decode("%00%ff"), std::string("\0\xFF", 2));
}

TEST(DefaultPort, SpecialSchemes) {
    EXPECT_EQ(url::default_port("http"), 80);
    EXPECT_EQ(url::default_port("ws"), 80);
    EXPECT_EQ(url::default_port("https"), 443);
    EXPECT_EQ(url::default_port("wss"), 443);
    EXPECT_EQ(url::default_port("ftp"), 21);
    EXPECT_EQ(url::default_port("file"), std::nullopt);
    EXPECT_EQ(url::default_port("tarvel"), std::nullopt);
}

}  // namespace
