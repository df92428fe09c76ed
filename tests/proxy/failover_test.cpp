// What the browser gets when the route in use misbehaves, by behaviour,
// method and the route's place in the plan.

#include <gmock/gmock.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

#include "proxy/plan.hpp"
#include "support.hpp"

namespace proxytest {
namespace {

using fakes::PcReply;
using Kind = PcReply::Kind;
using testing::HasSubstr;

// What route A does in a row. misbehave() turns these into fake replies, apart from refuses, which
// the test arranges by stopping A and giving the route a closed port. slow_head and slower_head
// lie on either side of the time allowed for an answer's head: one row expects A's answer, the
// other "no answer in time".
enum class Misbehaves { refuses, hangs, closes_before_head, answers_503, resets_in_body, slow_head, slower_head, switches_unasked };
// With `only`, B still runs but no route leads to it, so its request count has to stay 0.
enum class Place { first_of_two, only };

// One row: the fields up to `place` set the scene, the rest say what must come of it. `name` ends
// up in the test's name, so it must be unique and hold just letters, digits and underscores, as
// GoogleTest demands.
struct Case {
    const char* name;
    Misbehaves a;
    bool post;
    Place place;
    // Expected:
    int status;            // what the browser's final head says; 0: the body is cut short
    const char* body_has;  // in the browser's body
    int a_requests;        // requests route A received
    // For a POST with 1 here, the body that reached B is compared as well.
    int b_requests;
    // When false, the route in use must still be "ra", with no notice and no "moved to" line.
    bool switched;         // a notice from A to B
    // A switched row needs text here, because the notice's detail is matched against it without a
    // null check.
    const char* marked;    // detail A is marked failed with; nullptr: not marked
};

// Called for each request A receives. The switch has no default label, so a compiler that warns
// about unhandled enumerators can point at a new one left out here.
PcReply misbehave(Misbehaves m) {
    switch (m) {
        // No reply to script, as A is stopped before the request. If A were reached all the same,
        // the plain 200 "from A" at the end would fail the row.
        case Misbehaves::refuses: break;
        case Misbehaves::hangs: return fakes::with(Kind::hang);
        case Misbehaves::closes_before_head: return fakes::with(Kind::close_before_head);
        case Misbehaves::answers_503: return fakes::answer(503, "busy");
        case Misbehaves::resets_in_body:
            // The head promises 100 bytes and 7 follow, so the browser already has a 200 head and
            // part of a body when the route breaks. Another route's answer can no longer be put in
            // its place.
            return fakes::with(Kind::reset, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
        case Misbehaves::slow_head: {
            auto r = fakes::answer(200, "from A");
            // Has to stay below the answer head limit the tests run with, or
            // slow_head_within_limit would end up on B.
            r.delay = 100ms;
            return r;
        }
        case Misbehaves::switches_unasked:
            // The requests in the table ask for no upgrade, so a 101 is no valid answer to them
            // and counts as a failure of the route.
            return fakes::with(Kind::upgrade_echo, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n");
        case Misbehaves::slower_head: {
            auto r = fakes::answer(200, "from A");
            // Has to stay above the answer head limit; 100 ms is the delay that must still pass.
            r.delay = 1500ms;
            return r;
        }
    }
    return fakes::answer(200, "from A");
}

// The rule behind the rows: a GET may be repeated, so it moves on after a refusal, a hang, an
// early close, a 503 or a stray 101. A POST moves on only after a refusal, when A cannot have
// begun the work; later failures give 502, and a 503 is relayed. A 503 from the only route is
// relayed too, as no other route could do better. Once a body has begun, nothing moves.
const Case cases[] = {
    {"refused_get_moves_on", Misbehaves::refuses, false, Place::first_of_two, 200, "from B", 0, 1, true, "could not connect"},
    {"refused_post_moves_on", Misbehaves::refuses, true, Place::first_of_two, 200, "from B", 0, 1, true, "could not connect"},
    {"refused_get_alone", Misbehaves::refuses, false, Place::only, 502, "No route to this machine", 0, 0, false, "could not connect"},
    {"hang_get_moves_on", Misbehaves::hangs, false, Place::first_of_two, 200, "from B", 1, 1, true, "no answer in time"},
    {"hang_post_stops", Misbehaves::hangs, true, Place::first_of_two, 502, "no answer in time", 1, 0, false, "no answer in time"},
    {"closed_get_moves_on", Misbehaves::closes_before_head, false, Place::first_of_two, 200, "from B", 1, 1, true, "connection closed before headers"},
    {"closed_post_stops", Misbehaves::closes_before_head, true, Place::first_of_two, 502, "connection closed before headers", 1, 0, false, "connection closed before headers"},
    {"busy_get_moves_on", Misbehaves::answers_503, false, Place::first_of_two, 200, "from B", 1, 1, true, "A answered HTTP 503"},
    {"busy_get_alone_relayed", Misbehaves::answers_503, false, Place::only, 503, "busy", 1, 0, false, nullptr},
    {"busy_post_relayed", Misbehaves::answers_503, true, Place::first_of_two, 503, "busy", 1, 0, false, nullptr},
    {"reset_in_body_is_no_failover", Misbehaves::resets_in_body, false, Place::first_of_two, 200, "partial", 1, 0, false, nullptr},
    {"slow_head_within_limit", Misbehaves::slow_head, false, Place::first_of_two, 200, "from A", 1, 0, false, nullptr},
    {"unasked_101_get_moves_on", Misbehaves::switches_unasked, false, Place::first_of_two, 200, "from B", 1, 1, true, "unexpected 101"},
    {"unasked_101_post_stops", Misbehaves::switches_unasked, true, Place::first_of_two, 502, "unexpected 101", 1, 0, false, "unexpected 101"},
    {"slow_head_past_limit", Misbehaves::slower_head, false, Place::first_of_two, 200, "from B", 1, 1, true, "no answer in time"},
};

// WithParamInterface adds only GetParam(); the test base class that TEST_P needs comes through
// Desk.
class Failover : public Desk, public testing::WithParamInterface<Case> {};

TEST_P(Failover, BrowserRoutesNoticeMarksAndLine) {
    const Case& c = GetParam();
    fakes::FakePc a(io, [m = c.a](const fakes::PcRequest&) { return misbehave(m); });
    fakes::FakePc b(io, [](const fakes::PcRequest&) { return fakes::answer(200, "from B"); });
    // The object outlives the stop so that its request count can still be checked as 0; the route
    // itself gets a port where nothing listens.
    if (c.a == Misbehaves::refuses) a.stop();
    std::string a_origin = c.a == Misbehaves::refuses ? "http://127.0.0.1:" + std::to_string(fakes::closed_port())
                                                      : a.origin();
    std::vector<model::Route> routes{route("ra", a_origin, "A")};
    if (c.place == Place::first_of_two) routes.push_back(route("rb", b.origin(), "B"));
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", routes));
    open_app(store);
    prober->hang = true;  // keeps the background re-probe from overwriting the marks
    auto p = start("m1", "ra");

    // The body "hello" is the 5 bytes Content-Length announces.
    std::string request = c.post ? "POST /save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                                       "\r\nContent-Length: 5\r\n\r\nhello"
                                 : get(p.port, "/page");
    // The capture ends as soon as the fetch returns, so the line about a switch must be written
    // before the browser's answer is complete. GoogleTest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    Response r = fetch(p.port, request);
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_THAT(r.body, HasSubstr(c.body_has));
    EXPECT_EQ(a.requests(), c.a_requests);
    EXPECT_EQ(b.requests(), c.b_requests);
    // A POST that moves on must carry its body along. In the table this is reached by
    // refused_post_moves_on.
    if (c.post && c.b_requests == 1) {
        EXPECT_EQ(b.seen().at(0).body, "hello");
    }

    auto notice = p.active->notice();
    if (c.switched) {
        EXPECT_EQ(p.active->get(), "rb");
        // Fatal, because the lines below dereference the notice.
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->from, "ra");
        EXPECT_EQ(notice->to, "rb");
        EXPECT_THAT(notice->detail, HasSubstr(c.marked));
        // The detail is taken from the notice rather than the row, so the printed line and the
        // notice must use the very same words.
        EXPECT_THAT(printed, HasSubstr("tarvel-desk: Studio moved to B (" + notice->detail + ")\n"));
        // Polled, since the re-probe runs in the background and may begin after the browser has
        // its answer.
        EXPECT_TRUE(eventually([&] { return prober->count() > 0; })) << "a background re-probe starts";
    } else {
        EXPECT_EQ(p.active->get(), "ra");
        EXPECT_FALSE(notice);
        EXPECT_THAT(printed, testing::Not(HasSubstr("moved to")));
    }
    // Marks are kept by origin. In the refusing rows a_origin differs from a.origin(), so the
    // lookup must use the address the route was given.
    auto mark = probe_of(a_origin);
    if (c.marked) {
        ASSERT_TRUE(mark);
        EXPECT_FALSE(mark->ok);
        // value_or turns a missing error text into a failed match instead of a read of an empty
        // optional.
        EXPECT_THAT(mark->error.value_or(""), HasSubstr(c.marked));
    } else {
        // Not even a good mark is expected: relaying an answer, a 503 or a body cut short
        // included, leaves the table without an entry for A.
        EXPECT_FALSE(mark);
    }
    // No fake sends a 502, so this status can only be the proxy's own failure page, which names
    // the machine, the route and its origin before the reason.
    if (c.status == 502) {
        EXPECT_THAT(r.body, HasSubstr("Studio: A (" + a_origin + "): "));
        EXPECT_TRUE(eventually([&] { return prober->count() > 0; })) << "a re-probe starts when all failed";
    }
}

// The row's name becomes the test's suffix, as in
// Routes/Failover.BrowserRoutesNoticeMarksAndLine/busy_get_moves_on, so one row can be run by
// filter.
INSTANTIATE_TEST_SUITE_P(Routes, Failover, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class Proxying : public Desk {
protected:
    // Machine "m1" ("Studio") with the one route "ra" to `pc`, proxied on it.
    Proxy studio_on(fakes::FakePc& pc, proxy::Settings settings = {}) {
        model::Store store;
        store.machines.push_back(machine("m1", "Studio", {route("ra", pc.origin(), "A")}));
        open_app(store);
        return start("m1", "ra", std::move(settings));
    }

    // `count` connections that send one line of a head and then nothing;
    // waits until the proxy has taken them all.
    static void open_silent(std::uint16_t port, std::size_t count, std::vector<std::unique_ptr<Client>>& silent) {
        // Taken before the first client exists, because the wait below counts from here.
        // Descriptors opened or closed elsewhere in the meantime would distort the count.
        const std::size_t before = open_descriptors();
        for (std::size_t i = 0; i < count; ++i) {
            // The caller's vector owns the clients, so the connections stay open after this
            // function returns.
            silent.push_back(std::make_unique<Client>(port));
            // One line of a head: enough for the listener to hand it over.
            silent.back()->send("GET / HTTP/1.1\r\n");
        }
        // Client and proxy share this process, so an accepted connection costs two descriptors,
        // one at each end: 64 connections mean at least `before` + 128. A failing ASSERT leaves
        // only this function, so callers have to check HasFatalFailure() themselves.
        ASSERT_TRUE(eventually([&] { return open_descriptors() >= before + 2 * count; })) << "all accepted";
    }

    // Silent connections wait for their heads as long as a test runs.
    static proxy::Settings patient(std::size_t max_waiting = proxy::Settings{}.max_waiting) {
        proxy::Settings settings;
        settings.limits = test_limits();
        // Replaces the head limit of test_limits(), under which a silent connection would be
        // closed while the test still counts on it.
        settings.limits.request_head = 60s;
        settings.max_waiting = max_waiting;
        return settings;
    }
};

// Both requests fail on A. The one that finishes second must find the switch already made: it may
// not move the machine on to C, print a second line or start another re-probe.
TEST_F(Proxying, TwoRequestsFailingOverTogetherSwitchOnceAndReprobeOnce) {
    fakes::FakePc a(io, [](const fakes::PcRequest&) {
        auto r = fakes::answer(503, "busy");
        // Gives both requests time to reach A before the first 503 comes back. Without the delay
        // the first could move the route before the second is sent, and nothing would overlap.
        r.delay = 100ms;
        return r;
    });
    fakes::FakePc b(io, [](const fakes::PcRequest&) { return fakes::answer(200, "from B"); });
    fakes::FakePc c(io, [](const fakes::PcRequest&) { return fakes::answer(200, "from C"); });
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", {route("ra", a.origin(), "A"), route("rb", b.origin(), "B"),
                                                      route("rc", c.origin(), "C")}));
    open_app(store);
    prober->hang = true;
    auto p = start("m1", "ra");
    testing::internal::CaptureStderr();
    // std::launch::async forces a thread of its own; a deferred call would run the fetches one
    // after the other inside get().
    auto first = std::async(std::launch::async, [&] { return fetch(p.port, get(p.port)); });
    auto second = std::async(std::launch::async, [&] { return fetch(p.port, get(p.port)); });
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.active->get(), "rb");
    std::size_t lines = 0;
    // Counts the occurrences by searching again from one past the last hit; the loop ends at npos.
    for (std::size_t at = printed.find("moved to"); at != std::string::npos; at = printed.find("moved to", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u);
    // Leaves time for an unwanted second re-probe to show. One re-probe asks three routes, so a
    // count above 3 means that another began.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(prober->count(), 3u) << "one re-probe of the three routes";
}

// Plans are kept between requests; a change of the store, the probe table or
// the route in use must reach the very next request.
TEST_F(Proxying, RequestsFollowChangesOfStoreProbesAndRouteAtOnce) {
    // The handler keeps the bare pointer `text`, which is fine for the string literals passed
    // below, as they live as long as the program.
    auto pc = [&](const char* text) {
        return std::make_unique<fakes::FakePc>(io, [text](const fakes::PcRequest&) { return fakes::answer(200, text); });
    };
    auto a = pc("A"), b = pc("B"), c = pc("C"), moved = pc("moved");
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", {route("ra", a->origin(), "A"), route("rb", b->origin(), "B"),
                                                      route("rc", c->origin(), "C")}));
    open_app(store);
    prober->hang = true;
    // Entries are keyed by origin. C gets the lower figure of the two and A gets none, which puts
    // C first when another route is needed.
    app->with_probes([&](model::ProbeTable& t) {
        t[b->origin()] = up(50);
        t[c->origin()] = up(1);
    });
    auto p = start("m1", "ra");
    auto body = [&] { return fetch(p.port, get(p.port)).body; };
    ASSERT_EQ(body(), "A");
    // Nothing changed since the first request, so the kept plan must give the same answer again.
    EXPECT_EQ(body(), "A");

    // The id "ra" and the route in use stay the same; only the origin in the store differs. A plan
    // kept from before would still lead to the old PC.
    app->with_store([&](model::Store& s) { s.machines[0].routes[0].origin = moved->origin(); });
    EXPECT_EQ(body(), "moved");

    // The route in use lives in p.active, outside the store and the probe table, so this is a
    // third kind of change the next request must notice.
    ASSERT_TRUE(p.active->set("rb"));
    EXPECT_EQ(body(), "B");

    // With the route in use refusing, the probe table picks the next one.
    app->with_store([&](model::Store& s) { s.machines[0].routes[1].origin = "http://127.0.0.1:1"; });
    // Nothing is expected to listen on B's new address. C is marked up while the moved A has no
    // entry, so C comes next.
    EXPECT_EQ(body(), "C");
    // The failover just now left C in use, so B is put back to make the next request fail over
    // again.
    ASSERT_TRUE(p.active->set("rb"));
    app->with_probes([&](model::ProbeTable& t) {
        // Swaps the two: C is now down and A's new origin up, so the same failing start at B must
        // end at the other PC.
        t[c->origin()] = down();
        t[moved->origin()] = up(1);
    });
    EXPECT_EQ(body(), "moved");
}

