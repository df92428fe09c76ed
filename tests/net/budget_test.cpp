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

TEST(Budget, RoomForTheDescriptorLimit) {
    struct Row {
        std::size_t descriptors, room;
    } rows[] = {
        {0, 0},          // nothing to give
        {200, 0},        // all of it the reserve
        {1024, 768},     // the usual soft limit: 256 kept back
        {20000, 16384},  // an eighth kept back, and at most 16,384
        {1 << 20, 16384},
    };
    for (const Row& row : rows) EXPECT_EQ(net::Budget::for_descriptors(row.descriptors), row.room) << row.descriptors;
}

// Spare connections of each tier, made on one context; `let_go` records who went.
class Spares : public testing::Test {
protected:
    void add(Tier tier, std::string name) {
        spares_.emplace_back(std::make_unique<net::Budget::Spare>(&budget_, tier, io_.get_executor(),
                                                                  [this, name] { gone_.push_back(name); }));
    }
    std::vector<std::string> let_go(int times) {
        for (int i = 0; i < times; ++i) budget_.spares().make_room();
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
    EXPECT_TRUE(budget_.spares().make_room());
    add(Tier::waiting, "first");
    add(Tier::waiting, "second");
    EXPECT_EQ(let_go(0), std::vector<std::string>{"first"});

    spares_.clear();
    gone_.clear();
    EXPECT_TRUE(budget_.spares().make_room());
    budget_.spares().room_made();
    add(Tier::waiting, "third");
    EXPECT_TRUE(let_go(0).empty());
}

// A spare that ended is not let go, even when its letting go was on its way.
TEST_F(Spares, OneThatEndedIsLeftAlone) {
    add(Tier::lingering, "ended");
    budget_.spares().make_room();
    spares_.clear();
    EXPECT_TRUE(let_go(0).empty());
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
