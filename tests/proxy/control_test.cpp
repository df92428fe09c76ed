// The desk bar's status and route switch, and the route watcher.

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "proxy/control.hpp"
#include "support.hpp"

namespace proxytest {
namespace {

using testing::HasSubstr;

// Exercises the /__desk/ endpoints that the proxy answers itself, the failure page, and the
// watcher that moves a machine off a dead route. The tests on this class go through a running
// proxy or call its helpers directly, while those on Watcher run the watching coroutine alone.
// Both read the outcome from the shared ActiveRoute, which holds the current route id and the
// notice left by a failover.
class Control : public Desk {
protected:
    void SetUp() override {
        model::Store store;
        auto m = machine("m1", "Studio",
                         {route("ra", "http://127.0.0.1:1", "Home"), route("rb", "http://127.0.0.1:2", "Off"),
                          route("rc", "https://pc.example", "Web", model::RouteKind::public_)});
        m.routes[1].enabled = false;
        store.machines.push_back(m);
        open_app(store);
        // The table makes "ra" down and "rc" up while "rb" is disabled, so the active route and
        // the best choice differ from the start.
        app->with_probes([](model::ProbeTable& t) {
            t["http://127.0.0.1:1"] = down("refused");
            t["https://pc.example"] = up(12);
        });
        p = start("m1", "ra");
    }
    // The length is taken from the body, so an empty body is sent as Content-Length: 0. Text in
    // extra must be whole header lines, each with its own line end.
    std::string post_use(std::string body, std::string extra = "") {
        std::string request = "POST /__desk/use HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\n" +
                              extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return fetch(p.port, request).raw;
    }
    Proxy p;
};

TEST_F(Control, StatusJsonNamesRoutesChoiceAndNotice) {
    // The disabled "rb" is not listed. A failed probe shows as an error with null latency, a good
    // one as its latency with a null error.
    EXPECT_EQ(proxy::status_json(*app, "m1", *p.active),
              R"({"active":"ra","choice":"rc","name":"Studio","notice":null,"ok":true,"routes":[)"
              R"({"active":true,"checked":true,"error":"refused","id":"ra","kind":"local","label":"Home","latency_ms":null,"ok":false,"origin":"http://127.0.0.1:1"},)"
              R"({"active":false,"checked":true,"error":null,"id":"rc","kind":"public","label":"Web","latency_ms":12,"ok":true,"origin":"https://pc.example"}]})");

    p.active->fail_over("ra", "rc", "Home stopped answering");
    // The notice's "from" is looked up when the status is built: with "ra" erased its label is
    // gone, so a general phrase stands in, while "rc" still shows as "Web". With the probes
    // cleared as well, no route is known to be up and the choice is null.
    app->with_store([](model::Store& s) { s.machines[0].routes.erase(s.machines[0].routes.begin()); });
    app->with_probes([](model::ProbeTable& t) { t.clear(); });
    auto status = nlohmann::json::parse(proxy::status_json(*app, "m1", *p.active));
    EXPECT_EQ(status["notice"]["from"], "a removed route");
    EXPECT_EQ(status["notice"]["to"], "Web");
    EXPECT_EQ(status["notice"]["detail"], "Home stopped answering");
    EXPECT_TRUE(status["choice"].is_null());
    EXPECT_EQ(status["routes"][0]["checked"], false);
    EXPECT_TRUE(status["routes"][0]["latency_ms"].is_null());
    EXPECT_TRUE(status["routes"][0]["error"].is_null());

    EXPECT_EQ(proxy::status_json(*app, "gone", *p.active), R"({"ok":false})");
}

TEST_F(Control, StatusIsServedForAnyMethodAndQuery) {
    for (std::string line : {"GET /__desk/status?t=1", "POST /__desk/status"}) {
        Response r = fetch(p.port, line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\n\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.has_header("Content-Type: application/json"));
        EXPECT_TRUE(r.has_header("Cache-Control: no-store"));
        EXPECT_THAT(r.body, HasSubstr(R"("name":"Studio")"));
    }
    // Near misses go to the PC (here: nowhere, so the failure page).
    EXPECT_EQ(fetch(p.port, get(p.port, "/__desk/status/")).status, 502);
}

TEST_F(Control, UseSwitchesOnlyToARouteOfTheMachine) {
    // Starts the rows on "rc" with a notice in place, so that a refused switch can be seen to
    // change nothing and an accepted one to clear the notice.
    p.active->fail_over("ra", "rc", "why");
    struct Row {
        std::string body;
        std::string extra;
        const char* answer;
        const char* active_after;
    } rows[] = {
        {R"({"route_id":"zz"})", "", "HTTP/1.1 404 Not Found\r\n", "rc"},
        {"", "", "HTTP/1.1 404 Not Found\r\n", "rc"},
        {"not json", "", "HTTP/1.1 404 Not Found\r\n", "rc"},
        {R"({"route_id":5})", "", "HTTP/1.1 404 Not Found\r\n", "rc"},
        {R"({"route_id":"rc"})", "", "HTTP/1.1 204 No Content\r\n", "rc"},
        {R"({"route_id":"rb"})", "", "HTTP/1.1 204 No Content\r\n", "rb"},  // disabled routes too
    };
    for (const auto& row : rows) {
        std::string raw = post_use(row.body, row.extra);
        EXPECT_THAT(raw, testing::StartsWith(row.answer)) << row.body;
        EXPECT_EQ(p.active->get(), row.active_after) << row.body;
    }
    EXPECT_FALSE(p.active->notice()) << "the user's choice clears the notice";
    std::string no_content = post_use(R"({"route_id":"ra"})");
    EXPECT_THAT(no_content, HasSubstr("Content-Length: 0\r\n"));
    EXPECT_THAT(no_content, testing::EndsWith("\r\n\r\n"));

    // Only the first 64 KiB are read: a route id past them is never seen.
    std::string big = R"({"route_id":"rc","pad":")" + std::string(100000, 'x') + "\"}";
    // The id comes first in this body, but its closing brace lies past the limit, so what is read
    // is not whole JSON and is refused like "not json" above.
    EXPECT_THAT(post_use(big), testing::StartsWith("HTTP/1.1 404"));
    EXPECT_EQ(p.active->get(), "ra");
    // The chunk size 11 is hexadecimal for the 17 bytes of the JSON. The same id sent with a
    // Content-Length was accepted above, so it is the chunked framing that leads to the 404.
    Response chunked = fetch(p.port, "POST /__desk/use HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                                         "\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n{\"route_id\":\"rc\"}\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 404);
}

TEST_F(Control, FailurePageEscapesAndCountsDown) {
    app->set_desk_origin("http://127.0.0.1:5000");
    std::string page = proxy::failure_page("http://127.0.0.1:5000", "Studio: A <b> & \"c\"");
    EXPECT_THAT(page, HasSubstr(R"(data-km-error="1")"));
    EXPECT_THAT(page, HasSubstr("<title>Tarvel Desk</title>"));
    EXPECT_THAT(page, HasSubstr("No route to this machine is answering"));
    EXPECT_THAT(page, HasSubstr("Studio: A &lt;b&gt; &amp; &quot;c&quot;"));
    EXPECT_THAT(page, HasSubstr(R"(<a href="http://127.0.0.1:5000">Back to the desk</a>)"));
    EXPECT_THAT(page, HasSubstr("var left = 10;"));
    // Every placeholder of the template must have been filled in.
    EXPECT_THAT(page, testing::Not(HasSubstr("{{")));
    // A detail that looks like a placeholder stays text.
    EXPECT_THAT(proxy::failure_page("x", "{{desk_origin}}"), HasSubstr("<p class=\"detail\">{{desk_origin}}</p>"));

    // Nothing is expected to answer at the active route's address, so the proxy serves the same
    // page itself, with the desk origin set above.
    Response r = fetch(p.port, get(p.port));
    EXPECT_EQ(r.status, 502);
    EXPECT_THAT(r.head, testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_TRUE(r.has_header("Content-Type: text/html; charset=utf-8"));
    EXPECT_THAT(r.body, HasSubstr("http://127.0.0.1:5000"));
}

// The watcher runs one check per sleep; the test decides how many.
proxy::Sleep checks(int n) {
    // The count is tested before it is lowered: checks(2) gives true, true, then false. It is
    // shared, so copies of the returned function count down together.
    auto left = std::make_shared<int>(n);
    return [left]() -> asio::awaitable<bool> { co_return (*left)-- > 0; };
}

// Runs watch_route without a proxy. Probe results come from two places: the app's table holds what
// is already known, and prober answers the fresh probes and counts them.
class Watcher : public Desk {
protected:
    void SetUp() override {
        model::Store store;
        store.machines.push_back(machine("m1", "Studio", {route("ra", "http://127.0.0.1:1", "Home"),
                                                          route("rb", "http://127.0.0.1:2", "Work")}));
        open_app(store);
        active = std::make_shared<proxy::ActiveRoute>("ra");
    }
    // The sleep has to answer false in the end, or the watcher would go on and this call would not
    // return.
    void watch(int n) { run(proxy::watch_route(app, "m1", active, checks(n))); }
    std::shared_ptr<proxy::ActiveRoute> active;
};

TEST_F(Watcher, RouteWithoutAProbeIsLeftAlone) {
    watch(2);
    // The table is empty, and a route with no result does not count as failed.
    EXPECT_EQ(prober->count(), 0u);
    EXPECT_EQ(active->get(), "ra");
}

TEST_F(Watcher, FailedRouteIsReprobedThenReplaced) {
    app->with_probes([](model::ProbeTable& t) { t["http://127.0.0.1:1"] = down(); });
    // The fresh probe agrees with the table that "ra" is down. Both routes are probed, hence the
    // count of 2, and "rb" is the one that is up.
    prober->answers["http://127.0.0.1:1"] = down();
    prober->answers["http://127.0.0.1:2"] = up();
    watch(1);
    EXPECT_EQ(prober->count(), 2u);
    EXPECT_EQ(active->get(), "rb");
    ASSERT_TRUE(active->notice());
    EXPECT_EQ(active->notice()->detail, "Home stopped answering");
    EXPECT_FALSE(active->reprobing.load()) << "the watcher's re-probe leaves the flag alone";
}

TEST_F(Watcher, ReprobeThatClearsTheRouteKeepsIt) {
    // Only the table says down. No answer is set for the prober, so its fallback applies and
    // clears the route.
    app->with_probes([](model::ProbeTable& t) { t["http://127.0.0.1:1"] = down(); });
    watch(1);
    EXPECT_EQ(active->get(), "ra");
    EXPECT_FALSE(active->notice());
}

TEST_F(Watcher, DeletedRouteMovesWithAnEmptyLabel) {
    // This id belongs to no route of the machine, so there is no label to put in front of the
    // notice's text.
    active->set("gone");
    watch(1);
    EXPECT_EQ(active->get(), "ra");
    EXPECT_EQ(active->notice()->detail, " stopped answering");
}

TEST_F(Watcher, NothingToChooseChangesNothing) {
    app->with_probes([](model::ProbeTable& t) { t["http://127.0.0.1:1"] = down(); });
    prober->fallback = down();
    watch(3);
    // Two routes probed at each of three checks make 6.
    EXPECT_EQ(prober->count(), 6u) << "tried again at every check";
    EXPECT_EQ(active->get(), "ra");
    EXPECT_FALSE(active->notice());
}

TEST_F(Watcher, MissingMachineIsSkipped) {
    // The active route still names "ra", but without its machine there is nothing to probe.
    app->with_store([](model::Store& s) { s.machines.clear(); });
    watch(2);
    EXPECT_EQ(prober->count(), 0u);
}

}  // namespace
}  // namespace proxytest
