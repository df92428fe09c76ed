/*
 * Runs the limits from one repeating timer: busy and add start it, and each tick expires limits,
 * then either arms again or reports quiet. The list and flags have no lock, so calls must stay on
 * the lane.
 */
#include "net/lane_clock.hpp"

#include "net/permits.hpp"

namespace net {

LaneClock::LaneClock(asio::any_io_executor lane, Clock::duration period, std::function<void()> quiet)
    : timer_(std::move(lane)), period_(period), quiet_(std::move(quiet)) {}

void LaneClock::busy() {
    used_ = true;
    if (!armed_) arm();
}

void LaneClock::add(Limit& limit) {
    limit.next_ = limits_;
    if (limits_) limits_->prev_ = &limit;
    limits_ = &limit;
    if (!armed_) arm();
}

void LaneClock::remove(Limit& limit) {
    if (limit.prev_)
        limit.prev_->next_ = limit.next_;
    else
        limits_ = limit.next_;
    if (limit.next_) limit.next_->prev_ = limit.prev_;
    limit.prev_ = limit.next_ = nullptr;
}

void LaneClock::expire(Clock::time_point now) {
    for (Limit* limit = limits_; limit; limit = limit->next_) {
        if (limit->fired_) continue;
        // A limit not yet due can still fire early because its client left; that socket is polled
        // at most once per client_check, however short the period.
        if (limit->at_ > now) {
            if (limit->client_ < 0 || limit->check_at_ > now) continue;
            limit->check_at_ = now + client_check;
            if (!peer_closed(limit->client_)) continue;
            limit->gone_ = true;
        }
        // Closing only cancels the stage's operations; their handlers run
        // later, so no limit leaves the list during this walk.
        limit->fired_ = true;
        limit->close_(limit->stream_);
    }
}

void LaneClock::arm() {
    armed_ = true;
    used_ = false;
    timer_.expires_after(period_);
    // The handler holds a shared pointer, so the clock outlives its pending wait and must itself
    // be owned by a shared_ptr.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->armed_ = false;
        if (ec) return;
        self->expire(Clock::now());
        if (self->used_ || self->limits_)
            self->arm();
        else if (self->quiet_)
            self->quiet_();
    });
}

}  // namespace net
