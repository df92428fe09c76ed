/*
 * Sends JSON actions to an app built on a known store, then compares the store in memory, the
 * saved file and the reply with what the action should have left. Most cases are rows of a table:
 * a row's callback edits a fresh base store by hand, and whole stores are compared, so a stray
 * side effect fails as surely as a wrong value. The later tests cover what one row cannot show:
 * the order of field checks, state that outlives a refused action or a failed save, and the trust
 * a probe uses. A shared Seen object records the probes and browser calls, except in the one test
 * that leaves the default probe in place and asks a loopback port.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/ids.hpp"
#include "model/origin.hpp"
#include "state/actions.hpp"
#include "fakes/stores.hpp"
#include "support.hpp"

namespace {

using nlohmann::json;
using support::act;

using fakes::machine;
using fakes::route;
// Returned by value, so one test can edit its copy without touching another's. Callbacks below
// rely on the order of the machines: "a" is at index 0, "b" at 1 and "c" at 2.
model::Store base_store() { return fakes::three_machines(); }

// The new machine or route an action made, named as the action named it.
const model::Machine& last_machine(const model::Store& s) { return s.machines.back(); }

// One case of the table. A row with an error has a null `change`, since the test calls it only
// after a success; a refused action is then compared with the untouched base store.
struct Row {
    const char* name;
    // A std::string and not a char pointer, because the rows with the overlong origin build their
    // body at run time with dump().
    std::string body;
    std::optional<std::string> error;  // nothing: the action succeeds
    // Turns the base store into the expected one; `after` supplies fresh ids.
    std::function<void(model::Store& expected, const model::Store& after)> change;
    // The origins the action must probe, in order; empty means no probe at all. Keep it empty in a
    // row with an error: the test looks for these origins in the reply's snapshot, and a refused
    // action has none to read.
    std::vector<std::string> probed;
};

// Takes the wording from the normaliser itself, so the table checks that an action passes the
// message on unchanged. The text must be one that the normaliser refuses, as error() is read
// without a check.
std::string normalize_error(const char* text) { return model::normalize_origin(text).error().message; }

// Builds the table while the suite is being set up. The callbacks only run later, inside the test
// of their own row, so a failed EXPECT in one of them is reported against that row.
std::vector<Row> rows() {
    using K = model::RouteKind;
    // A host name that normalises to an origin of 2,049 characters.
    const std::string long_origin = "http://" + std::string(2038, 'a') + ".lan";
    // Fresh ids differ from run to run, so callbacks that expect a new machine or route copy it,
    // or its id, from `after`. What is copied compares equal by itself; such rows need their own
    // EXPECT lines for the fields that matter.
    return {
        {"rename", R"({"op":"rename","id":"a","name":"  Den\u0007 PC  "})", {},
         [](auto& s, auto&) { machine(s, "a").name = "Den PC"; }, {}},
        {"rename without a name", R"({"op":"rename","id":"a"})", {},
         [](auto& s, auto&) { machine(s, "a").name = "Machine"; }, {}},
        {"rename of a missing machine", R"({"op":"rename","id":"zz","name":"x"})", "That machine is not on the desk.",
         nullptr, {}},
        {"set_pin", R"({"op":"set_pin","id":"a","route_id":"r2"})", {},
         [](auto& s, auto&) { machine(s, "a").pin = "r2"; }, {}},
        {"set_pin null unpins", R"({"op":"set_pin","id":"a","route_id":null})", {},
         [](auto& s, auto&) { machine(s, "a").pin.reset(); }, {}},
        {"set_pin without route_id unpins", R"({"op":"set_pin","id":"a"})", {},
         [](auto& s, auto&) { machine(s, "a").pin.reset(); }, {}},
        {"set_pin empty route_id", R"({"op":"set_pin","id":"a","route_id":""})", "That route is not on this machine.",
         nullptr, {}},
        {"set_pin another machine's route", R"({"op":"set_pin","id":"a","route_id":"r4"})",
         "That route is not on this machine.", nullptr, {}},
        {"set_route_enabled", R"({"op":"set_route_enabled","id":"a","route_id":"r2","enabled":false})", {},
         [](auto& s, auto&) { machine(s, "a").routes[1].enabled = false; }, {}},
        {"set_accept_origin", R"({"op":"set_accept_origin","id":"b","accept_origin":"  HTTP://Web.Example:80/ "})", {},
         [](auto& s, auto&) { machine(s, "b").accept_origin = "http://web.example"; }, {}},
        {"set_accept_origin blank clears", R"({"op":"set_accept_origin","id":"b","accept_origin":" \t "})", {},
         [](auto& s, auto&) { machine(s, "b").accept_origin.reset(); }, {}},
        {"set_accept_origin bad", R"({"op":"set_accept_origin","id":"b","accept_origin":"ftp://x"})",
         normalize_error("ftp://x"), nullptr, {}},
        {"set_tailscale", R"({"op":"set_tailscale","enabled":false})", {},
         [](auto& s, auto&) { s.use_tailscale = false; }, {}},
        {"trust_route", R"({"op":"trust_route","id":"a","route_id":"r2"})", {},
         [](auto& s, auto&) { machine(s, "a").routes[1].insecure_tls = true; }, {"https://box.tail1.ts.net"}},
        {"trust_route same Wi-Fi", R"({"op":"trust_route","id":"a","route_id":"r3"})",
         "A same-Wi-Fi address accepts only the PC's own certificate, the one its pairing link names. "
         "Pair again with a new link from that PC.",
         nullptr, {}},
        {"delete_route of the pinned route", R"({"op":"delete_route","id":"a","route_id":"r1"})", {},
         [](auto& s, auto&) {
             // The row deletes r1, the machine's first route and its pin. Three things must follow
             // together: the route goes, the pin is cleared so it names no missing route, and the
             // origin is remembered.
             auto& m = machine(s, "a");
             m.routes.erase(m.routes.begin());
             m.pin.reset();
             // The origin goes to the end of this machine's own dismissed list, not into the
             // store-wide hidden list that deleting a whole machine fills.
             m.dismissed.push_back("http://192.168.1.5:9090");
         },
         {}},
        {"delete_route of a missing route", R"({"op":"delete_route","id":"a","route_id":"r9"})",
         "That route is not on this machine.", nullptr, {}},
        {"delete_machine", R"({"op":"delete_machine","id":"a"})", {},
         [](auto& s, auto&) {
             s.machines.erase(s.machines.begin());
             // The Tailscale name comes first, then the origins of the machine's three routes, all
             // after the entries that were hidden before. The order counts, as the lists are
             // compared element by element.
             s.hidden.insert(s.hidden.end(), {"box.tail1.ts.net", "http://192.168.1.5:9090",
                                              "https://box.tail1.ts.net", "https://192.168.1.5:9443"});
         },
         {}},
        {"add_route takes the origin out of hidden and dismissed",
         R"({"op":"add_route","id":"a","origin":"HTTP://10.0.0.7:9090/"})", {},
         [](auto& s, auto& after) {
             s.hidden = {"gone.tail1.ts.net"};
             auto& m = machine(s, "a");
             m.dismissed.clear();
             // Built from the expected kind and origin, so both are really compared. The id is
             // fresh and the label is taken over as found, so neither is checked here.
             auto r = route(after.machines[0].routes.back().id, K::lan, "http://10.0.0.7:9090");
             r.label = after.machines[0].routes.back().label;
             m.routes.push_back(r);
         },
         {"http://10.0.0.7:9090"}},
        {"add_route with a kind", R"({"op":"add_route","id":"c","origin":"http://192.168.7.7","kind":"public"})", {},
         [](auto& s, auto& after) {
             // The whole route is copied from the result, so the store comparison adds little
             // beyond it being the machine's one route. The kind is checked by hand: the 192.168
             // address is a private one, yet the "public" asked for must win.
             auto r = after.machines[2].routes.at(0);
             EXPECT_EQ(r.kind, K::public_);
             machine(s, "c").routes.push_back(r);
         },
         {"http://192.168.7.7"}},
        {"add_route of an origin it has", R"({"op":"add_route","id":"a","origin":"http://192.168.1.5:9090"})", {},
         [](auto&, auto&) {}, {"http://192.168.1.5:9090"}},
        {"add_route bad origin", R"({"op":"add_route","id":"a","origin":"not a url"})",
         normalize_error("not a url"), nullptr, {}},
        {"add_route origin too long", json{{"op", "add_route"}, {"id", "a"}, {"origin", long_origin}}.dump(),
         "That address is too long.", nullptr, {}},
        {"add_machine origin too long", json{{"op", "add_machine"}, {"origin", long_origin}}.dump(),
         "That address is too long.", nullptr, {}},
        {"add_machine without an origin", R"({"op":"add_machine","name":"X"})", normalize_error(""), nullptr, {}},
        {"add_machine on a machine named Machine renames it",
         R"({"op":"add_machine","origin":"http://pc.example:9090","name":"Den"})", {},
         [](auto& s, auto&) { machine(s, "b").name = "Den"; }, {"http://pc.example:9090"}},
        {"add_machine fills the empty machine of that name",
         R"({"op":"add_machine","origin":"http://192.168.3.3:9090","name":"Empty"})", {},
         [](auto& s, auto& after) { machine(s, "c").routes = after.machines[2].routes; },
         {"http://192.168.3.3:9090"}},
        {"add_machine new", R"({"op":"add_machine","origin":"https://far.example","kind":"auto","name":"  "})", {},
         [](auto& s, auto& after) {
             // This machine goes into the expected store as it is, so the checks here are what
             // pins its fields down. A name of blanks counts as none, and the host of the origin,
             // "far.example", takes its place.
             const auto& made = last_machine(after);
             EXPECT_EQ(made.name, "far.example");
             EXPECT_EQ(made.local_port, 47624);
             // Guards the indexing below. An ASSERT in a callback leaves only the callback, so the
             // test goes on to compare the stores and fails there too, as the new machine was not
             // added to the expected one.
             ASSERT_EQ(made.routes.size(), 1u);
             EXPECT_EQ(made.routes[0].origin, "https://far.example");
             // "auto" overrides nothing, so the kind is worked out from the origin.
             EXPECT_EQ(made.routes[0].kind, K::public_);
             EXPECT_FALSE(made.id.empty());
             EXPECT_NE(made.id, made.routes[0].id);
             s.machines.push_back(made);
         },
         {"https://far.example"}},
        {"add_peer new", R"({"op":"add_peer","dns":" peer.tail1.ts.net.. "})", {},
         [](auto& s, auto& after) {
             const auto& made = last_machine(after);
             EXPECT_EQ(made.name, "peer");
             EXPECT_EQ(made.tailscale_dns, "peer.tail1.ts.net");
             EXPECT_EQ(made.group_key, "ts:peer.tail1.ts.net");
             ASSERT_EQ(made.routes.size(), 1u);
             EXPECT_EQ(made.routes[0].origin, "https://peer.tail1.ts.net");
             EXPECT_EQ(made.routes[0].kind, K::tailscale);
             s.machines.push_back(made);
         },
         {"https://peer.tail1.ts.net"}},
        {"add_peer known machine and hidden name", R"({"op":"add_peer","dns":"gone.tail1.ts.net"})", {},
         [](auto& s, auto& after) {
             // Adding the peer takes its name out of hidden, where the base store had it, and
             // leaves the unrelated origin there.
             s.hidden = {"http://10.0.0.7:9090"};
             s.machines.push_back(last_machine(after));
         },
         {"https://gone.tail1.ts.net"}},
        {"add_peer of a machine's own name", R"({"op":"add_peer","dns":"box.tail1.ts.net"})", {},
         [](auto&, auto&) {}, {"https://box.tail1.ts.net"}},
        {"add_peer capitals", R"({"op":"add_peer","dns":"box.tail1.TS.NET"})", "That is not a Tailscale name.",
         nullptr, {}},
        {"add_peer not a host", R"({"op":"add_peer","dns":"a b.ts.net"})", "That is not a Tailscale name.", nullptr,
         {}},
    };
}

class Actions : public testing::TestWithParam<Row> {};

// Every row gets its own directory, recorder and app, so rows may run in any order or alone.
TEST_P(Actions, ChangeTheStoreInMemoryAndOnDisk) {
    const Row& row = GetParam();
    support::TempDir dir;
    auto seen = std::make_shared<support::Seen>();
    auto app = support::app_on(dir.path(), base_store(), seen);

    auto reply = act(*app, row.body.c_str());
    // Read before the expected store is built, because the row's callback needs the fresh ids it
    // holds.
    model::Store after = support::memory_store(*app);
    model::Store expected = base_store();
    if (row.error) {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().message, *row.error);
    } else {
        ASSERT_TRUE(reply.has_value()) << reply.error().message;
        // Only the number of machines is compared in the reply; the contents are checked through
        // the two stores below.
        EXPECT_EQ((*reply)["machines"].size(), after.machines.size());
        row.change(expected, after);
    }
    // After a refusal `expected` is still the base store, so these two checks also prove that the
    // action left both the memory and the file as they were.
    EXPECT_EQ(after, expected);
    EXPECT_EQ(support::saved_store(dir.path()), expected);
    // Compared as a list, so a probe too many, one missing or one out of order fails. For a
    // refused action it must be empty.
    EXPECT_EQ(seen->probed, row.probed);
    // A probe's answer shows in the reply's snapshot.
    for (const auto& origin : row.probed)
        for (const auto& m : (*reply)["machines"])
            for (const auto& r : m["routes"])
                if (r["origin"] == origin) {
                    EXPECT_EQ(r["probe"]["version"], "1.2.3");
                }
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "set_pin null
// unpins" becomes "set_pin_null_unpins". Row names must still differ after this, or GoogleTest
// rejects the repeated name.
INSTANTIATE_TEST_SUITE_P(Table, Actions, testing::ValuesIn(rows()), [](const auto& info) {
    std::string name = info.param.name;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 is where
    // char is signed.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

// Some bodies are wrong in just one way and show a message; others show which check comes first.
// With route_id and enabled given but no id, the answer is "Missing id."; an unknown machine is
// reported once all three fields are good. Types count as well: the string "true" and the number 1
// are no value for enabled.
TEST(ActionFields, AreCheckedInOrderWithTheirMessages) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"([1,2])", "Unknown action."},
        {R"("rename")", "Unknown action."},
        {R"({})", "Unknown action."},
        {R"({"op":"Scan"})", "Unknown action."},
        {R"({"op":7})", "Unknown action."},
        {R"({"op":"reboot"})", "Unknown action."},
        {R"({"op":"rename","id":""})", "Missing id."},
        {R"({"op":"rename","id":5})", "Missing id."},
        {R"({"op":"delete_machine"})", "Missing id."},
        {R"({"op":"set_pin","route_id":"r1"})", "Missing id."},
        {R"({"op":"set_route_enabled","route_id":"r1","enabled":true})", "Missing id."},
        {R"({"op":"set_route_enabled","id":"a","enabled":true})", "Missing route_id."},
        {R"({"op":"set_route_enabled","id":"a","route_id":"r1","enabled":"true"})", "Missing enabled."},
        {R"({"op":"set_route_enabled","id":"zz","route_id":"r1","enabled":true})", "That machine is not on the desk."},
        {R"({"op":"set_tailscale"})", "Missing enabled."},
        {R"({"op":"set_tailscale","enabled":1})", "Missing enabled."},
        {R"({"op":"trust_route","id":"a"})", "Missing route_id."},
        {R"({"op":"delete_route","id":"a","route_id":null})", "Missing route_id."},
        {R"({"op":"add_route","origin":"http://1.2.3.4"})", "Missing id."},
        {R"({"op":"add_peer"})", "That is not a Tailscale name."},
        {R"({"op":"add_peer","dns":"ts.net"})", "That is not a Tailscale name."},
        {R"({"op":"open_in_browser"})", "Missing url."},
        {R"({"op":"open_in_browser","url":"http://evil.test/x"})", "Could not open the browser."},
        {R"({"op":"open_in_browser","url":"http://app.test"})", "Could not open the browser."},
        {R"({"op":"open_in_browser","url":"http://app.test.evil/x"})", "Could not open the browser."},
    };
    // One app serves all the cases. That works because each must be refused and change nothing,
    // which is checked once after the loop.
    support::TempDir dir;
    auto seen = std::make_shared<support::Seen>();
    auto app = support::app_on(dir.path(), base_store(), seen);
    for (const auto& c : cases) {
        auto reply = act(*app, c.body);
        ASSERT_FALSE(reply.has_value()) << c.body;
        EXPECT_EQ(reply.error().message, c.error) << c.body;
    }
    EXPECT_EQ(support::memory_store(*app), base_store());
    EXPECT_TRUE(seen->browsed.empty());
}

// Pins the order inside add_route: the origin leaves the hidden list first, and the machine is
// looked up after that. When the lookup fails nothing is saved, so memory and file differ for a
// while.
TEST(ActionFields, AddRouteToAMissingMachineKeepsTheUnhidingInMemoryOnly) {
    support::TempDir dir;
    auto seen = std::make_shared<support::Seen>();
    auto app = support::app_on(dir.path(), base_store(), seen);
    auto reply = act(*app, R"({"op":"add_route","id":"zz","origin":"http://10.0.0.7:9090"})");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "That machine is not on the desk.");
    EXPECT_EQ(support::memory_store(*app).hidden, std::vector<std::string>{"gone.tail1.ts.net"});
    // The file still has both hidden entries, as the refused action returned before any save.
    EXPECT_EQ(support::saved_store(dir.path()), base_store());
    // The next save writes it.
    ASSERT_TRUE(act(*app, R"({"op":"set_tailscale","enabled":true})").has_value());
    // A save writes the whole store and not just the field its action touched, so the earlier
    // change goes out with this unrelated one.
    EXPECT_EQ(support::saved_store(dir.path()).hidden, std::vector<std::string>{"gone.tail1.ts.net"});
}

// A good address reaches the browser as sent, with its fragment. The second half makes the browser
// itself fail.
TEST(Browser, OpensOnlyTheWebApplicationSite) {
    support::TempDir dir;
    auto seen = std::make_shared<support::Seen>();
    auto app = support::app_on(dir.path(), base_store(), seen);
    ASSERT_TRUE(act(*app, R"({"op":"open_in_browser","url":"http://app.test/pair#x"})").has_value());
    EXPECT_EQ(seen->browsed, std::vector<std::string>{"http://app.test/pair#x"});

    // The app already shares this recorder, so the switch takes effect on the next call. A browser
    // that fails gives the same message as a refused address.
    seen->browser_works = false;
    auto reply = act(*app, R"({"op":"open_in_browser","url":"http://app.test/code"})");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "Could not open the browser.");
}

// The table's add_peer rows take the name from the first DNS label. Here the Tailscale status
// knows the peer, and its display name wins.
TEST(AddPeer, TakesTheDisplayNameFromTheTailscaleNode) {
    support::TempDir dir;
    auto app = support::app_on(dir.path(), model::Store{}, std::make_shared<support::Seen>());
    // The status is put in place before the action, which looks the peer up in it by DNS name.
    app->with_tailscale([](tailscale::Status& s) {
        s = tailscale::Status{.state = "Running",
                              .nodes = {{.dns = "peer.tail1.ts.net", .name = "Peer\nPC", .os = "linux",
                                         .ips = {"100.64.0.2"}, .online = true, .is_self = false}},
                              .installed = true, .running = true};
    });
    ASSERT_TRUE(act(*app, R"({"op":"add_peer","dns":"peer.tail1.ts.net"})").has_value());
    // The line break in "Peer\nPC" is dropped and not turned into a space, which gives "PeerPC".
    EXPECT_EQ(support::memory_store(*app).machines.at(0).name, "PeerPC");
}

// Two routes may share an origin while their machines trust different certificates. The first in
// store order decides how the origin is probed.
TEST(Probing, UsesTheTrustOfTheFirstRouteWithTheOrigin) {
    support::TempDir dir;
    auto seen = std::make_shared<support::Seen>();
    model::Store store = base_store();
    // Set before the app is built, so it is part of the store the app starts from.
    machine(store, "a").lan_pin = std::string(43, 'A');
    auto app = support::app_on(dir.path(), store, seen);
    // The origin is already r3 of machine "a". Although the route is added to "c", "a" stands
    // earlier in the store, so the probe uses the certificate pin of "a".
    ASSERT_TRUE(act(*app, R"({"op":"add_route","id":"c","origin":"https://192.168.1.5:9443"})").has_value());
    ASSERT_TRUE(act(*app, R"({"op":"add_machine","origin":"https://new.example"})").has_value());
    // Stops here if a probe is missing, as the next lines index into the list.
    ASSERT_EQ(seen->trusts.size(), 2u);
    EXPECT_EQ(seen->trusts[0], net::Trust::pinned(std::string(43, 'A')));
    // No earlier route has this origin and the new machine has no pin, so ordinary certificate
    // checking applies.
    EXPECT_EQ(seen->trusts[1], net::Trust::verified());
}

// The health probe itself, against a loopback port where nothing listens.
TEST(Probing, ByDefaultAsksTheOriginItself) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. It has to be read before the acceptor is closed;
    // after that a connection to it is refused at once, with no waiting for a timeout.
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
    std::string origin = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();

    support::TempDir dir;
    auto path = dir.path() / "machines.json";
    // The other tests get their file and fakes from app_on. This one writes the file itself, so
    // that the app can be built with its own options.
    ASSERT_TRUE(sys::write_file(path, model::store_to_json(base_store())).has_value());
    state::Options options;
    // The browser is the one option replaced; the probe keeps its default, which is what is under
    // test.
    options.open_browser = [](std::string_view) { return true; };
    auto app = state::App::with_store(model::load_store(path), options);
    auto reply = act(*app, json{{"op", "add_route"}, {"id", "a"}, {"origin", origin}});
    ASSERT_TRUE(reply.has_value());
    // Machine "a" starts with three routes, so the added one is at index 3.
    const auto& probe = (*reply)["machines"][0]["routes"][3]["probe"];
    // A probe that finds nobody does not fail the action: the route is saved, and the reply
    // carries the error text beside ok = false.
    EXPECT_EQ(probe["ok"], false);
    EXPECT_TRUE(probe["error"].is_string());
    // The result is kept under the origin, once.
    EXPECT_EQ(app->with_probes([&](auto& p) { return p.count(origin); }), 1u);
}

// The change is made in memory before the save is tried and is not undone when the save fails. The
// caller gets an error, yet later saves carry the change.
TEST(SaveFailure, KeepsTheChangeInMemoryAndTheNextSaveWritesIt) {
    support::TempDir dir;
    auto seen = std::make_shared<support::Seen>();
    auto app = support::app_on(dir.path(), base_store(), seen);
    // A directory where the temporary file must go.
    std::filesystem::create_directory(dir.path() / "machines.json.tmp");

    auto reply = act(*app, R"({"op":"add_route","id":"a","origin":"http://10.0.0.8"})");
    ASSERT_FALSE(reply.has_value());
    // The system's own reason stands between the parentheses and varies, so just the text around
    // it is checked.
    EXPECT_TRUE(reply.error().message.starts_with("Could not save the desk (")) << reply.error().message;
    EXPECT_TRUE(reply.error().message.ends_with(").")) << reply.error().message;
    EXPECT_TRUE(seen->probed.empty());  // no probe after a failed save
    // Three routes from the base store and the new one.
    EXPECT_EQ(support::memory_store(*app).machines[0].routes.size(), 4u);
    // The allowed origins follow the memory, not the file, so the new route counts although it is
    // not on disk yet.
    EXPECT_TRUE(app->allowed_origins().contains("http://10.0.0.8"));
    // The write failed at the temporary file, so the real one keeps its old contents.
    EXPECT_EQ(support::saved_store(dir.path()), base_store());

    std::filesystem::remove(dir.path() / "machines.json.tmp");
    // Renames a different machine, so the saved file shows both the new name and the route left
    // over from the failed save.
    ASSERT_TRUE(act(*app, R"({"op":"rename","id":"b","name":"Spare"})").has_value());
    auto saved = support::saved_store(dir.path());
    EXPECT_EQ(saved.machines[0].routes.size(), 4u);
    EXPECT_EQ(saved.machines[1].name, "Spare");
    EXPECT_EQ(saved, support::memory_store(*app));
}

// Matching is exact: capitals, a leading blank, an empty text and no text at all give no override.
// "auto" is among them, which leaves the kind to be worked out from the origin.
TEST(Rules, KindOverrideNamesOnlyExactKinds) {
    using K = model::RouteKind;
    struct Case {
        std::optional<std::string> text;
        std::optional<K> kind;
    } cases[] = {
        {"local", K::local}, {"tailscale", K::tailscale}, {"lan", K::lan}, {"public", K::public_},
        {"custom", K::custom}, {"auto", {}}, {"LAN", {}}, {" lan", {}}, {"", {}}, {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(state::kind_override(c.text), c.kind) << c.text.value_or("(none)");
}

// From {"a"}: "a" is already there, "" is skipped, "b" is added, the second "b" is skipped and "c"
// is added. New entries go to the end, so the order of hiding is kept.
TEST(Rules, PushHiddenSkipsEmptyAndRepeated) {
    std::vector<std::string> list{"a"};
    for (const char* t : {"a", "", "b", "b", "c"}) state::push_hidden(list, t);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
