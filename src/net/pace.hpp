#pragma once
// How slowly a browser may send a request body: a limit on each wait for its
// bytes, and a least rate once a grace period of waiting has passed. Only
// the time spent waiting for the browser counts, never the time the route
// takes to accept the bytes, so a slow route is no fault of the browser.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/lane_clock.hpp"

namespace net {

class BodyPace {
public:
    using Clock = std::chrono::steady_clock;

    // `clock` may be null: each wait then has a timer of its own.
    BodyPace(Clock::duration idle, Clock::duration grace, std::uint64_t min_rate, LaneClock* clock)
        : idle_(idle), grace_(grace), min_rate_(std::max<std::uint64_t>(min_rate, 1)), clock_(clock) {}
    BodyPace(const BodyPace&) = delete;
    BodyPace& operator=(const BodyPace&) = delete;

    // True once a wait ran out: the body came too slowly.
    bool expired() const { return expired_; }
    void got(std::size_t n) { bytes_ += n; }

    // One read that has to wait, within what the pace still allows. When
    // that runs out the read is cancelled, the stream stays open, and `ec`
    // is "timed out".
    template <class Stream>
    asio::awaitable<std::size_t> read(Stream& stream, std::span<std::uint8_t> room, boost::system::error_code& ec) {
        const Clock::duration limit = allowed();
        if (limit <= Clock::duration::zero()) {
            expired_ = true;
            ec = asio::error::timed_out;
            co_return 0;
        }
        const auto began = Clock::now();
        std::size_t n = 0;
        bool fired = false;
        if (clock_) {
            LaneClock::Limit watch(*clock_, limit, stream, true);
            n = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
            fired = watch.fired();
        } else {
            struct Watch {
                bool done = false;
                bool fired = false;
            };
            auto watch = std::make_shared<Watch>();
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            timer.async_wait([watch, &stream](const boost::system::error_code& e) {
                if (e || watch->done) return;
                watch->fired = true;
                cancel_stream(stream);
            });
            n = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
            watch->done = true;
            timer.cancel();
            fired = watch->fired;
        }
        waited_ += Clock::now() - began;
        if (fired && (ec || n == 0)) {
            expired_ = true;
            ec = asio::error::timed_out;
            n = 0;
        }
        co_return n;
    }

private:
    // The longest the next wait may take: the idle limit, or less when the
    // bytes so far do not pay for the waiting already done.
    Clock::duration allowed() const {
        const auto paid = std::chrono::duration_cast<Clock::duration>(
            std::chrono::microseconds(bytes_ * 1'000'000 / min_rate_));
        return std::min(idle_, std::max(grace_, paid) - waited_);
    }

    Clock::duration idle_;
    Clock::duration grace_;
    std::uint64_t min_rate_;  // bytes a second
    LaneClock* clock_;
    Clock::duration waited_{};
    std::uint64_t bytes_ = 0;
    bool expired_ = false;
};

}  // namespace net
