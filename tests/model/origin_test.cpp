/*
 * Pins down how typed addresses become origins and what is then read from an origin: its kind,
 * default label, host, display name and whether it counts as same-Wi-Fi. Normalising comes first
 * in that path, and it either gives a canonical origin or a message ready to show. The other
 * functions take any text and fall back to a default when it has no readable host. The last tests
 * cover pins and machine names, which do not depend on origins. The tests are tables of inputs and
 * results and share no changing state.
 */
#include "model/origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using model::RouteKind;

// What was typed, and the exact origin it must become.
struct NormalizeCase {
    std::string input;
    std::string origin;
};

// The cases have no name generator, so GoogleTest numbers them by position, and inserting one
// shifts the numbers of those after it.
class NormalizeOk : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeOk, GivesTheOrigin) {
    auto got = model::normalize_origin(GetParam().input);
    // Stops here with the message when an address is refused, so the result is not read without a
    // value.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, NormalizeOk,
    testing::Values(
        // Bare public names go to https, with 443 dropped; another port keeps http.
        NormalizeCase{"  Example.COM/  ", "https://example.com"},
        NormalizeCase{"example.com:443", "https://example.com"},
        NormalizeCase{"example.com:8080", "http://example.com:8080"},
        NormalizeCase{"example.com:80", "http://example.com"},
        NormalizeCase{"example.com////", "https://example.com"},
        NormalizeCase{"\u3000example.com\u2003", "https://example.com"},
        // Tailscale names are https whatever the port; trailing dots go on the bare path.
        NormalizeCase{"pc.tail1234.ts.net", "https://pc.tail1234.ts.net"},
        NormalizeCase{"pc.tail1234.ts.net:8443/x", "https://pc.tail1234.ts.net:8443"},
        NormalizeCase{"pc.tail1234.ts.net.", "https://pc.tail1234.ts.net"},
        NormalizeCase{"PC.Tail1234.TS.NET", "https://pc.tail1234.ts.net"},
        // Private names and addresses stay http.
        NormalizeCase{"192.168.1.20:9091", "http://192.168.1.20:9091"},
        NormalizeCase{"1.2.3.4:443", "http://1.2.3.4:443"},
        NormalizeCase{"nas.local:5000", "http://nas.local:5000"},
        NormalizeCase{"myhost", "http://myhost"},
        NormalizeCase{"localhost:9091/", "http://localhost:9091"},
        NormalizeCase{"[fd7a:115c::5]:9091", "http://[fd7a:115c::5]:9091"},
        // With a scheme: the parser's host, no path, default port dropped.
        NormalizeCase{"HTTP://Example.com:80/path?q=1", "http://example.com"},
        NormalizeCase{"https://x.example:443/", "https://x.example"},
        NormalizeCase{"https://example.com:80", "https://example.com:80"},
        NormalizeCase{"http://example.com:65535#frag", "http://example.com:65535"},
        NormalizeCase{"https://example.com./", "https://example.com."},
        // A user name is dropped on the https path.
        NormalizeCase{"user@example.com", "https://example.com"},
        NormalizeCase{"user:pw@example.com/path", "https://example.com"},
        // "http://" loses its slashes and reads as host "http" with an empty port.
        NormalizeCase{"http://", "http://http"},
        // IPv4 number forms and IPv6 come out as the parser serialises them.
        NormalizeCase{"http://0x7f.1", "http://127.0.0.1"},
        NormalizeCase{"http://3232235796:9091", "http://192.168.1.20:9091"},
        NormalizeCase{"http://0300.0250.1.024", "http://192.168.1.20"},
        NormalizeCase{"0x7f.1", "https://127.0.0.1"},
        NormalizeCase{"https://[0:0:0:0:0:0:0:1]:8443", "https://[::1]:8443"},
        NormalizeCase{"http://[FD7A:115C:0:0::5]", "http://[fd7a:115c::5]"},
        NormalizeCase{"http://[::FFFF:192.168.1.1]", "http://[::ffff:c0a8:101]"},
        // International names in their ASCII form.
        NormalizeCase{"http://bücher.example", "http://xn--bcher-kva.example"},
        NormalizeCase{"Bücher.example", "https://xn--bcher-kva.example"},
        NormalizeCase{"https://ÉCOLE.example:8443", "https://xn--cole-9oa.example:8443"},
        // Bytes that are not UTF-8 outside the host go with the path.
        NormalizeCase{"http://example.com/\xff\xfe", "http://example.com"}));

