#pragma once
// Counting permits, one per connection allowed to run at once.

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace net {

// While one is free, taking and giving back are one atomic step each,
// whatever thread asks.
class Permits {
public:
    Permits(boost::asio::any_io_executor executor, std::size_t count);
    // True when a free permit was taken. False: the caller is queued and
    // must `wait` for its permit.
    bool take() { return free_.fetch_sub(1, std::memory_order_acq_rel) > 0; }
    // The queued caller's permit; false when waiting was cut short (the
    // place in the queue is then given up).
    boost::asio::awaitable<bool> wait();
    // Gives a permit back, to the longest queued caller if any.
    void give();

private:
    // Below zero: that many callers are queued.
    std::atomic<std::ptrdiff_t> free_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> handoff_;
};

// One permit held, given back however its holder ends; an empty one holds none.
class Permit {
public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Permits> permits) : permits_(std::move(permits)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (permits_) permits_->give();
    }

private:
    std::shared_ptr<Permits> permits_;
};

}  // namespace net
