#include "proxy/waits.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace proxy {

namespace asio = boost::asio;

HeadWaits::Wait::Wait(HeadWaits* waits, std::string_view route_id, std::string_view planned, bool replayable,
                      net::Upstream& stream, asio::any_io_executor executor)
    : waits_(waits), route_id_(route_id), replayable_(replayable), stream_(stream), executor_(std::move(executor)) {
    if (!waits_) return;
    std::lock_guard lock(waits_->mutex_);
    stopped_ = route_id_ == planned && route_id_ != waits_->current_;
    serial_ = ++waits_->serials_;
    next_ = waits_->first_;
    if (next_) next_->prev_ = this;
    waits_->first_ = this;
}

HeadWaits::Wait::~Wait() {
    if (!waits_) return;
    std::lock_guard lock(waits_->mutex_);
    if (prev_)
        prev_->next_ = next_;
    else
        waits_->first_ = next_;
    if (next_) next_->prev_ = prev_;
}

void HeadWaits::route_changed(const std::string& current) {
    std::lock_guard lock(mutex_);
    change_locked(current);
}

void HeadWaits::route_dropped(std::string_view route_id, const std::string& current) {
    std::lock_guard lock(mutex_);
    change_locked(current);
    for (Wait* wait = first_; wait; wait = wait->next_)
        if (wait->route_id_ == route_id) post_stop(wait, Outcome::dropped);
}

// A registered wait may have sent its request already.
void HeadWaits::change_locked(const std::string& current) {
    if (current == current_) return;
    const std::string left = std::exchange(current_, current);
    for (Wait* wait = first_; wait; wait = wait->next_)
        if (wait->route_id_ == left &&
            decide({.outcome = Outcome::moved, .replayable = wait->replayable_, .sent = true, .last = false}) !=
                Step::wait_on)
            post_stop(wait, Outcome::moved);
}

void HeadWaits::post_stop(Wait* wait, Outcome why) {
    asio::post(wait->executor_, [self = shared_from_this(), wait, serial = wait->serial_, why] {
        self->stop(wait, serial, why);
    });
}

void HeadWaits::stalled(std::chrono::steady_clock::time_point before, std::vector<std::string>& routes) {
    const auto limit = before.time_since_epoch().count();
    std::lock_guard lock(mutex_);
    for (Wait* wait = first_; wait; wait = wait->next_) {
        const auto since = wait->since_.load(std::memory_order_relaxed);
        if (wait->stopped_ || since == Wait::not_sent || since > limit) continue;
        if (std::find(routes.begin(), routes.end(), wait->route_id_) == routes.end())
            routes.emplace_back(wait->route_id_);
    }
}

// Runs on the wait's own executor, where it is only ever removed, so a wait
// still listed here stays alive until this returns. The serial tells a wait
// from a later one made at the same address. A route found failing says
// more than the move that came with it.
void HeadWaits::stop(Wait* target, std::uint64_t serial, Outcome why) {
    std::lock_guard lock(mutex_);
    for (Wait* wait = first_; wait; wait = wait->next_)
        if (wait == target && wait->serial_ == serial) {
            if (!wait->stopped_ || why == Outcome::dropped) wait->why_ = why;
            wait->stopped_ = true;
            wait->stream_.close();
            return;
        }
}

}  // namespace proxy