// Drives the cache directly, with no proxy started. Plans are compared by address: the same
// pointer means the kept plan was handed out, a different one that it was built anew.
TEST_F(Proxying, PlanCacheGivesTheSamePlanOnlyWhileNothingChanged) {
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", {route("ra", "http://127.0.0.1:1", "A"),
                                                      route("rb", "http://127.0.0.1:2", "B")}));
    open_app(store);
    proxy::PlanCache cache;
    auto first = cache.get(*app, "m1", "ra");
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.get(*app, "m1", "ra").value().get(), first->get());
    app->read_store_and_probes([](const model::Store&, const model::ProbeTable&) {});
    EXPECT_EQ(cache.get(*app, "m1", "ra").value().get(), first->get()) << "reading is no change";
    auto other = cache.get(*app, "m1", "rb");
    ASSERT_TRUE(other);
    // The route asked for leads the targets, although the store lists it second.
    EXPECT_EQ((*other)->targets.front().id, "rb");
    // The callbacks alter nothing, yet opening the store or the table for writing must be enough
    // to drop the plan. All three ways of writing are tried, as missing one would leave requests
    // on an outdated plan.
    for (auto change : std::vector<std::function<void()>>{
             [&] { app->with_store([](model::Store&) {}); },
             [&] { app->with_probes([](model::ProbeTable&) {}); },
             [&] { app->with_store_and_probes([](model::Store&, model::ProbeTable&) {}); },
         }) {
        // Holding the old plan keeps its memory in use, so a new plan cannot land at the same
        // address and look like the old one.
        auto before = cache.get(*app, "m1", "rb").value();
        change();
        EXPECT_NE(cache.get(*app, "m1", "rb").value().get(), before.get());
    }
    app->with_store([](model::Store& s) { s.machines.clear(); });
    // A plan for this very route was cached a moment ago; the removal must win over it and give an
    // error.
    auto gone = cache.get(*app, "m1", "rb");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "This machine was removed from the desk.");
}

