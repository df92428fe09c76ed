#pragma once
// One budget for the connections of all machine proxies, the connections
// they open to PCs included: limits per proxy alone leave a flood spread
// over many of them free to take the descriptors the store, its saves, the
// probes and the desk's own page need. When it is full, a connection that
// is not being served is let go to make room: the oldest lingering after
// its answer first, then the oldest still waiting for its request head,
// then the oldest waiting for a permit or a seat, which is told the PC is
// busy. The desk's own server has a share of its own beside it, which no
// flood at the machines can take.

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/permits.hpp"
#include "net/spares.hpp"

namespace net {

class Budget {
public:
    // In the order they are let go.
    enum class Tier { lingering, waiting, queued };

    // How a process allowed `descriptors` open at once shares them out: a
    // reserve (an eighth, at least 256) for the store, saves, probes,
    // listeners and idle connections to PCs; of the rest, an eighth (16 to
    // 256) for the desk's own server, and the remainder (at most 16,384)
    // for the machines.
    struct Shares {
        std::size_t machines = 0;
        std::size_t desk = 0;
        bool operator==(const Shares&) const = default;
    };
    static Shares for_descriptors(std::size_t descriptors);
    // For this process's own limit.
    static std::shared_ptr<Budget> for_this_process();

    // `desk`: connections the desk's own server may hold, apart from these.
    explicit Budget(std::size_t capacity, std::size_t desk = 256) : seats_(capacity), spares_(3), desk_(desk) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // One per connection, taken before it is accepted or opened.
    Permits& seats() { return seats_; }
    // The connections that may be let go when no seat is free.
    Spares& spares() { return spares_; }
    std::size_t desk_connections() const { return desk_; }

    // A connection that may be let go while this lives, in one tier;
    // `budget` may be null.
    class Spare : public Spares::Member {
    public:
        Spare(Budget* budget, Tier tier, boost::asio::any_io_executor executor, std::function<bool()> let_go)
            : Member(budget ? &budget->spares_ : nullptr, static_cast<std::size_t>(tier), std::move(executor),
                     std::move(let_go)) {}
        Spare(Budget* budget, Tier tier, boost::asio::ip::tcp::socket& socket)
            : Member(budget ? &budget->spares_ : nullptr, static_cast<std::size_t>(tier), socket) {}
    };

private:
    Permits seats_;
    Spares spares_;
    const std::size_t desk_;
};

// One of `places`: a free one at once, else waited for in line while
// `spares`, if given, lets one of its connections go to free it (see
// `Spares::make_room`, with `owe`).
boost::asio::awaitable<Permits::Queued> wait_with_room(Permits& places, Spares* spares, Permits::Line line = {},
                                                       bool owe = true);

}  // namespace net
