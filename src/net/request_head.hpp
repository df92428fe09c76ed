#pragma once
// A browser's request head as both servers read it: at once when it is
// already here, else waited for within a limit among the connections that
// wait for theirs.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "net/lane_clock.hpp"
#include "net/reader.hpp"
#include "net/waiting.hpp"
#include "net/watch.hpp"
#include "result.hpp"

namespace net {

// Nothing when the client ran out of time or was closed to make room for a
// newer one: it is dropped without a word, like one that went away.
// `waiting` and `clock` may be null.
template <class Stream>
asio::awaitable<std::optional<Result<Head>>> request_head(Reader<Stream>& reader, Waiting* waiting,
                                                         LaneClock* clock,
                                                         std::chrono::steady_clock::duration limit) {
    // A head that is already here needs no timer; arming and cancelling one
    // costs a trip through the runtime.
    if (auto now = reader.read_head_now()) co_return std::move(*now);
    std::optional<Waiting::Stay> stay;
    if (waiting) stay.emplace(*waiting, reader.stream());
    auto head = co_await with_deadline(clock, reader.stream(), limit, reader.read_head(), "request head timed out");
    if ((stay && stay->evicted()) || (!head && head.error().kind == ErrorKind::timed_out)) co_return std::nullopt;
    co_return head;
}

}  // namespace net
