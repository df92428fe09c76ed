/*
 * Checks how a machine's route is chosen from probe results, how a single route is scored, how a
 * choice's reason is spelled, and which certificate trust a route gets. The choice cases put
 * routes and an optional pin into a machine, pass a probe table keyed by origin, and compare both
 * the chosen id and the reason. The score table gives the arithmetic behind those choices, so a
 * change to the scoring has to be carried through both. The trust table is separate and works from
 * the machine's pins and the route's origin.
 */
#include "model/route_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using model::ChoiceReason;
using model::RouteKind;

model::Route route(std::string id, RouteKind kind, std::string origin, bool enabled = true) {
    model::Route r;
    r.id = std::move(id);
    r.kind = kind;
    r.origin = std::move(origin);
    r.enabled = enabled;
    return r;
}

model::Probe ok(std::uint32_t latency) {
    model::Probe p;
    p.ok = true;
    p.latency_ms = latency;
    return p;
}

// With a latency of 5 this probe would beat slower good ones if ok were not checked, so the cases
// notice a chooser that ranks by latency alone.
model::Probe failed() {
    model::Probe p;
    p.latency_ms = 5;
    p.error = "refused";
    return p;
}

const std::string pin_a(43, 'a');
const std::string pin_b(43, 'b');

// probes is keyed by a route's origin while pin holds a route id, and both are compared exactly.
// An empty expected means that no route can be used.
struct ChooseCase {
    std::string name;
    std::vector<model::Route> routes;
    model::ProbeTable probes;
    std::optional<std::string> pin;
    bool use_tailscale;
    std::optional<model::Choice> expected;
};

class Choose : public testing::TestWithParam<ChooseCase> {};

TEST_P(Choose, PicksTheRoute) {
    const auto& c = GetParam();
    model::Machine m;
    m.routes = c.routes;
    m.pin = c.pin;
    EXPECT_EQ(model::choose(m, c.probes, c.use_tailscale), c.expected);
}

const auto lan1 = route("lan1", RouteKind::lan, "http://192.168.1.20:9090");
const auto lan2 = route("lan2", RouteKind::lan, "http://192.168.1.21:9090");
// Port 9091 scores one point better than other ports, which is what decides a tie against lan1.
const auto lan_daemon = route("lan9091", RouteKind::lan, "http://192.168.1.22:9091");
const auto local = route("local", RouteKind::local, "http://127.0.0.1:9090");
const auto pub = route("pub", RouteKind::public_, "https://pc.example.com");
const auto ts = route("ts", RouteKind::tailscale, "https://pc.tail1.ts.net");
// A disabled route is passed over even when its probe is the fastest or the pin names it.
const auto lan_off = route("off", RouteKind::lan, "http://192.168.1.30:9091", false);

model::Choice automatic(std::string id) { return {std::move(id), ChoiceReason::auto_}; }

