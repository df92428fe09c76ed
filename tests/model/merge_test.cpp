/*
 * Folds lists of discovered addresses into lists of machines and compares the result with machines
 * written by hand. Each table case gives the machines before, the hits, the hidden entries and the
 * machines expected. The merge changes its list in place, so the test works on a copy and uses the
 * original to tell old ids from new ones. A separate test looks at the real ids, which the table
 * hides behind "new".
 */
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/merge.hpp"

namespace {

using model::Hit;
using model::Machine;
using model::Route;
using K = model::RouteKind;

// The route label is fixed to "Label", the same default that route() uses, so an expected route
// matches without repeating it. A case that cares about the label builds its Hit directly.
Hit hit(std::string origin, std::string group_key, std::string name, std::optional<std::string> dns = std::nullopt,
        K kind = K::lan) {
    return Hit{std::move(origin), "Label", std::move(group_key), std::move(name), std::move(dns), kind};
}

// Routes come out enabled and with certificate checks on, as the merge is expected to make them.
Route route(std::string id, std::string origin, K kind = K::lan, std::string label = "Label") {
    return Route{.id = std::move(id), .kind = kind, .label = std::move(label), .origin = std::move(origin),
                 .enabled = true, .insecure_tls = false};
}

// A machine that existed before the merge. Its port is nonzero, so a merge that reset it would
// fail the comparison.
Machine machine(std::string id, std::string name, std::vector<Route> routes) {
    Machine m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.local_port = 47621;
    m.routes = std::move(routes);
    return m;
}

// A machine that the merge is expected to create. The port is left at its default, because the
// merge does not assign one.
Machine fresh(std::string name, std::optional<std::string> group_key, std::optional<std::string> dns,
              std::vector<Route> routes) {
    Machine m;
    m.id = "new";
    m.name = std::move(name);
    m.group_key = std::move(group_key);
    m.tailscale_dns = std::move(dns);
    m.routes = std::move(routes);
    return m;
}

// Ids the merge made are shown as "new", so expectations can name them.
std::vector<Machine> with_new_ids(std::vector<Machine> machines, const std::vector<Machine>& before) {
    // Built from the machines passed in, since each case starts from a different list.
    std::set<std::string> known;
    for (const auto& m : before) {
        known.insert(m.id);
        for (const auto& r : m.routes) known.insert(r.id);
    }
    for (auto& m : machines) {
        if (!known.contains(m.id)) m.id = "new";
        for (auto& r : m.routes)
            if (!known.contains(r.id)) r.id = "new";
    }
    return machines;
}

// One merge, with its input and the full list expected afterwards. Order counts, both among the
// machines and among the routes of each.
struct Case {
    const char* name;
    std::vector<Machine> machines;
    std::vector<Hit> hits;
    // Holds Tailscale names and origins side by side; a hit is passed over if either of its own is
    // in here.
    model::HiddenSet hidden;
    std::vector<Machine> expected;
};

// The base machines differ in what a hit can match: "box" has only an origin, "tailnet" also has a
// Tailscale name, and "grouped" has an origin, a name and a group key.
std::vector<Case> cases() {
    Machine box = machine("a", "Box", {route("r1", "http://192.168.1.5:9090")});
    Machine tailnet = machine("b", "Tail", {route("r2", "https://b.ts.net", K::tailscale)});
    tailnet.tailscale_dns = "b.ts.net";
    Machine grouped = machine("c", "Home", {route("r3", "http://127.0.0.1:9090", K::local)});
    grouped.group_key = "self";
    grouped.tailscale_dns = "me.ts.net";
    // Copied after the key and name were set, so it keeps the key "self" and loses only the name.
    Machine dismissing = grouped;
    dismissing.dismissed = {"http://127.0.0.1:9091"};
    // Leaves a gap for the hit to fill. The dismissed origin must not come back as a route, yet
    // the hit still matches by key and supplies the name "me.ts.net".
    dismissing.tailscale_dns.reset();

    // Gives a copy with the key or name set. An absent argument leaves the machine's own value
    // alone and does not clear it.
    auto keyed = [](Machine m, std::optional<std::string> key, std::optional<std::string> dns = std::nullopt) {
        if (key) m.group_key = key;
        if (dns) m.tailscale_dns = dns;
        return m;
    };
    // Takes the machine by value, so the base machines stay as they are for later cases.
    auto plus = [](Machine m, Route r) {
        m.routes.push_back(std::move(r));
        return m;
    };

    // A hit goes to the first machine in list order that matches by origin, group key or Tailscale
    // name, whichever it is. With box and tailnet, a hit at box's origin that carries the name
    // "b.ts.net" fits both: box comes first and receives the key and the name, and tailnet stays
    // as it was. A match fills only empty fields, and adds a route only for an origin the machine
    // neither has nor has dismissed. Hidden hits are dropped before matching, so even a known
    // machine gains no key from them.
    return {
        {"no hits change nothing", {box, tailnet}, {}, {}, {box, tailnet}},
        {"one new group gives one machine named after its first hit", {},
         {hit("http://127.0.0.1:9090", "self", "Me", "me.ts.net", K::local),
          hit("https://me.ts.net", "self", "Other name", "me.ts.net", K::tailscale)},
         {},
         {fresh("Me", "self", "me.ts.net",
                {route("new", "http://127.0.0.1:9090", K::local), route("new", "https://me.ts.net", K::tailscale)})}},
        {"a machine added by address gets its group key and no new route", {box},
         {hit("http://192.168.1.5:9090", "host:http://192.168.1.5:9090", "192.168.1.5")}, {},
         {keyed(box, "host:http://192.168.1.5:9090")}},
        {"public hits of one pass join one machine", {},
         {hit("https://one.example", "public", "one.example", std::nullopt, K::public_),
          hit("https://two.example", "public", "two.example", std::nullopt, K::public_)},
         {},
         {fresh("one.example", "public", std::nullopt,
                {route("new", "https://one.example", K::public_), route("new", "https://two.example", K::public_)})}},
        {"a dismissed origin adds no route but fills the name and key", {dismissing},
         {hit("http://127.0.0.1:9091", "self", "Me", "me.ts.net", K::local)}, {},
         {keyed(dismissing, std::nullopt, "me.ts.net")}},
        {"a hidden Tailscale name passes over a new origin", {},
         {hit("https://gone.ts.net", "ts:gone.ts.net", "gone", "gone.ts.net", K::tailscale)}, {"gone.ts.net"}, {}},
        {"a hidden origin passes over a known machine", {box},
         {hit("http://192.168.1.5:9090", "host:http://192.168.1.5:9090", "x")}, {"http://192.168.1.5:9090"}, {box}},
        {"a known group key with a new origin adds an enabled, checked route", {grouped},
         {Hit{"http://127.0.0.1:9091", "Daemon", "self", "Me", std::nullopt, K::local}}, {},
         {plus(grouped, route("new", "http://127.0.0.1:9091", K::local, "Daemon"))}},
        {"an earlier machine matching by origin wins over a later one by Tailscale name", {box, tailnet},
         {hit("http://192.168.1.5:9090", "ts:b.ts.net", "b", "b.ts.net")}, {},
         {keyed(box, "ts:b.ts.net", "b.ts.net"), tailnet}},
        {"an earlier machine matching by group key wins over a later one by Tailscale name",
         {keyed(box, "self"), tailnet},
         {hit("https://b.ts.net:8443", "self", "b", "b.ts.net", K::tailscale)}, {},
         {keyed(plus(keyed(box, "self"), route("new", "https://b.ts.net:8443", K::tailscale)), std::nullopt, "b.ts.net"),
          tailnet}},
        {"a later machine's Tailscale name wins over no match", {box, tailnet},
         {hit("https://b.ts.net:8443", "ts:b.ts.net", "b", "b.ts.net", K::tailscale)}, {},
         {box, keyed(plus(tailnet, route("new", "https://b.ts.net:8443", K::tailscale)), "ts:b.ts.net")}},
        {"names and keys already set are kept", {grouped},
         {hit("http://127.0.0.1:9090", "host:x", "X", "other.ts.net", K::local)}, {}, {grouped}},
        {"hits without a Tailscale name never match an absent one", {box},
         {hit("http://10.0.0.2:9090", "host:http://10.0.0.2:9090", "10.0.0.2")}, {},
         {box, fresh("10.0.0.2", "host:http://10.0.0.2:9090", std::nullopt, {route("new", "http://10.0.0.2:9090")})}},
        {"hit order decides the order of new machines and routes", {},
         {hit("http://10.0.0.3:9090", "host:3", "three"), hit("http://10.0.0.1:9090", "host:1", "one"),
          hit("http://10.0.0.4:9090", "host:3", "four")},
         {},
         {fresh("three", "host:3", std::nullopt, {route("new", "http://10.0.0.3:9090"), route("new", "http://10.0.0.4:9090")}),
          fresh("one", "host:1", std::nullopt, {route("new", "http://10.0.0.1:9090")})}},
        {"a new machine's name is taken unchanged", {},
         {hit("http://10.0.0.5:9090", "host:5", "  odd\tname  ")}, {},
         {fresh("  odd\tname  ", "host:5", std::nullopt, {route("new", "http://10.0.0.5:9090")})}},
    };
}

// Lets GoogleTest show the case name on failure instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Needs no members, since each case carries its whole input.
class Merge : public testing::TestWithParam<Case> {};

TEST_P(Merge, FoldsHitsIntoMachines) {
    const auto& c = GetParam();
    // A copy, because the merge writes into the list and the original is still needed to recognise
    // old ids.
    auto machines = c.machines;
    model::merge_discoveries(machines, c.hits, c.hidden);
    EXPECT_EQ(with_new_ids(machines, c.machines), c.expected);
}

// The prefix makes this suite "Table/Merge", so it does not collide with the plain "Merge" suite
// of the test below.
INSTANTIATE_TEST_SUITE_P(Table, Merge, testing::ValuesIn(cases()), [](const auto& info) {
    std::string name;
    // Spaces and punctuation become underscores, as GoogleTest allows neither in names.
    for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// Two hits with one group key must give one machine with two routes. The last check compares
// lengths before text because the counter in an id has no padding: 15 ends in "f" and 16 in "10",
// and by text alone the later id would sort first.
TEST(Merge, NewIdsAreFreshAndTheMachineComesBeforeItsRoute) {
    std::vector<Machine> machines;
    model::merge_discoveries(machines,
                             {hit("http://10.0.0.1:9090", "host:1", "one"), hit("http://10.0.0.2:9090", "host:1", "one")},
                             {});
    // These size checks stop the test before an index could run past the end.
    ASSERT_EQ(machines.size(), 1u);
    const auto& m = machines[0];
    ASSERT_EQ(m.routes.size(), 2u);
    EXPECT_NE(m.routes[0].id, m.routes[1].id);
    EXPECT_NE(m.id, m.routes[0].id);
    // Still 0: whoever calls the merge has to give new machines a port.
    EXPECT_EQ(m.local_port, 0);
    // A discovery alone must not set any of the user's choices or pairing data.
    EXPECT_FALSE(m.pin || m.accept_origin || m.relay || m.lan_pin);
    // Same millisecond or not, the counter part keeps the machine's id below its route's.
    EXPECT_TRUE(m.id.size() < m.routes[0].id.size() || m.id < m.routes[0].id);
}

}  // namespace
