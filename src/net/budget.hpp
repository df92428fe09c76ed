#pragma once
// One budget for every connection the desk holds, over its own server and
// all machine proxies: limits per server alone leave a flood spread over
// many of them free to take the descriptors the store, its saves and the
// probes need. When it is full, a connection that is not being served is
// let go to make room: the oldest lingering after its answer first, then
// the oldest still waiting for its request head, then the oldest waiting
// for a permit, which is told the PC is busy.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/permits.hpp"
#include "net/spares.hpp"

namespace net {

class Budget {
public:
    // In the order they are let go.
    enum class Tier { lingering, waiting, queued };

    explicit Budget(std::size_t capacity) : seats_(capacity), spares_(3) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // What a process allowed `descriptors` open at once may hold: the rest
    // after a reserve (an eighth, at least 256) for the store, saves,
    // probes, routes and the desk's own page, and at most 16,384.
    static std::size_t for_descriptors(std::size_t descriptors);
    // For this process's own limit.
    static std::shared_ptr<Budget> for_this_process();

    // One per connection, taken before it is accepted.
    Permits& seats() { return seats_; }
    // The connections that may be let go when no seat is free.
    Spares& spares() { return spares_; }

    // A connection that may be let go while this lives, in one tier;
    // `budget` may be null.
    class Spare : public Spares::Member {
    public:
        Spare(Budget* budget, Tier tier, boost::asio::any_io_executor executor, std::function<void()> let_go)
            : Member(budget ? &budget->spares_ : nullptr, static_cast<std::size_t>(tier), std::move(executor),
                     std::move(let_go)) {}
        Spare(Budget* budget, Tier tier, boost::asio::ip::tcp::socket& socket)
            : Member(budget ? &budget->spares_ : nullptr, static_cast<std::size_t>(tier), socket) {}
    };

private:
    Permits seats_;
    Spares spares_;
};

}  // namespace net
