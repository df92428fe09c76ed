// Requests whose head has arrived and that wait for one of a proxy's permits.

#include <gmock/gmock.h>

#include "support.hpp"

namespace proxytest {
namespace {

using testing::HasSubstr;
using Kind = fakes::PcReply::Kind;

class Admission : public Desk {
protected:
    // Machine "m1" ("Studio") on a PC that never answers, so that each
    // request it takes holds its permit for as long as the test runs.
    void SetUp() override {
        pc = std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest&) { return fakes::with(Kind::hang); });
        model::Store store;
        store.machines.push_back(machine("m1", "<Studio>", {route("ra", pc->origin(), "A")}));
        open_app(store);
    }

    static proxy::Settings hanging() {
        proxy::Settings settings;
        settings.limits = test_limits();
        settings.limits.answer_head = 50s;  // not the default, which start() replaces
        return settings;
    }

    // Sends as many whole requests as there are permits and waits until
    // the PC has them all.
    std::vector<std::unique_ptr<Client>> hold_every_permit(std::uint16_t port) {
        const int before = pc->requests();
        std::vector<std::unique_ptr<Client>> holders;
        for (std::size_t i = 0; i < proxy::max_connections; ++i) {
            holders.push_back(std::make_unique<Client>(port, 1s));
            holders.back()->send(get(port, "/held"));
        }
        const int all = before + static_cast<int>(proxy::max_connections);
        for (int i = 0; i < 1000 && pc->requests() < all; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(pc->requests(), all);
        return holders;
    }

    std::unique_ptr<fakes::FakePc> pc;
};

// Stopping the desk while requests wait for a permit ends without a crash,
// wherever their tasks stand.
TEST_F(Admission, StopsWhileRequestsWaitForAPermit) {
    std::optional<state::Runtime> own(std::in_place, 2);
    auto listener = std::make_shared<asio::ip::tcp::acceptor>(
        own->context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = listener->local_endpoint().port();
    proxy::Settings settings = hanging();
    settings.lanes = own->lanes();
    settings.watch_sleep = []() -> asio::awaitable<bool> { co_return false; };
    asio::co_spawn(own->context(),
                   proxy::serve(listener, app, "m1", "http://127.0.0.1:" + std::to_string(port),
                                std::make_shared<proxy::ActiveRoute>("ra"), std::move(settings)),
                   asio::detached);

    auto holders = hold_every_permit(port);
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < 2; ++i) {
        queued.push_back(std::make_unique<Client>(port, 1s));
        queued.back()->send(get(port, "/queued"));
    }
    std::this_thread::sleep_for(200ms);  // they reach the queue
    own.reset();
}

// A request that gets no permit within its limit, or that has waited longest
// in a full line when another joins, is told that the PC is busy; the
// requests after it wait on.
TEST_F(Admission, ARequestWaitingTooLongIsToldThePcIsBusy) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        std::size_t max_queued;
        std::size_t later;  // requests that join the line after it
    } cases[] = {
        {"past its limit", 300ms, 1024, 0},
        {"pushed out of a full line", 60s, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy::Settings settings = hanging();
        settings.limits.queued = c.limit;
        settings.max_queued = c.max_queued;
        auto p = start("m1", "ra", std::move(settings));
        auto holders = hold_every_permit(p.port);
        Client first(p.port, 5s);
        first.send(get(p.port, "/first"));
        std::this_thread::sleep_for(100ms);  // in line before the others
        std::vector<std::unique_ptr<Client>> later;
        for (std::size_t i = 0; i < c.later; ++i) {
            later.push_back(std::make_unique<Client>(p.port, 200ms));
            later.back()->send(get(p.port, "/later"));
        }

        Response r = parse_response(first.read());
        EXPECT_EQ(r.status, 503) << r.raw;
        EXPECT_TRUE(r.has_header("Content-Type: text/html; charset=utf-8"));
        EXPECT_THAT(r.body, HasSubstr("&lt;Studio&gt; is busy: too many requests are waiting."));
        for (auto& client : later) {
            EXPECT_EQ(client->read(), "");
            EXPECT_FALSE(client->closed()) << "still waiting";
        }
    }
}

