// Pairing a PC from the desk: what the input asks for, how each address is
// trusted, the merge into the store, and whole pairings against fake PCs.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "fakes/pairing_pc.hpp"
#include "model/origin.hpp"
#include "model/ports.hpp"
#include "state/pairing.hpp"
#include "support.hpp"
#include "sys/fs.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

const web::Sites sites{"http://app.test", "http://account.test", "http://download.test", "wss://relay.test"};
// Both pins are 43 characters long, a shape plan_pairing accepts; the one-character "x" used
// further down is dropped there. Different letters let a test tell which source a pin came from.
const std::string pin_a(43, 'A');
const std::string pin_b(43, 'B');
const std::string hid = "0b5c2e52-5b4e-4a1e-9c44-9b1b7c1a7d21";
const std::string secret = "0123456789abcdefXYZ";

std::string encoded(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':')
            out += "%3A";
        else if (c == '/')
            out += "%2F";
        else
            out += c;
    }
    return out;
}

// A pairing link naming these origins, optionally with relay fields.
std::string link_to(const std::vector<std::string>& origins, bool relay = false, std::string name = "Studio") {
    // The secret and the name go in unescaped, so a name passed by a test must already be fit for
    // a query string.
    std::string link = "tarvel://pair?v=1&s=" + secret + "&name=" + name;
    // Each origin gets its own o parameter in the order given. The tests on candidate order rely
    // on this.
    for (const auto& o : origins) link += "&o=" + encoded(o);
    // The relay fields repeat the relay address from sites and carry pin_a, so a plan made from
    // such a link can be compared with constants.
    if (relay) link += "&hid=" + hid + "&pin=" + pin_a + "&relay=" + encoded("wss://relay.test");
    return link;
}

// A loopback origin that the tests use as an address where nobody answers, so that a pairing has
// to move on from it or fail.
std::string closed_origin() { return "http://127.0.0.1:" + std::to_string(fakes::closed_port()); }

// Route ids come from the machine id and the index, so machine("m1", "A", {x, y}) has routes m1-r0
// and m1-r1. The merge tests use this to tell a kept route from an added one. Pins, relay peer and
// local port are left for the caller to set.
model::Machine machine(std::string id, std::string name, const std::vector<std::string>& origins) {
    model::Machine m;
    m.id = std::move(id);
    m.name = std::move(name);
    for (std::size_t i = 0; i < origins.size(); ++i)
        m.routes.push_back({.id = m.id + "-r" + std::to_string(i), .kind = model::guess_kind(origins[i]), .label = "r",
                            .origin = origins[i], .enabled = true, .insecure_tls = false});
    return m;
}

// ---- what the input asks for ----

const state::PairPlan& plan_of(const Result<std::variant<state::PairPlan, state::PairOutcome>>& got) {
    // The result must hold a value, so callers assert that first. If the input led to a finished
    // PairOutcome instead of a plan, std::get throws and the test fails. The reference points into
    // got, which therefore has to outlive it.
    return std::get<state::PairPlan>(*got);
}

