// Opening a machine: the route it opens on, its proxy slot and port, the
// browser-access address, and the loopback port search.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "model/ports.hpp"
#include "state/proxies.hpp"
#include "support.hpp"

namespace proxytest {
namespace {

using nlohmann::json;
using testing::HasSubstr;

// Holds a loopback port so nothing else can bind it.
struct Hold {
    // A failed step leaves its error in ec and nothing is thrown, so a port that is already taken
    // yields a Hold with no listener; for the tests the port is unavailable either way. The bind
    // goes to the address model::proxy_address gives for this port, because holding the port on
    // another loopback address would not get in a proxy's way.
    explicit Hold(asio::io_context& io, std::uint16_t port) : acceptor(io) {
        boost::system::error_code ec;
        acceptor.open(asio::ip::tcp::v4(), ec);
        acceptor.bind({asio::ip::address_v4(model::proxy_address(port)), port}, ec);
        if (!ec) acceptor.listen(1, ec);
    }
    asio::ip::tcp::acceptor acceptor;
};

// Fixture with three machines that open differently: m1 has two PCs whose bodies tell which route
// carried a request, m2 has a relay peer and a route to port 1, and m3 has no routes at all. Tests
// refer to them by index in the store as well as by id, so their order in SetUp matters.
class Open : public Desk {
protected:
    void SetUp() override {
        // Echoes the request line, so a test can check that the path went through the proxy as
        // well as which PC answered.
        pc = std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest& r) { return fakes::answer(200, "pc:" + r.line); });
        other = std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest&) { return fakes::answer(200, "other"); });
        port = fakes::closed_port();
        model::Store store;
        auto m = machine("m1", "Studio", {route("ra", pc->origin(), "A"), route("rb", other->origin(), "B")});
        // Saving the port up front lets tests work out m1's session address before anything is
        // opened.
        m.local_port = port;
        store.machines.push_back(m);
        auto relayed = machine("m2", "Den", {route("rx", "http://127.0.0.1:1", "X")});
        // The relay peer is what lets m2 open with browser access; m1 has none and is refused.
        relayed.relay = web::RelayPeer{"0b5c2e52-5b4e-4a1e-9c44-9b1b7c1a7d21", std::string(43, 'A'), "wss://relay.test"};
        store.machines.push_back(relayed);
        store.machines.push_back(machine("m3", "Bare", {}));
        open_app(store);
    }
    Result<json> act(json body) { return run(app->act(std::move(body))); }
    // A request to m1's proxy on its own address.
    Response ask(std::string path = "/", std::string extra = "", std::string host = "") {
        // A given host changes only the Host header. The connection still goes to m1's own
        // address, which is how a wrong Host can reach the right proxy. Each line in extra must
        // bring its own CRLF, as the blank line ending the head follows directly.
        if (host.empty()) host = model::proxy_host(port) + ":" + std::to_string(port);
        return fetch(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n",
                     model::proxy_address(port));
    }

    std::unique_ptr<fakes::FakePc> pc, other;
    std::uint16_t port = 0;
};

