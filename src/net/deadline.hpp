#pragma once
// Time limits on one stage of an exchange: a timer that closes the stream when
// it fires, so whatever the stage was waiting for fails at once.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "result.hpp"

namespace net {

namespace asio = boost::asio;

// `limit` after `now`; a limit too long to add (none) is never reached.
inline std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point now,
                                                   std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    return limit < Clock::time_point::max() - now ? now + limit : Clock::time_point::max();
}

// Closes whatever the stream is built on; errors are of no interest here.
template <class Stream>
void close_stream(Stream& stream) {
    boost::system::error_code ec;
    if constexpr (requires { stream.lowest_layer().close(ec); })
        stream.lowest_layer().close(ec);
    else if constexpr (requires { stream.close(ec); })
        stream.close(ec);
    else
        stream.close();
}

// Cancels what waits on the stream and leaves it open, so that the peer can
// still be told why; a stream that cannot cancel is closed.
template <class Stream>
void cancel_stream(Stream& stream) {
    boost::system::error_code ec;
    if constexpr (requires { stream.cancel(ec); })
        stream.cancel(ec);
    else
        close_stream(stream);
}

// Runs `stage` on `stream` within `limit`. When the limit passes first the
// stream is closed and the result is `timed_out_message` (kind timed out),
// whatever the stage itself ended with. The stream is unusable afterwards.
// The stage must run on the calling coroutine's executor (a connection's strand).
template <class Stream, class T>
asio::awaitable<Result<T>> with_deadline(Stream& stream, std::chrono::steady_clock::duration limit,
                                         asio::awaitable<Result<T>> stage, std::string timed_out_message) {
    struct Watch {
        bool done = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([watch, &stream](const boost::system::error_code& ec) {
        if (ec || watch->done) return;
        watch->fired = true;
        close_stream(stream);
    });
    Result<T> result = co_await std::move(stage);
    watch->done = true;
    timer.cancel();
    if (watch->fired) co_return fail(ErrorKind::timed_out, std::move(timed_out_message));
    co_return result;
}

}  // namespace net