// A code alone names no PC to ask, so planning already yields the final outcome: an address for
// the browser and no machine. Every input in the table must be refused with its exact message.
TEST(PlanPairing, CodesWithAndWithoutAddress) {
    // The spaces around the code are trimmed and its letters raised, so " abcd-1234 " ends up as
    // ABCD-1234 in the address.
    auto at_once = state::plan_pairing({{"code", " abcd-1234 "}}, sites);
    ASSERT_TRUE(at_once);
    const auto& outcome = std::get<state::PairOutcome>(*at_once);
    EXPECT_EQ(outcome.machine_id, std::nullopt);
    EXPECT_EQ(outcome.url, "http://app.test/#code=ABCD-1234");
    EXPECT_TRUE(outcome.browser);

    struct Bad {
        json body;
        std::string message;
    };
    const std::vector<Bad> cases = {
        {json::object(), "Enter the 8-character code, like ABCD-1234, or paste the PC's tarvel:// link."},
        {{{"code", "abcd-123u"}}, "Enter the 8-character code, like ABCD-1234, or paste the PC's tarvel:// link."},
        {{{"code", 12345678}}, "Enter the 8-character code, like ABCD-1234, or paste the PC's tarvel:// link."},
        {{{"code", "nope"}, {"address", "http://192.168.1.20:9090"}}, "Enter the 8-character code, like ABCD-1234."},
        {{{"code", "nope"}, {"address", "ftp://x"}}, model::normalize_origin("ftp://x").error().message},
        {{{"link", "tarvel://pair?v=2&s=" + secret}}, "This link is from a newer Tarvel. Update the desk."},
        {{{"link", link_to({})}, {"address", "ftp://x"}}, model::normalize_origin("ftp://x").error().message},
    };
    for (const auto& c : cases) {
        auto got = state::plan_pairing(c.body, sites);
        ASSERT_FALSE(got) << c.body.dump();
        EXPECT_EQ(got.error().message, c.message) << c.body.dump();
    }
}

// Three addresses with a pin each: private https with a well-formed pin keeps it, while plain http
// and a malformed pin both lose it. Losing the pin does not make the plan fail.
TEST(PlanPairing, CodeWithAddressKeepsAPinOnlyForSameWifi) {
    auto lan = state::plan_pairing({{"code", "abcd 1234"}, {"address", "https://192.168.1.20:8443"}, {"pin", pin_a}}, sites);
    ASSERT_TRUE(lan);
    EXPECT_EQ(plan_of(lan).candidates, std::vector<std::string>{"https://192.168.1.20:8443"});
    // The code has two forms. The proof for the PC has no separator, so "abcd 1234" becomes
    // ABCD1234, while the browser fallback below shows it as ABCD-1234.
    EXPECT_EQ(plan_of(lan).proof.text, "ABCD1234");
    EXPECT_EQ(plan_of(lan).proof.kind, pair::Proof::Kind::code);
    EXPECT_EQ(plan_of(lan).input_pin, pin_a);
    EXPECT_EQ(plan_of(lan).fallback, "http://app.test/#code=ABCD-1234");
    EXPECT_EQ(plan_of(lan).name, "");

    // Plain http has no TLS for a pin to apply to, so the same pin is left out of the plan.
    auto plain = state::plan_pairing({{"code", "abcd 1234"}, {"address", "http://192.168.1.20:9090"}, {"pin", pin_a}}, sites);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plan_of(plain).input_pin, std::nullopt);

    auto short_pin = state::plan_pairing({{"code", "ABCD1234"}, {"address", "https://192.168.1.20"}, {"pin", "x"}}, sites);
    ASSERT_TRUE(short_pin);
    EXPECT_EQ(plan_of(short_pin).input_pin, std::nullopt);
}

// A link yields a list of candidates whose order matters, since pairing tries them from the front.
// A typed address goes ahead of those in the link.
TEST(PlanPairing, LinkCandidatesAndTypedAddress) {
    const std::string a = "http://192.168.1.5:9090", b = "https://pc.example";
    // The link decides the proof: the malformed code beside it is ignored and raises no error. The
    // spaces around the typed address are trimmed.
    auto typed = state::plan_pairing({{"link", link_to({a, b})}, {"address", " http://10.0.0.7:9090 "}, {"code", "bad"}},
                                     sites);
    ASSERT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(plan_of(typed).candidates, (std::vector<std::string>{"http://10.0.0.7:9090", a, b}));
    EXPECT_EQ(plan_of(typed).proof.kind, pair::Proof::Kind::secret);
    EXPECT_EQ(plan_of(typed).proof.text, secret);
    EXPECT_EQ(plan_of(typed).name, "Studio");
    // Without relay fields the link offers no way through the browser, unlike a code, which can be
    // entered there.
    EXPECT_EQ(plan_of(typed).fallback, std::nullopt);

    // Typing an address the link already has neither repeats it nor moves it to the front: b stays
    // second.
    auto same = state::plan_pairing({{"link", link_to({a, b})}, {"address", b}}, sites);
    ASSERT_TRUE(same);
    EXPECT_EQ(plan_of(same).candidates, (std::vector<std::string>{a, b}));

    // With relay fields, the link's pin also serves as the input pin for its direct addresses, and
    // the fallback becomes the relay peer's own app address.
    auto relayed = state::plan_pairing({{"link", link_to({a}, true)}}, sites);
    ASSERT_TRUE(relayed);
    ASSERT_TRUE(plan_of(relayed).relay);
    EXPECT_EQ(plan_of(relayed).relay->hid, hid);
    EXPECT_EQ(plan_of(relayed).input_pin, pin_a);
    EXPECT_EQ(plan_of(relayed).fallback, plan_of(relayed).relay->app_url(sites, "Studio", secret));
}