struct FailCase {
    std::string input;
    std::string message;  // exact, or the start of it when `prefix`
    bool prefix = false;
};

class NormalizeFails : public testing::TestWithParam<FailCase> {};

// A failure caused by the parser has the parser's own reason in its text. Such cases check only
// the fixed start and end, so they don't depend on the parser's wording.
TEST_P(NormalizeFails, GivesTheReadyMessage) {
    auto got = model::normalize_origin(GetParam().input);
    ASSERT_FALSE(got.has_value()) << *got;
    // Refers into the result, which lives until the end of the test.
    const std::string& message = got.error().message;
    if (GetParam().prefix) {
        EXPECT_TRUE(message.starts_with(GetParam().message)) << message;
        EXPECT_TRUE(message.ends_with(").")) << message;
        // The closing ")." takes two characters, so anything longer than the prefix plus two has a
        // reason between the brackets.
        EXPECT_GT(message.size(), GetParam().message.size() + 2) << "the parser's reason is missing: " << message;
    } else {
        EXPECT_EQ(message, GetParam().message);
    }
}

// The wording is shown to users and compared exactly, except for the unreadable message, which is
// only the start of the full text.
const std::string empty = "Address is empty.";
const std::string spaces = "Address cannot contain spaces.";
const std::string unreadable = "Could not read that address (";
const std::string scheme = "Use an http or https address.";
const std::string credentials = "Leave the username and password off the address.";

INSTANTIATE_TEST_SUITE_P(
    Messages, NormalizeFails,
    testing::Values(FailCase{"", empty}, FailCase{"   ", empty}, FailCase{"\t\r\n", empty},
                    FailCase{"\u00a0\u2028", empty},
                    FailCase{"my host", spaces}, FailCase{"http://exa mple.com", spaces},
                    FailCase{"a\tb", spaces}, FailCase{"exa\x7fmple.com", spaces},
                    FailCase{"exa\u0085mple.com", spaces}, FailCase{std::string("a\0b", 3), spaces},
                    // Spaces are caught before the scheme is looked at.
                    FailCase{"ftp://a b", spaces},
                    FailCase{"fd7a:115c::5", unreadable, true},
                    FailCase{"http://example.com:99999", unreadable, true},
                    FailCase{"http://exa%mple.com", unreadable, true},
                    FailCase{"http://[::1", unreadable, true},
                    FailCase{"///", unreadable, true},
                    FailCase{"\xff.example", unreadable, true},
                    FailCase{"ftp://example.com", scheme}, FailCase{"file:///etc/passwd", scheme},
                    FailCase{"ws://example.com", scheme},
                    FailCase{"user@192.168.1.20", credentials}, FailCase{"user:pw@myhost:9091", credentials},
                    FailCase{"http://user@example.com", credentials},
                    FailCase{"https://:pw@example.com", credentials}));

// Port 99999 is above the limit of 65535, so the parser itself fails. Its error must be kept as
// the cause, and its text must also appear inside the message.
TEST(NormalizeOrigin, ParseFailureKeepsTheParserErrorAsCause) {
    auto got = model::normalize_origin("http://example.com:99999");
    ASSERT_FALSE(got.has_value());
    // The cause is read on the next line, so a missing one has to stop the test first.
    ASSERT_NE(got.error().cause, nullptr);
    EXPECT_NE(got.error().message.find(got.error().cause->message), std::string::npos);
}

// Normalising a finished origin must change nothing, so an origin can be passed through again
// without harm.
TEST(NormalizeOrigin, ResultIsAFixedPoint) {
    for (const char* input : {"  Example.COM/  ", "[fd7a:115c::5]:9091", "http://0x7f.1", "pc.tail1234.ts.net.",
                              "https://example.com./", "Bücher.example", "http://"}) {
        auto once = model::normalize_origin(input);
        ASSERT_TRUE(once.has_value()) << input;
        auto twice = model::normalize_origin(*once);
        ASSERT_TRUE(twice.has_value()) << *once;
        EXPECT_EQ(*twice, *once);
    }
}

// Kind and same-Wi-Fi of an IPv4 host, at the edges of each range. The kind
// is the same for http and https (an address is never a public name);
// same-Wi-Fi needs https.
struct AddressCase {
    std::string host;
    RouteKind kind;
    // The answer for https only; the test expects false for http with every host.
    bool same_wifi;
};

