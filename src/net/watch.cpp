/*
 * The part of a watch that runs on its own timer, used when there is no lane clock. `start` arms a
 * timer whose ticks either arm it again or close the stream, and the destructor calls it off. The
 * flags are plain bools, so handlers and watch must share an executor that runs one at a time.
 */
#include "net/watch.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "net/permits.hpp"

namespace net {

// Shared with the timer's handler, which may run after the watch ended.
struct Watch::Timed : std::enable_shared_from_this<Timed> {
    Timed(const boost::asio::any_io_executor& executor, void* stream, void (*close)(void*), Clock::time_point at,
          int client)
        : timer(executor), stream(stream), close(close), at(at), client(client) {}

    // Wakes at the limit, and meanwhile every client check when there is a client.
    void arm(Clock::time_point now) {
        timer.expires_at(client >= 0 ? std::min(at, now + LaneClock::client_check) : at);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // Cancelling cannot recall a handler already queued with success; `ended` stops it
            // from touching a stream that may be gone.
            if (!ec && !self->ended) self->tick();
        });
    }

    void tick() {
        const auto now = Clock::now();
        // Once the limit has passed the client is not checked, so `gone` stays false even if it
        // left too.
        if (now < at) {
            if (client < 0 || !peer_closed(client)) return arm(now);
            gone = true;
        }
        fired = true;
        close(stream);
    }

    boost::asio::steady_timer timer;
    void* stream;
    void (*close)(void*);
    Clock::time_point at;
    int client;
    bool ended = false;
    bool fired = false;
    bool gone = false;
};

void Watch::start(const boost::asio::any_io_executor& executor, void* stream, void (*close)(void*),
                  Clock::duration limit, int client) {
    const auto now = Clock::now();
    // `limit` may be `none`, the largest duration, which a bare now + limit would overflow.
    timed_ = std::make_shared<Timed>(executor, stream, close, after(now, limit), client);
    timed_->arm(now);
}

Watch::~Watch() {
    if (!timed_) return;
    timed_->ended = true;
    timed_->timer.cancel();
}

bool Watch::fired() const { return lane_ ? lane_->fired() : timed_->fired; }

bool Watch::gone() const { return lane_ ? lane_->gone() : timed_->gone; }

}  // namespace net