// ---- trust per candidate ----

TEST(PairingTrusts, InputPinThenFirstSavedMachine) {
    // One origin for each way the answer can go: https on a private address, https on a public
    // name, and plain http on a private address.
    const std::string lan = "https://192.168.1.20:8443", pub = "https://pc.example", plain = "http://192.168.1.20";
    model::Store store;
    auto first = machine("m1", "A", {lan});
    store.machines.push_back(first);
    // This machine shares the first one's address but has a pin. It is there to show that the
    // search stops at the first machine with the address, even when that machine has no pin.
    auto second = machine("m2", "B", {lan, "https://10.0.0.9"});
    second.lan_pin = pin_b;
    store.machines.push_back(second);
    auto relayed = machine("m3", "C", {"https://172.16.0.4"});
    relayed.lan_pin = "not-a-pin";
    relayed.relay = web::RelayPeer{hid, pin_b, "wss://relay.test"};
    store.machines.push_back(relayed);

    struct Case {
        std::string candidate;
        std::optional<std::string> input;
        net::Trust want;
    };
    // An input pin counts only for https on a private address; the public name and plain http get
    // ordinary verification even when one is given. Without an input pin, the store is searched
    // for a machine that has the candidate.
    const std::vector<Case> cases = {
        {lan, pin_a, net::Trust::pinned(pin_a)},
        {pub, pin_a, net::Trust::verified()},
        {plain, pin_a, net::Trust::verified()},
        {lan, std::nullopt, net::Trust::verified()},  // the first machine decides, and it has no pin
        {"https://10.0.0.9", std::nullopt, net::Trust::pinned(pin_b)},
        {"https://172.16.0.4", std::nullopt, net::Trust::pinned(pin_b)},  // the relay peer's pin
        {"https://192.168.9.9", std::nullopt, net::Trust::verified()},
    };
    for (const auto& c : cases) {
        // The result has one trust per candidate, so a single candidate must give exactly one
        // entry.
        auto got = state::pairing_trusts(store, {c.candidate}, c.input);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.want) << c.candidate;
    }
}

// ---- pins and the merge ----

