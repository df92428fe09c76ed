#pragma once
// One budget for every connection the desk holds, over its own server and
// all machine proxies: limits per server alone leave a flood spread over
// many of them free to take the descriptors the store, its saves and the
// probes need. When it is full, a connection that is not being served is
// let go to make room: the oldest lingering after its answer first, then
// the oldest still waiting for its request head, then the oldest waiting
// for a permit, which is told the PC is busy.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/oldest_first.hpp"
#include "net/permits.hpp"

namespace net {

class Budget {
    struct Node;

public:
    // In the order they are let go.
    enum class Tier { lingering, waiting, queued };

    explicit Budget(std::size_t capacity) : seats_(capacity) {}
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

    // Lets one connection go: the oldest of the first tier that has one.
    // With none it gives true, and the next to join a tier goes instead,
    // unless `room_made` says room came another way first.
    bool make_room();
    void room_made();

    // A connection that may be let go while this lives, in one tier. Made
    // and ended on the connection's executor (one step at a time), where
    // `let_go` runs; `budget` may be null.
    class Spare {
    public:
        Spare(Budget* budget, Tier tier, boost::asio::any_io_executor executor, std::function<void()> let_go);
        // Let go by closing `socket`.
        Spare(Budget* budget, Tier tier, boost::asio::ip::tcp::socket& socket);
        ~Spare();
        Spare(const Spare&) = delete;
        Spare& operator=(const Spare&) = delete;

        // It was let go: what failed for it is no fault.
        bool let_go() const;

    private:
        Budget* budget_;
        std::shared_ptr<Node> node_;
    };

private:
    struct Node : std::enable_shared_from_this<Node> {
        Node(Tier tier, boost::asio::any_io_executor executor, std::function<void()> let_go)
            : tier(tier), executor(std::move(executor)), let_go(std::move(let_go)) {}
        const Tier tier;
        const boost::asio::any_io_executor executor;
        // Only on the executor: cleared when the spare ends.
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

    Permits seats_;
    std::mutex mutex_;
    std::size_t owed_ = 0;
    std::array<OldestFirst<Node>, 3> tiers_;
};

}  // namespace net
