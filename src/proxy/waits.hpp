#pragma once
// The requests of one lane that wait for a route's answer head, so that a
// change of the route in use sends those that may go elsewhere to the new
// route at once, and a route the watcher found failing ends the waits on
// it, instead of leaving them to their time limit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "net/upstream.hpp"
#include "proxy/decision.hpp"

namespace proxy {

class HeadWaits : public std::enable_shared_from_this<HeadWaits> {
public:
    // `current`: the route in use when the lane starts watching it.
    explicit HeadWaits(std::string current) : current_(std::move(current)) {}

    // One request's wait on one route, registered while it lives. It belongs
    // to the request's executor: only a task there touches it or its stream.
    class Wait {
    public:
        // `planned` is the route that was in use when the request planned;
        // when the route in use has left it meanwhile, the wait is stopped
        // from the start, before anything was sent. `waits` may be null:
        // nothing then stops it.
        Wait(HeadWaits* waits, std::string_view route_id, std::string_view planned, bool replayable,
             net::Upstream& stream, boost::asio::any_io_executor executor);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

        // The request and its whole body reached the route at `since`: from
        // then on its wait counts towards a stall.
        void sent(std::chrono::steady_clock::time_point since) {
            since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
        }

        // The stream was closed for a move of the route in use or for a route found failing.
        bool stopped() const { return stopped_; }
        // `Outcome::moved` or `Outcome::dropped`, once stopped.
        Outcome why() const { return why_; }

    private:
        friend class HeadWaits;
        static constexpr auto not_sent = std::chrono::steady_clock::rep(-1);

        HeadWaits* waits_;
        std::string_view route_id_;
        bool replayable_;
        net::Upstream& stream_;
        boost::asio::any_io_executor executor_;
        std::atomic<std::chrono::steady_clock::rep> since_{not_sent};
        std::uint64_t serial_ = 0;
        bool stopped_ = false;
        Outcome why_ = Outcome::moved;
        Wait* prev_ = nullptr;
        Wait* next_ = nullptr;
    };

    // The route in use is now `current`: the waits on the route it left that
    // may go elsewhere are stopped on their own executors; the rest wait on.
    void route_changed(const std::string& current);

    // The route watcher found the route with this id failing, and the route
    // in use is now `current`: every wait on it is stopped.
    void route_dropped(std::string_view route_id, const std::string& current);

    // Adds to `routes` each route not listed yet on which a sent request has
    // waited since `before` or longer: a route that takes connections but
    // never answers shows only here.
    void stalled(std::chrono::steady_clock::time_point before, std::vector<std::string>& routes);

private:
    void change_locked(const std::string& current);
    void post_stop(Wait* wait, Outcome why);
    void stop(Wait* wait, std::uint64_t serial, Outcome why);

    std::mutex mutex_;
    std::string current_;
    std::uint64_t serials_ = 0;
    Wait* first_ = nullptr;
};

}  // namespace proxy
