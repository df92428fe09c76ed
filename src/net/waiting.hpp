#pragma once
// A server's connections that still wait for their request head, oldest
// first. When the server runs out of room the oldest of them is closed, so
// clients that send nothing cannot keep out one whose request is there.

#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

#include "net/budget.hpp"
#include "net/spares.hpp"

namespace net {

class Waiting {
public:
    // Past `room` waiting connections, the oldest is closed for the newest.
    // Each also counts as spare in `budget`, if given.
    explicit Waiting(std::size_t room, Budget* budget = nullptr) : line_(1, room), budget_(budget) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // One connection's wait for its head, counted while it lives. It belongs
    // to the socket's executor: only a task there makes or ends it, and the
    // socket is closed there when the wait is evicted.
    class Stay {
    public:
        Stay(Waiting& waiting, boost::asio::ip::tcp::socket& socket)
            : own_(&waiting.line_, 0, socket), spare_(waiting.budget_, Budget::Tier::waiting, socket) {}

        // The socket was closed to make room; the read failing for it is no fault.
        bool evicted() const { return own_.let_go() || spare_.let_go(); }

    private:
        Spares::Member own_;
        Budget::Spare spare_;
    };

    // Room for one more connection: the oldest waiting one is closed (see
    // `Spares::make_room`).
    Spares& line() { return line_; }

private:
    Spares line_;
    Budget* const budget_;
};

}  // namespace net
