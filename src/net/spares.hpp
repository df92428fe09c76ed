#pragma once
// Connections that may be let go to make room, oldest first within a tier
// and the first tier first, so that clients that hold a place without being
// served cannot keep out one that would be. Each is let go on its own
// executor, the only one that touches it.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/oldest_first.hpp"

namespace net {

class Spares {
    struct Node;

public:
    // Past `cap` of them, the oldest goes as the newest comes.
    explicit Spares(std::size_t tiers, std::size_t cap = std::numeric_limits<std::size_t>::max())
        : tiers_(tiers), cap_(cap) {}
    Spares(const Spares&) = delete;
    Spares& operator=(const Spares&) = delete;

    // Lets the oldest go; false when there is none.
    bool let_one_go();
    // Room for one more: the oldest goes, or, with none, the next to join
    // goes instead (then it gives true), unless `room_made` says room came
    // another way first.
    bool make_room();
    void room_made();

    // One connection, spare while this lives. Made and ended on the
    // connection's executor (one step at a time), where `let_go` runs;
    // `spares` may be null.
    class Member {
    public:
        Member(Spares* spares, std::size_t tier, boost::asio::any_io_executor executor,
               std::function<void()> let_go);
        // Let go by closing `socket`.
        Member(Spares* spares, std::size_t tier, boost::asio::ip::tcp::socket& socket);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

        // It was let go: what failed for it is no fault.
        bool let_go() const;

    private:
        Spares* spares_;
        std::shared_ptr<Node> node_;
    };

private:
    struct Node : std::enable_shared_from_this<Node> {
        Node(std::size_t tier, boost::asio::any_io_executor executor, std::function<void()> let_go)
            : tier(tier), executor(std::move(executor)), let_go(std::move(let_go)) {}
        const std::size_t tier;
        const boost::asio::any_io_executor executor;
        // Only on the executor: cleared when the member ends.
        std::function<void()> let_go;
        bool gone = false;
        // Under the mutex.
        bool listed = false;
        Node* prev = nullptr;
        Node* next = nullptr;
    };

    void add(Node* node);
    void remove(Node* node);
    // Under the mutex: takes the first tier's oldest off its list and lets
    // it go on its executor; false when every tier is empty.
    bool let_go_oldest();

    std::mutex mutex_;
    std::vector<OldestFirst<Node>> tiers_;
    const std::size_t cap_;
    std::size_t listed_ = 0;
    std::size_t owed_ = 0;
};

}  // namespace net
