// How answers cross the proxy: framing by status and headers, interim
// answers, pooled upstream connections, and upgraded connections.

#include <gmock/gmock.h>

#include "net/pool.hpp"
#include "proxy/failover.hpp"
#include "support.hpp"

namespace proxytest {
namespace {

using fakes::PcReply;
using Kind = PcReply::Kind;
using testing::HasSubstr;

class Relay : public Desk {
protected:
    // One machine with one route to a PC answering every request with `reply`.
    Proxy one_route(PcReply reply, bool tls = false, proxy::Settings settings = {}) {
        pc = std::make_unique<fakes::FakePc>(
            io, [reply](const fakes::PcRequest&) { return reply; }, tls ? &fakes::test_certs().leaf : nullptr);
        model::Store store;
        store.machines.push_back(machine("m1", "Studio", {route("ra", pc->origin(), "A")}));
        open_app(store, tls);
        return start("m1", "ra", std::move(settings));
    }
    std::unique_ptr<fakes::FakePc> pc;
};

struct Framing {
    const char* name;
    const char* method;
    std::string answer;  // as the PC sends it
    int status;
    std::string body;    // what the browser gets after the head
    bool reused;         // the next request goes over the same upstream connection
};

class Framings : public Relay, public testing::WithParamInterface<Framing> {};

TEST_P(Framings, BodyAndReuse) {
    const Framing& f = GetParam();
    auto p = one_route(fakes::with(Kind::answer, f.answer));
    std::string request = std::string(f.method) + " /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) + "\r\n\r\n";
    Response r = fetch(p.port, request);
    EXPECT_EQ(r.status, f.status) << r.raw;
    EXPECT_EQ(r.body, f.body);
    EXPECT_TRUE(r.has_header("Connection: close"));
    // No wait needed: the proxy closes the browser's connection only after it
    // put the route's connection back, and fetch reads to that close.
    ASSERT_TRUE(eventually([&] { return pc->requests() == 1; }));
    Response again = fetch(p.port, request);
    EXPECT_EQ(again.status, f.status);
    EXPECT_EQ(pc->connections(), f.reused ? 1 : 2);
}

const Framing framings[] = {
    {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 200, "0123456789", true},
    {"length_close", "GET", "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false},
    {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200, "", true},
    {"no_content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
    {"not_modified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", 304, "", true},
    {"chunked_trailers", "GET",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nend\r\n0\r\nX-Sum: 9\r\n\r\n",
     200, "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nend\r\n0\r\nX-Sum: 9\r\n\r\n", true},
    {"chunked_bare_lf_end", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\n\n", 200,
     "2\r\nhi\r\n0\n\n", true},
    // Whatever follows a broken chunk, the connection is not the route's to reuse.
    {"chunked_data_not_ended", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY\r\n0\r\n\r\n",
     200, "5\r\nhello", false},
};

INSTANTIATE_TEST_SUITE_P(Answers, Framings, testing::ValuesIn(framings),
                         [](const testing::TestParamInfo<Framing>& info) { return std::string(info.param.name); });

TEST_F(Relay, CloseDelimitedBodyRunsToTheEndAndIsNeverPooled) {
    auto reply = fakes::with(Kind::answer, "HTTP/1.1 200 OK\r\n\r\nall of it until the end");
    reply.close = true;
    auto p = one_route(reply);
    EXPECT_EQ(fetch(p.port, get(p.port)).body, "all of it until the end");
    EXPECT_EQ(fetch(p.port, get(p.port)).body, "all of it until the end");
    EXPECT_EQ(pc->connections(), 2);
}

TEST_F(Relay, InterimAnswersGoOnToTheFinalAnswer) {
    auto p = one_route(fakes::with(Kind::answer,
                                   "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                                   "HTTP/1.1 100 Continue\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"));
    Response r = fetch(p.port, "POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                                   "\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_EQ(r.interim.size(), 2u) << r.raw;
    EXPECT_THAT(r.interim[0], HasSubstr("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n"));
    EXPECT_THAT(r.interim[0], testing::Not(HasSubstr("Connection")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "final");
    EXPECT_EQ(pc->seen().at(0).body, "abc");
}

TEST_F(Relay, ChunkedRequestBodyIsFramedAnewAndABadOneGets400) {
    auto p = one_route(fakes::answer(200, "stored"));
    prober->hang = true;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
    Response r = fetch(p.port, "POST /up HTTP/1.1\r\n" + host +
                                   "Transfer-Encoding: chunked\r\n\r\n4;x=1\r\nwiki\r\n0\r\nX-T: 1\r\n\r\n");
    EXPECT_EQ(r.body, "stored");
    EXPECT_EQ(pc->seen().at(0).body, "4\r\nwiki\r\n0\r\n\r\n");

    Response bad = fetch(p.port, "POST /up HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.has_header("Content-Type: text/plain; charset=utf-8")) << bad.head;
    EXPECT_EQ(bad.body, "bad chunk size");
    EXPECT_FALSE(probe_of(pc->origin())) << "the client's fault leaves the route unmarked";
}

// A chunk whose data runs on into a request: the PC must never get it.
TEST_F(Relay, ChunkedRequestBodyBrokenAfterItsDataStopsThere) {
    auto p = one_route(fakes::answer(200, "stored"));
    Response r = fetch(p.port, "POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                                   "\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5\r\nhelloGET /SMUGGLED HTTP/1.1\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body, "bad chunk end");
    for (const auto& seen : pc->seen()) {
        EXPECT_THAT(seen.line, testing::Not(HasSubstr("SMUGGLED")));
        EXPECT_THAT(seen.body, testing::Not(HasSubstr("SMUGGLED")));
    }
}

TEST_F(Relay, PooledTlsConnectionsAreReusedAndDroppedWhenTheRouteFails) {
    auto p = one_route(fakes::answer(200, "secure"), true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(p.port, get(p.port)).body, "secure");
    EXPECT_EQ(pc->connections(), 1) << "one handshake for three requests";

    proxy::Target target{"ra", "A", pc->origin(), net::Trust::verified(), *url::parse(pc->origin()),
                         net::Pool::key(pc->origin(), net::Trust::verified())};
    proxy::route_failed(*app, target, "Certificate rejected");
    EXPECT_FALSE(app->pool().take(target.pool_key)) << "idle connections dropped";
    EXPECT_TRUE(probe_of(pc->origin())->tls_error);
    proxy::route_failed(*app, target, "later failure");
    EXPECT_TRUE(probe_of(pc->origin())->tls_error) << "a certificate failure stays flagged";
    EXPECT_EQ(probe_of(pc->origin())->error, "later failure");
}

TEST_F(Relay, APooledConnectionThePcClosedFallsBackToAFreshOne) {
    auto reply = fakes::answer(200, "again");
    reply.close = true;  // closes without saying so: the pool still takes it
    auto p = one_route(reply);
    EXPECT_EQ(fetch(p.port, get(p.port)).body, "again");
    Response second = fetch(p.port, get(p.port));
    EXPECT_EQ(second.body, "again");
    EXPECT_EQ(pc->connections(), 2);
    EXPECT_FALSE(probe_of(pc->origin())) << "a failed pooled attempt never counts against the route";
}

// A browser that takes nothing of its answer is closed once the limit has
// passed, whatever the framing: it would otherwise hold its permit for as
// long as it stays. Each answer is far more than the sockets between hold.
TEST_F(Relay, ABrowserThatTakesNothingIsClosed) {
    const std::string block(65536, 'x');
    std::string early_hints;
    for (int i = 0; i < 1024; ++i) early_hints += "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
    struct Case {
        const char* name;
        PcReply reply;
    };
    auto big = [](std::string head, const std::string& repeat, std::size_t times, bool close) {
        auto reply = fakes::with(Kind::answer, std::move(head));
        reply.repeat = repeat;
        reply.times = times;
        reply.close = close;
        return reply;
    };
    const Case cases[] = {
        {"length", big("HTTP/1.1 200 OK\r\nContent-Length: 20971520\r\n\r\n", block, 320, false)},
        {"chunked", big("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1400000\r\n", block, 320, false)},
        {"until_end", big("HTTP/1.1 200 OK\r\n\r\n", block, 320, true)},
        {"interim_heads", big("", early_hints, 200, false)},
    };
    proxy::Settings settings;
    settings.limits = test_limits();
    settings.limits.answer_head = 30s;  // only the browser's limit may end a wait
    settings.limits.answer_write = 100ms;
    auto p = one_route(fakes::answer(200), false, settings);
    pc->set_script([cases](const fakes::PcRequest& request) {
        for (const auto& c : cases)
            if (request.line.find(std::string("/") + c.name + " ") != std::string::npos) return c.reply;
        return fakes::answer(404);
    });

    std::vector<std::unique_ptr<Client>> browsers;
    for (const auto& c : cases) {
        browsers.push_back(std::make_unique<Client>(p.port));
        browsers.back()->send(get(p.port, std::string("/") + c.name));
    }
    std::this_thread::sleep_for(1500ms);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::size_t all = cases[i].reply.repeat.size() * cases[i].reply.times;
        EXPECT_LT(browsers[i]->read(all).size(), all);
        EXPECT_TRUE(browsers[i]->closed());
    }
}

TEST_F(Relay, WebSocketHeadLeftoversEchoAndHalfClose) {
    auto p = one_route(fakes::with(Kind::upgrade_echo,
                                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\nearly-from-pc"));
    Client c(p.port);
    c.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\nearly-from-browser");
    std::string head = c.read_head();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_THAT(head, HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    EXPECT_THAT(head, HasSubstr("Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    EXPECT_THAT(head, testing::Not(HasSubstr("close")));
    EXPECT_EQ(c.read(13), "early-from-pc");
    EXPECT_EQ(c.read(18), "early-from-browser");
    c.send("ping");
    EXPECT_EQ(c.read(4), "ping");
    c.shut_send();
    EXPECT_EQ(c.read(), "");
    EXPECT_TRUE(c.ended()) << "the PC's end reaches the browser";
    auto seen = pc->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Upgrade"), "websocket");
    EXPECT_EQ(pc->connections(), 1);
}

TEST_F(Relay, WebSocketEndsWhenTheRouteInUseChanges) {
    auto p = one_route(fakes::with(Kind::upgrade_echo, "HTTP/1.1 101 Switching Protocols\r\n\r\n"));
    const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    Client c(p.port);
    c.send(request);
    c.read_head();
    c.send("x");
    EXPECT_EQ(c.read(1), "x");
    p.active->set("rb");
    EXPECT_EQ(c.read(), "");
    EXPECT_TRUE(c.ended());

    // Moved away while the route was still answering the upgrade: the
    // request stops waiting at once, and with no other route it fails.
    p.active->set("ra");
    pc->set_script([&](const fakes::PcRequest&) {
        auto r = fakes::with(Kind::upgrade_echo, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
        r.delay = 2s;
        return r;
    });
    Client late(p.port, 1s);
    late.send(request);
    ASSERT_TRUE(eventually([&] { return pc->requests() == 2; }));
    p.active->set("rb");
    Response r = parse_response(late.read());
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_THAT(r.body, HasSubstr("the route in use changed"));
    EXPECT_TRUE(late.ended());
}

TEST_F(Relay, WebSocketRefusedByThePcIsRelayedAndNotPooled) {
    auto p = one_route(fakes::answer(403, "no"));
    const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port) +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    EXPECT_EQ(fetch(p.port, request).status, 403);
    EXPECT_EQ(fetch(p.port, get(p.port)).status, 403);
    EXPECT_EQ(pc->connections(), 2);
}

}  // namespace
}  // namespace proxytest
