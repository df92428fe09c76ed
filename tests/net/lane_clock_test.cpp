/*
 * Checks that a time limit on a socket stage fires when due, leaves no trace once ended, and lets
 * the context go idle afterwards. A rig holds one context, its clock and a connected pair of
 * sockets; reads run on the near end while the far end plays the peer. The first two tests hand
 * expire() a chosen time, so nothing has to run or wait. The later ones spawn a one-byte read
 * under a deadline and run the context until the future is ready.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/lane_clock.hpp"
#include "net/watch.hpp"

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// One read of a byte, as the stage a limit watches.
asio::awaitable<Result<char>> read_byte(local::socket& socket) {
    char byte = 0;
    boost::system::error_code ec;
    // The error goes into `ec` instead of being thrown, so a socket closed by a limit ends this
    // read with a plain failed Result.
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::io, ec.message());
    co_return byte;
}

// A lane of its own: a context, its clock and a connected pair of sockets.
struct Rig {
    Rig() { asio::local::connect_pair(near_, far_); }

    // Runs the context until `done` is ready; the clock's ticks run with it.
    template <class T>
    T finish(std::future<T>& done) {
        while (done.wait_for(0s) != std::future_status::ready) {
            // run_for() leaves the context stopped when it runs out of work, and a stopped context
            // returns at once; restart() lets the next round run handlers again.
            io_.restart();
            io_.run_for(5ms);
        }
        return done.get();
    }

    // Declared first because the sockets and the clock are built from it, and so destroyed last,
    // after everything that uses its executor.
    asio::io_context io_;
    local::socket near_{io_};
    local::socket far_{io_};
    std::shared_ptr<net::LaneClock> clock_ = std::make_shared<net::LaneClock>(io_.get_executor(), 10ms);
};

class LaneClockTest : public testing::Test, protected Rig {};

TEST_F(LaneClockTest, ALimitFiresOnlyOnceItHasPassed) {
    const auto start = net::LaneClock::Clock::now();
    net::LaneClock::Limit limit(*clock_, 1s, near_);
    clock_->expire(start + 900ms);
    EXPECT_FALSE(limit.fired());
    EXPECT_TRUE(near_.is_open());
    // `start` was read before the limit was made, so the extra millisecond leaves room for the
    // time between the two.
    clock_->expire(start + 1s + 1ms);
    EXPECT_TRUE(limit.fired());
    EXPECT_FALSE(near_.is_open()) << "the stream is closed, so the stage fails at once";
}

TEST_F(LaneClockTest, AnEndedLimitLeavesTheClock) {
    const auto start = net::LaneClock::Clock::now();
    auto first = std::make_unique<net::LaneClock::Limit>(*clock_, 1s, near_);
    net::LaneClock::Limit second(*clock_, 1s, far_);
    first.reset();
    clock_->expire(start + 2s);
    EXPECT_TRUE(near_.is_open()) << "an ended limit closes nothing";
    EXPECT_TRUE(second.fired());
}

TEST_F(LaneClockTest, StagesEndInTimeOrTimeOut) {
    struct Case {
        const char* name;
        bool answered;
    };
    for (const Case& c : {Case{"answered", true}, Case{"silent", false}}) {
        SCOPED_TRACE(c.name);
        // The silent case ends with its socket closed, so each case gets a rig of its own.
        Rig fresh;
        auto done = asio::co_spawn(fresh.io_,
                                   net::with_deadline(fresh.clock_.get(), fresh.near_, 50ms, read_byte(fresh.near_),
                                                      std::string("no byte in time")),
                                   asio::use_future);
        // The coroutine has not started yet: the byte waits in the socket's buffer until finish()
        // runs the context.
        if (c.answered) asio::write(fresh.far_, asio::buffer("x", 1));
        Result<char> got = fresh.finish(done);
        if (c.answered) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, 'x');
            EXPECT_TRUE(fresh.near_.is_open());
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, ErrorKind::timed_out);
            EXPECT_EQ(got.error().message, "no byte in time");
        }
    }
}

TEST_F(LaneClockTest, StopsTickingAndSaysSoOnceNothingIsPending) {
    int quiet = 0;
    auto clock = std::make_shared<net::LaneClock>(io_.get_executor(), 10ms, [&] { ++quiet; });
    clock->busy();
    auto done = asio::co_spawn(io_, net::with_deadline(clock.get(), near_, 1s, read_byte(near_), std::string("late")),
                               asio::use_future);
    asio::write(far_, asio::buffer("y", 1));
    ASSERT_TRUE(finish(done).has_value());
    // With no connection and no limit left, the context runs out of work:
    // an idle lane is not woken by its clock.
    io_.restart();
    io_.run_for(2s);
    // run_for() returns early with the context stopped only when no work is left. A tick still
    // rearming every 10 ms would fill the 2 s and leave stopped() false.
    EXPECT_TRUE(io_.stopped());
    EXPECT_EQ(quiet, 1);
}

}  // namespace
