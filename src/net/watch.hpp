#pragma once
// A watch over one stage on a stream: the stream is closed once a limit
// passes, or once a client socket is found closed by its peer, so that
// whatever the stage waits for fails at once. A client that only half-closed
// counts as gone.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/deadline.hpp"
#include "net/lane_clock.hpp"
#include "result.hpp"

namespace net {

class Watch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration none = Clock::duration::max();

    // Kept by the lane's `clock`, which costs a node in its list; without
    // one, by a timer of its own on `executor`, the stage's, which must run
    // one handler at a time. `limit` may be `none`; `client` -1: none.
    template <class Stream>
    Watch(LaneClock* clock, const boost::asio::any_io_executor& executor, Stream& stream, Clock::duration limit,
          int client = -1) {
        if (clock)
            lane_.emplace(*clock, limit, stream, false, client);
        else
            start(executor, &stream, +[](void* s) { close_stream(*static_cast<Stream*>(s)); }, limit, client);
    }
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The stream was closed, for the limit or for the client.
    bool fired() const;
    // Closed for the client that went away.
    bool gone() const;

private:
    struct Timed;
    void start(const boost::asio::any_io_executor& executor, void* stream, void (*close)(void*),
               Clock::duration limit, int client);

    std::optional<LaneClock::Limit> lane_;
    std::shared_ptr<Timed> timed_;
};

// Runs `stage` on `stream` within `limit`. When the limit passes first the
// stream is closed and the result is `timed_out_message` (kind timed out),
// whatever the stage itself ended with. The stream is unusable afterwards.
// `clock` may be null (see `Watch`); the stage runs on the caller's executor.
template <class Stream, class T>
boost::asio::awaitable<Result<T>> with_deadline(LaneClock* clock, Stream& stream, Watch::Clock::duration limit,
                                                boost::asio::awaitable<Result<T>> stage,
                                                std::string timed_out_message) {
    boost::asio::any_io_executor executor;
    if (!clock) executor = co_await boost::asio::this_coro::executor;
    Watch watch(clock, executor, stream, limit);
    Result<T> result = co_await std::move(stage);
    if (watch.fired()) co_return fail(ErrorKind::timed_out, std::move(timed_out_message));
    co_return result;
}

template <class Stream, class T>
boost::asio::awaitable<Result<T>> with_deadline(Stream& stream, Watch::Clock::duration limit,
                                                boost::asio::awaitable<Result<T>> stage,
                                                std::string timed_out_message) {
    return with_deadline(nullptr, stream, limit, std::move(stage), std::move(timed_out_message));
}

}  // namespace net
