// How answers cross the proxy: framing by status and headers, interim
// answers, pooled upstream connections, and upgraded connections.

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>

#include "net/lane_clock.hpp"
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
    // One machine with one route to `origin`.
    Proxy route_to(const std::string& origin, proxy::Settings settings = {}) {
        model::Store store;
        store.machines.push_back(machine("m1", "Studio", {route("ra", origin, "A")}));
        open_app(store);
        return start("m1", "ra", std::move(settings));
    }
    std::string host_line(const Proxy& p) const { return "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n"; }
    // An 8 MiB upload sent from a thread of its own while its answer is
    // read; a sender still blocked then gives up. Made before the browser
    // connects: on a busy machine the making can outlast the proxy's wait
    // for the request head.
    struct Uploaded {
        Response answer;
        bool ended = false, closed = false;  // how the browser's connection ended (see Client)
    };
    Uploaded post_upload(const Proxy& p, bool chunked);
    // A connection's line is printed on its lane right after the browser's
    // socket is closed: a turn of every lane after that closing sees it done.
    void lanes_done() {
        for (const auto& lane : runtime.lanes()) asio::post(lane, asio::use_future).get();
    }
    std::unique_ptr<fakes::FakePc> pc;
};

// A PC served by hand, a thread for each connection, for what the fake PC
// cannot do: answer before it read the body, or read the body late.
class RawPc {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit RawPc(Serve serve) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                timeval limit{5, 0};  // no read outlives a failing test by long
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                workers_.emplace_back([this, fd] {
                    serve_(fd, stopping_);
                    ::close(fd);
                });
            }
        });
    }
    ~RawPc() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (auto& worker : workers_) worker.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The request head, read a byte at a time so that nothing of the body is taken.
    static std::string read_head(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        return head;
    }
    static std::size_t drain(int fd, std::size_t want) {
        std::size_t got = 0;
        char buf[65536];
        while (got < want) {
            const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    Serve serve_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// An upload of 8 MiB: more than the sockets between browser, proxy and PC hold.
std::string upload(bool chunked) {
    const std::string body(8 << 20, 'x');
    if (chunked) return "Transfer-Encoding: chunked\r\n\r\n800000\r\n" + body + "\r\n0\r\n\r\n";
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Relay::Uploaded Relay::post_upload(const Proxy& p, bool chunked) {
    const std::string request = "POST /upload HTTP/1.1\r\n" + host_line(p) + upload(chunked);
    Client c(p.port, 5s);
    std::thread sender([&] { c.send(request); });
    Response r = parse_response(c.read());
    c.shut_send();
    sender.join();
    return {std::move(r), c.ended(), c.closed()};
}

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
    // Long heads: the flood fills the buffers long before the time is up,
    // however slowly the build parses them.
    const std::string link = "Link: </" + std::string(4000, 'a') + ".css>; rel=preload\r\n";
    for (int i = 0; i < 16; ++i) early_hints += "HTTP/1.1 103 Early Hints\r\n" + link + "\r\n";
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
        browsers.back()->limit_receive_buffer(65536);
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

// A PC that sends the start of its answer and then nothing for a while, as
// an event stream or a long poll does: a browser that leaves meanwhile is
// noticed within a second or so, and both of its connections go without a
// line, as for any browser that went away.
TEST_F(Relay, ABrowserLeavingASilentAnswerIsLetGo) {
    const std::map<std::string, std::string> answers = {
        {"/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        {"/length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello"},
    };
    std::atomic<int> ended{0}, closed_by_proxy{0};
    RawPc raw([&](int fd, const std::atomic<bool>&) {
        const std::string head = RawPc::read_head(fd);
        RawPc::send_all(fd, answers.at(head.substr(4, head.find(' ', 4) - 4)));
        char byte;
        // Not its own 5-second limit: the proxy closed the connection.
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) ++closed_by_proxy;
        ++ended;
    });
    auto p = route_to(raw.origin());
    testing::internal::CaptureStderr();
    int left = 0;
    for (const auto& [path, answer] : answers) {
        SCOPED_TRACE(path);
        std::size_t during = 0;
        {
            Client browser(p.port);
            browser.send(get(p.port, path));
            const std::string start = answer.substr(answer.find("\r\n\r\n") + 4);
            EXPECT_THAT(browser.read_head(), HasSubstr("200 OK"));
            EXPECT_EQ(browser.read(start.size()), start);
            during = open_descriptors();
        }
        ++left;
        EXPECT_TRUE(eventually([&] { return ended == left; }, 7s));
        EXPECT_EQ(closed_by_proxy, left);
        // The browser's, the proxy's two and the PC's.
        EXPECT_TRUE(eventually([&] { return open_descriptors() == during - 4; }));
    }
    lanes_done();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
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

// An upgraded connection reads both its sides itself: a browser that only
// half-closed still gets what the PC sends long after.
TEST_F(Relay, AHalfClosedWebSocketStillCarriesWhatThePcSends) {
    RawPc raw([&](int fd, const std::atomic<bool>&) {
        RawPc::read_head(fd);
        RawPc::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        char byte;
        if (::recv(fd, &byte, 1, 0) != 0) return;  // the browser's half-close, passed on
        // Past the proxy's look at browsers that may have left.
        std::this_thread::sleep_for(net::LaneClock::client_check + 500ms);
        RawPc::send_all(fd, "late words");
    });
    auto p = route_to(raw.origin());
    Client c(p.port, 5s);
    c.send("GET /ws HTTP/1.1\r\n" + host_line(p) + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_THAT(c.read_head(), HasSubstr("101 Switching Protocols"));
    c.shut_send();
    EXPECT_EQ(c.read(), "late words");
    EXPECT_TRUE(c.ended());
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

namespace proxytest {
namespace {

struct Early {
    const char* name;
    bool chunked;    // how the upload is framed
    bool pc_closes;  // else the PC keeps the connection and reads no more
    int status;
};

class EarlyAnswers : public Relay, public testing::WithParamInterface<Early> {};

// A PC that refuses an upload once it has read its head: its answer is the
// browser's, the route is not marked failed, and the connection the body
// was cut off on is never used again.
TEST_P(EarlyAnswers, ReachTheBrowserAndLeaveTheRouteAlone) {
    const Early& e = GetParam();
    RawPc raw([&](int fd, const std::atomic<bool>& stopping) {
        RawPc::read_head(fd);
        RawPc::send_all(fd, "HTTP/1.1 " + std::to_string(e.status) + " Refused\r\nContent-Length: 7\r\n\r\nrefused");
        while (!e.pc_closes && !stopping) std::this_thread::sleep_for(10ms);
    });
    auto p = route_to(raw.origin());
    const Uploaded up = post_upload(p, e.chunked);
    const Response& r = up.answer;
    EXPECT_EQ(r.status, e.status) << r.raw.substr(0, 400);
    EXPECT_EQ(r.body, "refused");
    // Ended in order: a reset for the unread body could take the answer with it.
    EXPECT_TRUE(up.ended);
    EXPECT_FALSE(probe_of(raw.origin())) << "the route is not marked failed";
    EXPECT_EQ(p.active->get(), "ra");
    EXPECT_FALSE(app->pool().take(net::Pool::key(raw.origin(), net::Trust::verified())));
}

const Early earlies[] = {
    {"length_then_close", false, true, 413},
    {"chunked_then_close", true, true, 413},
    {"length_then_hold", false, false, 401},
    {"chunked_then_hold", true, false, 400},
};

INSTANTIATE_TEST_SUITE_P(Uploads, EarlyAnswers, testing::ValuesIn(earlies),
                         [](const testing::TestParamInfo<Early>& info) { return std::string(info.param.name); });

// A refusal written while the browser is still sending its body ends in
// order: closed with that body unread, the connection would be reset, and a
// reset can take the answer with it.
TEST_F(Relay, AnswersBeforeTheBodyEndInOrder) {
    RawPc raw([&](int fd, const std::atomic<bool>& stopping) {
        RawPc::read_head(fd);
        RawPc::send_all(fd, "HTTP/1.1 413 Too Large\r\nContent-Length: 7\r\n\r\nrefused");
        while (!stopping) std::this_thread::sleep_for(10ms);
    });
    auto p = route_to(raw.origin());
    struct Row {
        const char* framing;
        int status;
    } rows[] = {
        {"Transfer-Encoding: gzip\r\n\r\n", 501},
        {"Content-Length: 8388608\r\n\r\n", 413},
    };
    for (const Row& row : rows) {
        Client c(p.port, 5s);
        // Past the proxy's own buffer, so that some of it waits in the kernel.
        c.send("POST /upload HTTP/1.1\r\n" + host_line(p) + row.framing + std::string(256 << 10, 'x'));
        Response r = parse_response(c.read());
        EXPECT_EQ(r.status, row.status) << row.framing << r.raw.substr(0, 200);
        EXPECT_TRUE(c.ended()) << row.framing;
    }
}

struct Duplex {
    const char* name;
    bool chunked;  // how the upload is framed
    bool streams;  // the PC sends a piece of its answer for each MiB it reads
};

class AnswersWhileReading : public Relay, public testing::WithParamInterface<Duplex> {};

// A PC that answers at once and reads the whole body before it ends its
// answer, as streaming and progress endpoints do: the body must go on to it
// while its answer goes to the browser.
TEST_P(AnswersWhileReading, TheBodyGoesOnUnderTheAnswer) {
    const Duplex& d = GetParam();
    const std::string request_body = upload(d.chunked);
    const std::size_t want = request_body.size() - request_body.find("\r\n\r\n") - 4;
    RawPc raw([&](int fd, const std::atomic<bool>&) {
        RawPc::read_head(fd);
        RawPc::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::size_t got = 0, next_piece = 1 << 20;
        char buf[65536];
        std::string tail;
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
            tail = (tail + std::string(buf, static_cast<std::size_t>(n))).substr(
                std::max<std::size_t>(tail.size() + static_cast<std::size_t>(n), 7) - 7);
            if (d.streams && got >= next_piece) {
                RawPc::send_all(fd, "1\r\n.\r\n");
                next_piece += 1 << 20;
            }
            // Framed anew, a chunked body ends with the last chunk.
            if (d.chunked ? tail.ends_with("\r\n0\r\n\r\n") : got == want) break;
        }
        RawPc::send_all(fd, "5\r\nsaved\r\n0\r\n\r\n");
    });
    auto p = route_to(raw.origin());
    // Made before connecting: a head that comes late would run out its time.
    const std::string request = "POST /upload HTTP/1.1\r\n" + host_line(p) + request_body;
    Client c(p.port, 10s);
    std::thread sender([&] { c.send(request); });
    Response r = parse_response(c.read());
    sender.join();
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 400);
    EXPECT_TRUE(r.body.ends_with("5\r\nsaved\r\n0\r\n\r\n")) << r.body.substr(0, 400);
    if (d.streams) {
        EXPECT_EQ(r.body.find("1\r\n.\r\n"), 0u) << r.body.substr(0, 400);
    }
    EXPECT_TRUE(c.ended());
    EXPECT_FALSE(probe_of(raw.origin()));
}

const Duplex duplexes[] = {
    {"length", false, false},
    {"chunked", true, false},
    {"length_streaming", false, true},
    {"chunked_streaming", true, true},
};

INSTANTIATE_TEST_SUITE_P(Uploads, AnswersWhileReading, testing::ValuesIn(duplexes),
                         [](const testing::TestParamInfo<Duplex>& info) { return std::string(info.param.name); });

// A browser that goes away in the middle of its upload, while the PC's
// answer is already on its way, ends the exchange: the PC's connection is
// closed rather than left waiting for the rest.
TEST_F(Relay, ABrowserLeavingMidUploadUnderAnAnswerEndsTheExchange) {
    std::atomic<bool> pc_done{false}, pc_saw_the_end{false};
    RawPc raw([&](int fd, const std::atomic<bool>&) {
        RawPc::read_head(fd);
        RawPc::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        // Not its own 5-second limit: the proxy closed the connection.
        pc_saw_the_end = n == 0 || errno != EAGAIN;
        pc_done = true;
    });
    auto p = route_to(raw.origin());
    {
        Client c(p.port, 5s);
        c.send("POST /upload HTTP/1.1\r\n" + host_line(p) + "Content-Length: 8388608\r\n\r\n" +
               std::string(1 << 20, 'x'));
        EXPECT_THAT(c.read_head(), HasSubstr("HTTP/1.1 200 OK"));
    }
    for (int i = 0; i < 700 && !pc_done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(pc_saw_the_end);
}

// A PC that floods interim answers while the body is still going to it
// cannot make the proxy keep them without bound: past 64 KiB the exchange
// ends as a broken answer.
TEST_F(Relay, InterimFloodDuringAnUploadEndsTheExchange) {
    RawPc raw([&](int fd, const std::atomic<bool>& stopping) {
        RawPc::read_head(fd);
        std::string flood;
        for (int i = 0; i < 4096; ++i) flood += "HTTP/1.1 102 Processing\r\n\r\n";
        RawPc::send_all(fd, flood);
        while (!stopping) std::this_thread::sleep_for(10ms);
    });
    auto p = route_to(raw.origin());
    const Response r = post_upload(p, false).answer;
    EXPECT_EQ(r.status, 502) << r.raw.substr(0, 400);
    EXPECT_THAT(r.body, HasSubstr("too many interim answers"));
    EXPECT_TRUE(r.interim.empty());
}

struct Stall {
    const char* name;
    bool chunked;          // how the upload is framed
    std::string pc_sends;  // once it has the head; then it reads nothing
    std::chrono::milliseconds write_limit;
    const char* detail;    // on the route-failure page
    bool marked;           // the route is marked failed with it
};

class StalledUploads : public Relay, public testing::WithParamInterface<Stall> {};

// A PC that takes an upload's head and then none of its body holds the
// exchange no longer than the write limit; one that meanwhile sends a head
// that cannot be read ends it at once. Either way the browser gets the
// route-failure page; only the silence counts against the route.
TEST_P(StalledUploads, EndWithTheRouteFailurePage) {
    const Stall& s = GetParam();
    RawPc raw([&](int fd, const std::atomic<bool>& stopping) {
        RawPc::read_head(fd);
        RawPc::send_all(fd, s.pc_sends);
        while (!stopping) std::this_thread::sleep_for(10ms);
    });
    proxy::Settings settings;
    settings.limits = test_limits();
    settings.limits.answer_write = s.write_limit;
    auto p = route_to(raw.origin(), settings);
    prober->hang = true;  // keeps the background re-probe from overwriting the mark
    const Response r = post_upload(p, s.chunked).answer;
    EXPECT_EQ(r.status, 502) << r.raw.substr(0, 400);
    EXPECT_THAT(r.body, HasSubstr("Studio: A (" + raw.origin() + "): " + s.detail));
    auto mark = probe_of(raw.origin());
    if (s.marked) {
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->error, s.detail);
    } else {
        EXPECT_FALSE(mark);
    }
}

std::string interim_of_many_lines() {
    std::string head = "HTTP/1.1 103 Early Hints\r\n";
    for (int i = 0; i < 2500; ++i) head += "Link: </style.css>; rel=preload\r\n";
    return head + "\r\n";
}

const Stall stalls[] = {
    {"length_unread", false, "", 300ms, "no answer in time", true},
    {"chunked_unread", true, "", 300ms, "no answer in time", true},
    // Only the head may end these.
    {"garbled_head", false, "HTTP/1.1 2oo OK\r\n\r\n", 30s, "invalid response status", false},
    {"interim_too_large", true, interim_of_many_lines(), 30s, "headers too large", false},
};

INSTANTIATE_TEST_SUITE_P(Uploads, StalledUploads, testing::ValuesIn(stalls),
                         [](const testing::TestParamInfo<Stall>& info) { return std::string(info.param.name); });

// A browser that leaves while its upload waits on a PC that reads nothing
// is noticed within a second or so, and the proxy's side of both of its
// connections goes.
TEST_F(Relay, ABrowserLeavingAStalledUploadIsLetGo) {
    std::atomic<bool> got_head{false};
    RawPc raw([&](int fd, const std::atomic<bool>& stopping) {
        RawPc::read_head(fd);
        got_head = true;
        while (!stopping) std::this_thread::sleep_for(10ms);
    });
    proxy::Settings settings;
    settings.limits = test_limits();
    settings.limits.answer_write = 30s;  // only the browser's leaving may end it
    auto p = route_to(raw.origin(), settings);
    testing::internal::CaptureStderr();
    std::size_t during = 0;
    {
        Client browser(p.port, 5s);
        browser.send("POST /upload HTTP/1.1\r\n" + host_line(p) + "Content-Length: 1073741824\r\n\r\n");
        // Until nothing moves: the body no longer fits between browser and PC.
        browser.limit_sends(500ms);
        const std::string block(1 << 20, 'x');
        int sent = 0;
        while (sent < 1024 && browser.send(block)) ++sent;
        EXPECT_LT(sent, 1024);
        EXPECT_TRUE(got_head);
        during = open_descriptors();
        // A FIN would wait behind the unsent body; a reset does not.
        browser.abort();
    }
    // The browser's and the proxy's two; the PC holds its own.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == during - 3; }, 3s));
    lanes_done();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A PC that answers an upload at once and then stops taking its body: past
// the write limit the browser's connection is closed without a line, as its
// answer can no longer end well.
TEST_F(Relay, AnUploadThePcStopsTakingUnderItsAnswerIsClosedQuietly) {
    RawPc raw([&](int fd, const std::atomic<bool>& stopping) {
        RawPc::read_head(fd);
        RawPc::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        while (!stopping) std::this_thread::sleep_for(10ms);
    });
    proxy::Settings settings;
    settings.limits = test_limits();
    settings.limits.answer_write = 300ms;
    auto p = route_to(raw.origin(), settings);
    testing::internal::CaptureStderr();
    const Uploaded up = post_upload(p, false);
    const Response& r = up.answer;
    lanes_done();
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(up.closed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A browser or PC that goes away mid-answer is routine and leaves no line;
// a failure that is not leaves one naming the machine, its session address
// and the request, without its query.
TEST_F(Relay, PrintsFailuresButNotPeersThatWentAway) {
    std::atomic<bool> stopped_sending{false};
    RawPc raw([&](int fd, const std::atomic<bool>&) {
        const std::string head = RawPc::read_head(fd);
        if (head.starts_with("GET /gone")) {
            // Far more than the sockets between hold: the proxy is still
            // writing when the browser leaves.
            RawPc::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
            const std::string block(65536, 'x');
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
            }
            stopped_sending = true;
        } else if (head.starts_with("GET /short")) {
            RawPc::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        } else {
            RawPc::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
        }
    });
    auto p = route_to(raw.origin());
    testing::internal::CaptureStderr();
    {
        Client browser(p.port);
        browser.send(get(p.port, "/gone?key=secret"));
        EXPECT_THAT(browser.read_head(), HasSubstr("200 OK"));
    }  // closed with the answer unread: reset
    EXPECT_TRUE(eventually([&] { return stopped_sending.load(); })) << "the proxy closed the PC's connection";
    lanes_done();
    EXPECT_EQ(fetch(p.port, get(p.port, "/short")).body, "abc");
    lanes_done();
    fetch(p.port, get(p.port, "/bad?key=secret"));
    lanes_done();
    fetch(p.port, get(p.port, "/x", "X: " + std::string(70000, 'a') + "\r\n"));
    lanes_done();
    const std::string session = "Studio (" + p.base() + "): ";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarvel-desk: " + session + "GET /bad: bad chunk size\n" +
                                                          "tarvel-desk: " + session +
                                                          "reading a request: headers too large\n");
}

struct Pacing {
    const char* name;
    std::chrono::milliseconds idle, grace;
    std::uint64_t rate;                // bytes a second
    enum { stall, trickle, fast, ahead } browser;
    std::chrono::milliseconds pc_pause;  // before the PC reads the body
    int status;
};

class BodyPacing : public Relay, public testing::WithParamInterface<Pacing> {};

// A body that stops, or trickles below the least rate once the grace has
// passed, ends with 408; the time the PC takes to read it is not the
// browser's.
TEST_P(BodyPacing, SlowBrowsersGet408) {
    const Pacing& t = GetParam();
    RawPc raw([&](int fd, const std::atomic<bool>&) {
        const std::string head = RawPc::read_head(fd);
        std::this_thread::sleep_for(t.pc_pause);
        const std::size_t at = head.find("Content-Length: ");
        const std::size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (RawPc::drain(fd, want) == want) RawPc::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored");
    });
    proxy::Settings settings;
    settings.limits = test_limits();
    settings.limits.body_idle = t.idle;
    settings.limits.body_grace = t.grace;
    settings.limits.body_rate = t.rate;
    auto p = route_to(raw.origin(), settings);

    const std::string head = "POST /up HTTP/1.1\r\n" + host_line(p);
    // Ahead: most of the body comes with the head, the rest slower than the
    // rate but well within what the whole has paid for.
    const std::string request = t.browser == Pacing::stall   ? head + "Content-Length: 100\r\n\r\n0123456789"
                                : t.browser == Pacing::fast  ? head + upload(false)
                                : t.browser == Pacing::ahead ? head + "Content-Length: 4000\r\n\r\n" + std::string(3000, 'x')
                                                             : head + "Content-Length: 100\r\n\r\n";
    Client c(p.port, 3s);
    std::atomic<bool> answered{false};
    std::thread sender([&] {
        c.send(request);
        for (int i = 0; t.browser == Pacing::trickle && i < 60 && !answered; ++i) {
            c.send("x");
            std::this_thread::sleep_for(50ms);
        }
        for (int i = 0; t.browser == Pacing::ahead && i < 10 && !answered; ++i) {
            std::this_thread::sleep_for(200ms);
            c.send(std::string(100, 'x'));
        }
    });
    Response r = parse_response(c.read());
    answered = true;
    c.shut_send();
    sender.join();
    EXPECT_EQ(r.status, t.status) << r.raw.substr(0, 400);
    if (t.status == 408) {
        EXPECT_EQ(r.body, "request body came too slowly");
        EXPECT_FALSE(probe_of(raw.origin())) << "the browser's fault leaves the route unmarked";
    }
}

const Pacing pacings[] = {
    {"no_byte_within_the_idle_limit", 300ms, 20s, 500, Pacing::stall, 0ms, 408},
    {"slower_than_the_rate_after_the_grace", 5s, 300ms, 1000, Pacing::trickle, 0ms, 408},
    {"a_slow_pc_is_not_counted", 800ms, 800ms, 1000, Pacing::fast, 1500ms, 200},
    {"bytes_with_the_head_count", 5s, 300ms, 1000, Pacing::ahead, 0ms, 200},
};

INSTANTIATE_TEST_SUITE_P(Bodies, BodyPacing, testing::ValuesIn(pacings),
                         [](const testing::TestParamInfo<Pacing>& info) { return std::string(info.param.name); });

// Trailer lines share the head's 64 KiB: an endless run of them ends.
TEST_F(Relay, ChunkedRequestTrailersCountTowardTheHeadLimit) {
    auto p = one_route(fakes::answer(200, "stored"));
    std::string trailers;
    while (trailers.size() < 70000) trailers += "X-Trailer-Line: 0123456789\r\n";
    Response r = fetch(p.port, "POST /up HTTP/1.1\r\n" + host_line(p) +
                                   "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailers + "\r\n");
    EXPECT_EQ(r.status, 400) << r.raw.substr(0, 400);
    EXPECT_EQ(r.body, "trailers too large");
    EXPECT_EQ(pc->requests(), 0);
}

// Only the one coding "chunked" frames a request; any other Transfer-Encoding
// gets 501 and nothing reaches the PC.
TEST_F(Relay, TransferCodingsOtherThanChunkedGet501) {
    auto p = one_route(fakes::answer(200, "stored"));
    struct Row {
        const char* lines;
        int status;
    } rows[] = {
        {"Transfer-Encoding: xchunked\r\n", 501},
        {"Transfer-Encoding: chunked, identity\r\n", 501},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501},
        {"transfer-encoding:  CHUNKED \r\n", 200},
    };
    int forwarded = 0;
    for (const Row& row : rows) {
        Response r = fetch(p.port, "POST /up HTTP/1.1\r\n" + host_line(p) + row.lines + "\r\n3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(r.status, row.status) << row.lines;
        if (row.status == 501) {
            EXPECT_TRUE(r.has_header("Content-Type: text/plain; charset=utf-8")) << r.head;
            EXPECT_THAT(r.body, HasSubstr("Transfer-Encoding"));
        } else {
            ++forwarded;
        }
        EXPECT_EQ(pc->requests(), forwarded) << row.lines;
    }
}

}  // namespace
}  // namespace proxytest
