/*
 * Runs the pairing text functions over tables of input and expected result: parse_link for whole
 * links, strict_origin for origins, normalize_code for short codes and looks_like_link for the
 * prefix. Link tests use two helpers: outcome reduces a parse to its error sentence, and parsed
 * takes a query that has to succeed and hands back the link. Together the tables show parse_link
 * removing white space, matching the prefix, then checking version and secret, while a bad
 * optional field is dropped without failing the link.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pair/link.hpp"
#include "web/sites.hpp"

namespace {

// The last entry is the relay endpoint that a link's relay field has to match.
const web::Sites sites{"https://app.test.example", "https://account.test.example",
                       "https://download.test.example", "wss://relay.test.example"};

constexpr std::string_view not_a_link = "That is not a Tarvel pairing link.";
constexpr std::string_view newer = "This link is from a newer Tarvel. Update the desk.";
constexpr std::string_view no_secret = "The link has no usable secret. Copy it again.";

const std::string secret = "abcdefghijklmnop";  // 16 characters
// Lower case, the form a parsed hid comes out in, with dashes at offsets 8, 13, 18 and 23.
const std::string uuid = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
// 43 characters, including a dash and an underscore; 42 and 44 are refused below.
const std::string pin43 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// The outcome of parse_link: the sentence it failed with, or "" on success.
std::string outcome(std::string_view text) {
    auto link = pair::parse_link(text, sites);
    return link ? std::string() : link.error().message;
}

// If the link does not parse, the failure is recorded and an empty PairLink returned, so the
// caller's comparisons still run without reading a missing value.
pair::PairLink parsed(std::string_view query) {
    auto link = pair::parse_link("tarvel://pair?" + std::string(query), sites);
    EXPECT_TRUE(link.has_value()) << query << ": " << (link ? "" : link.error().message);
    return link.value_or(pair::PairLink{});
}

TEST(ParseLink, PrefixesAndShapes) {
    // Both fields are required and valid, so a refused row can be blamed on its prefix.
    const std::string q = "v=1&s=" + secret;
    // The custom scheme takes its query after ?, web links take it after #, and the two do not
    // mix. A web link's path has to be /pair, in any letter case and with a closing slash allowed,
    // while the host may be any that is not empty.
    const struct {
        std::string text;
        std::string_view expected;  // "" when the link parses
    } cases[] = {
        {"tarvel://pair?" + q, ""},
        {"tarvel://pair/?" + q, ""},
        {"tarvel:pair?" + q, ""},
        {"TARVEL://PAIR?" + q, ""},
        {"Tarvel:Pair?" + q, ""},
        {"tarvel:/pair?" + q, not_a_link},
        {"tarvel://pair#" + q, not_a_link},
        {"tarvel://pairs?" + q, not_a_link},
        {"https://any.host.example/pair#" + q, ""},
        {"http://192.168.1.20:9091/PAIR/#" + q, ""},
        {"HTTPS://Host/Pair#" + q, ""},
        {"https://host.example/x/pair#" + q, not_a_link},
        {"https://host.example/pairing#" + q, not_a_link},
        {"https://host.example/pair?" + q, not_a_link},
        {"https:///pair#" + q, not_a_link},
        {"https://host?x/pair#" + q, not_a_link},
        {"https://host#x/pair#" + q, not_a_link},
        {"https://host.example", not_a_link},
        {"http://", not_a_link},
        {"ftp://host/pair#" + q, not_a_link},
        {"pair?" + q, not_a_link},
        {"", not_a_link},
        {" \t\r\n\u3000", not_a_link},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ParseLink, WhiteSpaceAnywhereIsRemovedFirst) {
    // The ideographic space U+3000 and the no-break space U+00A0 go as well, even inside pair and
    // inside the secret.
    auto link = pair::parse_link(" tarvel://pa ir?v=1\r\n&s=abcd efgh\n\tijkl\u3000mnop\u00a0 ", sites);
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ(link->secret, secret);

    // The query keeps the letter case it was typed in.
    link = pair::parse_link("HTTPS://H/PAIR#v=1&s=ABCDEFGHIJKLMNOP", sites);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->secret, "ABCDEFGHIJKLMNOP");
}

TEST(ParseLink, VersionThenSecret) {
    // The version is judged before the secret and compared as text after percent-decoding: %31 is
    // 1, but 01 is not. Of repeated keys the last one counts. The secret needs 16 to 128 letters,
    // digits, dashes or underscores.
    const struct {
        std::string query;
        std::string_view expected;
    } cases[] = {
        {"v=2&s=" + secret, newer},
        {"", newer},  // neither v nor s: the version wins
        {"s=" + secret, newer},
        {"v=01&s=" + secret, newer},
        {"V=1&s=" + secret, newer},  // keys keep their case
        {"v=1&v=2&s=" + secret, newer},
        {"v=2&v=1&s=" + secret, ""},
        {"v=%31&s=" + secret, ""},
        {"v=1", no_secret},
        {"v=1&s=", no_secret},
        {"v=1&s=" + std::string(15, 'a'), no_secret},
        {"v=1&s=" + std::string(16, 'a'), ""},
        {"v=1&s=" + std::string(128, 'Z'), ""},
        {"v=1&s=" + std::string(129, 'a'), no_secret},
        {"v=1&s=abcdefghijklmno.", no_secret},
        {"v=1&s=abcdefgh+ijklmnop", no_secret},  // "+" reads as a space
        {"v=1&s=aB3-_aB3-_aB3-_aB3-_", ""},
        {"v=1&s=short&s=" + secret, ""},
        {"v=1&s=" + secret + "&s=short", no_secret},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome("tarvel://pair?" + c.query), c.expected) << c.query;
}

TEST(ParseLink, OriginsAreStrictInOrderAndOnce) {
    const struct {
        std::string os;
        std::vector<std::string> expected;
    } cases[] = {
        {"&o=http://192.168.1.20:9091&o=http%3A%2F%2F192.168.1.20%3A9091%2F", {"http://192.168.1.20:9091"}},
        {"&o=https://a.example&o=http://b.example/x&o=http://c.example:8080/", {"https://a.example", "http://c.example:8080"}},
        {"&o=http://a.example/%3Fq&o=http://b.example", {"http://b.example"}},
        {"&o=http://a.example%3Fq=1&o=http://b.example", {"http://b.example"}},
        {"&o=http://a.example%23f&o=http://b.example", {"http://b.example"}},
        {"&o=http://user%40a.example&o=http://b.example", {"http://b.example"}},
        {"&o=ftp://a.example&o=a.example&o=http://b.example", {"http://b.example"}},
        {"&o=HTTP://Example.COM:80/&o=http://example.com", {"http://example.com"}},
        {"&o=https://a.example&o=http://b.example&o=https://a.example:443", {"https://a.example", "http://b.example"}},
        {"&o=", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed("v=1&s=" + secret + c.os).origins, c.expected) << c.os;
}

TEST(ParseLink, RtToken) {
    // A bad token becomes nullopt without failing the link, while an empty one stays as a present
    // empty string. The limit is 4,096 characters.
    const struct {
        std::string rts;
        std::optional<std::string> expected;
    } cases[] = {
        {"", std::nullopt},
        {"&rt=abc.DEF-_9", "abc.DEF-_9"},
        {"&rt=", ""},
        {"&rt=good&rt=bad%20x", std::nullopt},  // a bad last value wins over a good first
        {"&rt=bad%20x&rt=good", "good"},
        {"&rt=a+b", std::nullopt},
        {"&rt=a~b", std::nullopt},
        {"&rt=" + std::string(4096, 'r'), std::string(4096, 'r')},
        {"&rt=" + std::string(4097, 'r'), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed("v=1&s=" + secret + c.rts).rt, c.expected) << c.rts.substr(0, 40);
}

TEST(ParseLink, Name) {
    const std::string e_acute = "\xc3\xa9";
    // 64 characters of two bytes each; a cut at 64 bytes would leave 32 of them.
    std::string many_e;
    for (int i = 0; i < 64; ++i) many_e += e_acute;
    // Control characters go first, then comes the cut to 64, then the trim. In the %01 row four
    // control characters precede the text, so cutting first would leave 60 n's instead of 64.
    const struct {
        std::string names;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"&name=" + std::string(80, 'n'), std::string(64, 'n')},
        {"&name=%01%02%7F%C2%85" + std::string(64, 'n') + "x", std::string(64, 'n')},
        {"&name=My+PC", "My PC"},
        {"&name=My%20PC", "My PC"},
        {"&name=My PC", "MyPC"},  // literal spaces are gone before the query is read
        {"&name=%20%20+", ""},
        {"&name=%0A%20Office%09PC%20%0A", "OfficePC"},
        {"&name=" + std::string(63, 'a') + "+bbb", std::string(63, 'a')},  // cut to 64, then trimmed
        {"&name=" + many_e + "x", many_e},  // characters, not bytes
        {"&name=first&name=second", "second"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed("v=1&s=" + secret + c.names).name, c.expected) << c.names;
}

TEST(ParseLink, PinAndRelayPeer) {
    const std::string upper_uuid = "0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
    const std::string relay = "&relay=wss://relay.test.example";
    // A valid pin is kept on its own, but the peer needs hid, pin and relay all valid, so a bad
    // pin loses both. Apart from trailing slashes the relay must match exactly, letter case
    // included. Dropping the first digit of the uuid and adding a 0 keeps 36 characters but moves
    // the first dash from offset 8 to 7.
    const struct {
        std::string fields;
        bool pin;
        bool peer;
    } cases[] = {
        {"&hid=" + uuid + "&pin=" + pin43 + relay, true, true},
        {"&hid=" + upper_uuid + "&pin=" + pin43 + relay, true, true},
        {"&hid=%20" + uuid + "%20&pin=" + pin43 + relay, true, true},
        {"&hid=" + uuid + "&pin=" + pin43 + relay + "/", true, true},
        {"&hid=" + uuid + "&pin=" + pin43 + relay + "///", true, true},
        {"&hid=" + uuid + "&pin=" + pin43 + "&relay=WSS://relay.test.example", true, false},
        {"&hid=" + uuid + "&pin=" + pin43 + "&relay=wss://relay.other.example", true, false},
        {"&hid=" + uuid + "&pin=" + pin43.substr(0, 42) + relay, false, false},
        {"&hid=" + uuid + "&pin=" + pin43 + "a" + relay, false, false},
        {"&hid=" + uuid + "&pin=" + pin43.substr(0, 42) + "+" + relay, false, false},
        {"&pin=" + pin43, true, false},
        {"&hid=" + uuid.substr(1) + "0&pin=" + pin43 + relay, true, false},  // dashes moved
        {"&hid=" + uuid.substr(0, 35) + "g&pin=" + pin43 + relay, true, false},
        {"&hid=" + uuid + relay, false, false},
    };
    for (const auto& c : cases) {
        auto link = parsed("v=1&s=" + secret + c.fields);
        EXPECT_EQ(link.pin.has_value(), c.pin) << c.fields;
        EXPECT_EQ(link.relay.has_value(), c.peer) << c.fields;
        // However the fields were spelled, the peer holds hid in lower case and relay without
        // trailing slashes.
        if (link.relay) {
            EXPECT_EQ(link.relay->hid, uuid);
            EXPECT_EQ(link.relay->pin, pin43);
            EXPECT_EQ(link.relay->relay, "wss://relay.test.example");
        }
        if (link.pin) {
            EXPECT_EQ(*link.pin, pin43);
        }
    }
}

TEST(StrictOrigin, Table) {
    // White space around the origin and one closing slash are forgiven. The host comes out in
    // lower case and a default port is dropped, so equal origins compare equal as strings. Even an
    // empty query, as in /?, is refused.
    const struct {
        std::string_view text;
        std::optional<std::string> expected;
    } cases[] = {
        {"http://192.168.1.20:9091", "http://192.168.1.20:9091"},
        {" https://Example.COM/ ", "https://example.com"},
        {"https://example.com:443", "https://example.com"},
        {"http://[::1]:9091/", "http://[::1]:9091"},
        {"https://pc.tail1234.ts.net:8443", "https://pc.tail1234.ts.net:8443"},
        {"http://h.example/x", std::nullopt},
        {"http://h.example//", std::nullopt},
        {"http://h.example?q", std::nullopt},
        {"http://h.example/?", std::nullopt},
        {"http://h.example#f", std::nullopt},
        {"http://u@h.example", std::nullopt},
        {"http://u:p@h.example", std::nullopt},
        {"http://:p@h.example", std::nullopt},
        {"ftp://h.example", std::nullopt},
        {"mailto:a@h.example", std::nullopt},
        {"h.example:9091", std::nullopt},
        {"192.168.1.20:9091", std::nullopt},
        {"http://h.example:99999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pair::strict_origin(c.text), c.expected) << c.text;
}

TEST(NormalizeCode, Table) {
    const struct {
        std::string_view text;
        std::optional<std::string> expected;
    } cases[] = {
        {"abcd-1234", "ABCD1234"},
        {"ABCD 1234", "ABCD1234"},
        {"ab cd\u201312 34", "ABCD1234"},  // en dash
        {"ABCD\u20101234", "ABCD1234"},    // hyphen
        {"ABCD\u20151234", "ABCD1234"},    // horizontal bar
        {"\u3000 ABCD--1234\t\n", "ABCD1234"},
        {"OIL1-ABCD", "0111ABCD"},
        {"oil1-abcd", "0111ABCD"},
        {"WXYZ-9876", "WXYZ9876"},
        {"ABCU1234", std::nullopt},
        {"abcu1234", std::nullopt},
        {"ABCD123", std::nullopt},
        {"ABCD12345", std::nullopt},
        {"ABCD\u22121234", std::nullopt},  // minus sign is no dash
        {"ABCD_1234", std::nullopt},
        {"ABC\xc3\x89" "1234", std::nullopt},        // É
        {"\xef\xbc\xa1" "BCD1234", std::nullopt},    // full-width A
        {"ABCD\xff" "1234", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pair::normalize_code(c.text), c.expected) << c.text;
}

TEST(LooksLikeLink, Table) {
    // A true result promises no valid link: TARVEL:anything passes here, although parse_link also
    // needs pair and a query.
    const struct {
        std::string_view text;
        bool expected;
    } cases[] = {
        {"tarvel://pair?v=1", true},
        {"  TARVEL:anything", true},
        {"\u3000\nhttps://x", true},
        {"HTTP://", true},
        {"Https://host/pair#", true},
        {"tarvel", false},
        {"https:/x", false},
        {"ftp://x", false},
        {"x tarvel:", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pair::looks_like_link(c.text), c.expected) << c.text;
}

}  // namespace
