#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/permits.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Queued = net::Permits::Queued;

// Permits taken and given back from several threads at once never let more
// than the count in, and every queued taker gets one in the end.
TEST(Permits, NeverMoreThanTheCountAndNoTakerLeftWaiting) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
    constexpr std::size_t count = 3;
    net::Permits permits(count);
    std::atomic<int> inside = 0, most = 0, done = 0;
    constexpr int takers = 200;
    for (int i = 0; i < takers; ++i) {
        asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
            if (!permits.take()) {
                Queued queued = co_await permits.wait();
                EXPECT_EQ(queued, Queued::granted);
            }
            int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(50));
            co_await pause.async_wait(asio::use_awaitable);
            --inside;
            permits.give();
            ++done;
        }, asio::detached);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done.load() != takers && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), takers);
    EXPECT_LE(most.load(), static_cast<int>(count));
    EXPECT_GE(most.load(), 1);
    // All given back: the count is free again, and no more.
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(permits.take());
    EXPECT_FALSE(permits.take());
    permits.give();
    guard.reset();
    io.stop();
    for (auto& t : runners) t.join();
}

// A waiter that leaves the line early takes no permit with it: the next in
// line gets the one given back, and afterwards the count is whole.
TEST(Permits, AWaiterLeavingTheLineKeepsTheCountWhole) {
    enum class Leaves { timed_out, client_gone, pushed_out };
    struct Case {
        const char* name;
        Leaves how;
        Queued first;
    } cases[] = {
        {"past its limit", Leaves::timed_out, Queued::timed_out},
        {"its client closed", Leaves::client_gone, Queued::client_gone},
        {"the line was full", Leaves::pushed_out, Queued::pushed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        net::Permits permits(1, c.how == Leaves::pushed_out ? 1 : 8);
        ASSERT_TRUE(permits.take());
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

        net::Permits::Line line;
        if (c.how == Leaves::timed_out) line.limit = 20ms;
        if (c.how == Leaves::client_gone) line = {.client = pair[0], .check = 10ms};
        std::optional<Queued> first, second;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await permits.wait(line); }, asio::detached);
        io.run_for(5ms);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { second = co_await permits.wait(); }, asio::detached);
        if (c.how == Leaves::client_gone) ::close(pair[1]);
        for (int i = 0; i < 200 && !first; ++i) io.run_for(5ms);
        EXPECT_EQ(first, c.first);
        EXPECT_FALSE(second);

        permits.give();
        for (int i = 0; i < 200 && !second; ++i) io.run_for(5ms);
        EXPECT_EQ(second, Queued::granted);
        permits.give();
        EXPECT_TRUE(permits.take());
        EXPECT_FALSE(permits.take());
        ::close(pair[0]);
        if (c.how != Leaves::client_gone) ::close(pair[1]);
    }
}

// Dropping the runtime with a waiter in line and another whose permit is on
// its way to it gives that permit back and touches nothing that is gone.
TEST(Permits, WaitersDroppedWithTheirRuntimeGiveBackWhatTheyWereGiven) {
    net::Permits permits(2);
    ASSERT_TRUE(permits.take());
    ASSERT_TRUE(permits.take());
    {
        asio::io_context io;
        for (int i = 0; i < 2; ++i)
            asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await permits.wait(); }, asio::detached);
        io.run_for(5ms);
        permits.give();  // to the first, which never runs again
    }
    permits.give();
    EXPECT_TRUE(permits.take());
    EXPECT_TRUE(permits.take());
    EXPECT_FALSE(permits.take());
}

}  // namespace