// A request whose client gave up while it waited for a permit leaves the
// line, and its connection is closed, within about a second.
TEST_F(Admission, ARequestWhoseClientLeftTheLineIsDropped) {
    auto p = start("m1", "ra", hanging());
    auto holders = hold_every_permit(p.port);
    const std::size_t before = open_descriptors();
    {
        Client gone(p.port);
        gone.send(get(p.port, "/gone"));
        for (int i = 0; i < 200 && open_descriptors() < before + 2; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(open_descriptors(), before + 2) << "the proxy took it";
        std::this_thread::sleep_for(100ms);  // into the line
    }
    for (int i = 0; i < 300 && open_descriptors() > before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open_descriptors(), before);
}

// A request gives its permit back once it serves nobody: its browser left
// while the PC hangs, or it only lingers after a refusal to drop what the
// browser still sends. A fresh request then reaches the PC at once.
TEST_F(Admission, APermitGoesBackOnceNobodyIsServed) {
    struct Case {
        const char* name;
        bool refused;
        const char* pc_sends;  // then nothing more; none: it never answers
    } cases[] = {
        {"the browser left while the PC hangs", false, nullptr},
        {"the browser left the start of a silent answer", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        {"refused and lingering", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // By value: the PC may still answer a held request after this case has ended.
        pc->set_script([sends = c.pc_sends](const fakes::PcRequest&) {
            return sends ? fakes::with(Kind::answer, sends) : fakes::with(Kind::hang);
        });
        proxy::Settings settings = hanging();
        settings.limits.linger = 50s;
        auto p = start("m1", "ra", std::move(settings));
        std::vector<std::unique_ptr<Client>> refused;
        if (c.refused) {
            for (std::size_t i = 0; i < proxy::max_connections; ++i) {
                refused.push_back(std::make_unique<Client>(p.port, 2s));
                refused.back()->send("POST /up HTTP/1.1\r\nHost: elsewhere\r\nContent-Length: 100000\r\n\r\n0123");
                EXPECT_THAT(refused.back()->read_head(), HasSubstr("421"));
            }
        } else {
            auto holders = hold_every_permit(p.port);
            // Each leaves once its answer has begun.
            if (c.pc_sends) {
                for (auto& holder : holders) EXPECT_THAT(holder->read_head(), HasSubstr("200 OK"));
            }
        }  // and the browsers leave
        const int before = pc->requests();
        Client fresh(p.port, 5s);
        fresh.send(get(p.port, "/fresh"));
        for (int i = 0; i < 400 && pc->requests() == before; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(pc->requests(), before + 1) << "the fresh request got a permit";
    }
}

// Every machine's connections count in one budget: when it is full, the
// oldest connection waiting for its head, whichever machine it came to, is
// closed for the next one.
TEST_F(Admission, OneBudgetOverEveryMachine) {
    fakes::FakePc answering(io, [](const fakes::PcRequest&) { return fakes::answer(200, "ok"); });
    model::Store store;
    store.machines.push_back(machine("m1", "Studio", {route("ra", pc->origin(), "A")}));
    store.machines.push_back(machine("m2", "Den", {route("rb", answering.origin(), "B")}));
    open_app(store);
    auto budget = std::make_shared<net::Budget>(8);
    proxy::Settings one = hanging(), two = hanging();
    one.budget = two.budget = budget;
    auto flooded = start("m1", "ra", std::move(one));
    auto other = start("m2", "rb", std::move(two));

    std::vector<std::unique_ptr<Client>> waiting;
    auto join = [&] {
        waiting.push_back(std::make_unique<Client>(flooded.port, 5s));
        waiting.back()->send("GET / HTTP/1.1\r\n");
    };
    join();
    std::this_thread::sleep_for(100ms);  // the oldest by far
    for (int i = 0; i < 7; ++i) join();
    std::this_thread::sleep_for(100ms);

    Response r = fetch(other.port, get(other.port, "/"));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(waiting.front()->read(), "");
    EXPECT_TRUE(waiting.front()->closed()) << "the oldest waiting connection made room";
}


// The connection a request opens to its PC takes a seat in the budget as
// its browser's does: a request that finds none waits for one, counted as
// spare, and is told the PC is busy when a newcomer needs the room; it
// reaches the PC once one served ends.
TEST_F(Admission, TheConnectionToThePcTakesASeat) {
    auto budget = std::make_shared<net::Budget>(3);
    proxy::Settings settings = hanging();
    settings.budget = budget;
    auto p = start("m1", "ra", std::move(settings));

    auto served = std::make_unique<Client>(p.port, 5s);
    served->send(get(p.port, "/served"));
    ASSERT_TRUE(eventually([&] { return pc->requests() == 1; }));
    Client seatless(p.port, 5s);
    seatless.send(get(p.port, "/seatless"));
    std::this_thread::sleep_for(100ms);  // in line for a seat
    Client newcomer(p.port, 5s);
    newcomer.send(get(p.port, "/newcomer"));

    Response r = parse_response(seatless.read());
    EXPECT_EQ(r.status, 503) << r.raw;
    EXPECT_EQ(pc->requests(), 1) << "no connection to the PC without a seat";
    served.reset();  // its browser leaves, and its two seats are free again
    for (int i = 0; i < 400 && pc->requests() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pc->requests(), 2) << "the newcomer reached the PC";
}

}  // namespace
}  // namespace proxytest
