// Announcements to listed PCs: the acceptance rules, the TXT map, the joining
// of sightings, and the list the snapshot reads.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lan/browse.hpp"
#include "lan/seen.hpp"

namespace {

using lan::Address;
using lan::Found;
using lan::Txt;

// Cases below cut one character to get 42, or swap the first for '+' or '/', which keeps 43 and so
// tests the alphabet alone.
const std::string kPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43 characters

Address ip(const char* text) { return boost::asio::ip::make_address(text); }

Txt good_txt() { return {{"v", "1"}, {"hid", "host-1"}, {"pin", kPin}, {"name", "Studio"}}; }

struct AcceptCase {
    const char* what;
    Txt txt;
    std::uint16_t port;
    bool accepted;
};

// Works on a copy, so the caller's map stays as it was. nullopt erases the key, which differs from
// storing an empty value.
Txt with(Txt txt, const std::string& key, std::optional<std::string> value) {
    if (value) txt[key] = *value;
    else txt.erase(key);
    return txt;
}

TEST(LanFound, AcceptanceRules) {
    const AcceptCase cases[] = {
        {"all good", good_txt(), 8443, true},
        {"v with spaces", with(good_txt(), "v", " 1\t"), 8443, true},
        {"v 2", with(good_txt(), "v", "2"), 8443, false},
        {"v 1.0", with(good_txt(), "v", "1.0"), 8443, false},
        {"v missing", with(good_txt(), "v", std::nullopt), 8443, false},
        {"port 0", good_txt(), 0, false},
        {"hid missing", with(good_txt(), "hid", std::nullopt), 8443, false},
        {"hid only spaces", with(good_txt(), "hid", "   "), 8443, false},
        {"hid 128 bytes", with(good_txt(), "hid", std::string(128, 'h')), 8443, true},
        {"hid 129 bytes", with(good_txt(), "hid", std::string(129, 'h')), 8443, false},
        {"pin missing", with(good_txt(), "pin", std::nullopt), 8443, false},
        {"pin 42 characters", with(good_txt(), "pin", kPin.substr(1)), 8443, false},
        {"pin with plus", with(good_txt(), "pin", "+" + kPin.substr(1)), 8443, false},
        {"pin with slash", with(good_txt(), "pin", "/" + kPin.substr(1)), 8443, false},
        {"pin with spaces around", with(good_txt(), "pin", "  " + kPin + " "), 8443, true},
    };
    for (const auto& c : cases) {
        auto record = lan::found({ip("192.168.1.20")}, c.port, c.txt);
        EXPECT_EQ(record.has_value(), c.accepted) << c.what;
    }
    EXPECT_FALSE(lan::found({}, 8443, good_txt())) << "no address";
}

TEST(LanFound, RecordFields) {
    auto txt = with(with(good_txt(), "hid", "  host-1 "), "pin", " " + kPin);
    // IPv4 wins over an earlier IPv6 address, and the first IPv4 wins over a later one, so the
    // second of the three is taken. The padding around hid and pin must be gone from the stored
    // record.
    auto record = lan::found({ip("fe80::1"), ip("10.0.0.5"), ip("192.168.1.20")}, 8443, txt);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (Found{"Studio", "host-1", "https://10.0.0.5:8443", kPin}));

    // With no IPv4 the first IPv6 address is used, link-local or not, in brackets. The port is
    // written even when it is the https default.
    auto v6 = lan::found({ip("fe80::1"), ip("2001:db8::2")}, 443, good_txt());
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->origin, "https://[fe80::1]:443");
}

// Control characters are dropped, white space at the ends is trimmed and the rest is cut to 64
// characters; when nothing is left the name is PC. In the last case U+00E9 and 70 x make 71
// characters, of which the first 64 stay: U+00E9 and 63 x, or 65 bytes.
TEST(LanFound, Names) {
    const struct {
        std::optional<std::string> name;
        std::string shown;
    } cases[] = {
        {std::nullopt, "PC"},
        {"", "PC"},
        {" \t\u2003 ", "PC"},
        {"\x01\x02\x7f", "PC"},
        {"\xc2\x85", "PC"},  // U+0085 is white space and a control
        {"  Office PC  ", "Office PC"},
        {"Lab\x07 box", "Lab box"},
        {std::string(70, 'n'), std::string(64, 'n')},
        {std::string(70, 'n') + "  ", std::string(64, 'n')},
        {"\u00e9" + std::string(70, 'x'), "\u00e9" + std::string(63, 'x')},  // characters, not bytes
    };
    for (const auto& c : cases) {
        auto record = lan::found({ip("192.168.1.20")}, 1, with(good_txt(), "name", c.name));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, c.shown) << (c.name ? *c.name : "(absent)");
    }
}

