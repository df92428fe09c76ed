/*
 * Checks each store edit by running it on a known store and comparing the whole store afterwards
 * with one changed by hand. A table row carries the edit, the expected outcome and the expected
 * change, and a single parameterised test runs them all. Both sides start from their own copy of
 * the same starting store, so rows share no state and can run in any order. Ids that the edit made
 * are rewritten to "new" before the comparison, because their real values differ from run to run.
 */
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/stores.hpp"
#include "model/edits.hpp"

namespace {

using model::Machine;
using model::Route;
using model::Store;
using K = model::RouteKind;

using fakes::machine;
using fakes::route;

// The shared three machines, with one more origin hidden.
Store before() {
    // Rows rely on the shape of this store: machine "a" comes first with routes r1, r2 and r3 and
    // is pinned to r1, "b" is named "Machine", and "c" comes last, is named "Empty" and has no
    // routes. Changing the shared machines means going through the expectations below as well.
    Store s = fakes::three_machines();
    // This is also the origin of route r2 on "a". Hiding it beforehand lets delete_machine show
    // that it adds no duplicate, and gives add_peer something to unhide. It has to stay last,
    // since one expectation removes it with pop_back.
    s.hidden.push_back("https://box.tail1.ts.net");
    return s;
}

// Ids an edit made read "new", so that expectations can name them.
Store with_new_ids(Store store) {
    // An id is known if the starting store has it on a machine or on a route; both kinds go into
    // one set.
    std::set<std::string> known;
    // The loop binds to a member of the temporary store, which keeps that store alive until the
    // loop ends.
    for (const auto& m : before().machines) {
        known.insert(m.id);
        for (const auto& r : m.routes) known.insert(r.id);
    }
    // Existing ids are left alone, so an edit that replaced the id of an old machine or route
    // would still fail the comparison. Two new ids both become "new", so a clash between them
    // would not show here.
    for (auto& m : store.machines) {
        if (!known.contains(m.id)) m.id = "new";
        for (auto& r : m.routes)
            if (!known.contains(r.id)) r.id = "new";
    }
    return store;
}

// A new route as the edits make it: enabled, certificate checks on, the default label.
Route made(K kind, std::string origin, std::string label) {
    // The parameters take the origin before the label, but Route holds the label before the
    // origin, so the two swap places here.
    return Route{"new", kind, std::move(label), std::move(origin), true, false};
}

// An edit's result: its message, or what it gave ("" for nothing).
using Outcome = Result<std::string>;
// Most edits return only success or failure, while trust_route and add_peer also return a string.
// Turning a plain success into "" lets every row use one function type.
Outcome gave(Status done) {
    if (!done) return fail(done.error());
    return std::string();
}

// One table entry. The edit gets the store under test, and the change gets a separate fresh store,
// so an expectation is always written against the starting state and not against what the edit
// left behind.
struct Row {
    const char* name;
    std::function<Outcome(Store&)> edit;
    // Whether this holds a value decides which branch the test takes: a string to compare with, or
    // an error whose message must match.
    Outcome outcome;
    std::function<void(Store&)> change;  // from the store before to the one expected; null: none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure output,
// in place of a dump of the struct's bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Messages are compared in full, so a change of wording in the edits has to be repeated here.
const char* no_machine = "That machine is not on the desk.";
const char* no_route = "That route is not on this machine.";

// Rows are grouped by edit, normally the successful cases first and then the failures. A failing
// row usually has a null change, which demands that the store is untouched. In the first row "
// Den\x07 PC  " loses its outer spaces and the control character and becomes "Den PC", while an
// empty name becomes "Machine".
std::vector<Row> rows() {
    return {
        {"rename sanitises", [](Store& s) { return gave(model::rename_machine(s, "a", "  Den\x07 PC  ")); }, "",
         [](Store& s) { machine(s, "a").name = "Den PC"; }},
        {"rename to nothing", [](Store& s) { return gave(model::rename_machine(s, "a", "")); }, "",
         [](Store& s) { machine(s, "a").name = "Machine"; }},
        {"rename of a missing machine", [](Store& s) { return gave(model::rename_machine(s, "zz", "X")); },
         fail(no_machine), nullptr},

        {"set_pin", [](Store& s) { return gave(model::set_pin(s, "a", "r2")); }, "",
         [](Store& s) { machine(s, "a").pin = "r2"; }},
        {"set_pin none unpins", [](Store& s) { return gave(model::set_pin(s, "a", std::nullopt)); }, "",
         [](Store& s) { machine(s, "a").pin.reset(); }},
        {"set_pin another machine's route", [](Store& s) { return gave(model::set_pin(s, "a", "r4")); },
         fail(no_route), nullptr},
        {"set_pin on a missing machine", [](Store& s) { return gave(model::set_pin(s, "zz", "r1")); },
         fail(no_machine), nullptr},

        {"set_route_enabled", [](Store& s) { return gave(model::set_route_enabled(s, "a", "r2", false)); }, "",
         [](Store& s) { machine(s, "a").routes[1].enabled = false; }},
        {"set_route_enabled missing route", [](Store& s) { return gave(model::set_route_enabled(s, "a", "r4", false)); },
         fail(no_route), nullptr},
        {"set_route_enabled missing machine",
         [](Store& s) { return gave(model::set_route_enabled(s, "zz", "r1", false)); }, fail(no_machine), nullptr},

        {"set_accept_origin", [](Store& s) { return gave(model::set_accept_origin(s, "b", "http://web.example")); },
         "", [](Store& s) { machine(s, "b").accept_origin = "http://web.example"; }},
        {"set_accept_origin none clears",
         [](Store& s) {
             // The origin is set first so that there is something to clear. The starting store has
             // none on "b", so the expected change is null.
             machine(s, "b").accept_origin = "http://web.example";
             return gave(model::set_accept_origin(s, "b", std::nullopt));
         },
         "", nullptr},
        {"set_accept_origin missing machine", [](Store& s) { return gave(model::set_accept_origin(s, "zz", "x")); },
         fail(no_machine), nullptr},

        {"delete_route of the pinned route dismisses its origin",
         [](Store& s) { return gave(model::delete_route(s, "a", "r1")); }, "",
         [](Store& s) {
             // Route r1 is both the first route and the pinned one. Deleting it must also clear
             // the pin, which would otherwise name a route that no longer exists, and must record
             // the origin as dismissed.
             auto& m = machine(s, "a");
             m.routes.erase(m.routes.begin());
             m.pin.reset();
             m.dismissed.push_back("http://192.168.1.5:9090");
         }},
        {"delete_route of another route keeps the pin", [](Store& s) { return gave(model::delete_route(s, "a", "r2")); },
         "",
         [](Store& s) {
             // Here r2 goes, in second place, and the pin is deliberately not touched: it still
             // names r1. The origin is dismissed just as for a pinned route.
             auto& m = machine(s, "a");
             m.routes.erase(m.routes.begin() + 1);
             m.dismissed.push_back("https://box.tail1.ts.net");
         }},
        {"delete_route missing route", [](Store& s) { return gave(model::delete_route(s, "a", "r4")); },
         fail(no_route), nullptr},
        {"delete_route missing machine", [](Store& s) { return gave(model::delete_route(s, "zz", "r1")); },
         fail(no_machine), nullptr},

        {"delete_machine hides its name and origins once",
         [](Store& s) { return gave(model::delete_machine(s, "a")); }, "",
         [](Store& s) {
             // Machine "a" is the first in the list.
             s.machines.erase(s.machines.begin());
             s.hidden.insert(s.hidden.end(),
                             {"box.tail1.ts.net", "http://192.168.1.5:9090", "https://192.168.1.5:9443"});
         }},
        {"delete_machine without routes", [](Store& s) { return gave(model::delete_machine(s, "c")); }, "",
         [](Store& s) { s.machines.pop_back(); }},
        {"delete_machine missing", [](Store& s) { return gave(model::delete_machine(s, "zz")); }, fail(no_machine),
         nullptr},

        {"trust_route gives the origin", [](Store& s) { return model::trust_route(s, "a", "r2"); },
         "https://box.tail1.ts.net", [](Store& s) { machine(s, "a").routes[1].insecure_tls = true; }},
        {"trust_route refuses a same-Wi-Fi address", [](Store& s) { return model::trust_route(s, "a", "r3"); },
         fail("A same-Wi-Fi address accepts only the PC's own certificate, the one its pairing link names. "
              "Pair again with a new link from that PC."),
         nullptr},
        {"trust_route missing route", [](Store& s) { return model::trust_route(s, "b", "r1"); }, fail(no_route),
         nullptr},

        {"add_route takes the origin out of hidden and dismissed",
         [](Store& s) { return gave(model::add_route(s, "a", "http://10.0.0.7:9090", K::custom)); }, "",
         [](Store& s) {
             s.hidden = {"gone.tail1.ts.net", "https://box.tail1.ts.net"};
             auto& m = machine(s, "a");
             // The added origin was the only dismissed one on "a", so the list ends up empty.
             m.dismissed.clear();
             m.routes.push_back(made(K::custom, "http://10.0.0.7:9090", "Custom"));
         }},
        {"add_route of an origin the machine has",
         [](Store& s) { return gave(model::add_route(s, "a", "http://192.168.1.5:9090", K::public_)); }, "", nullptr},
        {"add_route to a missing machine still unhides",
         [](Store& s) { return gave(model::add_route(s, "zz", "http://10.0.0.7:9090", K::lan)); }, fail(no_machine),
         [](Store& s) { s.hidden = {"gone.tail1.ts.net", "https://box.tail1.ts.net"}; }},

        {"add_machine of an origin a machine named Machine has renames it",
         [](Store& s) {
             // The origin already belongs to "b", so no machine is added. Its name is the fallback
             // "Machine", which gives way to the name supplied. The row reports plain success and
             // leaves the checking to the store comparison.
             model::add_machine(s, "http://pc.example:9090", K::lan, "Den");
             return gave({});
         },
         "", [](Store& s) { machine(s, "b").name = "Den"; }},
        {"add_machine of an origin a named machine has only unhides it",
         [](Store& s) {
             // Hiding the origin first gives the call something to undo. With a null change the
             // hidden list must return to its starting content, and the machine, which has a name
             // of its own, must keep it instead of becoming "Den".
             s.hidden.push_back("http://192.168.1.5:9090");
             model::add_machine(s, "http://192.168.1.5:9090", K::lan, "Den");
             return gave({});
         },
         "", nullptr},
        {"add_machine fills the empty machine of that name",
         [](Store& s) {
             // The spaces around the name are dropped before it is compared with machine names. It
             // then matches "c", which has no routes, so the route goes there and no fourth
             // machine appears.
             model::add_machine(s, "http://192.168.3.3:9090", K::lan, " Empty ");
             return gave({});
         },
         "", [](Store& s) { machine(s, "c").routes = {made(K::lan, "http://192.168.3.3:9090", "LAN")}; }},
        {"add_machine new, named after the host when blank",
         [](Store& s) {
             // A name of spaces only counts as blank, so the host of the origin is used.
             model::add_machine(s, "https://far.example", K::public_, "  ");
             return gave({});
         },
         "",
         [](Store& s) {
             // Fields not set here keep their defaults, so the comparison also demands that the
             // new machine has no group key, pin or Tailscale name.
             Machine m;
             m.id = "new";
             m.name = "far.example";
             // Unlike a merge of discoveries, this edit gives the new machine its local port at
             // once.
             m.local_port = 47624;
             m.routes = {made(K::public_, "https://far.example", "Public")};
             s.machines.push_back(m);
         }},

        {"add_peer on the machine of that name", [](Store& s) { return model::add_peer(s, "box.tail1.ts.net", "x"); },
         "https://box.tail1.ts.net", [](Store& s) { s.hidden.pop_back(); }},
        {"add_peer new unhides the name",
         [](Store& s) { return model::add_peer(s, "gone.tail1.ts.net", "Gone\x07 PC"); }, "https://gone.tail1.ts.net",
         [](Store& s) {
             // Only the bare name "gone.tail1.ts.net" leaves the list; the two origins stay, in
             // order.
             s.hidden = {"http://10.0.0.7:9090", "https://box.tail1.ts.net"};
             Machine m;
             m.id = "new";
             m.name = "Gone PC";
             m.tailscale_dns = "gone.tail1.ts.net";
             // The group key is the Tailscale name with "ts:" in front.
             m.group_key = "ts:gone.tail1.ts.net";
             m.local_port = 47624;
             m.routes = {made(K::tailscale, "https://gone.tail1.ts.net", "Tailscale")};
             s.machines.push_back(m);
         }},
    };
}

// Holds no state: each run builds its stores inside the test body.
class Edits : public testing::TestWithParam<Row> {};

TEST_P(Edits, ChangeTheStoreOrGiveTheMessage) {
    const Row& row = GetParam();
    Store store = before();
    Outcome got = row.edit(store);
    // Built anew and not copied from the edited store, so a wrong edit cannot leak into the
    // expectation.
    Store expected = before();
    if (row.change) row.change(expected);
    if (row.outcome) {
        // ASSERT leaves the test here on a mismatch, so the value is not read from a result that
        // holds an error. The other branch guards its error in the same way.
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, *row.outcome);
    } else {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().message, row.outcome.error().message);
    }
    // Runs for failures too, which is how a refused edit is shown to have left the store alone, or
    // to have made just the change its row lists.
    EXPECT_EQ(with_new_ids(store), expected);
}

// GoogleTest accepts only letters, digits and underscores in a test name and needs each to be
// unique. "set_pin none unpins" becomes "set_pin_none_unpins", so two row names may not differ in
// punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, Edits, testing::ValuesIn(rows()), [](const auto& info) {
    std::string name = info.param.name;
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

}  // namespace
