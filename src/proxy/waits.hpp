#pragma once
// The requests of one lane that wait for a route's answer head, so that a
// change of the route in use stops at once those waiting on the route it
// left, instead of leaving them to their time limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "net/upstream.hpp"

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
        // from the start. `waits` may be null: nothing then stops it.
        // `since`: when the request first asked the route.
        Wait(HeadWaits* waits, std::string_view route_id, std::string_view planned, net::Upstream& stream,
             boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point since);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

        // The route in use left this route; the stream was closed for it.
        bool stopped() const { return stopped_; }

    private:
        friend class HeadWaits;
        HeadWaits* waits_;
        std::string_view route_id_;
        net::Upstream& stream_;
        boost::asio::any_io_executor executor_;
        std::chrono::steady_clock::time_point since_;
        std::uint64_t serial_ = 0;
        bool stopped_ = false;
        Wait* prev_ = nullptr;
        Wait* next_ = nullptr;
    };

    // The route in use is now `current`: every wait on the route it left is
    // stopped on its own executor.
    void route_changed(const std::string& current);

    // When the longest wait on the route began, if any request waits on it:
    // a route that takes connections but never answers shows only here.
    std::optional<std::chrono::steady_clock::time_point> waiting_since(std::string_view route_id);

private:
    void stop(Wait* wait, std::uint64_t serial);

    std::mutex mutex_;
    std::string current_;
    std::uint64_t serials_ = 0;
    Wait* first_ = nullptr;
};

}  // namespace proxy
