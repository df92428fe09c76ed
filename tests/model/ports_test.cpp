/*
 * Checks by table how model::assign_ports fills in local ports, how a port maps to a loopback host
 * and origin, and which stored machine model::pairing_target picks for a new pairing. The port
 * tests turn a list of numbers into machines, run the assignment in place and read the numbers
 * back in the same order. The pairing cases build machines from origins, a hid and pins, then
 * compare the returned index, or the lack of one when nothing fits. Tests share nothing but
 * constant strings, so their order does not matter.
 */
#include "model/ports.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A port of 0 marks a machine that has none yet; assign_ports replaces it and keeps other values.
std::vector<model::Machine> with_ports(const std::vector<std::uint16_t>& ports) {
    std::vector<model::Machine> machines;
    for (auto port : ports) {
        machines.emplace_back();
        machines.back().local_port = port;
    }
    return machines;
}

std::vector<std::uint16_t> ports_of(const std::vector<model::Machine>& machines) {
    std::vector<std::uint16_t> out;
    for (const auto& m : machines) out.push_back(m.local_port);
    return out;
}

TEST(AssignPorts, Table) {
    struct Case {
        std::vector<std::uint16_t> before, after;
    };
    // New ports are the lowest free ones from 47621 up, handed out in list order, with ports of
    // later machines counted as taken. For {47622, 0, 0} the second machine gets 47621, and the
    // third skips 47622 and gets 47623.
    const Case cases[] = {
        {{}, {}},
        {{0, 0, 0}, {47621, 47622, 47623}},
        {{47621, 50000, 0}, {47621, 50000, 47622}},
        {{0, 47621}, {47622, 47621}},  // a later machine's port is already taken
        {{47622, 0, 0}, {47622, 47621, 47623}},
        {{47621, 47621, 0}, {47621, 47621, 47622}},  // a shared port is left alone
        {{1, 0}, {1, 47621}},
    };
    for (const auto& c : cases) {
        auto machines = with_ports(c.before);
        model::assign_ports(machines);
        EXPECT_EQ(ports_of(machines), c.after) << testing::PrintToString(c.before);
    }
}

TEST(AssignPorts, FreedPortIsReused) {
    auto machines = with_ports({0, 0, 0});
    model::assign_ports(machines);
    machines.erase(machines.begin());
    // The erase leaves 47622 and 47623, so the added machine gets the gap at 47621 rather than
    // 47624.
    machines.emplace_back();
    model::assign_ports(machines);
    EXPECT_EQ(ports_of(machines), (std::vector<std::uint16_t>{47622, 47623, 47621}));
}

