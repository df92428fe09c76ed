#pragma once
// Counting permits, one per connection allowed to run at once, and the line
// of those waiting for one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/oldest_first.hpp"

namespace net {

class Budget;

// How long a caller stays in line for a permit.
struct PermitLine {
    std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max();
    // Checked every `check` for having been closed by its peer; -1: none.
    int client = -1;
    std::chrono::steady_clock::duration check = std::chrono::seconds(1);
    // Where the caller counts as spare while in line: let go, it is pushed out.
    Budget* budget = nullptr;
};

// While one is free and nobody is in line, taking and giving back are one
// atomic step each, whatever thread asks. The line belongs to no runtime: a
// permit given back while the runtime shuts down only wakes a waiter that
// may already be gone.
class Permits {
public:
    // Past `max_queued` callers in line, the one in line longest is let go
    // for the newest.
    explicit Permits(std::size_t count, std::size_t max_queued = std::numeric_limits<std::size_t>::max());
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;

    // True when a free permit was taken. False: the caller must `wait` for one.
    bool take() {
        // Those already in line come first.
        if (queued_.load(std::memory_order_acquire) != 0) return false;
        std::size_t n = free_.load(std::memory_order_relaxed);
        while (n > 0)
            if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                return true;
        return false;
    }

    enum class Queued {
        granted,      // the permit is the caller's
        timed_out,    // the limit passed first
        pushed_out,   // the line was full and this caller had been in it longest
        client_gone,  // the client closed its connection
    };
    using Line = PermitLine;
    // Waits in line on the caller's executor; only `granted` leaves the
    // caller holding a permit.
    boost::asio::awaitable<Queued> wait(Line line = {});

    // Gives a permit back, to the one in line longest if any.
    void give();

private:
    struct Node;
    class Place;

    bool take_free();
    // Under the mutex.
    void push(const std::shared_ptr<Node>& node);
    void unlink(Node* node);
    void settle(Node* node, Queued outcome);
    void hand_out();

    std::atomic<std::size_t> free_;
    // How many are in line; changed under the mutex, read by `take` and `give` without it.
    std::atomic<std::size_t> queued_{0};
    const std::size_t max_queued_;
    std::mutex mutex_;
    OldestFirst<Node> line_;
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

// The peer of this connected socket has closed its side, or the connection failed.
bool peer_closed(int fd);

}  // namespace net