TEST(AdoptPin, ExplicitSavedRelayFallback) {
    struct Case {
        std::optional<std::string> saved;
        bool relay;
        std::optional<std::string> explicit_pin, fallback, want;
    };
    const std::string pin_c(43, 'C');
    // The rows walk down the order of preference: explicit pin, then the saved one, then the relay
    // peer's, then the fallback. Saved is A, relay is B, and C is the explicit or fallback pin, so
    // the letter left in lan_pin tells which source won. With no source at all the pin stays
    // unset.
    const std::vector<Case> cases = {
        {pin_a, true, pin_c, std::nullopt, pin_c},
        {pin_a, true, std::nullopt, pin_c, pin_a},
        {std::nullopt, true, std::nullopt, pin_c, pin_b},
        {std::nullopt, false, std::nullopt, pin_c, pin_c},
        {std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        model::Machine m;
        m.lan_pin = c.saved;
        if (c.relay) m.relay = web::RelayPeer{hid, pin_b, "wss://relay.test"};
        state::adopt_pin(m, c.explicit_pin, c.fallback);
        EXPECT_EQ(m.lan_pin, c.want);
    }
}

// Pairing with a known address must update that machine in place. The test covers what a merge may
// change and what it has to leave alone.
TEST(MergePairing, IntoTheMachineThatHasTheAddress) {
    const std::string a = "http://192.168.1.5:9090", b = "https://studio.tail1.ts.net";
    // "Machine" gives way to the name from the pairing, while a name such as "Den" is kept.
    for (const std::string old_name : {"Machine", "Den"}) {
        model::Store store;
        // One of the paired addresses is hidden and the other dismissed, each next to an unrelated
        // entry. Merging must take out the paired address and leave the unrelated one.
        store.hidden = {a, "http://other"};
        auto m = machine("m1", old_name, {a});
        m.dismissed = {b, "http://kept"};
        m.local_port = 47700;
        store.machines.push_back(m);

        // The two origins are a, which m1 already has, and b, which is new. Matching a is enough
        // to bring b to the same machine.
        state::PairingMerge merge{{a, b}, "Studio", std::nullopt, pin_a, std::nullopt};
        EXPECT_EQ(state::merge_pairing(store, merge), "m1");
        ASSERT_EQ(store.machines.size(), 1u);
        const auto& got = store.machines[0];
        EXPECT_EQ(got.name, old_name == "Machine" ? "Studio" : "Den");
        EXPECT_EQ(store.hidden, std::vector<std::string>{"http://other"});
        EXPECT_EQ(got.dismissed, std::vector<std::string>{"http://kept"});
        ASSERT_EQ(got.routes.size(), 2u) << "only the missing address gets a route";
        // The old id shows that the existing route was kept and not rebuilt; the new one is
        // appended after it.
        EXPECT_EQ(got.routes[0].id, "m1-r0");
        EXPECT_EQ(got.routes[1].origin, b);
        EXPECT_EQ(got.routes[1].kind, model::RouteKind::tailscale);
        EXPECT_EQ(got.lan_pin, pin_a);
        // The port belongs to the existing machine, so a merge must not hand out another one.
        EXPECT_EQ(got.local_port, 47700);
    }
}

// No saved machine has either origin or the relay peer, so the merge appends a machine and returns
// its new id.
TEST(MergePairing, NewMachine) {
    model::Store store;
    auto taken = machine("m1", "Other", {"http://elsewhere"});
    // With 47621 taken by another machine, the new one gets the next port, 47622.
    taken.local_port = 47621;
    store.machines.push_back(taken);
    web::RelayPeer peer{hid, pin_b, "wss://relay.test"};
    state::PairingMerge merge{{"http://192.168.1.5:9090", "https://studio.tail1.ts.net"}, "Studio", peer, std::nullopt,
                              pin_a};
    std::string id = state::merge_pairing(store, merge);
    ASSERT_EQ(store.machines.size(), 2u);
    const auto& got = store.machines[1];
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.name, "Studio");
    // The Tailscale name is the host of the ts.net origin, without the scheme.
    EXPECT_EQ(got.tailscale_dns, "studio.tail1.ts.net");
    EXPECT_EQ(got.relay, peer);
    // The relay peer carries pin_b, yet the pin given separately in the merge is the one stored.
    EXPECT_EQ(got.lan_pin, pin_a);
    EXPECT_EQ(got.local_port, 47622);
    ASSERT_EQ(got.routes.size(), 2u);
    EXPECT_EQ(got.routes[0].origin, "http://192.168.1.5:9090");
    EXPECT_EQ(got.routes[0].kind, model::RouteKind::lan);
}

// ---- whole pairings against fake PCs ----

