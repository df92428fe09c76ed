/*
 * Tests the steps of a scan that need no network: choosing the origins to probe, adding failures
 * for Tailscale routes, and telling which machine each answer belongs to. Small builders make
 * stores, nodes and probe results by hand, and two tables of cases feed the parameterized suites.
 * The expected values are whole lists, so the order of entries is checked along with their
 * content. The name of a case serves both as its test name and as its text in failure messages.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan/candidates.hpp"

namespace {

using K = model::RouteKind;
using net::Trust;
using scan::Candidate;

// Given to a machine as its lan_pin and expected back inside Trust::pinned, so both places must
// use the same value.
const std::string pin(43, 'P');

model::Route route(std::string origin, K kind, bool enabled = true, bool insecure = false) {
    // The initializers run in the order written, so the id is built from origin before origin is
    // moved away. A field that reads origin after the move would get an unspecified string.
    return model::Route{.id = "id-" + origin, .kind = kind, .label = "L", .origin = std::move(origin),
                        .enabled = enabled, .insecure_tls = insecure};
}

model::Machine machine(std::vector<model::Route> routes) {
    model::Machine m;
    m.id = "m";
    m.name = "M";
    m.routes = std::move(routes);
    return m;
}

tailscale::Node node(std::string dns, std::string name, std::vector<std::string> ips, bool online, bool is_self) {
    return tailscale::Node{std::move(dns), std::move(name), "linux", std::move(ips), online, is_self};
}

// running and stopped differ in the state text and in the last flag. Tests that need the two
// states compared can pass the same nodes to both.
tailscale::Status running(std::vector<tailscale::Node> nodes) { return {"Running", std::move(nodes), true, true}; }
tailscale::Status stopped(std::vector<tailscale::Node> nodes = {}) { return {"Stopped", std::move(nodes), true, false}; }

Candidate verified(std::string origin) { return {std::move(origin), Trust::verified()}; }

TEST(CandidateList, KeepsTheFirstEntryAndSkipsEmptyOrigins) {
    scan::CandidateList list;
    list.add("http://a", Trust::any_cert());
    list.add("", Trust::verified());
    list.add("http://b", Trust::verified());
    list.add("http://a", Trust::verified());
    EXPECT_EQ(list.items(), (std::vector<Candidate>{{"http://a", Trust::any_cert()}, verified("http://b")}));
}

struct CandidatesCase {
    const char* name;
    model::Store store;
    tailscale::Status status;
    std::vector<std::string> public_origins;
    std::vector<Candidate> expected;
};

std::vector<CandidatesCase> candidates_cases() {
    model::Store saved;
    // The saved routes include the awkward ones: an empty origin, which must be skipped, and a
    // disabled route that accepts any certificate, which must still be listed.
    model::Machine wifi = machine({route("https://192.168.1.9:9443", K::lan), route("http://127.0.0.1:9091", K::local),
                                   route("https://pc.ts.net", K::tailscale), route("", K::custom),
                                   route("https://box.example", K::public_, false, true)});
    // The pin applies to this machine's LAN route only. Its local and Tailscale routes are
    // expected with verified trust, and so is the LAN route of the other machine, which has no
    // pin.
    wifi.lan_pin = pin;
    // box.example is saved a second time, now without insecure_tls. The first machine's any_cert
    // must win, and the origin must appear once.
    model::Machine other = machine({route("https://box.example", K::public_), route("http://10.0.0.2:9090", K::lan)});
    saved.machines = {wifi, other};

    const auto nodes = std::vector{node("me.ts.net", "Me", {"100.64.0.1", "100.64.0.2"}, false, true),
                                   node("on.ts.net", "On", {"100.64.0.3"}, true, false),
                                   node("off.ts.net", "Off", {"100.64.0.4"}, false, false)};
    // Saved routes come first, then the local ports 9090 and 9091. A port already saved keeps its
    // earlier place: 9091 comes with the saved routes in the second case, so only 9090 follows
    // them. Public origins are taken as given, spaces included, and a repeated one is dropped.
    // While Tailscale runs, each address of the own node gives two origins, so two addresses give
    // four.
    return {
        {"nothing saved, Tailscale missing", {}, tailscale::Status::unavailable("missing"), {},
         {verified("http://127.0.0.1:9090"), verified("http://127.0.0.1:9091")}},
        {"saved routes first, each origin once with its first trust, Tailscale ones only while running", saved,
         stopped(nodes), {"https://pub.example", " not normalised ", "http://127.0.0.1:9090"},
         {{"https://192.168.1.9:9443", Trust::pinned(pin)}, verified("http://127.0.0.1:9091"),
          {"https://box.example", Trust::any_cert()}, verified("http://10.0.0.2:9090"), verified("http://127.0.0.1:9090"),
          verified("https://pub.example"), verified(" not normalised ")}},
        {"running: own name and addresses, then online peers", saved, running(nodes), {},
         {{"https://192.168.1.9:9443", Trust::pinned(pin)}, verified("http://127.0.0.1:9091"),
          verified("https://pc.ts.net"), {"https://box.example", Trust::any_cert()}, verified("http://10.0.0.2:9090"),
          verified("http://127.0.0.1:9090"), verified("https://me.ts.net"), verified("http://100.64.0.1:9090"),
          verified("http://100.64.0.1:9091"), verified("http://100.64.0.2:9090"), verified("http://100.64.0.2:9091"),
          verified("https://on.ts.net")}},
        {"running with an own node without a DNS name adds nothing of it", {},
         running({node("", "Me", {"100.64.0.1"}, true, true), node("on.ts.net", "On", {}, true, false)}), {},
         {verified("http://127.0.0.1:9090"), verified("http://127.0.0.1:9091"), verified("https://on.ts.net")}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CandidatesCase. Without it a failure would print the case as raw bytes.
void PrintTo(const CandidatesCase& c, std::ostream* os) { *os << c.name; }

class Candidates : public testing::TestWithParam<CandidatesCase> {};

TEST_P(Candidates, AreListedInOrder) {
    const auto& c = GetParam();
    EXPECT_EQ(scan::candidates(c.store, c.status, c.public_origins), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Candidates, testing::ValuesIn(candidates_cases()), [](const auto& info) {
    std::string name;
    // Test names may hold only letters, digits and underscores, so "nothing saved, Tailscale
    // missing" becomes "nothing_saved__Tailscale_missing". Two cases that differ only in
    // punctuation would collide. The cast is needed because isalnum is undefined for negative char
    // values.
    for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

model::Probe ok() {
    return model::Probe{
        .ok = true, .latency_ms = 5, .error = std::nullopt, .version = std::string("1.0"), .tls_error = false};
}
model::Probe failed() {
    return model::Probe{
        .ok = false, .latency_ms = 3, .error = std::string("refused"), .version = std::nullopt, .tls_error = false};
}

TEST(TailscaleFailures, MarkSavedTailscaleRoutesOnlyWhileStoppedAndUnanswered) {
    model::Store store;
    // Both origins occur in both machines, so the result also shows that a shared origin gets a
    // single entry. The address is saved once as a Tailscale route and once as a LAN route.
    store.machines = {machine({route("https://pc.ts.net", K::tailscale, false), route("http://100.64.0.9:9090", K::tailscale)}),
                      machine({route("http://100.64.0.9:9090", K::lan), route("https://pc.ts.net", K::tailscale)})};
    const model::Probe down{.ok = false, .latency_ms = 0, .error = std::string("Tailscale is not running"),
                            .version = std::nullopt, .tls_error = false};

    scan::Results results{{"http://100.64.0.9:9090", ok()}};
    scan::add_tailscale_failures(results, store, stopped());
    // The address answered, so its success stays even though Tailscale is stopped. pc.ts.net has
    // no result yet and gets the failure, appended at the end.
    EXPECT_EQ(results, (scan::Results{{"http://100.64.0.9:9090", ok()}, {"https://pc.ts.net", down}}));

    scan::Results while_running{{"http://100.64.0.9:9090", failed()}};
    scan::add_tailscale_failures(while_running, store, running({}));
    // While Tailscale runs nothing is added: pc.ts.net stays absent, and the failure of the
    // address keeps its own error text.
    EXPECT_EQ(while_running, (scan::Results{{"http://100.64.0.9:9090", failed()}}));
}

struct HitCase {
    const char* name;
    scan::Results results;
    tailscale::Status status;
    std::vector<model::Hit> expected;
};

model::Hit hit(std::string origin, K kind, std::string label, std::string key, std::string name,
               std::optional<std::string> dns = std::nullopt) {
    // The helper takes kind second, while Hit stores it last, so the arguments are reordered here.
    // Leaving out dns means that no DNS name is expected.
    return model::Hit{std::move(origin), std::move(label), std::move(key), std::move(name), std::move(dns), kind};
}

std::vector<HitCase> hit_cases() {
    // The last node shares its DNS name with this computer but is not the own node. An answer from
    // me.ts.net must still go to "self" under the name "Me", not "Shadow".
    const auto status = running({node("me.ts.net", "Me", {"100.64.0.1"}, true, true),
                                 node("peer.ts.net", "Peer", {"100.64.0.2"}, true, false),
                                 node("me.ts.net", "Shadow", {}, true, false)});
    return {
        {"local answers belong to this computer",
         {{"http://127.0.0.1:9090", ok()}, {"http://localhost:9091", ok()}, {"http://127.0.0.1:1", failed()}}, status,
         {hit("http://127.0.0.1:9090", K::local, "Local", "self", "Me", "me.ts.net"),
          hit("http://localhost:9091", K::local, "Daemon", "self", "Me", "me.ts.net")}},
        {"without an own node this computer is named generically", {{"http://127.0.0.1:9090", ok()}},
         tailscale::Status::unavailable("missing"),
         {hit("http://127.0.0.1:9090", K::local, "Local", "self", "This computer")}},
        {"an own node without name or DNS name", {{"http://127.0.0.1:9090", ok()}},
         running({node("", "", {}, true, true)}),
         {hit("http://127.0.0.1:9090", K::local, "Local", "self", "This computer")}},
        {"Tailscale names and addresses",
         {{"https://peer.ts.net", ok()}, {"https://me.ts.net", ok()}, {"http://100.64.0.1:9091", ok()},
          {"http://100.64.0.2:9090", ok()}, {"https://gone.ts.net", ok()}, {"https://peer.ts.net.", ok()}},
         status,
         {hit("https://peer.ts.net", K::tailscale, "Tailscale", "ts:peer.ts.net", "Peer", "peer.ts.net"),
          hit("https://me.ts.net", K::tailscale, "Tailscale", "self", "Me", "me.ts.net"),
          hit("http://100.64.0.1:9091", K::tailscale, "Tailscale IP", "self", "Me", "me.ts.net"),
          hit("http://100.64.0.2:9090", K::tailscale, "Tailscale IP", "ts:http://100.64.0.2:9090", "100.64.0.2"),
          hit("https://gone.ts.net", K::tailscale, "Tailscale", "ts:https://gone.ts.net", "gone.ts.net"),
          hit("https://peer.ts.net.", K::tailscale, "Tailscale", "ts:https://peer.ts.net.", "peer.ts.net")}},
        {"public answers without a local one group together",
         {{"https://one.example", ok()}, {"https://two.example:8443", ok()}, {"http://127.0.0.1:9091", failed()}},
         status,
         {hit("https://one.example", K::public_, "Public", "public", "one.example"),
          hit("https://two.example:8443", K::public_, "Public", "public", "two.example")}},
        {"public answers join this computer when a local one answered",
         {{"https://one.example", ok()}, {"http://127.0.0.1:9091", ok()}}, status,
         {hit("https://one.example", K::public_, "Public", "self", "Me", "me.ts.net"),
          hit("http://127.0.0.1:9091", K::local, "Daemon", "self", "Me", "me.ts.net")}},
        {"LAN and custom answers are their own hosts",
         {{"http://192.168.1.5:9090", ok()}, {"http://pc.example:9090", ok()}}, status,
         {hit("http://192.168.1.5:9090", K::lan, "LAN", "host:http://192.168.1.5:9090", "192.168.1.5"),
          hit("http://pc.example:9090", K::custom, "Custom", "host:http://pc.example:9090", "pc.example")}},
        {"an origin that does not parse", {{"not an origin", ok()}}, status,
         {hit("not an origin", K::custom, "Custom", "host:not an origin", "Machine")}},
        {"failures give no hits", {{"http://192.168.1.5:9090", failed()}}, status, {}},
    };
}

void PrintTo(const HitCase& c, std::ostream* os) { *os << c.name; }

class Hits : public testing::TestWithParam<HitCase> {};

TEST_P(Hits, SayWhichMachineEachAnswerBelongsTo) {
    const auto& c = GetParam();
    // Hits come in the order of the results, with the failed ones left out.
    EXPECT_EQ(scan::hits_from(c.results, c.status), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Hits, testing::ValuesIn(hit_cases()), [](const auto& info) {
    std::string name;
    for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

}  // namespace