// Keys are case-sensitive and a repeated key keeps its last value. A property with no value, or
// with one that is not UTF-8, stays in the map as an empty string. The NUL value needs an explicit
// length of 3, since a plain literal would end at the NUL.
TEST(LanTxt, MapFromProperties) {
    auto txt = lan::txt_map({
        {"v", "1"},
        {"flag", std::nullopt},
        {"bad", std::string("\xff\xfe", 2)},
        {"name", "first"},
        {"name", "second"},
        {"Name", "other case"},
        {"nul", std::string("a\0b", 3)},
    });
    EXPECT_EQ(txt, (Txt{{"v", "1"},
                        {"flag", ""},
                        {"bad", ""},
                        {"name", "second"},
                        {"Name", "other case"},
                        {"nul", std::string("a\0b", 3)}}));
}

// Sightings to the map.

lan::Resolved resolved(std::string name, int interface, int protocol, const char* address, Txt txt = good_txt(),
                       std::uint16_t port = 8443) {
    std::vector<lan::TxtItem> items;
    for (auto& [k, v] : txt) items.push_back({k, v});
    return lan::Resolved{std::move(name), {interface, protocol}, ip(address), port, std::move(items)};
}
// Interface and protocol together tell one sighting of a name from another; in these tests 0 goes
// with IPv4 addresses and 1 with IPv6.
lan::Removed removed(std::string name, int interface, int protocol) {
    return lan::Removed{std::move(name), {interface, protocol}};
}

// The tracker keeps a name's sightings apart and puts one joined record into Seen, so the origin
// can change while the list keeps one entry.
TEST(LanTracker, SightingsJoinPerFullName) {
    lan::Seen seen;
    lan::Tracker tracker;
    const std::string a = "Studio._tarvel._tcp.local.";

    tracker.apply(resolved(a, 2, 1, "fe80::5"), seen);
    ASSERT_EQ(seen.list().size(), 1u);
    EXPECT_EQ(seen.list()[0].origin, "https://[fe80::5]:8443");

    // The same service over IPv4 on the same link: one entry, the IPv4 address wins.
    tracker.apply(resolved(a, 2, 0, "192.168.1.20"), seen);
    ASSERT_EQ(seen.list().size(), 1u);
    EXPECT_EQ(seen.list()[0].origin, "https://192.168.1.20:8443");

    // One sighting goes; the service is still announced over IPv6.
    tracker.apply(removed(a, 2, 0), seen);
    ASSERT_EQ(seen.list().size(), 1u);
    EXPECT_EQ(seen.list()[0].origin, "https://[fe80::5]:8443");

    tracker.apply(removed(a, 2, 1), seen);
    EXPECT_TRUE(seen.list().empty());
}

TEST(LanTracker, RejectedUpdateKeepsEarlierRecord) {
    lan::Seen seen;
    lan::Tracker tracker;
    const std::string a = "Studio._tarvel._tcp.local.";
    tracker.apply(resolved(a, 2, 0, "192.168.1.20"), seen);
    // Version 2 fails the acceptance rules, so neither the new address nor a removal reaches the
    // list.
    tracker.apply(resolved(a, 2, 0, "192.168.1.21", with(good_txt(), "v", "2")), seen);
    ASSERT_EQ(seen.list().size(), 1u);
    EXPECT_EQ(seen.list()[0].origin, "https://192.168.1.20:8443");

    // A newer accepted record replaces it.
    tracker.apply(resolved(a, 2, 0, "192.168.1.22", with(good_txt(), "name", "Renamed"), 9000), seen);
    ASSERT_EQ(seen.list().size(), 1u);
    EXPECT_EQ(seen.list()[0].origin, "https://192.168.1.22:9000");
    EXPECT_EQ(seen.list()[0].name, "Renamed");
}