class Pairing : public testing::Test {
protected:
    // The approval wait ends at an answer, so its limit is long enough that a
    // busy machine never runs it out.
    void open(const model::Store& store = {}, state::ApprovalTimes times = {1ms, 600s},
              std::function<state::Clock::time_point()> clock = {}) {
        // The store goes through a file and load_store, so the App starts from data that has been
        // written and read back, and later saves land on the same path.
        auto path = dir.path() / "machines.json";
        ASSERT_TRUE(sys::write_file(path, model::store_to_json(store)).has_value());
        // The App's probes are recorded in seen, so a test can check whether a machine was probed.
        auto options = support::fake_options(seen);
        options.approval = times;
        options.clock = std::move(clock);
        app = state::App::with_store(model::load_store(path), std::move(options));
    }
    // Sends the body as a pair action and runs the shared io_context until the action ends. The
    // fake PCs live on the same context, so they answer during this call and not between calls.
    Result<json> pair(json body) {
        body["op"] = "pair";
        return fakes::run_until_done(io, app->act(std::move(body)));
    }
    model::Store store() { return support::memory_store(*app); }

    asio::io_context io;  // first in, last out: everything below may hold its sockets
    support::TempDir dir;
    std::shared_ptr<support::Seen> seen = std::make_shared<support::Seen>();
    // Null until open() is called. A second open() replaces the App and rewrites the store file.
    std::shared_ptr<state::App> app;
};

// The dead address comes first, so success proves that pairing went on to the next candidate. The
// offered link is the same one that is then paired, and it must no longer be pending afterwards.
TEST_F(Pairing, LinkTriesItsOriginsInOrderAndOpensTheAnswer) {
    fakes::PairingPc pc(io, {fakes::json_reply(200, fakes::paired_json("Studio PC", {"https://studio.tail1.ts.net"}))});
    const std::string dead = closed_origin();
    open();
    ASSERT_TRUE(app->offer_link(link_to({dead, pc.origin()})));

    auto reply = pair({{"link", link_to({dead, pc.origin()})}});
    ASSERT_TRUE(reply) << reply.error().message;
    auto saved = store();
    ASSERT_EQ(saved.machines.size(), 1u);
    const auto& m = saved.machines[0];
    EXPECT_EQ((*reply)["machine_id"], m.id);
    EXPECT_EQ((*reply)["browser"], false);
    const std::string url = (*reply)["url"];
    // The address to open is the desk's own proxy port for this machine, not the PC's origin, and
    // the tokens travel in its fragment.
    EXPECT_THAT(url, StartsWith(model::proxy_origin(m.local_port) + "/#km_tokens="));
    EXPECT_EQ(m.name, "Studio PC");
    std::vector<std::string> origins;
    for (const auto& r : m.routes) origins.push_back(r.origin);
    // The link's origins come first in link order, then the one the PC reported. The dead address
    // is saved as a route too, since another candidate proved the pairing.
    EXPECT_EQ(origins, (std::vector<std::string>{dead, pc.origin(), "https://studio.tail1.ts.net"}));
    EXPECT_EQ(m.tailscale_dns, "studio.tail1.ts.net");
    EXPECT_EQ(app->pending_link(), std::nullopt);
    EXPECT_EQ(support::saved_store_when(dir.path(), saved), saved);

    // The tokens go only into the returned address.
    auto file = sys::read_file(dir.path() / "machines.json");
    ASSERT_TRUE(file);
    EXPECT_THAT(*file, testing::Not(HasSubstr("acc-secret")));
    EXPECT_THAT(reply->dump(), testing::Not(HasSubstr("acc-secret"))) << "the url carries them encoded only";

    // Exactly one request: the PC is asked once, and a link proves itself with its secret.
    ASSERT_EQ(pc.pc().seen().size(), 1u);
    auto body = json::parse(pc.pc().seen()[0].body);
    EXPECT_EQ(body["secret"], secret);
    EXPECT_THAT(body["device_fingerprint"].get<std::string>(), StartsWith("desk-"));
    EXPECT_THAT(seen->probed, testing::Contains(pc.origin())) << "the paired machine is probed before it opens";
}