TEST(AssignPorts, StopsAtTheTopPort) {
    std::vector<std::uint16_t> ports;
    // Takes 47621 to 65534, which leaves 65535 as the single free port for the last machine.
    for (unsigned p = 47621; p <= 65534; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    ports.push_back(0);
    auto machines = with_ports(ports);
    model::assign_ports(machines);
    EXPECT_EQ(machines.back().local_port, 65535);

    // With 65535 taken as well the search still ends there rather than wrapping.
    machines.emplace_back();
    model::assign_ports(machines);
    // Two machines now share 65535: running out of ports gives a duplicate rather than leaving 0.
    EXPECT_EQ(machines.back().local_port, 65535);
}

TEST(ProxyAddress, EachPortHasAHostOfItsOwnOnLoopback) {
    struct Case {
        std::uint16_t port;
        const char* host;
    };
    // The last two octets are the high and low bytes of the port: 47621 is 186 * 256 + 5. Below
    // 256 the high byte is 0, so the second octet becomes 1 to stay clear of 127.0.0.x.
    const Case cases[] = {
        {47621, "127.0.186.5"},  // 0xBA05
        {47622, "127.0.186.6"},
        {256, "127.0.1.0"},
        {0x1234, "127.0.18.52"},
        {65535, "127.0.255.255"},
        // Low ports keep out of 127.0.0.0/24, where the desk's 127.0.0.1 lives.
        {1, "127.1.0.1"},
        {255, "127.1.0.255"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model::proxy_host(c.port), c.host) << c.port;
        EXPECT_EQ(model::proxy_origin(c.port), std::string("http://") + c.host + ":" + std::to_string(c.port));
    }
    // No two ports share a host, and none is the desk's or outside 127.0.0.0/8.
    std::set<std::uint32_t> seen;
    // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and the loop would
    // never end.
    for (unsigned p = 1; p <= 65535; ++p) {
        const std::uint32_t a = model::proxy_address(static_cast<std::uint16_t>(p));
        ASSERT_EQ(a >> 24, 127u) << p;
        ASSERT_NE(a & 0xFFFFFF00u, 0x7F000000u) << p;
        ASSERT_TRUE(seen.insert(a).second) << p;
    }
}

// A pin counts as valid at 43 characters; the case below with 42 is treated as if no pin were
// stored.
const std::string pin_a(43, 'a');
const std::string pin_b(43, 'b');
const std::string lan_https = "https://192.168.1.20:8443";
const std::string lan_http = "http://192.168.1.20:9091";
const std::string tailnet = "https://pc.tail1.ts.net";

// relay_pin has an effect only together with hid, since without a hid the machine gets no relay
// peer.
model::Machine machine(std::vector<std::string> origins, std::optional<std::string> hid = {},
                       std::optional<std::string> lan_pin = {}, std::string relay_pin = pin_b) {
    model::Machine m;
    for (auto& o : origins) {
        m.routes.emplace_back();
        m.routes.back().id = m.routes.back().origin = o;
    }
    if (hid) m.relay = model::RelayPeer{*hid, relay_pin, "relay"};
    m.lan_pin = std::move(lan_pin);
    return m;
}

struct TargetCase {
    std::string name;
    std::vector<model::Machine> machines;
    std::vector<std::string> origins;
    std::optional<std::string> hid;
    std::optional<std::string> new_pin;
    std::optional<std::size_t> expected;
};

class PairingTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(PairingTarget, FindsTheMachine) {
    const auto& c = GetParam();
    EXPECT_EQ(model::pairing_target(c.machines, c.origins, c.hid, c.new_pin), c.expected);
}

// A hid match wins over an earlier origin match, and a machine with another hid is ruled out
// unless the caller gives none. On an https LAN origin a valid stored pin that differs from the
// new one blocks the match, as private addresses repeat from network to network. The machine can
// still match through another route, such as its tailnet one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairingTarget,
    testing::Values(
        TargetCase{"OriginMatch", {machine({"http://a:1"}), machine({tailnet})}, {"http://x", tailnet}, {}, {}, 1},
        TargetCase{"EarlierMachineWins", {machine({tailnet}), machine({tailnet})}, {tailnet}, {}, {}, 0},
        TargetCase{"NoMatch", {machine({tailnet})}, {"http://other"}, {}, {}, std::nullopt},
        TargetCase{"NoOrigins", {machine({tailnet})}, {}, {}, {}, std::nullopt},
        TargetCase{"EmptyStore", {}, {tailnet}, "h1", pin_a, std::nullopt},
        TargetCase{"HidBeatsEarlierOriginMatch", {machine({tailnet}), machine({}, "h1")}, {tailnet}, "h1", {}, 1},
        TargetCase{"HidComparedExactly", {machine({}, "H1")}, {}, "h1", {}, std::nullopt},
        TargetCase{"OtherHidNeverChosen", {machine({tailnet}, "h2")}, {tailnet}, "h1", {}, std::nullopt},
        TargetCase{"MachineWithoutRelayStillMatches", {machine({tailnet}, "h2"), machine({tailnet})}, {tailnet}, "h1",
                   {}, 1},
        TargetCase{"OtherHidMatchesWhenNoHidGiven", {machine({tailnet}, "h2")}, {tailnet}, {}, {}, 0},
        TargetCase{"SameWifiDifferentPin", {machine({lan_https}, {}, pin_a)}, {lan_https}, {}, pin_b, std::nullopt},
        TargetCase{"SameWifiSamePin", {machine({lan_https}, {}, pin_a)}, {lan_https}, {}, pin_a, 0},
        TargetCase{"SameWifiNoNewPin", {machine({lan_https}, {}, pin_a)}, {lan_https}, {}, {}, 0},
        TargetCase{"SameWifiNoValidStoredPin", {machine({lan_https}, {}, std::string(42, 'a'))}, {lan_https}, {}, pin_b,
                   0},
        TargetCase{"SameWifiRelayPinCounts", {machine({lan_https}, "h2", {}, pin_a)}, {lan_https}, {}, pin_b,
                   std::nullopt},
        TargetCase{"HttpLanMatchesWhateverThePins", {machine({lan_http}, {}, pin_a)}, {lan_http}, {}, pin_b, 0},
        TargetCase{"NextRouteStillCounts", {machine({lan_https, tailnet}, {}, pin_a)}, {tailnet, lan_https}, {}, pin_b,
                   0},
        TargetCase{"MismatchedPinFallsToLaterMachine",
                   {machine({lan_https}, {}, pin_a), machine({lan_https}, {}, pin_b)},
                   {lan_https},
                   {},
                   pin_b,
                   1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
