/*
 * Drives the desk's HTTP server over real loopback sockets and compares its raw answers, from
 * routing and the Host and Origin checks to body limits, timeouts and failure output. The fixture
 * starts a server over a store with one machine, and the simpler tests send it handwritten
 * requests through exchange(), which depends on the server closing after its answer. Tests of
 * time, connection limits and shutdown bind a listener of their own and pass it to desk::serve or
 * desk::handle, still with the fixture's app. Client and server share one process, so a descriptor
 * count or a lowered descriptor limit covers both sides.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desk/server.hpp"
#include "net/strand.hpp"
#include "running.hpp"
#include "state/support.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

// A desk server on loopback over a store in a temporary directory.
class Desk : public testing::Test {
protected:
    void SetUp() override {
        model::Store store;
        // The one machine, "m" named "Box", is what the rename actions in the tests below act on.
        store.machines.emplace_back();
        store.machines[0].id = "m";
        store.machines[0].name = "Box";
        app_ = support::app_on(dir_.path(), store, std::make_shared<support::Seen>());
        // Waits for the serve coroutine to return; the port is read from the app only after that.
        auto origin = asio::co_spawn(runtime_.context(), state::serve(app_), asio::use_future).get();
        ASSERT_TRUE(origin.has_value());
        port_ = app_->desk_port();
        ASSERT_EQ(*origin, "http://127.0.0.1:" + std::to_string(port_));
    }

    // Sends the bytes and reads until the server closes.
    std::string exchange(const std::string& request, bool then_close = false, std::uint16_t port = 0) {
        // This context is not run: blocking calls on the socket do not need it.
        asio::io_context io;
        tcp::socket socket(io);
        // Port 0 stands for the fixture's server; tests with a listener of their own pass its
        // port.
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port ? port : port_));
        asio::write(socket, asio::buffer(request));
        // Closes the sending half only, so the server sees the end of the input while an answer
        // could still be read.
        if (then_close) socket.shutdown(tcp::socket::shutdown_send);
        std::string answer;
        boost::system::error_code ec;
        // The error code is dropped on purpose: the server's close shows up as one, and callers
        // judge by the bytes that came, which may be none.
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        return answer;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Sends the type just as given, spaces included, and takes the length from the body, so an
    // empty body is announced as 0 bytes.
    std::string post(const std::string& body, const std::string& type = "application/json") {
        return exchange("POST /api/act HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    // Builds the whole expected answer with its headers in fixed order, so an equality check also
    // catches an added, missing or moved header.
    static std::string fixed(int status, const std::string& reason, const std::string& type, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
               "\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n\r\n" +
               body;
    }

    // Takes what follows the first blank line; the 4 skips the "\r\n\r\n" itself. The answer must
    // hold a blank line, and a body that is not JSON throws and so fails the test.
    static json body_of(const std::string& answer) { return json::parse(answer.substr(answer.find("\r\n\r\n") + 4)); }

    // Members are destroyed in reverse order, so the directory is removed after the fixture has
    // let go of the app and the runtime.
    support::TempDir dir_;
    state::Runtime runtime_{2};
    std::shared_ptr<state::App> app_;
    std::uint16_t port_ = 0;
};

// The type here has no charset, unlike the 403 and 421 answers. The length 9 counts the bytes of
// "Not found".
const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                              "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                              "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n\r\n"
                              "Not found";

TEST_F(Desk, ServesTheSnapshotToLoopbackHostsOnly) {
    auto misdirected = fixed(421, "Misdirected Request", "text/plain; charset=utf-8", "Misdirected request");
    std::string p = std::to_string(port_);
    // Both parts of Host must fit: a loopback name, and the server's own port. A missing port, the
    // neighbouring port, a foreign name and no Host line at all are refused with 421.
    struct Case {
        std::string host_header;
        bool served;
    } cases[] = {
        {"Host: 127.0.0.1:" + p + "\r\n", true},
        {"Host: localhost:" + p + "\r\n", true},
        {"Host: [::1]:" + p + "\r\n", true},
        {"Host: 127.0.0.1\r\n", false},
        {"Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
        {"Host: evil.example:" + p + "\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The query is there to show that it plays no part in finding the route.
        auto answer = exchange("GET /api/state?x=1 HTTP/1.1\r\n" + c.host_header + "\r\n");
        if (c.served) {
            // The snapshot is taken after the answer; the two can be equal because this test sends
            // nothing that changes the state.
            std::string body = app_->snapshot().dump();
            EXPECT_EQ(answer, fixed(200, "OK", "application/json", body)) << c.host_header;
        } else {
            EXPECT_EQ(answer, misdirected) << c.host_header;
        }
    }
}

TEST_F(Desk, AnswersNotFoundForEveryOtherRoute) {
    // Paths and methods must match exactly, down to case and slashes. A known path with the wrong
    // method gives 404 rather than 405, and HEAD gets the same answer as the others, body
    // included.
    for (std::string line : {"GET /api/state/", "HEAD /", "get /api/state", "GET /index.html/", "GET /signin/",
                             "POST /", "GET /api/act", "PUT /api/act", "POST /api/state", "GET //api/state"}) {
        EXPECT_EQ(exchange(line + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"), not_found) << line;
    }
}

TEST_F(Desk, RefusesActionCallsThatAreNotJson) {
    auto send_json = fixed(415, "Unsupported Media Type", "application/json", R"({"ok":false,"error":"Send JSON."})");
    auto not_json = fixed(400, "Bad Request", "application/json", R"({"ok":false,"error":"That was not JSON."})");
    // The type is checked before the body: this body is a valid action, yet the answer is 415.
    // "application/jsonx" shows that a matching prefix is not enough, and the call after it has no
    // type at all.
    EXPECT_EQ(post(R"({"op":"dismiss_link"})", "text/plain"), send_json);
    EXPECT_EQ(post(R"({"op":"dismiss_link"})", "application/jsonx"), send_json);
    EXPECT_EQ(exchange("POST /api/act HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 2\r\n\r\n{}"), send_json);
    // A cut-off value, an empty body and two values in a row are all 400.
    EXPECT_EQ(post("{\"op\":"), not_json);
    EXPECT_EQ(post(""), not_json);
    EXPECT_EQ(post("{} {}"), not_json);
    // Chunked framing is not read: the body counts as empty.
    EXPECT_EQ(exchange("POST /api/act HTTP/1.1\r\nHost: " + host() +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
              not_json);
}

TEST_F(Desk, LimitsTheActionBody) {
    std::string body = R"({"op":"dismiss_link"})";
    // Trailing spaces are valid after a JSON value, so the padded body still parses. It has
    // exactly the largest allowed size, which shows that the limit itself is accepted.
    body.resize(desk::max_action_body, ' ');
    auto answer = post(body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 60);
    EXPECT_EQ(body_of(answer)["ok"], true);

    auto too_large = fixed(413, "Payload Too Large", "application/json", R"({"ok":false,"error":"Request is too large."})");
    // No byte of the body is sent, so the refusal must come from the declared length alone; a
    // server that waited for the body would leave exchange() without this answer.
    EXPECT_EQ(exchange("POST /api/act HTTP/1.1\r\nHost: " + host() +
                       "\r\nContent-Type: application/json\r\nContent-Length: 262145\r\n\r\n"),
              too_large);
}

TEST_F(Desk, AcceptsJsonWithAnyCaseAndParameters) {
    for (std::string type : {"Application/JSON; charset=utf-8", " application/json ", "APPLICATION/JSON;"}) {
        // The second and third rounds rename the machine to the name it already has, which must
        // also succeed.
        auto answer = post(R"({"op":"rename","id":"m","name":"Den"})", type);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << type;
        EXPECT_EQ(body_of(answer)["machines"][0]["name"], "Den");
    }
    // Read back from the directory, not from the app, to show that the rename was saved as well as
    // answered.
    EXPECT_EQ(support::saved_store(dir_.path()).machines[0].name, "Den");
}

TEST_F(Desk, ARefusalCarriesTheSnapshotAndTheMessage) {
    auto answer = post(R"({"op":"rename","id":"nope"})");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    // A refusal is the ordinary snapshot with two more fields, so the expected value is built from
    // the current state.
    json expected = app_->snapshot();
    expected["ok"] = false;
    expected["error"] = "That machine is not on the desk.";
    EXPECT_EQ(body_of(answer), expected);
    // Compares the text too. The JSON library keeps object keys sorted, so adding "ok" and "error"
    // last does not change where they are printed.
    EXPECT_TRUE(answer.ends_with(expected.dump()));
}

TEST_F(Desk, ServesOneRequestPerConnection) {
    std::string get = "GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    // Both requests go out in one write. The equality check would fail on a second answer behind
    // the first.
    auto answer = exchange(get + get);
    EXPECT_EQ(answer, fixed(200, "OK", "application/json", app_->snapshot().dump()));
}

TEST_F(Desk, EveryAnswerForbidsFraming) {
    std::string h = "Host: " + host() + "\r\n";
    // Extra header lines go in through "more"; each must bring its own line end.
    auto act_call = [&](const std::string& type, const std::string& more, const std::string& body) {
        return "POST /api/act HTTP/1.1\r\n" + h + "Content-Type: " + type + "\r\n" + more +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"page", "GET / HTTP/1.1\r\n" + h + "\r\n"},
        {"index", "GET /index.html HTTP/1.1\r\n" + h + "\r\n"},
        {"sign-in page", "GET /signin HTTP/1.1\r\n" + h + "\r\n"},
        {"snapshot", "GET /api/state HTTP/1.1\r\n" + h + "\r\n"},
        {"not found", "GET /nope HTTP/1.1\r\n" + h + "\r\n"},
        {"misdirected", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"},
        {"action", act_call("application/json", "", R"({"op":"dismiss_link"})")},
        {"refused action", act_call("application/json", "", R"({"op":"rename","id":"nope"})")},
        {"not JSON", act_call("text/plain", "", "{}")},
        {"unreadable JSON", act_call("application/json", "", "{")},
        {"cross-site", act_call("application/json", "Origin: null\r\n", "{}")},
        {"too large", "POST /api/act HTTP/1.1\r\n" + h +
                          "Content-Type: application/json\r\nContent-Length: 262145\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto answer = exchange(c.request);
        // The 2 keeps the line end of the last header. Without it, a search for
        // "\r\nX-Frame-Options: DENY\r\n" would miss that header when it stands last.
        auto head = answer.substr(0, answer.find("\r\n\r\n") + 2);
        ASSERT_TRUE(head.starts_with("HTTP/1.1 ")) << c.name;
        EXPECT_NE(head.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << c.name;
        EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << c.name;
    }
}

// A page elsewhere can post JSON to the desk with a script; the browser then
// names that page in Origin.
TEST_F(Desk, RefusesActionsFromOtherOrigins) {
    auto refused = fixed(403, "Forbidden", "text/plain; charset=utf-8", "Cross-site request refused");
    std::string p = std::to_string(port_);
    // A request without Origin is allowed, but an Origin that is present must be http, a loopback
    // name in either case, and the server's own port. An empty value is not treated like a missing
    // header and is refused.
    struct Case {
        std::string origin_header;
        bool allowed;
    } cases[] = {
        {"", true},
        {"Origin: http://127.0.0.1:" + p + "\r\n", true},
        {"Origin: HTTP://LOCALHOST:" + p + "\r\n", true},
        {"Origin: http://[::1]:" + p + "\r\n", true},
        {"Origin: http://127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
        {"Origin: https://127.0.0.1:" + p + "\r\n", false},
        {"Origin: https://evil.example\r\n", false},
        {"Origin: null\r\n", false},
        {"Origin: \r\n", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        // A new name for each case ties the state to this very request. The fifth case sends "Den
        // 5" and is refused, so the snapshot must still say "Den 4" from the fourth.
        std::string name = "Den " + std::to_string(++round);
        std::string body = R"({"op":"rename","id":"m","name":")" + name + R"("})";
        auto answer = exchange("POST /api/act HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n" +
                               c.origin_header + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        if (c.allowed) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << c.origin_header;
        } else {
            EXPECT_EQ(answer, refused) << c.origin_header;
        }
        // Checks both directions at once: an allowed rename took effect, and a refused one changed
        // nothing.
        EXPECT_EQ(app_->snapshot()["machines"][0]["name"] == name, c.allowed) << c.origin_header;
    }
}

// A client that is not done with its head or body when the time is up is
// dropped without an answer and without a line to print.
TEST_F(Desk, DropsARequestNotWholeInTime) {
    using namespace std::chrono_literals;
    const desk::Limits limits{.request = 200ms};
    struct Case {
        const char* name;
        std::string start;  // before the Host line
        std::string rest;
    } cases[] = {
        {"half a head", "GET /api/state HTTP/1.1\r\n", ""},
        {"half a body", "POST /api/act HTTP/1.1\r\n",
         "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::acceptor acceptor(runtime_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        asio::io_context io;
        // The pair is made by hand so that desk::handle can be called directly and its result
        // examined, without an accept loop. Connecting before accepting works because the kernel
        // completes the connection in the listener's queue.
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        // On a strand of its own, as the accept loop runs each connection.
        tcp::socket server(net::own_strand(runtime_.context().get_executor()));
        acceptor.accept(server);
        // Taken before the handler starts, so the time measured below cannot come out shorter than
        // the handler's own wait.
        const auto start = std::chrono::steady_clock::now();
        // Fetched first, so that it does not depend on the order in which the arguments below, one
        // of which moves the socket, are evaluated.
        auto executor = server.get_executor();
        auto handled = asio::co_spawn(executor, desk::handle(std::move(server), app_, limits), asio::use_future);
        std::string host_line = "Host: 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "\r\n";
        // The first case lacks the blank line that ends a head. The second promises 10 bytes of
        // body and sends 2.
        asio::write(client, asio::buffer(c.start + host_line + c.rest));

        ASSERT_EQ(handled.wait_for(5s), std::future_status::ready);
        EXPECT_GE(std::chrono::steady_clock::now() - start, limits.request);
        auto done = handled.get();
        // Running out of time counts as a normal end, not an error. The message is read only if
        // the check fails, when there is an error to read.
        EXPECT_TRUE(done.has_value()) << done.error().message;
        std::string answer;
        boost::system::error_code ec;
        asio::read(client, asio::dynamic_buffer(answer), ec);
        // End of file means an orderly close; a reset would give a different code.
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(answer, "");
    }
}

// Counts the entries of Linux's /proc/self/fd. The descriptor that reads the directory is counted
// too, but it is in each result alike and drops out when two counts are compared.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Idle clients hold at most the desk's share of descriptors, each for the
// time a request is allowed, and a client waiting behind them is served.
TEST_F(Desk, ServesThroughHundredsOfIdleConnections) {
    using namespace std::chrono_literals;
    // Small values keep the test short: at the full 100 ms each, 300 clients pass through 64
    // places in five rounds, about half a second.
    const desk::Limits limits{.request = 100ms, .connections = 64};
    tcp::acceptor listener(runtime_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = listener.local_endpoint().port();
    desk::serve(std::move(listener), app_, limits);

    asio::io_context io;
    // Taken once the listener is open, so that one is part of the base.
    const std::size_t before = open_descriptors();
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 300; ++i) idle.emplace_back(io).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    std::string get = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // Runs on another thread because exchange() blocks until the answer is there, while this
    // thread samples the descriptors.
    auto answer = std::async(std::launch::async, [&] { return exchange(get, false, port); });

    std::size_t most = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (answer.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
        most = std::max(most, open_descriptors());
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(answer.get().starts_with("HTTP/1.1 200 OK\r\n"));
    // The idle clients' own sockets, the connections being served, and the
    // asking client's socket and event descriptors.
    EXPECT_LE(most, before + idle.size() + limits.connections + 8);
}

// At the limit, the oldest connection still waiting for its head or body is
// closed for the next client, so one whose request is all there is served
// at once rather than after the waiting ones' time.
TEST_F(Desk, ClosesTheOldestWaitingConnectionForTheNext) {
    using namespace std::chrono_literals;
    // The 60 seconds are longer than the 20 this test waits, so an answer cannot be explained by a
    // waiting connection running out of time.
    const desk::Limits limits{.request = 60s, .connections = 8};
    struct Case {
        const char* name;
        std::string sent;  // by each waiting client, after its Host line when there is one
    } cases[] = {
        {"silent", ""},
        {"head without its body", "Content-Type: application/json\r\nContent-Length: 10\r\n\r\n{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::acceptor listener(runtime_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const tcp::endpoint where = listener.local_endpoint();
        desk::serve(std::move(listener), app_, limits);
        const std::string host_line = "Host: 127.0.0.1:" + std::to_string(where.port()) + "\r\n";
        const std::string sent = c.sent.empty() ? "" : "POST /api/act HTTP/1.1\r\n" + host_line + c.sent;
        asio::io_context io;
        std::vector<tcp::socket> waiting;
        auto join = [&] {
            waiting.emplace_back(io).connect(where);
            if (!sent.empty()) asio::write(waiting.back(), asio::buffer(sent));
        };
        const std::size_t before = open_descriptors();
        join();
        for (int i = 0; i < 200 && open_descriptors() < before + 2; ++i) std::this_thread::sleep_for(5ms);
        // Long enough for it to begin its wait before any other.
        std::this_thread::sleep_for(100ms);
        // Makes twelve waiting clients with the first, and the asking one is the thirteenth,
        // against a limit of 8: room has to be made before it can be served.
        for (int i = 1; i < 12; ++i) join();

        tcp::socket asking(io);
        asking.connect(where);
        asio::write(asking, asio::buffer("GET /api/state HTTP/1.1\r\n" + host_line + "\r\n"));
        std::string answer;
        // Both reads are asynchronous so that one run of the context watches the answer and the
        // oldest client together. The handler is empty because the answer string itself is
        // checked.
        asio::async_read(asking, asio::dynamic_buffer(answer), [](boost::system::error_code, std::size_t) {});
        // A start value that means no result yet; the handler replaces it once the read ends, so a
        // connection left open fails the check below.
        boost::system::error_code oldest = asio::error::would_block;
        char byte = 0;
        waiting.front().async_read_some(asio::buffer(&byte, 1),
                                        [&](boost::system::error_code ec, std::size_t) { oldest = ec; });
        // Returns as soon as both reads have ended, and gives up after 20 seconds otherwise.
        io.run_for(20s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << "served past the limit";
        EXPECT_EQ(oldest, asio::error::eof) << "the oldest waiting connection made room";
    }
}

// Stopping the desk while every permit is held by a connection whose body
// never comes, and the accept loop waits for one, ends without a crash.
TEST_F(Desk, StopsWhileConnectionsHoldEveryPermit) {
    using namespace std::chrono_literals;
    // A runtime of its own, held in an optional, can be destroyed in the middle of the test while
    // the clients and the app still exist.
    std::optional<state::Runtime> own(std::in_place, 1);
    tcp::acceptor listener(own->context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint where = listener.local_endpoint();
    desk::serve(std::move(listener), app_, {.request = 60s, .connections = 2});

    asio::io_context io;
    std::vector<tcp::socket> bodiless;
    const std::size_t before = open_descriptors();
    // One client more than the limit of 2. Each sends a whole head that promises 10 bytes and then
    // no body, and the 60 seconds keep the time limit from ending the wait.
    for (int i = 0; i < 3; ++i) {
        bodiless.emplace_back(io).connect(where);
        asio::write(bodiless.back(), asio::buffer("POST /api/act HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  std::to_string(where.port()) +
                                                  "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n"));
    }
    // Both permits taken: the two connections' server sides are open.
    for (int i = 0; i < 400 && open_descriptors() < before + 5; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(open_descriptors(), before + 5);
    std::this_thread::sleep_for(50ms);
    // The teardown is what is tested. Nothing is checked afterwards: a crash or a hang here is the
    // failure.
    own.reset();
}

TEST_F(Desk, ACutHeadGetsNoAnswer) {
    // The first head lacks its closing blank line. The second is whole, but only 2 of the 10
    // promised body bytes come before the sending side closes.
    EXPECT_EQ(exchange("GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\n", true), "");
    EXPECT_EQ(exchange("POST /api/act HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{}",
                       true),
              "");
}

// A client that goes away while its request is read or answered is routine
// and leaves no line; any other failure leaves one that names the desk
// server and the request, without its query.
TEST_F(Desk, PrintsFailuresButNotClientsThatWentAway) {
    // On one thread: a connection's line is printed in the same turn that
    // closes it, so a client that saw the close is served only after it.
    state::Runtime one(1);
    tcp::acceptor listener(one.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint where = listener.local_endpoint();
    desk::serve(std::move(listener), app_);
    const std::string h = "Host: 127.0.0.1:" + std::to_string(where.port()) + "\r\n";
    // The query is there to be left out: the expected line ends at the path and must not show
    // "key=secret".
    const std::string act = "POST /api/act?key=secret HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string sent;
        bool reset;  // shut and then reset, else shut and read to the end
    } cases[] = {
        {"body cut short", act + "Content-Length: 1000\r\n\r\n" + std::string(10, ' '), false},
        // Shut before the reset: the answer's write meets a broken pipe.
        {"gone before the answer", "GET / HTTP/1.1\r\n" + h + "\r\n", true},
        {"head too large", "GET /api/state HTTP/1.1\r\n" + h + "X: " + std::string(70000, 'a') + "\r\n\r\n", false},
        {"unreadable length", act + "Content-Length: ten\r\n\r\n", false},
    };
    // Catches the error output of the whole process until it is fetched below, so it has to start
    // before the first client connects.
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The desk's thread waits while a client leaves, so that its answer
        // meets a connection already gone.
        std::promise<void> left;
        // Occupies the runtime's single thread until the promise is kept, so the server can
        // neither accept nor answer before the client has gone.
        if (c.reset) asio::post(one.context(), [gone = left.get_future()] { gone.wait(); });
        asio::io_context io;
        tcp::socket client(io);
        client.connect(where);
        boost::system::error_code ec;
        // An error is accepted here and in the shutdown: the server may close on the oversized
        // head before all 70000 bytes are written.
        asio::write(client, asio::buffer(c.sent), ec);
        client.shutdown(tcp::socket::shutdown_send, ec);
        if (c.reset) {
            // Lingering for 0 seconds makes the close send a reset instead of an orderly end.
            client.set_option(asio::socket_base::linger(true, 0));
            client.close();
            // Must come after the close; released earlier, the server could answer a client that
            // is still there.
            left.set_value();
            continue;
        }
        std::string answer;
        asio::read(client, asio::dynamic_buffer(answer), ec);
        EXPECT_EQ(answer, "");
    }
    EXPECT_TRUE(exchange("GET /api/state HTTP/1.1\r\n" + h + "\r\n", false, where.port()).starts_with("HTTP/1.1 200"));
    // Only the last two cases print. The oversized head fails before a request is known, so its
    // line names none, while the bad length is found in a head already read and its line carries
    // method and path.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tarvel-desk: desk server, reading a request: headers too large\n"
              "tarvel-desk: desk server, POST /api/act: bad content-length\n");
}

// With every descriptor taken, the accept loop pauses between tries instead
// of spinning, and serves the waiting client once descriptors are free again.
// The pause itself is net::accept_pause's rule; here the server must come
// through a spell without descriptors and answer the client that waited.
TEST_F(Desk, ServesAgainAfterALackOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes need free descriptors for their own checks";
#endif
    // The context and socket are set up while descriptors are still free, since the context needs
    // some for its own events.
    asio::io_context io;
    tcp::socket client(io);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);

    std::vector<int> fillers;
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    rlimit low = saved;
    // The limit is one above the highest number allowed. The probe got the lowest free number, so
    // a probe of 20 gives a limit of 84 and leaves at most 64 numbers, 20 to 83, to fill. Only the
    // soft limit is lowered, so it can be raised again.
    low.rlim_cur = static_cast<rlim_t>(probe) + 64;
    ::close(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Opened before the rest are used up; connecting a closed socket would have to open one when
    // none is left.
    client.open(tcp::v4());
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));  // completes in the backlog
    std::string get = "GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    asio::write(client, asio::buffer(get));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let accepts fail for a while

    // Gives the server its descriptors back while the client's request is still waiting to be
    // accepted.
    for (int fd : fillers) ::close(fd);
    // The limit holds for the whole process, so later tests would inherit the low one.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    std::string answer;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(JsonContentType, Table) {
    // The header name and the type ignore case, parameters after ";" are dropped, and surrounding
    // blanks go, even the no-break and em spaces of the fourth row. In the last row a second,
    // fitting header does not make up for a first one that does not fit.
    struct Case {
        std::vector<net::Header> headers;
        bool json;
    } cases[] = {
        {{}, false},
        {{{"Content-Type", "application/json", "application/json"}}, true},
        {{{"content-type", "application/JSON ;charset=utf-8", ""}}, true},
        {{{"Content-Type", "\u00a0application/json\u2003", ""}}, true},
        {{{"Content-Type", "text/json", ""}}, false},
        {{{"Content-Type", "application/json+x", ""}}, false},
        {{{"Content-Type", "text/plain", ""}, {"Content-Type", "application/json", ""}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(desk::json_content_type(c.headers), c.json);
}

}  // namespace
