#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "net/budget.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Tier = net::Budget::Tier;

TEST(Budget, SharesOfTheDescriptorLimit) {
    struct Row {
        std::size_t descriptors, machines, desk;
    } rows[] = {
        {0, 0, 0},             // nothing to give
        {200, 0, 0},           // all of it the reserve
        {512, 224, 32},        // a container's limit: 256 kept back
        {1024, 672, 96},       // the usual soft limit
        {4096, 3328, 256},     // the desk's share at its most
        {20000, 16384, 256},   // an eighth kept back, and at most 16,384 for the machines
        {1 << 20, 16384, 256},
    };
    for (const Row& row : rows)
        EXPECT_EQ(net::Budget::for_descriptors(row.descriptors), (net::Budget::Shares{row.machines, row.desk}))
            << row.descriptors;
}

// Spare connections of each tier, made on one context; `let_go` records who
// went. One that `moves_on` has left its place by the time it is let go.
class Spares : public testing::Test {
protected:
    void add(Tier tier, std::string name, bool moves_on = false) {
        spares_.emplace_back(std::make_unique<net::Budget::Spare>(&budget_, tier, io_.get_executor(),
                                                                  [this, name, moves_on] {
                                                                      if (moves_on) return false;
                                                                      gone_.push_back(name);
                                                                      return true;
                                                                  }));
    }
    std::vector<std::string> let_go(int times) {
        for (int i = 0; i < times; ++i) budget_.spares().make_room();
        return run();
    }
    std::vector<std::string> run() {
        io_.run_for(20ms);
        io_.restart();
        return gone_;
    }

    asio::io_context io_;
    net::Budget budget_{4};
    std::vector<std::unique_ptr<net::Budget::Spare>> spares_;
    std::vector<std::string> gone_;
};

// Lingering ones go first, then those waiting for their head, then those in
// line for a permit; the oldest of each first.
TEST_F(Spares, GoInTierOrderOldestFirst) {
    add(Tier::queued, "queued");
    add(Tier::waiting, "waiting 1");
    add(Tier::lingering, "lingering");
    add(Tier::waiting, "waiting 2");
    EXPECT_EQ(let_go(4), (std::vector<std::string>{"lingering", "waiting 1", "waiting 2", "queued"}));
    EXPECT_EQ(let_go(1).size(), 4u) << "nobody is let go twice";
}

// With none spare, the next to become spare goes, unless room came first.
TEST_F(Spares, OwedRoomTakesTheNextSpareUnlessRoomCameFirst) {
    budget_.spares().make_room();
    add(Tier::waiting, "first");
    add(Tier::waiting, "second");
    EXPECT_EQ(run(), std::vector<std::string>{"first"});

    spares_.clear();
    gone_.clear();
    auto ask = budget_.spares().make_room();
    budget_.spares().has_room(ask);
    add(Tier::waiting, "third");
    EXPECT_TRUE(run().empty());

    // Room asked without owing it is not taken from the next to come.
    spares_.clear();
    budget_.spares().make_room(false);
    add(Tier::waiting, "fourth");
    EXPECT_TRUE(run().empty());
}

// A spare that ended is not let go, even when its letting go was on its way.
TEST_F(Spares, OneThatEndedIsLeftAlone) {
    add(Tier::lingering, "ended");
    budget_.spares().make_room();
    spares_.clear();
    EXPECT_TRUE(let_go(0).empty());
}

// Room asked for is room made: when the one chosen has moved on before its
// letting go comes (ended, or left its place while still open), the next
// goes in its place, or the next to come when there is none, until the one
// who asked has its place.
TEST_F(Spares, OneThatMovedOnPassesTheRoomOn) {
    struct Case {
        const char* name;
        bool ends;       // the chosen one's place ended before its letting go came
        bool next;       // another was spare already
        bool has_room;   // the asker got its place before that
        std::vector<std::string> gone;
    } cases[] = {
        {"ended, another spare", true, true, false, {"next"}},
        {"left its place, another spare", false, true, false, {"next"}},
        {"ended, none spare: owed to the next", true, false, false, {"newcomer"}},
        {"left its place, none spare: owed to the next", false, false, false, {"newcomer"}},
        {"ended, but the asker has its place", true, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spares_.clear();
        gone_.clear();
        add(Tier::waiting, "chosen", !c.ends);
        if (c.next) add(Tier::queued, "next");
        auto ask = budget_.spares().make_room();
        if (c.has_room) budget_.spares().has_room(ask);
        if (c.ends) spares_.erase(spares_.begin());
        run();
        if (!c.next) add(Tier::waiting, "newcomer");
        EXPECT_EQ(run(), c.gone);
        budget_.spares().has_room(ask);
    }
}

// A place that is free is taken without asking anyone to make room: a
// request that waited for one thing must not push out another for the next.
TEST_F(Spares, AFreePlaceCostsNobodyTheirs) {
    add(Tier::queued, "queued");
    std::optional<net::Permits::Queued> outcome;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        outcome = co_await net::wait_with_room(budget_.seats(), &budget_.spares());
    }, asio::detached);
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(outcome, net::Permits::Queued::granted);
}

// A request in line for a permit that the budget lets go is pushed out of
// the line, so that it is told the PC is busy.
TEST(BudgetLine, LetGoFromTheLineIsPushedOut) {
    asio::io_context io;
    net::Budget budget(4);
    net::Permits permits(0);
    std::optional<net::Permits::Queued> outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        outcome = co_await permits.wait({.limit = 10s, .budget = &budget});
    }, asio::detached);
    io.run_for(20ms);
    ASSERT_FALSE(outcome);
    budget.spares().make_room();
    io.run_for(50ms);
    EXPECT_EQ(outcome, net::Permits::Queued::pushed_out);
}

}  // namespace