TEST(LanTracker, RemovalsOfUnknownNamesChangeNothing) {
    lan::Seen seen;
    lan::Tracker tracker;
    tracker.apply(resolved("A._tarvel._tcp.local.", 2, 0, "192.168.1.20"), seen);
    tracker.apply(removed("B._tarvel._tcp.local.", 2, 0), seen);
    // The name matches but interface 3 does not, so the sighting on interface 2 keeps the entry
    // listed.
    tracker.apply(removed("A._tarvel._tcp.local.", 3, 0), seen);  // a sighting never resolved
    EXPECT_EQ(seen.list().size(), 1u);
}

TEST(LanTracker, NeverAcceptedServiceIsForgottenOnRemoval) {
    lan::Seen seen;
    lan::Tracker tracker;
    const std::string a = "A._tarvel._tcp.local.";
    tracker.apply(resolved(a, 2, 0, "192.168.1.20", with(good_txt(), "v", "0")), seen);
    EXPECT_TRUE(seen.list().empty());
    // The rejected service was never listed, yet its removal must still clear what the tracker
    // holds, so that the later announcement starts afresh and shows its own address.
    tracker.apply(removed(a, 2, 0), seen);
    tracker.apply(resolved(a, 2, 0, "192.168.1.30"), seen);
    ASSERT_EQ(seen.list().size(), 1u);
    EXPECT_EQ(seen.list()[0].origin, "https://192.168.1.30:8443");
}

// The list.

Found pc(std::string name, std::string hid) { return Found{std::move(name), std::move(hid), "https://10.0.0.1:1", kPin}; }

// The list is sorted by lower-cased name, and only then does an entry fold into its neighbour when
// both have the same hid. Alpha h1, Beta h2, Gamma h1 therefore stay three, because h2 stands
// between the two h1.
TEST(LanSeen, ListOrderAndNeighbourDedup) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Found>> put;
        std::vector<std::string> names;  // listed, in order
    };
    const Case cases[] = {
        {"same host twice, adjacent", {{"a", pc("Desk", "h1")}, {"b", pc("Desk", "h1")}}, {"Desk"}},
        {"same host split by another",
         {{"a", pc("Alpha", "h1")}, {"b", pc("Beta", "h2")}, {"c", pc("Gamma", "h1")}},
         {"Alpha", "Beta", "Gamma"}},
        {"case-blind order, stable for equals",
         {{"1", pc("beta", "x")}, {"2", pc("Alpha", "y")}, {"3", pc("alpha", "z")}},
         {"Alpha", "alpha", "beta"}},
        {"prefix first", {{"1", pc("Desk 2", "x")}, {"2", pc("Desk", "y")}}, {"Desk", "Desk 2"}},
        {"Unicode lower-casing", {{"1", pc("\u00c9cole", "x")}, {"2", pc("\u00e9a", "y")}}, {"\u00e9a", "\u00c9cole"}},
        {"same full name replaced", {{"a", pc("Old", "h1")}, {"a", pc("New", "h1")}}, {"New"}},
    };
    // In the Unicode case U+00C9 lower-cases to U+00E9, so the second letters decide, and a comes
    // before c. Comparing the raw bytes would put the capital first.
    for (const auto& c : cases) {
        lan::Seen seen;
        for (const auto& [full, found] : c.put) seen.put(full, found);
        std::vector<std::string> names;
        for (const auto& f : seen.list()) names.push_back(f.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(LanSeen, RemoveUnknownNameChangesNothing) {
    lan::Seen seen;
    seen.put("a", pc("Desk", "h1"));
    seen.remove("b");
    EXPECT_EQ(seen.list().size(), 1u);
    seen.remove("a");
    EXPECT_TRUE(seen.list().empty());
}

// Without a reachable daemon the browser gives up at once and lists nothing.
TEST(LanBrowse, WithoutDaemonEndsQuietly) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarvel-test-bus", 1);
    // The bus address set above names a socket path that should not exist. It stays set for later
    // tests in this process.
    auto seen = std::make_shared<lan::Seen>();
    lan::browse(seen);
    EXPECT_TRUE(seen->list().empty());
}

}  // namespace