class ByAddress : public testing::TestWithParam<AddressCase> {};

// Each host is tried with and without a port, since a port must not affect the answer.
TEST_P(ByAddress, KindAndSameWifi) {
    const auto& c = GetParam();
    EXPECT_EQ(model::guess_kind("http://" + c.host), c.kind);
    EXPECT_EQ(model::guess_kind("https://" + c.host + ":8443"), c.kind);
    EXPECT_EQ(model::same_wifi("https://" + c.host + ":8443"), c.same_wifi);
    EXPECT_EQ(model::same_wifi("https://" + c.host), c.same_wifi);
    EXPECT_FALSE(model::same_wifi("http://" + c.host + ":9091"));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ByAddress,
    testing::Values(
        AddressCase{"9.255.255.255", RouteKind::custom, false}, AddressCase{"10.0.0.0", RouteKind::lan, true},
        AddressCase{"10.255.255.255", RouteKind::lan, true}, AddressCase{"11.0.0.0", RouteKind::custom, false},
        AddressCase{"100.63.255.255", RouteKind::custom, false},
        AddressCase{"100.64.0.0", RouteKind::tailscale, false},
        AddressCase{"100.127.255.255", RouteKind::tailscale, false},
        AddressCase{"100.128.0.0", RouteKind::custom, false},
        AddressCase{"169.253.255.255", RouteKind::custom, false},
        AddressCase{"169.254.0.0", RouteKind::lan, false}, AddressCase{"169.254.255.255", RouteKind::lan, false},
        AddressCase{"169.255.0.0", RouteKind::custom, false},
        AddressCase{"172.15.255.255", RouteKind::custom, false}, AddressCase{"172.16.0.0", RouteKind::lan, true},
        AddressCase{"172.31.255.255", RouteKind::lan, true}, AddressCase{"172.32.0.0", RouteKind::custom, false},
        AddressCase{"192.167.255.255", RouteKind::custom, false},
        AddressCase{"192.168.0.0", RouteKind::lan, true}, AddressCase{"192.168.255.255", RouteKind::lan, true},
        AddressCase{"192.169.0.0", RouteKind::custom, false},
        AddressCase{"127.0.0.1", RouteKind::local, false}, AddressCase{"127.0.0.2", RouteKind::custom, false},
        AddressCase{"8.8.8.8", RouteKind::custom, false}));

// Used for names, IPv6 and unreadable text, where the scheme can change the answer.
struct KindCase {
    std::string origin;
    RouteKind kind;
};

class GuessKind : public testing::TestWithParam<KindCase> {};