// The lowest score wins, and on equal scores the earlier route. With lan1 at 91 ms and pub at 10
// ms the scores are 1'000'092 and 1'000'091, so pub wins; at 90 ms both are 1'000'091 and lan1
// stays. A pinned route that is usable wins whatever its score. If it exists but cannot be used,
// the best other route is returned as pin_skipped, while a pin that names no route counts as no
// pin, so the reason is auto.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choose,
    testing::Values(
        ChooseCase{"LocalBeatsFasterLan", {lan1, local}, {{lan1.origin, ok(3)}, {local.origin, ok(900)}}, {}, true,
                   automatic("local")},
        ChooseCase{"TailscaleBeatsPublicWithinEighty", {pub, ts}, {{pub.origin, ok(10)}, {ts.origin, ok(85)}}, {},
                   true, automatic("ts")},
        ChooseCase{"PublicWhenTailscaleOff", {pub, ts}, {{pub.origin, ok(10)}, {ts.origin, ok(85)}}, {}, false,
                   automatic("pub")},
        ChooseCase{"PublicMoreThanEightyFaster", {lan1, pub}, {{lan1.origin, ok(91)}, {pub.origin, ok(10)}}, {}, true,
                   automatic("pub")},
        ChooseCase{"EqualScoreKeepsEarlier", {lan1, pub}, {{lan1.origin, ok(90)}, {pub.origin, ok(10)}}, {},
                   true, automatic("lan1")},
        ChooseCase{"DaemonPortWinsATie", {lan1, lan_daemon}, {{lan1.origin, ok(7)}, {lan_daemon.origin, ok(7)}}, {},
                   true, automatic("lan9091")},
        ChooseCase{"EqualScoresEarlierWins", {lan2, lan1}, {{lan1.origin, ok(7)}, {lan2.origin, ok(7)}}, {}, true,
                   automatic("lan2")},
        ChooseCase{"UnprobedFailedAndDisabledNeverChosen",
                   {local, lan1, lan_off, lan2},
                   {{lan1.origin, failed()}, {lan_off.origin, ok(1)}, {lan2.origin, ok(500)}},
                   {},
                   true,
                   automatic("lan2")},
        ChooseCase{"PinnedUsableWinsOverFaster", {lan1, lan2}, {{lan1.origin, ok(1)}, {lan2.origin, ok(400)}}, "lan2",
                   true, model::Choice{"lan2", ChoiceReason::pinned}},
        ChooseCase{"PinnedDisabledSkipped", {lan_off, lan1}, {{lan_off.origin, ok(1)}, {lan1.origin, ok(50)}}, "off",
                   true, model::Choice{"lan1", ChoiceReason::pin_skipped}},
        ChooseCase{"PinnedFailedSkipped", {lan1, lan2}, {{lan1.origin, failed()}, {lan2.origin, ok(50)}}, "lan1",
                   true, model::Choice{"lan2", ChoiceReason::pin_skipped}},
        ChooseCase{"PinnedUnprobedSkipped", {lan1, lan2}, {{lan2.origin, ok(50)}}, "lan1", true,
                   model::Choice{"lan2", ChoiceReason::pin_skipped}},
        ChooseCase{"PinnedTailscaleWhileOff", {ts, lan1}, {{ts.origin, ok(1)}, {lan1.origin, ok(50)}}, "ts", false,
                   model::Choice{"lan1", ChoiceReason::pin_skipped}},
        ChooseCase{"PinnedTailscaleWhileOffAndNothingElse", {ts}, {{ts.origin, ok(1)}}, "ts", false, std::nullopt},
        ChooseCase{"PinOfAMissingRouteIsAuto", {lan1}, {{lan1.origin, ok(5)}}, "gone", true, automatic("lan1")},
        ChooseCase{"PinIsComparedExactly", {lan1, lan2}, {{lan1.origin, ok(1)}, {lan2.origin, ok(9)}}, "LAN2", true,
                   automatic("lan1")},
        ChooseCase{"NothingUsable", {lan1, lan2}, {{lan1.origin, failed()}}, {}, true, std::nullopt},
        ChooseCase{"NothingUsableAlsoWhenPinned", {lan1, lan2}, {{lan1.origin, failed()}}, "lan1", true, std::nullopt},
        ChooseCase{"NoRoutes", {}, {}, "lan1", true, std::nullopt},
        ChooseCase{"ProbeKeyIsTheExactOrigin", {lan1}, {{lan1.origin + "/", ok(1)}}, {}, true, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// best returns just the route id, without a reason, and no value for an empty list.
TEST(Best, SameAsChooseWithoutPin) {
    model::ProbeTable probes{{lan1.origin, ok(30)}, {lan2.origin, ok(20)}};
    EXPECT_EQ(model::best({lan1, lan2}, probes, true), "lan2");
    EXPECT_EQ(model::best({}, probes, true), std::nullopt);
}

TEST(RouteScore, Table) {
    struct Case {
        model::Route route;
        std::uint32_t latency;
        std::uint64_t score;
    };
    // The score is the latency, plus 1 unless the port is 9091, plus 1'000'000 for the kinds here
    // other than local, plus 80 for public. So "d" is 5 + 1 + 1'000'000 + 80 = 1'000'086. A local
    // route at 900 ms scores 901 and still beats a LAN route at 3 ms. The last case exceeds 32
    // bits, so the sum has to be done in 64.
    const Case cases[] = {
        {route("a", RouteKind::local, "http://127.0.0.1:9091"), 3, 3},
        {route("b", RouteKind::local, "http://127.0.0.1:9090"), 3, 4},
        {route("c", RouteKind::lan, "http://192.168.1.20:9090"), 40, 1'000'041},
        {route("d", RouteKind::public_, "https://example.com"), 5, 1'000'086},
        {route("e", RouteKind::public_, "https://example.com:9091"), 5, 1'000'085},
        {route("f", RouteKind::custom, "http://x.example"), 0xFFFFFFFF, 0xFFFFFFFFull + 1'000'001},
    };
    for (const auto& c : cases) EXPECT_EQ(model::route_score(c.route, ok(c.latency)), c.score) << c.route.origin;
}

TEST(ReasonText, Names) {
    EXPECT_EQ(model::reason_text(ChoiceReason::pinned), "pinned");
    EXPECT_EQ(model::reason_text(ChoiceReason::auto_), "auto");
    EXPECT_EQ(model::reason_text(ChoiceReason::pin_skipped), "pin_skipped");
}

TEST(RouteTrust, Table) {
    struct Case {
        std::string name;
        std::optional<std::string> lan_pin;
        std::optional<std::string> relay_pin;
        std::string origin;
        bool insecure;
        model::Trust trust;
    };
    // One character short of a valid pin, so it is skipped as if it were not set.
    const std::string short_pin(42, 'c');
    // For an https origin on a private LAN address the first valid pin decides, lan_pin before the
    // relay pin, and insecure_tls is ignored even when neither is valid. For the other origins the
    // pins play no part: insecure_tls gives any_cert, and without it the certificate is verified.
    const Case cases[] = {
        {"same wifi takes the lan pin over insecure", pin_a, {}, "https://192.168.1.20:8443", true,
         model::Trust::pinned(pin_a)},
        {"lan pin before relay pin", pin_a, pin_b, "https://10.0.0.5", false, model::Trust::pinned(pin_a)},
        {"short lan pin passed over for relay pin", short_pin, pin_b, "https://172.16.0.9", false,
         model::Trust::pinned(pin_b)},
        {"no valid pin anywhere", short_pin, "bad", "https://192.168.1.20:8443", true, model::Trust::verified()},
        {"no pin at all", {}, {}, "https://192.168.1.20:8443", false, model::Trust::verified()},
        {"link-local is not same wifi", pin_a, {}, "https://169.254.1.1", true, model::Trust::any_cert()},
        {"http lan honours insecure", pin_a, {}, "http://192.168.1.20:9091", true, model::Trust::any_cert()},
        {"public route ignores the pin", pin_a, pin_b, "https://example.com", false, model::Trust::verified()},
        {"public route trusted by user", pin_a, {}, "https://example.com", true, model::Trust::any_cert()},
        {"tailscale address", {}, pin_b, "https://100.100.1.2", false, model::Trust::verified()},
    };
    for (const auto& c : cases) {
        model::Machine m;
        m.lan_pin = c.lan_pin;
        // A case without a relay pin leaves the machine with no relay peer at all, not with an
        // empty pin.
        if (c.relay_pin) m.relay = model::RelayPeer{"h", *c.relay_pin, "r"};
        // The kind is lan in each case, even for example.com, so the differing results show that
        // the origin's address decides, not the kind.
        model::Route r = route("r", RouteKind::lan, c.origin);
        r.insecure_tls = c.insecure;
        EXPECT_EQ(model::route_trust(m, r), c.trust) << c.name;
    }
}

}  // namespace