TEST_F(Proxying, PlanMessagesGoToTheFailurePageWithoutReprobe) {
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", {route("ra", "http://127.0.0.1:1", "A")}));
    store.machines.push_back(machine("m2", "Den", {route("rx", "not a url", "X")}));
    open_app(store);
    // Three ways to have nothing to try: a machine the store does not know, a route id its machine
    // does not have, and an origin that cannot be parsed. The proxies start regardless, and the
    // message comes with the first request.
    auto gone = start("m9", "ra");
    auto unselected = start("m1", "r-old");
    auto unusable = start("m2", "rx");
    EXPECT_THAT(fetch(gone.port, get(gone.port)).body, HasSubstr("This machine was removed from the desk."));
    EXPECT_THAT(fetch(unselected.port, get(unselected.port)).body, HasSubstr("Studio has no route selected."));
    Response r = fetch(unusable.port, get(unusable.port));
    EXPECT_EQ(r.status, 502);
    EXPECT_THAT(r.body, HasSubstr("not a url is not a usable address."));
    // Time for a wrongly started re-probe to show up. No route was tried, so there is no failure
    // to look into.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(prober->count(), 0u);
}

TEST_F(Proxying, RequestsAreRefusedBeforeAnyRoute) {
    fakes::FakePc a(io, [](const fakes::PcRequest&) { return fakes::answer(200, "ok"); });
    auto p = studio_on(a);
    const std::string port = std::to_string(p.port);
    // Rows that fail on Host expect 421, those that fail on Origin 403, and the last two pass.
    // They are built in the test because they need the port, which is known only once the proxy
    // runs.
    struct Row {
        std::string request;
        int status;
        const char* body;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", 421, "Misdirected request"},
        {"GET /__desk/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421, "Misdirected request"},
        // Only the proxy's own address counts, not other names of loopback.
        {"GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 421, "Misdirected request"},
        {"GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", 421, "Misdirected request"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n\r\n", 403, "Cross-site"},
        {"POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: null\r\nContent-Length: 0\r\n\r\n", 403, "Cross-site"},
        {"POST /__desk/use HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:1\r\n\r\n", 403, "Cross-site"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n\r\n", 403, "Cross-site"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n\r\n", 200, "ok"},
        {"GET / HTTP/1.1\r\nHOST: 127.0.0.1:" + port + " \r\n\r\n", 200, "ok"},
    };
    // The last row also shows that the header name is matched in any case and that a blank after
    // the value does no harm.
    for (const auto& row : rows) {
        Response r = fetch(p.port, row.request);
        EXPECT_EQ(r.status, row.status) << row.request;
        EXPECT_THAT(r.body, HasSubstr(row.body)) << row.request;
    }
    // Exactly the two rows that expect 200; the eight refused ones never got as far as A.
    EXPECT_EQ(a.requests(), 2);
    EXPECT_EQ(p.active->get(), "ra");
    // The browser's own Origin reaches the PC as the route's.
    auto seen = a.seen();
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(seen.size(), 2u);
    // The browser sent the proxy's address as Origin. The PC must see its own origin instead, or
    // it could take the request for one from another site.
    EXPECT_EQ(seen[0].header("Origin"), a.origin());
    // The HOST row sent no Origin, and none may be made up for it.
    EXPECT_EQ(seen[1].header("Origin"), "");
}

// The listener waits for a connection's first bytes before handing it over;
// a browser that connects ahead and asks later is still served.
TEST_F(Proxying, ConnectionThatAsksLaterIsServed) {
    fakes::FakePc a(io, [](const fakes::PcRequest&) { return fakes::answer(200, "ok"); });
    auto p = studio_on(a);
    // Also the first of the two requests counted at the end.
    ASSERT_EQ(fetch(p.port, get(p.port)).status, 200) << "the proxy is listening";
    Client early(p.port);
    ASSERT_TRUE(early.connected());
    // A silence between connecting and asking. It has to stay shorter than the time after which a
    // connection without a head is closed, which the next test checks.
    std::this_thread::sleep_for(300ms);
    early.send(get(p.port));
    // The blank line that ends the head, directly followed by the body.
    EXPECT_THAT(early.read(), HasSubstr("\r\n\r\nok"));
    EXPECT_EQ(a.requests(), 2);
}

TEST_F(Proxying, IdleAndBrokenClientsEndQuietlyOrWithTheirError) {
    fakes::FakePc a(io, [](const fakes::PcRequest&) { return fakes::answer(200, "ok"); });
    auto p = studio_on(a);
    testing::internal::CaptureStderr();
    {
        Client idle(p.port);
        // The connection is closed without any answer, not even an error page.
        EXPECT_EQ(idle.read(), "");
        EXPECT_TRUE(idle.ended()) << "closed after the head time limit";
    }
    // The head is complete but its length is no number. The browser gets nothing back, and the
    // reason goes to stderr.
    Response bad = fetch(p.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                                        "\r\nContent-Length: x\r\n\r\n");
    EXPECT_EQ(bad.raw, "");
    // The line may be written after the client has seen the close, so the capture stays open a
    // little longer.
    std::this_thread::sleep_for(50ms);
    std::string printed = testing::internal::GetCapturedStderr();
    // Compared as a whole, which also proves that the idle client before it printed nothing.
    EXPECT_EQ(printed, "tarvel-desk: Studio (" + p.base() + "): GET /: bad content-length\n");
    EXPECT_EQ(a.requests(), 0);
}

// A GET waiting on a route that the machine moves away from goes to the new
// route at once, however the move came about. A POST the PC may be doing
// waits for its own answer, unless the watcher found its route failing.
// The watcher moves when the table says the route failed, and when the route
// still looks well but requests have waited on it too long (it hangs).
enum class Move { user_picks_other_route, watcher_fails_over, watcher_finds_route_hanging };

class MovingAway : public Desk, public testing::WithParamInterface<Move> {};

TEST_P(MovingAway, WaitingGetGoesToTheNewRouteAndWaitingPostEndsOnlyWhenItsRouteFailed) {
    // A never answers a GET, so only a move can end that wait. A POST gets its answer after 1 s,
    // which leaves time to move while it is still waiting.
    fakes::FakePc a(io, [](const fakes::PcRequest& request) {
        if (request.line.starts_with("GET")) return fakes::with(Kind::hang);
        auto r = fakes::answer(200, "saved by A");
        r.delay = 1s;
        return r;
    });
    fakes::FakePc b(io, [](const fakes::PcRequest&) { return fakes::answer(200, "from B"); });
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", {route("ra", a.origin(), "A"), route("rb", b.origin(), "B")}));
    open_app(store);
    // The watcher finds A failed (or stalled), and its re-probe confirms it.
    const bool user = GetParam() == Move::user_picks_other_route;
    const bool hanging = GetParam() == Move::watcher_finds_route_hanging;
    // In the hanging case the table calls A healthy, so the watcher can only go by how long
    // requests have waited. In the others the table already says A failed.
    app->with_probes([&](model::ProbeTable& t) {
        t[a.origin()] = hanging ? up() : down("no answer in time");
        t[b.origin()] = up();
    });
    prober->answers[a.origin()] = down("no answer in time");
    prober->answers[b.origin()] = up();
    // The test's hand on the watcher's clock. With room for one message, a tick sent before the
    // watcher begins to wait is kept, not lost. It is shared because the watcher's coroutine holds
    // on to it as well.
    auto tick = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(io, 1);
    proxy::Settings settings;
    settings.limits = test_limits();
    settings.limits.answer_head = 30s;  // only the move can end the waits in time
    settings.limits.stalled = 0s;       // any wait at all, once the watcher looks
    // Stands in for the watcher's pause: true, and so another check, when a tick arrives; false
    // once the channel is closed. redirect_error puts the close into `ec` instead of throwing it.
    settings.watch_sleep = [tick]() -> asio::awaitable<bool> {
        boost::system::error_code ec;
        co_await tick->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };
    auto p = start("m1", "ra", std::move(settings));
    const std::string port = std::to_string(p.port);

    Client waiting_get(p.port, 5s), waiting_post(p.port, 5s);
    waiting_get.send(get(p.port, "/page"));
    waiting_post.send("POST /save HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 5\r\n\r\nhello");
    // Both must be waiting on A before the move. A GET sent later would go straight to B and prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return a.requests() == 2; }));

    // The user's move goes through the proxy's own endpoint, the watcher's through a tick; what
    // follows is the same for both except for the POST and the notice.
    if (user) {
        const std::string body = R"({"route_id":"rb"})";
        Response used = fetch(p.port, "POST /__desk/use HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(used.status, 204);
    } else {
        ASSERT_TRUE(tick->try_send(boost::system::error_code{}));
        // The tick only starts the check, so the test waits until the move has been made.
        ASSERT_TRUE(eventually([&] { return p.active->get() == "rb"; }));
    }

    Response got = parse_response(waiting_get.read());
    EXPECT_EQ(got.status, 200) << got.raw;
    EXPECT_EQ(got.body, "from B");
    Response posted = parse_response(waiting_post.read());
    // After a user's move A may still be doing the work, so its answer is awaited. When the
    // watcher gave A up, the POST ends with a 502 and is not repeated on B, since A may have acted
    // on it.
    if (user) {
        EXPECT_EQ(posted.status, 200) << posted.raw;
        EXPECT_EQ(posted.body, "saved by A");
    } else {
        EXPECT_EQ(posted.status, 502) << posted.raw;
        EXPECT_THAT(posted.body, HasSubstr("Studio: A (" + a.origin() + "): stopped answering"));
    }
    auto seen = b.seen();
    ASSERT_EQ(seen.size(), 1u) << "the POST was sent once, to A";
    EXPECT_EQ(seen[0].line, "GET /page HTTP/1.1");
    EXPECT_EQ(p.active->get(), "rb");
    // The notice tells of moves the user did not make; a route the user picked brings none.
    if (!user) {
        ASSERT_TRUE(p.active->notice());
        EXPECT_EQ(p.active->notice()->detail, "A stopped answering");
    } else {
        EXPECT_FALSE(p.active->notice());
    }
    // Makes the pending pause return false, so the watcher can end rather than wait for a tick
    // that never comes.
    tick->close();
}

INSTANTIATE_TEST_SUITE_P(Routes, MovingAway,
                         testing::Values(Move::user_picks_other_route, Move::watcher_fails_over,
                                         Move::watcher_finds_route_hanging),
                         [](const testing::TestParamInfo<Move>& info) {
                             switch (info.param) {
                             case Move::user_picks_other_route: return "UserPicks";
                             case Move::watcher_fails_over: return "WatcherMoves";
                             // Stands for the remaining value, so that every path returns a name.
                             default: return "WatcherFindsHang";
                             }
                         });

TEST_F(Proxying, WaitsOnARouteNotInUseGoOn) {
    fakes::FakePc a(io, [](const fakes::PcRequest&) { return fakes::answer(503, "busy"); });
    fakes::FakePc b(io, [](const fakes::PcRequest&) {
        auto r = fakes::answer(200, "from B");
        // Keeps the GET waiting on B long enough for the move to C to happen meanwhile.
        r.delay = 300ms;
        return r;
    });
    fakes::FakePc c(io, [](const fakes::PcRequest&) { return fakes::answer(200, "from C"); });
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", {route("ra", a.origin(), "A"), route("rb", b.origin(), "B"),
                                                      route("rc", c.origin(), "C")}));
    open_app(store);
    prober->hang = true;
    auto p = start("m1", "ra");
    // A answers 503, so the GET waits on B, which was never in use: a user's
    // move from A to C leaves it waiting there.
    Client waiting(p.port, 5s);
    waiting.send(get(p.port));
    // The move must come after the GET has reached B; an earlier one could send it to C by the
    // ordinary order of routes.
    ASSERT_TRUE(eventually([&] { return b.requests() == 1; }));
    ASSERT_TRUE(p.active->set("rc"));
    Response r = parse_response(waiting.read());
    EXPECT_EQ(r.body, "from B");
    // The wait was neither broken off nor repeated on the new route.
    EXPECT_EQ(c.requests(), 0);
}

// A POST the user's move left waiting on a route that hangs ends once the
// watcher's re-probe finds that route failing, rather than at its answer
// limit; one whose route passes the re-probe keeps waiting for its answer.
// Neither moves the route in use.
class LeftBehind : public Desk, public testing::WithParamInterface<bool> {};

// The parameter says whether A fails. If so, it hangs and the re-probe reports it down; if not, it
// answers after 1 s and the re-probe finds it up.
TEST_P(LeftBehind, PostOnTheRouteLeftEndsOnlyWhenTheWatcherFindsItFailing) {
    const bool fails = GetParam();
    fakes::FakePc a(io, [fails](const fakes::PcRequest&) {
        if (fails) return fakes::with(Kind::hang);
        auto r = fakes::answer(200, "saved by A");
        r.delay = 1s;
        return r;
    });
    fakes::FakePc b(io, [](const fakes::PcRequest&) { return fakes::answer(200, "from B"); });
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", {route("ra", a.origin(), "A"), route("rb", b.origin(), "B")}));
    open_app(store);
    // Both routes look well at first, so only the result of the re-probe can tell the two cases
    // apart.
    app->with_probes([&](model::ProbeTable& t) {
        t[a.origin()] = up();
        t[b.origin()] = up();
    });
    prober->answers[a.origin()] = fails ? down("no answer in time") : up();
    prober->answers[b.origin()] = up();
    // The watcher's first check waits for the move; the rest follow at once.
    auto tick = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(io, 1);
    // Atomic and shared, because the test sets it while the watcher's coroutine may be reading it
    // elsewhere.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_shared<std::atomic<bool>>(true);
    proxy::Settings settings;
    settings.limits = test_limits();
    settings.limits.answer_head = 30s;  // only the watcher can end the wait in time
    settings.limits.stalled = 0s;
    settings.watch_sleep = [tick, done, first]() -> asio::awaitable<bool> {
        boost::system::error_code ec;
        // exchange(false) yields true just once: the first pause waits for the tick, later ones
        // take the timer.
        if (first->exchange(false)) {
            co_await tick->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        } else {
            // While a healthy A takes its 1 s, pauses of 20 ms leave room for up to about 50
            // checks, none of which may end the POST.
            asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // False ends the watcher, either because the wait failed or because the test has its
        // answer.
        co_return !ec && !done->load();
    };
    auto p = start("m1", "ra", std::move(settings));

    Client waiting_post(p.port, 5s);
    waiting_post.send("POST /save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                      "\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(eventually([&] { return a.requests() == 1; }));
    // Before the tick, so that the watcher's first check already finds the POST on a route no
    // longer in use.
    ASSERT_TRUE(p.active->set("rb"));
    ASSERT_TRUE(tick->try_send(boost::system::error_code{}));

    Response posted = parse_response(waiting_post.read());
    done->store(true);
    if (fails) {
        EXPECT_EQ(posted.status, 502) << posted.raw;
        EXPECT_THAT(posted.body, HasSubstr("Studio: A (" + a.origin() + "): stopped answering"));
    } else {
        EXPECT_EQ(posted.status, 200) << posted.raw;
        EXPECT_EQ(posted.body, "saved by A");
    }
    EXPECT_EQ(p.active->get(), "rb");
    EXPECT_FALSE(p.active->notice());
    // B is in use now, but the POST must not be sent there a second time.
    EXPECT_EQ(b.requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, LeftBehind, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "RouteFails" : "RouteAnswers";
                         });

// Connections that have not finished their request head take no permit:
// however many there are, a browser's request is served at once.
TEST_F(Proxying, SilentConnectionsLeaveRequestsServed) {
    fakes::FakePc a(io, [](const fakes::PcRequest&) { return fakes::answer(200, "ok"); });
    auto p = studio_on(a, patient());
    ASSERT_EQ(fetch(p.port, get(p.port)).status, 200) << "the proxy is listening";

    std::vector<std::unique_ptr<Client>> silent;
    // The connections add up: 64 in the first round, 264 in the second. The silent ones stay open
    // throughout.
    for (std::size_t more : {64u, 200u}) {
        open_silent(p.port, more, silent);
        // The ASSERT inside open_silent cannot end this test by itself.
        if (HasFatalFailure()) return;
        Client browser(p.port, 5s);
        browser.send(get(p.port));
        Response r = parse_response(browser.read());
        EXPECT_EQ(r.status, 200) << "behind " << silent.size() << " silent connections";
    }
}

// Past the waiting limit, the oldest connection still waiting for its head is
// closed for the newest, and a request that arrives whole is served.
TEST_F(Proxying, ConnectionsPastTheWaitingLimitCloseTheOldest) {
    fakes::FakePc a(io, [](const fakes::PcRequest&) { return fakes::answer(200, "ok"); });
    // Room for 8 connections without a finished head. The test opens 1 + 7 to fill it and 4 more
    // to overflow it, then sends a whole request.
    auto p = studio_on(a, patient(8));
    ASSERT_EQ(fetch(p.port, get(p.port)).status, 200);

    std::vector<std::unique_ptr<Client>> silent;
    open_silent(p.port, 1, silent);
    ASSERT_FALSE(HasFatalFailure());
    // Long enough for it to begin its wait before any other.
    std::this_thread::sleep_for(100ms);
    // Reaches the limit without passing it, so none is closed yet and the descriptor count in
    // open_silent still adds up.
    open_silent(p.port, 7, silent);
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 4; ++i) {
        // Opened without open_silent: each newcomer past the limit costs an older connection its
        // place, so the descriptors would not grow by two apiece.
        silent.push_back(std::make_unique<Client>(p.port));
        silent.back()->send("GET / HTTP/1.1\r\n");
    }

    Client browser(p.port, 5s);
    browser.send(get(p.port));
    EXPECT_EQ(parse_response(browser.read()).status, 200) << "served past the limit";
    Client& oldest = *silent.front();
    // Closed without an answer, as for a connection that ran out of time.
    EXPECT_EQ(oldest.read(), "");
    EXPECT_TRUE(oldest.closed()) << "the oldest silent connection made room";
}

TEST_F(Proxying, NoOtherSocketSharesTheProxyPort) {
    fakes::FakePc a(io, [](const fakes::PcRequest&) { return fakes::answer(200, "ok"); });
    auto p = studio_on(a);
    ASSERT_EQ(fetch(p.port, get(p.port)).status, 200) << "the proxy is listening on its lanes";
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Linux lets sockets share a port when all of them set SO_REUSEPORT. With the option set here,
    // a refused bind shows that the proxy's listener does not allow sharing; without it, the bind
    // would fail either way.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(p.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Tells a port already taken from any other reason for bind to fail.
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(fd);
    // Every lane still takes its share of the one listener's connections.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fetch(p.port, get(p.port)).status, 200);
}

// A chunked answer that also names a length reaches the browser chunked only.
TEST_F(Proxying, ChunkedAnswerWithALengthLosesTheLength) {
    // The two headers contradict each other: the length says 3 while the chunk holds 5 bytes. In
    // HTTP/1.1 the chunked coding decides, and a reader that went by the length would stop after
    // "hel".
    fakes::FakePc a(io, [](const fakes::PcRequest&) {
        return fakes::with(Kind::answer, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "5\r\nhello\r\n0\r\n\r\n");
    });
    auto p = studio_on(a);
    Response r = fetch(p.port, get(p.port));
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.head, testing::Not(HasSubstr("Content-Length")));
    EXPECT_TRUE(r.has_header("Transfer-Encoding: chunked"));
    // The chunk sizes are still in the body: the answer is passed on in its chunked form, not
    // unpacked.
    EXPECT_EQ(r.body, "5\r\nhello\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace proxytest
