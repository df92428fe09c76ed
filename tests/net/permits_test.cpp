#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/permits.hpp"

namespace {

namespace asio = boost::asio;

// Permits taken and given back from several threads at once never let more
// than the count in, and every queued taker gets one in the end.
TEST(Permits, NeverMoreThanTheCountAndNoTakerLeftWaiting) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
    constexpr std::size_t count = 3;
    net::Permits permits(io.get_executor(), count);
    std::atomic<int> inside = 0, most = 0, done = 0;
    constexpr int takers = 200;
    for (int i = 0; i < takers; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            if (!permits.take()) {
                bool given = co_await permits.wait();
                EXPECT_TRUE(given);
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
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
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

}  // namespace
