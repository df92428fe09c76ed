// What web applications expect of the proxy: the Origin their route would
// see if visited directly, and leave to send an upload without a wait.

#include <gmock/gmock.h>

#include "support.hpp"

namespace proxytest {
namespace {

// Sends raw HTTP requests through one proxy and checks what reaches two fake PCs, one behind each
// route of machine "m1". The proxy starts on route "ra", so requests arrive at a until a test sets
// p.active to another route. A test waits for the whole answer before it looks at the last request
// a PC has seen.
class Apps : public Desk {
protected:
    void SetUp() override {
        a = std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest&) { return fakes::answer(200, "a"); });
        b = std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest&) { return fakes::answer(200, "b"); });
        model::Store store;
        store.machines.push_back(machine("m1", "Studio", {route("ra", a->origin(), "A"), route("rb", b->origin(), "B")}));
        open_app(store);
        p = start("m1", "ra");
        // The Host line needs the port, which is known only once start() has returned.
        host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
    }

    std::unique_ptr<fakes::FakePc> a, b;
    Proxy p;
    std::string host;
};

TEST_F(Apps, OriginIsTheRoutesOwnUnlessTheMachineSetsOne) {
    struct Row {
        std::optional<std::string> accept;
        bool browser_sends;  // the browser's Origin, the proxy's own
        const char* route;
        std::string sent;    // what the PC gets; "" for none
    } rows[] = {
        {std::nullopt, true, "ra", a->origin()},
        {std::nullopt, false, "ra", ""},
        {std::nullopt, true, "rb", b->origin()},  // follows a change of route
        {std::nullopt, false, "rb", ""},
        {"https://set.example", true, "rb", "https://set.example"},
        {"https://set.example", false, "ra", "https://set.example"},
    };
    // One proxy serves all the rows, so a row passes only if a request picks up the store's
    // setting and the active route as they stand at that moment.
    for (const auto& row : rows) {
        app->with_store([&](model::Store& s) { s.machines[0].accept_origin = row.accept; });
        p.active->set(row.route);
        const std::string origin = row.browser_sends ? "Origin: " + p.base() + "\r\n" : "";
        Response r = fetch(p.port, "GET /ws HTTP/1.1\r\n" + host + origin + "\r\n");
        ASSERT_EQ(r.status, 200) << r.raw;
        // The route decides which PC must have the request: with "rb" and no setting, the proxy's
        // own Origin has to arrive at b as b's origin.
        const auto& pc = std::string(row.route) == "ra" ? a : b;
        EXPECT_EQ(pc->seen().back().header("Origin"), row.sent) << row.route << " " << origin;
    }
}

TEST_F(Apps, ADoubledSlashReachesThePcUnchanged) {
    Response r = fetch(p.port, "GET //double/x HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(a->seen().back().line, "GET //double/x HTTP/1.1");
}

TEST_F(Apps, ExpectContinueIsAnsweredByTheProxyBeforeTheBody) {
    struct Row {
        const char* name;
        std::string framing;
        std::string body;
    } rows[] = {
        {"length", "Content-Length: 5\r\n", "hello"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const auto& row : rows) {
        // The receive limit ends the test quickly if the leave never comes.
        Client c(p.port, 2s);
        c.send("PUT /f HTTP/1.1\r\n" + host + "Expect: 100-continue\r\n" + row.framing + "\r\n");
        // The body is still unsent here, so the leave cannot depend on it.
        EXPECT_EQ(c.read_head(), "HTTP/1.1 100 Continue\r\n\r\n") << row.name;
        c.send(row.body);
        Response r = parse_response(c.read());
        EXPECT_EQ(r.status, 200) << row.name << r.raw;
        // read_head() has already taken the 100, so an interim answer here would be a second one.
        EXPECT_TRUE(r.interim.empty()) << row.name << r.raw;
        const auto seen = a->seen().back();
        // The chunked row expects the framing too: the size 5, "hello" and the closing 0 chunk
        // arrive as they were sent.
        EXPECT_EQ(seen.body, row.body) << row.name;
        EXPECT_EQ(seen.header("Expect"), "") << row.name;
    }
}

TEST_F(Apps, NoLeaveWhenNoneIsDue) {
    // In turn: a body of length zero, no body at all, and an expectation other than 100-continue.
    // The PC still gets each request, without its Expect header.
    const char* cases[] = {
        "PUT /f HTTP/1.1\r\n{host}Expect: 100-continue\r\nContent-Length: 0\r\n\r\n",
        "GET /f HTTP/1.1\r\n{host}Expect: 100-continue\r\n\r\n",
        "PUT /f HTTP/1.1\r\n{host}Expect: something-else\r\nContent-Length: 2\r\n\r\nhi",
    };
    for (std::string request : cases) {
        request.replace(request.find("{host}"), 6, host);
        Response r = fetch(p.port, request);
        EXPECT_EQ(r.status, 200) << request << r.raw;
        EXPECT_TRUE(r.interim.empty()) << request << r.raw;
        EXPECT_EQ(a->seen().back().header("Expect"), "") << request;
    }
}

}  // namespace
}  // namespace proxytest
