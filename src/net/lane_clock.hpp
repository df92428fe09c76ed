#pragma once
// The time limits of the connections on one single-threaded context (a
// lane), kept by one periodic timer instead of a timer each. Asio arms a
// timer per limit and, when the stage ends first, cancels it: the
// cancellation alone is a trip through the runtime (and a poll of the
// kernel) on every request. Here a limit is a node in a list that each tick
// looks through; it fires on the first tick after it passes, so at most one
// period late.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/deadline.hpp"
#include "result.hpp"

namespace net {

namespace asio = boost::asio;

class LaneClock : public std::enable_shared_from_this<LaneClock> {
public:
    using Clock = std::chrono::steady_clock;

    // `period` also bounds how late a limit fires. `quiet`, when given, runs
    // on the lane each time the clock stops: its connections have ended.
    LaneClock(asio::any_io_executor lane, Clock::duration period, std::function<void()> quiet = {});
    LaneClock(const LaneClock&) = delete;
    LaneClock& operator=(const LaneClock&) = delete;

    // On the lane, for each connection. While connections come the timer
    // stays armed, and Asio never re-arms its kernel timer for a later
    // one-off timer (a connect's); it stops once a period passes without a
    // connection or a pending limit, so an idle desk is not woken.
    void busy();

    // A limit on one stage over a stream, made and ended on the lane: when
    // it passes first, the stream is closed (or, with `cancel_only`, what
    // waits on it is cancelled), so whatever the stage waits for fails at once.
    // With a `client` socket, the same happens once that one is found closed
    // by its peer, looked at every `client_check`. `limit` may be none
    // (Clock::duration::max()).
    class Limit {
    public:
        template <class Stream>
        Limit(LaneClock& clock, Clock::duration limit, Stream& stream, bool cancel_only = false, int client = -1)
            : Limit(clock, Clock::now(), limit, &stream,
                    cancel_only ? +[](void* s) { cancel_stream(*static_cast<Stream*>(s)); }
                                : +[](void* s) { close_stream(*static_cast<Stream*>(s)); },
                    client) {}
        ~Limit() { clock_.remove(*this); }
        Limit(const Limit&) = delete;
        Limit& operator=(const Limit&) = delete;

        bool fired() const { return fired_; }
        // Fired for the client that went away.
        bool gone() const { return gone_; }

    private:
        friend class LaneClock;
        Limit(LaneClock& clock, Clock::time_point now, Clock::duration limit, void* stream, void (*close)(void*),
              int client)
            : clock_(clock), at_(after(now, limit)), stream_(stream), close_(close), client_(client),
              check_at_(now + client_check) {
            clock_.add(*this);
        }

        LaneClock& clock_;
        Clock::time_point at_;
        void* stream_;
        void (*close_)(void*);
        int client_;
        Clock::time_point check_at_;
        Limit* prev_ = nullptr;
        Limit* next_ = nullptr;
        bool fired_ = false;
        bool gone_ = false;
    };

    static constexpr Clock::duration client_check = std::chrono::seconds(1);

    // Fires every limit that has passed by `now`; the ticks call it.
    void expire(Clock::time_point now);

private:
    void add(Limit& limit);
    void remove(Limit& limit);
    void arm();

    asio::steady_timer timer_;
    Clock::duration period_;
    std::function<void()> quiet_;
    Limit* limits_ = nullptr;
    bool armed_ = false;
    bool used_ = false;
};

}  // namespace net
