/*
 * Holds the id of the route in use and wakes subscribers when it changes. A change is made and
 * signalled under current_mutex_, which is released before notice_mutex_ is taken, so the two
 * locks are never held together and need no order between them. A user's choice and an automatic
 * switch differ in their conditions and in what they leave as the notice.
 */
#include "proxy/active_route.hpp"

#include <chrono>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy {

namespace asio = boost::asio;

// A one-slot channel: a change that finds it full is already pending, so
// nothing is lost by dropping the second signal.
struct ActiveRoute::Receiver::State {
    explicit State(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

// An error from the channel ends the wait just as a signal does, and neither carries the new id,
// so the caller reads get() afterwards.
asio::awaitable<void> ActiveRoute::Receiver::changed() {
    boost::system::error_code ec;
    co_await state_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

std::uint64_t unix_ms_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would become a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ActiveRoute::ActiveRoute(std::string route_id) : current_(std::move(route_id)) {}

std::string ActiveRoute::get() const {
    std::shared_lock lock(current_mutex_);
    return current_;
}

// The caller must hold current_mutex_ exclusively, since this also removes the entries of
// receivers that are gone. try_send does not wait, so a slow subscriber cannot hold up the switch.
void ActiveRoute::wake_locked() {
    std::erase_if(receivers_, [](const std::weak_ptr<Receiver::State>& weak) {
        auto state = weak.lock();
        if (!state) return true;
        state->channel.try_send(boost::system::error_code{});
        return false;
    });
}

bool ActiveRoute::set(const std::string& id) {
    {
        std::unique_lock lock(current_mutex_);
        if (current_ == id) return false;
        current_ = id;
        wake_locked();
    }
    std::lock_guard lock(notice_mutex_);
    last_notice_.reset();
    return true;
}

std::optional<Notice> ActiveRoute::notice() const {
    std::lock_guard lock(notice_mutex_);
    return last_notice_;
}

bool ActiveRoute::fail_over(const std::string& from, const std::string& to, std::string detail) {
    {
        std::unique_lock lock(current_mutex_);
        // If a request failed on A but the user has since chosen B, the current id no longer
        // equals A and the user's choice stands.
        if (current_ != from || to == from) return false;
        current_ = to;
        wake_locked();
    }
    std::lock_guard lock(notice_mutex_);
    last_notice_ = Notice{from, to, std::move(detail), unix_ms_now()};
    return true;
}

ActiveRoute::Receiver ActiveRoute::subscribe(asio::any_io_executor executor) {
    auto state = std::make_shared<Receiver::State>(std::move(executor));
    std::unique_lock lock(current_mutex_);
    // The list keeps only a weak pointer; the Receiver owns the state, and its entry goes at the
    // first wake after it is destroyed.
    receivers_.push_back(state);
    return Receiver(std::move(state));
}

}  // namespace proxy