TEST_F(Open, OpensOnTheChosenRouteAndReusesTheProxy) {
    // Writing the result into the probe table by hand makes ra usable before the open; with an
    // empty table the open would probe first and the zero count below would fail.
    app->with_probes([&](model::ProbeTable& t) { t[pc->origin()] = up(3); });
    auto reply = act({{"op", "open"}, {"id", "m1"}});
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string url = model::proxy_origin(port) + "/";
    EXPECT_EQ((*reply)["url"], url);
    EXPECT_EQ((*reply)["browser"], false);
    EXPECT_EQ((*reply)["machines"][0]["session"], url);
    EXPECT_EQ((*reply)["machines"][0]["session_route"], "ra");
    EXPECT_EQ(prober->count(), 0u) << "a usable route opens without probing";
    EXPECT_THAT(ask("/x").body, HasSubstr("pc:GET /x"));

    // Naming rb switches the route behind the same proxy: the url stays the same while
    // session_route and the answering PC change.
    auto again = act({{"op", "open"}, {"id", "m1"}, {"route_id", "rb"}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["url"], url);
    EXPECT_EQ((*again)["machines"][0]["session_route"], "rb");
    EXPECT_EQ(ask().body, "other");
    EXPECT_EQ(app->with_store([](const model::Store& s) { return s.machines[0].local_port; }), port);
}

TEST_F(Open, TwoOpensAtOnceMakeOneProxyOnTheSavedPort) {
    app->with_probes([&](model::ProbeTable& t) { t[pc->origin()] = up(3); });
    // Both opens are spawned before either result is awaited, so they can overlap. Going through
    // act would finish the first before the second began and would test plain reuse instead.
    auto a = asio::co_spawn(io, app->act({{"op", "open"}, {"id", "m1"}}), asio::use_future);
    auto b = asio::co_spawn(io, app->act({{"op", "open"}, {"id", "m1"}}), asio::use_future);
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ((*ra)["url"], (*rb)["url"]);
    EXPECT_EQ(app->with_proxies([](const state::ProxySlots& s) { return s.size(); }), 1u);
    EXPECT_EQ(app->with_store([](const model::Store& s) { return s.machines[0].local_port; }), port);
}

TEST_F(Open, TheProxyPortIsNeverSharedWithAnotherListener) {
    app->with_probes([&](model::ProbeTable& t) { t[pc->origin()] = up(3); });
    ASSERT_TRUE(act({{"op", "open"}, {"id", "m1"}}));
    // The proxy listens once per lane on its port; another desk still finds the port taken.
    auto next = state::bind_loopback(port, {}, {}, io.get_executor());
    ASSERT_TRUE(next);
    EXPECT_NE(next->second, port);
    // next still holds its listener during this loop. Had it come to share the proxy's port, the
    // kernel would spread new connections over both listeners and some of these requests would go
    // unanswered, which a single request could miss.
    for (int i = 0; i < 24; ++i) ASSERT_THAT(ask("/n").body, HasSubstr("pc:GET /n")) << i;
}

// Browsers keep cookies per host, so each machine's session has a host of
// its own, and its proxy answers only to that address.
TEST_F(Open, EachMachineHasALoopbackHostOfItsOwn) {
    app->with_probes([&](model::ProbeTable& t) { t[pc->origin()] = up(3); });
    auto first = act({{"op", "open"}, {"id", "m1"}});
    // The route is named because nothing answers on it: a named route opens without a usable probe
    // result.
    auto second = act({{"op", "open"}, {"id", "m2"}, {"route_id", "rx"}});
    ASSERT_TRUE(first && second);
    const std::string own = model::proxy_origin(port);
    EXPECT_EQ((*first)["url"], own + "/");
    // SetUp gives m2 no port, so the one its open picked is read back from the store.
    auto second_port = app->with_store([](const model::Store& s) { return s.machines[1].local_port; });
    EXPECT_EQ((*second)["url"], model::proxy_origin(second_port) + "/");
    EXPECT_NE(model::proxy_host(port), model::proxy_host(second_port));

    const std::string authority = own.substr(7);
    struct Row {
        std::string host, extra;
        int status;
    } rows[] = {
        {authority, "", 200},
        {authority, "Origin: " + own + "\r\n", 200},
        {"127.0.0.1:" + std::to_string(port), "", 421},
        {"localhost:" + std::to_string(port), "", 421},
        {authority, "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n", 403},
        {authority, "Origin: " + model::proxy_origin(second_port) + "\r\n", 403},
    };
    for (const auto& row : rows) EXPECT_EQ(ask("/", row.extra, row.host).status, row.status) << row.host << row.extra;
    EXPECT_FALSE(Client(port, 1s).connected()) << "nothing of the session listens on 127.0.0.1";
}

TEST_F(Open, NoUsableRouteReprobesThenFallsBack) {
    // Every probe without an answer of its own now reports down, so the re-probe cannot turn up a
    // usable route and each row shows what the open falls back to: the relay's browser address for
    // m2, an error for m3, the pinned route for m1.
    prober->fallback = down();
    struct Row {
        const char* id;
        std::optional<std::string> pin;
        std::string want;  // url prefix or message
        bool browser;
    } rows[] = {
        {"m2", std::nullopt, "http://app.test/", true},
        {"m3", std::nullopt, "No route is answering. Rescan, or add an address.", false},
        {"m1", std::string("rb"), model::proxy_origin(port) + "/", false},
    };
    for (const auto& row : rows) {
        // The index is fixed at m1, so a pin works only in a row for m1.
        if (row.pin) app->with_store([&](model::Store& s) { s.machines[0].pin = row.pin; });
        // The prober's count runs on across rows, so each row compares against its own start: 0 to
        // 1 for m2, no change for m3, then 1 to 3 for m1's two routes.
        std::size_t before = prober->count();
        auto reply = act({{"op", "open"}, {"id", row.id}});
        if (!reply) {
            EXPECT_EQ(reply.error().message, row.want);
        } else {
            EXPECT_THAT((*reply)["url"].get<std::string>(), testing::StartsWith(row.want));
            EXPECT_EQ((*reply)["browser"], row.browser);
        }
        auto routes = app->with_store([&](const model::Store& s) {
            for (const auto& m : s.machines)
                if (m.id == row.id) return m.routes.size();
            return std::size_t{0};
        });
        EXPECT_EQ(prober->count() - before, routes) << "one re-probe of " << row.id;
    }
    // The pinned rb is in use although its probe said down just before.
    EXPECT_EQ(app->with_proxies([](const state::ProxySlots& s) { return s.at("m1").active->get(); }), "rb");
}

TEST_F(Open, BrowserAccessAndExplicitRoutes) {
    auto relay = act({{"op", "open"}, {"id", "m2"}, {"browser", true}});
    ASSERT_TRUE(relay);
    EXPECT_THAT((*relay)["url"].get<std::string>(), testing::StartsWith("http://app.test/"));
    EXPECT_EQ((*relay)["browser"], true);

    struct Row {
        json body;
        const char* message;
    } refusals[] = {
        {{{"op", "open"}, {"id", "m1"}, {"browser", true}},
         "This PC was not paired with browser access. Pair it again with a new link."},
        {{{"op", "open"}, {"id", "nope"}}, "That machine is not on the desk."},
        {{{"op", "open"}, {"id", "m1"}, {"route_id", "zz"}}, "That route is not on this machine."},
        {{{"op", "open"}}, "Missing id."},
    };
    for (const auto& row : refusals) {
        auto reply = act(row.body);
        ASSERT_FALSE(reply) << row.body.dump();
        EXPECT_EQ(reply.error().message, row.message);
    }
    // Neither the relay open nor any of the refusals may leave a proxy slot behind.
    EXPECT_EQ(app->with_proxies([](const state::ProxySlots& s) { return s.size(); }), 0u);

    // A named route opens even when it is disabled and failing, without probing.
    app->with_store([](model::Store& s) { s.machines[0].routes[1].enabled = false; });
    app->with_probes([&](model::ProbeTable& t) { t[other->origin()] = down(); });
    // The string "yes" is not the boolean true, so it does not ask for browser access; with true,
    // m1 would be refused as in the table above.
    auto named = act({{"op", "open"}, {"id", "m1"}, {"route_id", "rb"}, {"browser", "yes"}});
    ASSERT_TRUE(named);
    EXPECT_EQ((*named)["browser"], false);
    // Counted from the start of the test, so this covers the relay open and the refusals too.
    EXPECT_EQ(prober->count(), 0u);
    EXPECT_EQ(ask().body, "other");
}

TEST_F(Open, LoopbackPortSearch) {
    const std::uint16_t base = fakes::closed_port();
    auto ex = io.get_executor();
    {
        // The result owns the listener and its second member is the port. The results stay alive
        // to the end of this block, which keeps base taken for the searches that follow and frees
        // it for those after the block.
        auto bound = state::bind_loopback(base, {}, {}, ex);
        ASSERT_TRUE(bound);
        EXPECT_EQ(bound->second, base);
        auto next = state::bind_loopback(base, {}, {}, ex);  // taken by the first
        ASSERT_TRUE(next);
        EXPECT_GT(next->second, base);
        auto skipped = state::bind_loopback(base, {static_cast<std::uint16_t>(base + 1)}, {}, ex);
        ASSERT_TRUE(skipped);
        EXPECT_NE(skipped->second, base + 1);
    }
    std::vector<std::unique_ptr<Hold>> held;
    const std::uint16_t top = 65535;
    held.push_back(std::make_unique<Hold>(io, top));
    // One past 65535 would wrap to 0 in 16 bits, and binding port 0 asks the system for any free
    // port. The search has to stay at the top and fail instead.
    auto stuck = state::bind_loopback(top, {}, {}, ex);
    ASSERT_FALSE(stuck) << "65535 is followed by itself";
    EXPECT_EQ(stuck.error().message, "No free loopback port for a session.");

    std::set<std::uint16_t> in_use;
    // Excludes base to base + 63. Failing here shows that the search gives up after 64 ports
    // rather than going on to base + 64.
    for (int i = 0; i < 64; ++i) in_use.insert(static_cast<std::uint16_t>(base + i));
    EXPECT_FALSE(state::bind_loopback(base, in_use, {}, ex));
    // Ports passed over as saved by other machines count the same.
    std::set<std::uint16_t> saved(std::next(in_use.begin()), in_use.end());
    EXPECT_FALSE(state::bind_loopback(base, {base}, saved, ex));
}

// A machine's saved port is its session address, so no other machine may
// take it when its own port is held; two machines that already share one
// keep it for whichever opens first.
TEST_F(Open, NoMachineTakesAPortAnotherMachineSaved) {
    const std::uint16_t base = fakes::closed_port();
    struct Row {
        std::string id;
        // Rows are also the order of opening. d comes before e and so keeps base + 3; with e
        // first, e would get that port and d would have to move on.
        int saved, got;  // above base
    } rows[] = {
        {"b", 0, 2},  // its own held by another program, the next saved by c
        {"c", 1, 1},
        {"d", 3, 3},  // shares with e
        {"e", 3, 5},  // past d's proxy and f's saved port
        {"f", 4, 4},
    };
    // All five machines are in the store before the first open, since the search must pass over
    // ports saved by machines that have not opened yet, as c's is when b opens.
    model::Store store;
    for (const auto& row : rows) {
        auto m = machine(row.id, row.id, {route("r" + row.id, "http://127.0.0.1:1")});
        m.local_port = static_cast<std::uint16_t>(base + row.saved);
        store.machines.push_back(m);
    }
    open_app(store);
    Hold other_program(io, base);
    for (const auto& row : rows) {
        auto reply = act({{"op", "open"}, {"id", row.id}, {"route_id", "r" + row.id}});
        ASSERT_TRUE(reply) << row.id << ": " << reply.error().message;
        const auto want = static_cast<std::uint16_t>(base + row.got);
        EXPECT_EQ((*reply)["url"], model::proxy_origin(want) + "/") << row.id;
        // The port actually taken is saved back: b's entry moves from base to base + 2 and e's
        // from base + 3 to base + 5.
        EXPECT_EQ(app->with_store([&](const model::Store& s) { return model::find_machine(s, row.id)->local_port; }),
                  want)
            << row.id;
    }
}

TEST_F(Open, ReprobeMachineProbesEnabledRoutesOnly) {
    app->with_store([](model::Store& s) { s.machines[0].routes[0].enabled = false; });
    // 99 differs from the 4 that rb's probe reports, so an overwritten or dropped entry would
    // show.
    app->with_probes([&](model::ProbeTable& t) { t[pc->origin()] = up(99); });
    prober->answers[other->origin()] = up(4);
    run(app->reprobe_machine("m1"));
    EXPECT_EQ(prober->calls, std::vector<std::string>{other->origin()});
    EXPECT_EQ(probe_of(pc->origin())->latency_ms, 99u) << "a disabled route's entry stays";
    EXPECT_EQ(probe_of(other->origin())->latency_ms, 4u);
    // An unknown id is passed over without an error or a probe, leaving the count at the one from
    // rb.
    run(app->reprobe_machine("nope"));
    EXPECT_EQ(prober->count(), 1u);
}

TEST_F(Open, ReprobeMachinePassesOverAProbeThatThrows) {
    prober->throwing = {pc->origin()};
    prober->answers[other->origin()] = up(4);
    // The exception must neither come out of this call nor stop the other route's probe from being
    // recorded; the route that threw simply gets no entry.
    run(app->reprobe_machine("m1"));
    EXPECT_FALSE(probe_of(pc->origin()));
    ASSERT_TRUE(probe_of(other->origin()));
    EXPECT_EQ(probe_of(other->origin())->latency_ms, 4u);
}

TEST_F(Open, CancelledReprobeRecordsNothingMore) {
    prober->answers[pc->origin()] = up(4);
    prober->hanging = {other->origin()};
    // The caller on a strand, so the cancellation is emitted where it runs.
    auto strand = asio::make_strand(io);
    // The bound slot refers to this signal, so the signal has to outlive the spawned coroutine.
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(strand, app->reprobe_machine("m1"),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Waits until ra's result is recorded and rb's probe has begun. Cancelling sooner could stop
    // ra before it landed, and there would be no finished result to keep.
    ASSERT_TRUE(eventually([&] { return probe_of(pc->origin()).has_value() && prober->count() == 2; }));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    // The bounded wait comes before get, so a re-probe that ignores the cancellation fails the
    // test instead of blocking it.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // Rethrows whatever the coroutine threw, so a cancelled re-probe is also required to return
    // normally.
    done.get();
    EXPECT_EQ(probe_of(pc->origin())->latency_ms, 4u) << "what landed first stays";
    EXPECT_FALSE(probe_of(other->origin())) << "the probe cut short by the cancellation is not recorded";
}

}  // namespace
}  // namespace proxytest
