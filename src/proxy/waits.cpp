#include "proxy/waits.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace proxy {

namespace asio = boost::asio;

HeadWaits::Wait::Wait(HeadWaits* waits, std::string_view route_id, std::string_view planned, net::Upstream& stream,
                      asio::any_io_executor executor, std::chrono::steady_clock::time_point since)
    : waits_(waits), route_id_(route_id), stream_(stream), executor_(std::move(executor)), since_(since) {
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
    if (current == current_) return;
    const std::string left = std::exchange(current_, current);
    for (Wait* wait = first_; wait; wait = wait->next_)
        if (wait->route_id_ == left)
            asio::post(wait->executor_, [self = shared_from_this(), wait, serial = wait->serial_] {
                self->stop(wait, serial);
            });
}

std::optional<std::chrono::steady_clock::time_point> HeadWaits::waiting_since(std::string_view route_id) {
    std::optional<std::chrono::steady_clock::time_point> oldest;
    std::lock_guard lock(mutex_);
    for (Wait* wait = first_; wait; wait = wait->next_)
        if (wait->route_id_ == route_id && !wait->stopped_ && (!oldest || wait->since_ < *oldest)) oldest = wait->since_;
    return oldest;
}

// Runs on the wait's own executor, where it is only ever removed, so a wait
// still listed here stays alive until this returns. The serial tells a wait
// from a later one made at the same address.
void HeadWaits::stop(Wait* target, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    for (Wait* wait = first_; wait; wait = wait->next_)
        if (wait == target && wait->serial_ == serial) {
            wait->stopped_ = true;
            wait->stream_.close();
            return;
        }
}

}  // namespace proxy
