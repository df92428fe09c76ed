// Which requests waiting for a route's answer head are stopped when the
// route in use changes or the watcher finds their route failing, and when a
// wait starts to count towards a stall.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/waits.hpp"

namespace proxytest {
namespace {

namespace asio = boost::asio;
using proxy::HeadWaits;
using proxy::Outcome;

// What happens while a request waits. Both moves take the route in use from ra to rc and differ in
// where the request waits: on ra for moved_away, on rb for moved_elsewhere. The drops concern the
// request's own route, ra, or another one, rb.
enum class Event { moved_away, moved_elsewhere, dropped, other_dropped };

// A replayable request can be sent again on the new route, so a move stops it. One that is not
// replayable stays on the old route through a move, but is stopped when that route is found
// failing.
TEST(HeadWaits, AMoveStopsOnlyRequestsThatMayGoElsewhereAndAFailedRouteStopsAll) {
    struct Row {
        bool replayable;
        Event event;
        bool stopped;
        Outcome why;
    } rows[] = {
        {true, Event::moved_away, true, Outcome::moved},
        {false, Event::moved_away, false, {}},
        {true, Event::moved_elsewhere, false, {}},
        {true, Event::dropped, true, Outcome::dropped},
        {false, Event::dropped, true, Outcome::dropped},
        {false, Event::other_dropped, false, {}},
    };
    for (const Row& row : rows) {
        asio::io_context io;
        auto waits = std::make_shared<HeadWaits>("ra");
        // The socket is opened but not connected. That is enough here, because the test only looks
        // at whether stopping the wait closes it.
        net::Upstream stream(asio::ip::tcp::socket(io, asio::ip::tcp::v4()));
        // Waits on A, or, for a move elsewhere, on B while A is in use.
        const std::string on = row.event == Event::moved_elsewhere ? "rb" : "ra";
        // The second argument is the route the request waits on, the third the route that was in
        // use when it was planned.
        HeadWaits::Wait wait(waits.get(), on, "ra", row.replayable, stream, io.get_executor());
        ASSERT_FALSE(wait.stopped());
        switch (row.event) {
            case Event::moved_away:
            case Event::moved_elsewhere: waits->route_changed("rc"); break;
            case Event::dropped: waits->route_dropped("ra", "rc"); break;
            case Event::other_dropped: waits->route_dropped("rb", "ra"); break;
        }
        // Runs whatever the stop has queued on the context, so that the socket is checked only
        // after that work is done.
        io.run();
        const std::string name = std::string(row.replayable ? "GET" : "POST") + " event " +
                                 std::to_string(static_cast<int>(row.event));
        EXPECT_EQ(wait.stopped(), row.stopped) << name;
        EXPECT_EQ(stream.socket().is_open(), !row.stopped) << name;
        // The rows that expect no stop carry an empty Outcome as filler, so the reason is compared
        // only for stopped rows.
        if (row.stopped) {
            EXPECT_EQ(wait.why(), row.why) << name;
        }
    }
}

TEST(HeadWaits, ARequestPlannedOnARouteLeftSinceSendsNothingThere) {
    asio::io_context io;
    auto waits = std::make_shared<HeadWaits>("ra");
    waits->route_changed("rb");
    net::Upstream stream(asio::ip::tcp::socket(io, asio::ip::tcp::v4()));
    // The wait is planned with ra in use, but rb has taken over by now, so it is stopped from
    // construction. This holds even for a request that is not replayable, since none of it has
    // been sent yet.
    HeadWaits::Wait wait(waits.get(), "ra", "ra", false, stream, io.get_executor());
    EXPECT_TRUE(wait.stopped());
    EXPECT_EQ(wait.why(), Outcome::moved);
}

TEST(HeadWaits, AWaitCountsTowardsAStallOnceItsRequestWasSentAndUntilItIsStopped) {
    asio::io_context io;
    auto waits = std::make_shared<HeadWaits>("ra");
    // Each call fills a fresh vector, so one check cannot pass on routes left over from an earlier
    // one.
    auto stalled = [&](std::chrono::steady_clock::time_point before) {
        std::vector<std::string> routes;
        waits->stalled(before, routes);
        return routes;
    };
    using Routes = std::vector<std::string>;
    net::Upstream a1(asio::ip::tcp::socket(io, asio::ip::tcp::v4()));
    net::Upstream a2(asio::ip::tcp::socket(io, asio::ip::tcp::v4()));
    net::Upstream b(asio::ip::tcp::socket(io, asio::ip::tcp::v4()));
    HeadWaits::Wait uploading(waits.get(), "ra", "ra", false, a1, io.get_executor());
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(stalled(now), Routes{}) << "a slow upload is no stall";
    HeadWaits::Wait waiting(waits.get(), "ra", "ra", false, a2, io.get_executor());
    HeadWaits::Wait elsewhere(waits.get(), "rb", "ra", false, b, io.get_executor());
    waiting.sent(now);
    uploading.sent(now - std::chrono::seconds(1));
    elsewhere.sent(now + std::chrono::seconds(1));
    // The sends lie at now - 1s and now on ra, and at now + 1s on rb. A limit of now - 2s is
    // earlier than all three, so no route is reported.
    EXPECT_EQ(stalled(now - std::chrono::seconds(2)), Routes{});
    EXPECT_EQ(stalled(now), Routes{"ra"}) << "each route once";
    // The limit is inclusive: the wait on rb was sent exactly at now + 1s and already counts.
    EXPECT_EQ(stalled(now + std::chrono::seconds(1)).size(), 2u) << "a route not in use too";
    waits->route_dropped("rb", "ra");
    io.run();
    EXPECT_EQ(stalled(now + std::chrono::seconds(1)), Routes{"ra"}) << "a stopped wait is over";
}

}  // namespace
}  // namespace proxytest