// The typed code reaches the PC without its dash, and the body has no secret field, so the PC can
// tell which proof it was given.
TEST_F(Pairing, CodeWithAddress) {
    fakes::PairingPc pc(io, {fakes::json_reply(200, fakes::paired_json(""))});
    open();
    auto reply = pair({{"code", "abcd-1234"}, {"address", pc.origin()}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["browser"], false);
    auto body = json::parse(pc.pc().seen().at(0).body);
    EXPECT_EQ(body["code"], "ABCD1234");
    EXPECT_FALSE(body.contains("secret"));
    EXPECT_EQ(store().machines.at(0).name, "127.0.0.1") << "no name from the PC or a link: the host";
}

TEST_F(Pairing, CodeWithoutAddressGoesToTheBrowserAtOnce) {
    open();
    ASSERT_TRUE(app->offer_link(link_to({"http://192.168.1.5:9090"})));
    auto reply = pair({{"code", "ABCD1234"}});
    ASSERT_TRUE(reply) << reply.error().message;
    // Comparing with nullptr checks for a JSON null, the form a missing machine id takes in the
    // reply.
    EXPECT_EQ((*reply)["machine_id"], nullptr);
    EXPECT_EQ((*reply)["url"], "http://app.test/#code=ABCD-1234");
    EXPECT_EQ((*reply)["browser"], true);
    EXPECT_TRUE(store().machines.empty());
    EXPECT_TRUE(app->pending_link()) << "the shortcut leaves the pending link alone";
}

// When no direct address answers, a link with relay fields still succeeds: the browser gets the
// relay address, and the peer is saved so that the desk knows the machine.
TEST_F(Pairing, RelayFallbackKeepsThePeer) {
    open();
    const std::string dead = closed_origin();
    auto reply = pair({{"link", link_to({dead}, true)}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["browser"], true);
    web::RelayPeer peer{hid, pin_a, "wss://relay.test"};
    EXPECT_EQ((*reply)["url"], peer.app_url(sites, "Studio", secret));
    auto saved = store();
    ASSERT_EQ(saved.machines.size(), 1u);
    EXPECT_EQ((*reply)["machine_id"], saved.machines[0].id);
    EXPECT_EQ(saved.machines[0].relay, peer);
    EXPECT_EQ(saved.machines[0].lan_pin, pin_a);
    // The dead address is not saved here, unlike in a direct pairing, because nothing at any
    // address confirmed it.
    EXPECT_TRUE(saved.machines[0].routes.empty());

    // A second fallback finds the same machine by its relay peer.
    auto again = pair({{"link", link_to({}, true)}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["machine_id"], saved.machines[0].id);
    EXPECT_EQ(store().machines.size(), 1u);
}

// With no answer and no relay fields the pairing fails, and the store must stay empty. The message
// lists each address with its own error, in the order tried and joined by "; ".
TEST_F(Pairing, NoAnswerAnywhere) {
    open();
    const std::string a = closed_origin(), b = closed_origin();
    auto reply = pair({{"link", link_to({a, b})}});
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, StartsWith("No address answered. " + a + ": "));
    EXPECT_THAT(reply.error().message, HasSubstr("; " + b + ": "));
    EXPECT_TRUE(store().machines.empty());
}

// A 401 is an answer, not a dead address, so it ends the pairing. The second PC would accept,
// which makes its request count of 0 the real check.
TEST_F(Pairing, RefusalStopsAtTheFirstCandidate) {
    fakes::PairingPc first(io, {fakes::json_reply(401, "{}")});
    fakes::PairingPc second(io, {fakes::json_reply(200, fakes::paired_json())});
    open();
    ASSERT_TRUE(app->offer_link(link_to({first.origin()})));
    auto reply = pair({{"link", link_to({first.origin(), second.origin()})}});
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, StartsWith("That code is wrong, already used, or expired."));
    EXPECT_EQ(second.pair_requests(), 0);
    EXPECT_TRUE(app->pending_link()) << "a failed pairing keeps the pending link";
}

TEST_F(Pairing, ApprovalWaitThenPairs) {
    // The first list answers pairing requests in order, the second answers approval polls. The 403
    // starts the wait, two pending answers keep it going, and the approval leads to the second
    // pairing request.
    fakes::PairingPc pc(io,
                        {fakes::json_reply(403, R"({"error":"approval_required","code":"42"})"),
                         fakes::json_reply(200, fakes::paired_json())},
                        {fakes::json_reply(200, R"({"status":"pending"})"),
                         fakes::json_reply(200, R"({"status":"pending","code":"17"})"),
                         fakes::json_reply(200, R"({"status":"approved"})")});
    open();
    auto reply = pair({{"link", link_to({pc.origin()})}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(pc.pair_requests(), 2);
    EXPECT_EQ(pc.polls(), 3);
    EXPECT_EQ(app->pair_wait(), std::nullopt);
    EXPECT_EQ((*reply)["pair_wait"], nullptr);

    auto seen_by_pc = pc.pc().seen();
    // Two pairing requests and three polls make five. Entries 1 to 3 are the polls, framed by the
    // requests at 0 and 4.
    ASSERT_EQ(seen_by_pc.size(), 5u);
    const std::string fingerprint = json::parse(seen_by_pc[0].body)["device_fingerprint"];
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(seen_by_pc[i].line, "GET /api/auth/approval?fingerprint=" + fingerprint + " HTTP/1.1");
    EXPECT_EQ(seen_by_pc[4].body, seen_by_pc[0].body) << "the same request after approval";
}

// A link with neither origins nor relay fields can be read, but it leaves nothing to try and no
// browser fallback, so the user is told what to add.
TEST_F(Pairing, LinkWithoutAnyAddress) {
    open();
    auto reply = pair({{"link", link_to({})}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "The link names no address. Type the computer's address as well.");
}

TEST_F(Pairing, ApprovalNumberVisibleWhileWaiting) {
    struct Case {
        std::string held;  // the PC's first answer
        std::vector<std::optional<std::string>> shown;  // pair_wait at each poll
    };
    // Each row lists what the App shows as a poll arrives. The first value comes from the 403,
    // where a missing code gives an empty string, which still means waiting. The first poll's
    // answer brings 17, visible from the second poll on, and the second answer has no code, so 17
    // stays for the third.
    const std::vector<Case> cases = {
        {R"({"error":"approval_required","code":"42"})", {"42", "17", "17"}},
        {R"({"error":"approval_required"})", {"", "17", "17"}},
    };
    for (const auto& c : cases) {
        fakes::PairingPc pc(io, {});
        open();
        // The poll answers come from a script that reads the App's cell as it is asked.
        std::vector<std::optional<std::string>> shown;
        // The script runs inside pair(), while the App is waiting for this very reply, so it sees
        // the value as the window would. It captures locals by reference, which is fine because
        // they outlive that call.
        pc.pc().set_script([&](const fakes::PcRequest& r) {
            if (r.line.starts_with("POST")) return fakes::json_reply(403, c.held);
            shown.push_back(app->pair_wait());
            if (shown.size() == 1) return fakes::json_reply(200, R"({"status":"pending","code":"17"})");
            if (shown.size() == 2) return fakes::json_reply(200, R"({"status":"pending"})");
            return fakes::json_reply(200, R"({"status":"revoked"})");
        });
        auto reply = pair({{"link", link_to({pc.origin()})}});
        ASSERT_FALSE(reply) << c.held;
        EXPECT_EQ(reply.error().message, "The PC turned this desk away.");
        EXPECT_EQ(shown, c.shown) << c.held;
        EXPECT_EQ(app->pair_wait(), std::nullopt);
        // The snapshot has to agree with the cell: once the wait is over, it reports null and not
        // the last number.
        EXPECT_EQ(app->snapshot()["pair_wait"], nullptr);
    }
}

TEST_F(Pairing, ApprovalWaitRunsOut) {
    fakes::PairingPc pc(io, {fakes::json_reply(403, R"({"error":"approval_required","code":"42"})")},
                        {fakes::json_reply(200, R"({"status":"pending","code":"42"})")});
    // Every look at the clock moves it 250 s on, so the wait ends after a few polls.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    // If the wait begins at 0 s, later looks read 250, 500 and 750 s, and the last is past the 600
    // s limit. The counter is shared with the clock, so it lives as long as the App does.
    open({}, {1ms, 600s}, [ticks] { return state::Clock::time_point(250s * ticks->fetch_add(1)); });
    auto reply = pair({{"link", link_to({pc.origin()})}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Nobody accepted this desk at the PC in time.");
    // How many polls fit depends on how often the App reads the clock, so only a lower bound is
    // checked.
    EXPECT_GE(pc.polls(), 1);
    // The pairing request is repeated only after an approval, so a wait that runs out leaves it at
    // one.
    EXPECT_EQ(pc.pair_requests(), 1);
    EXPECT_EQ(app->pair_wait(), std::nullopt);
}

// The merge rules from above, now through the whole action: the address is hidden, the name is
// "Machine", and the PC reports a second address that was dismissed before.
TEST_F(Pairing, MergesIntoTheMachineAlreadyOnTheDesk) {
    fakes::PairingPc pc(io, {fakes::json_reply(200, fakes::paired_json("Studio", {"http://127.0.0.2:9"}))});
    model::Store saved;
    saved.hidden = {pc.origin()};
    auto m = machine("m1", "Machine", {pc.origin()});
    m.dismissed = {"http://127.0.0.2:9"};
    // The returned address must use this saved port, so the test sets it and compares it below.
    m.local_port = fakes::closed_port();
    saved.machines.push_back(m);
    open(saved);

    auto reply = pair({{"code", "ABCD1234"}, {"address", pc.origin()}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["machine_id"], "m1");
    EXPECT_THAT((*reply)["url"].get<std::string>(),
                StartsWith(model::proxy_origin(m.local_port) + "/#km_tokens="));
    auto now = store();
    ASSERT_EQ(now.machines.size(), 1u);
    EXPECT_EQ(now.machines[0].name, "Studio");
    EXPECT_TRUE(now.hidden.empty());
    EXPECT_TRUE(now.machines[0].dismissed.empty());
    ASSERT_EQ(now.machines[0].routes.size(), 2u);
    EXPECT_EQ(now.machines[0].routes[0].id, "m1-r0");
    EXPECT_EQ(now.machines[0].routes[1].origin, "http://127.0.0.2:9");
}

TEST_F(Pairing, SaveFailureEndsWithItsMessageAndKeepsTheMerge) {
    fakes::PairingPc pc(io, {fakes::json_reply(200, fakes::paired_json())});
    open();
    // A directory where the store file goes makes every save fail.
    fs::remove(dir.path() / "machines.json");
    // This has to come after open(), which writes and loads a real file at the same path.
    fs::create_directory(dir.path() / "machines.json");
    // The entry keeps the directory from being empty, so it cannot simply be removed to make room
    // for the file.
    fs::create_directory(dir.path() / "machines.json" / "x");
    auto reply = pair({{"code", "ABCD1234"}, {"address", pc.origin()}});
    ASSERT_FALSE(reply);
    // The order matters: the merge goes into memory, then the save is tried, and the machine is
    // probed and opened only after that works. The error text must not carry the tokens either.
    EXPECT_THAT(reply.error().message, StartsWith("Could not save the desk ("));
    EXPECT_THAT(reply.error().message, testing::Not(HasSubstr("acc-secret")));
    EXPECT_EQ(store().machines.size(), 1u) << "the merge stays in memory";
    EXPECT_TRUE(seen->probed.empty()) << "nothing is opened after a failed save";
}

}  // namespace
