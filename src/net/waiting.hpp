#pragma once
// A server's connections that still wait for their request head, oldest
// first. When the server runs out of room the oldest of them is closed, so
// clients that send nothing cannot keep out one whose request is there.

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/budget.hpp"
#include "net/oldest_first.hpp"

namespace net {

class Waiting {
    struct Node;

public:
    // Past `room` waiting connections, the oldest is closed for the newest.
    // Each also counts as spare in `budget`, if given.
    explicit Waiting(std::size_t room, Budget* budget = nullptr) : room_(room), budget_(budget) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // One connection's wait for its head, counted while it lives. It belongs
    // to the socket's executor: only a task there makes or ends it, and the
    // socket is closed there when the wait is evicted.
    class Stay {
    public:
        Stay(Waiting& waiting, boost::asio::ip::tcp::socket& socket);
        ~Stay();
        Stay(const Stay&) = delete;
        Stay& operator=(const Stay&) = delete;

        // The socket was closed to make room; the read failing for it is no fault.
        bool evicted() const;

    private:
        Waiting& waiting_;
        std::shared_ptr<Node> node_;
        Budget::Spare spare_;
    };

    // Room for one more connection: the oldest waiting one is closed. With
    // none waiting, the next to start waiting is closed instead, unless
    // `room_made` says room came another way first.
    void make_room();
    void room_made();

private:
    struct Node : std::enable_shared_from_this<Node> {
        Node(boost::asio::ip::tcp::socket& socket) : socket(&socket), executor(socket.get_executor()) {}
        // Only on the executor: cleared when the stay ends.
        boost::asio::ip::tcp::socket* socket;
        bool evicted = false;
        const boost::asio::any_io_executor executor;
        // Under the mutex.
        bool listed = true;
        Node* prev = nullptr;
        Node* next = nullptr;
    };

    void unlink(Node* node);
    // Takes the oldest off the list and closes its socket on its executor.
    void evict_oldest();

    const std::size_t room_;
    Budget* const budget_;
    std::mutex mutex_;
    std::size_t count_ = 0;
    bool wanted_ = false;
    OldestFirst<Node> line_;
};

}  // namespace net