TEST_P(GuessKind, FromTheOrigin) { EXPECT_EQ(model::guess_kind(GetParam().origin), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Origins, GuessKind,
    testing::Values(KindCase{"http://127.0.0.1:9091", RouteKind::local}, KindCase{"http://[::1]:9091", RouteKind::local},
                    KindCase{"http://localhost", RouteKind::local}, KindCase{"http://localhost.:9091", RouteKind::local},
                    KindCase{"http://[::2]", RouteKind::custom},
                    // The parser reads number forms, so these are loopback too.
                    KindCase{"http://0x7f.1", RouteKind::local},
                    KindCase{"http://[0:0:0:0:0:0:0:1]", RouteKind::local},
                    KindCase{"https://pc.tail1234.ts.net", RouteKind::tailscale},
                    KindCase{"http://pc.tail1234.ts.net.:9091", RouteKind::tailscale},
                    KindCase{"http://100.100.1.2:9091", RouteKind::tailscale},
                    KindCase{"http://0xc0a80114", RouteKind::lan},
                    KindCase{"https://169.254.10.10:8443", RouteKind::lan},
                    KindCase{"https://example.com", RouteKind::public_},
                    KindCase{"https://EXAMPLE.com.", RouteKind::public_},
                    KindCase{"https://bücher.example", RouteKind::public_},
                    KindCase{"http://example.com", RouteKind::custom},
                    KindCase{"https://nas.local", RouteKind::custom}, KindCase{"https://router.home.arpa", RouteKind::custom},
                    KindCase{"https://myhost", RouteKind::custom}, KindCase{"https://[fd7a:115c::5]", RouteKind::custom},
                    KindCase{"not a url", RouteKind::custom}, KindCase{"", RouteKind::custom},
                    KindCase{"mailto:someone@example.com", RouteKind::custom}));

TEST(GuessKind, NormalizedNumberFormsAreClassified) {
    auto origin = model::normalize_origin("http://0x7f.1");
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(model::guess_kind(*origin), RouteKind::local);
}

TEST(SameWifi, NamesIpv6AndGarbageAreNever) {
    for (const char* origin : {"https://nas.local", "https://[fd00::1]", "https://example.com", "not a url", "",
                               "https://192.168.1.20.example"})
        EXPECT_FALSE(model::same_wifi(origin)) << origin;
    EXPECT_TRUE(model::same_wifi("https://0xc0a80114:8443"));
}

// The origin matters for two kinds. A local route is "Daemon" on port 9091 exactly, so 19091 is
// "Local" although its text ends the same way. A tailscale route is "Tailscale" for a name and
// "Tailscale IP" for an address. A lan route on 9091 is still "LAN".
TEST(DefaultLabel, ByKindAndOrigin) {
    struct Case {
        RouteKind kind;
        std::string origin;
        std::string label;
    };
    const Case cases[] = {
        {RouteKind::local, "http://127.0.0.1:9091", "Daemon"},
        {RouteKind::local, "http://127.0.0.1:9090", "Local"},
        {RouteKind::local, "http://127.0.0.1:19091", "Local"},
        {RouteKind::tailscale, "https://pc.tail1234.ts.net", "Tailscale"},
        {RouteKind::tailscale, "http://100.101.1.2:9091", "Tailscale IP"},
        {RouteKind::lan, "http://192.168.1.20:9091", "LAN"},
        {RouteKind::public_, "https://example.com", "Public"},
        {RouteKind::custom, "http://example.com:9091", "Custom"},
    };
    for (const auto& c : cases) EXPECT_EQ(model::default_label(c.kind, c.origin), c.label) << c.origin;
}

// Works on the host text without parsing it as a URL, which is why brackets and number forms are
// treated as written.
TEST(IsPublicDnsName, Table) {
    struct Case {
        std::string host;
        bool expected;
    };
    // Case and a trailing dot make no difference. A private ending counts only with a label before
    // it: "pc.tail1.TS.NET" is not public, but "ts.net" itself is. Single labels such as
    // "localhost" are not public.
    const Case cases[] = {
        {"example.com.", true},    {"Example.COM", true},       {"xn--bcher-kva.example", true},
        {"bücher.example", true},  {"ts.net", true},           {"EXAMPLE.Home", false},
        {"[::1]", false},          {"::1", false},             {"[fd7a:115c::5]", false},
        {"1.2.3.4", false},        {"1.2.3.4.", false},        {"localhost", false},
        {"router.home.arpa", false}, {"pc.tail1.TS.NET", false}, {"nas.local", false},
        {"box.lan", false},        {"corp.internal", false},   {"a.localdomain", false},
        {"x.localhost", false},    {"", false},                {"...", false},
        // Not dotted decimal, so not an address here.
        {"0x7f.1", true},          {"01.2.3.4", true},
    };
    for (const auto& c : cases) EXPECT_EQ(model::is_public_dns_name(c.host), c.expected) << c.host;
}

// Strips every bracket from both ends, whichever way it faces, then puts one pair back if what
// remains is an IPv6 address.
TEST(DisplayHost, BracketsOnlyAroundIpv6) {
    struct Case {
        std::string host;
        std::string shown;
    };
    // "]::1[" is reduced to "::1" and shown as "[::1]". With a zone, as in "::1%eth0", the text is
    // not accepted as an IPv6 address and stays bare.
    const Case cases[] = {
        {"::1", "[::1]"},
        {"[[::1]]", "[::1]"},
        {"]::1[", "[::1]"},
        {"[FD7A:115C:0:0::5]", "[FD7A:115C:0:0::5]"},  // kept as written
        {"example.com", "example.com"},
        {"[example.com]", "example.com"},
        {"192.168.1.20", "192.168.1.20"},
        {"[]", ""},
        {"[::1%eth0]", "::1%eth0"},
    };
    for (const auto& c : cases) EXPECT_EQ(model::display_host(c.host), c.shown) << c.host;
    // The stripping step alone, without the pair being put back.
    EXPECT_EQ(model::strip_brackets("[[::1]]"), "::1");
}

// Gives the host in the parser's form: lower case, number forms resolved and IPv6 still in
// brackets.
TEST(OriginHost, AsTheParserWritesIt) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
    };
    // A mailto address does parse but has no host, so it gives nothing, just like text that is no
    // URL.
    const Case cases[] = {
        {"http://[::1]:9091", "[::1]"},
        {"https://Example.COM/x", "example.com"},
        {"http://0x7f.1", "127.0.0.1"},
        {"not a url", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(model::origin_host(c.text), c.host) << c.text;
}

// Supplies a name when the user gave none. It is the host without a trailing dot, or "Machine"
// when there is no host.
TEST(NameFromOrigin, HostOrMachine) {
    struct Case {
        std::string origin;
        std::string name;
    };
    const Case cases[] = {
        {"https://pc.tail1234.ts.net", "pc.tail1234.ts.net"},
        {"https://example.com.", "example.com"},
        {"http://192.168.1.20:9091", "192.168.1.20"},
        {"http://[::1]:9091", "[::1]"},
        {"not a url", "Machine"},
        {"mailto:x@example.com", "Machine"},
    };
    for (const auto& c : cases) EXPECT_EQ(model::name_from_origin(c.origin), c.name) << c.origin;
}

// The sample mixes letters of both cases, digits, "-" and "_", so each permitted group appears at
// least once.
TEST(ValidPin, ExactlyFortyThreeUrlSafeCharacters) {
    const std::string good = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
    ASSERT_EQ(good.size(), 43u);
    EXPECT_TRUE(model::valid_pin(good));
    EXPECT_TRUE(model::valid_pin(std::string(43, 'A')));
    EXPECT_FALSE(model::valid_pin(std::string(42, 'A')));
    EXPECT_FALSE(model::valid_pin(std::string(44, 'A')));
    EXPECT_FALSE(model::valid_pin(""));
    // The first three belong to ordinary base64 but not to the URL-safe form without padding. The
    // zero byte checks that the whole string is examined and not just the part before it.
    for (char bad : {'+', '=', '/', ' ', '.', '\0'}) {
        std::string pin = good;
        // Replacing one character keeps the length at 43, so only the character itself can cause
        // the refusal.
        pin[20] = bad;
        EXPECT_FALSE(model::valid_pin(pin)) << int(bad);
    }
    // 43 bytes but not 43 ASCII characters.
    EXPECT_FALSE(model::valid_pin(std::string(41, 'A') + "é"));
}

// The three steps must run in this order, since each one changes what the next sees; if nothing is
// left, the name is "Machine".
TEST(SanitizeName, FiltersCutsThenTrims) {
    struct Case {
        std::string input;
        std::string name;
    };
    const std::string seventy(70, 'x');
    // "é" takes two bytes in UTF-8, so 70 of them are 140 bytes. A limit counted in bytes would
    // keep 32 and not 64.
    std::string accents;
    for (int i = 0; i < 70; ++i) accents += "é";
    std::string accents64;
    for (int i = 0; i < 64; ++i) accents64 += "é";
    // The cut-then-trim case has 63 letters, five spaces and "y". Cutting at 64 leaves the letters
    // and one space, which the trim removes; trimming first would leave that space at the end. The
    // "Stu" literal is split because "d" would otherwise be read as part of the hex escape. A byte
    // that is not UTF-8 is replaced and not dropped.
    const Case cases[] = {
        {"  Studio  ", "Studio"},
        {"Stu\x07" "dio\x7f", "Studio"},
        {"Stu\u0085dio", "Studio"},
        {"\x01\x02  \t\u3000", "Machine"},
        {"", "Machine"},
        {seventy, std::string(64, 'x')},
        {accents, accents64},  // characters, not bytes
        {std::string(10, '\x01') + seventy, std::string(64, 'x')},  // control characters do not count
        {std::string(63, 'x') + "     y", std::string(63, 'x')},  // cut first, then trimmed
        {"bad\xff", "bad\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(model::sanitize_name(c.input), c.name) << c.input;
}

// The first part of sanitize_name on its own: no trimming and no fallback, so outer spaces survive
// and an empty name stays empty. The tab goes because it is a control character.
TEST(FilterName, DropsControlsAndKeepsSixtyFourWithoutTrimming) {
    EXPECT_EQ(model::filter_name(" a\tb "), " ab ");
    EXPECT_EQ(model::filter_name(""), "");
    EXPECT_EQ(model::filter_name(std::string(70, 'z')), std::string(64, 'z'));
}

}  // namespace
