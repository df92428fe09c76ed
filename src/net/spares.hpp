#pragma once
// Connections that may be let go to make room, oldest first within a tier
// and the first tier first, so that clients that hold a place without being
// served cannot keep out one that would be. Each is let go on its own
// executor, the only one that touches it.

#include <cstddef>
#include <deque>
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

    // Room asked for by one waiter, until it says it has its place.
    struct Ask {
        bool open = true;  // under the mutex
        const bool owe;
    };
    using Asked = std::shared_ptr<Ask>;

    // Room for one more: the oldest goes. With none, and `owe`, the next to
    // join goes instead. One chosen that moves on before it is let go (to
    // its body, to being served, to its end) is no room made: the next goes
    // in its place, or the room stays owed, until `has_room`.
    Asked make_room(bool owe = true);
    // The waiter has its place, however it came: nothing more goes for it.
    void has_room(const Asked& ask);

    // One connection, spare while this lives. Made and ended on the
    // connection's executor (one step at a time), where `let_go` runs;
    // `spares` may be null. `let_go` says whether it let the connection go:
    // false when it had moved on meanwhile.
    class Member {
    public:
        Member(Spares* spares, std::size_t tier, boost::asio::any_io_executor executor,
               std::function<bool()> let_go);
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
        Node(std::size_t tier, boost::asio::any_io_executor executor, std::function<bool()> let_go)
            : tier(tier), executor(std::move(executor)), let_go(std::move(let_go)) {}
        const std::size_t tier;
        const boost::asio::any_io_executor executor;
        // Only on the executor: cleared when the member ends.
        std::function<bool()> let_go;
        bool gone = false;
        // Under the mutex.
        bool listed = false;
        bool chosen = false;  // taken off its list to be let go, and not let go yet
        Asked ask;            // what it was chosen for, if for a waiter
        Node* prev = nullptr;
        Node* next = nullptr;
    };

    void add(Node* node);
    void remove(Node* node);
    // On the node's executor, once its letting go found it moved on.
    void moved_on(Node* node);
    // Under the mutex: takes the first tier's oldest off its list and lets
    // it go on its executor; false when every tier is empty.
    bool let_go_oldest(const Asked& ask);
    // Under the mutex: the room `ask` still wants, from the next spare or owed.
    void ask_again(const Asked& ask);

    std::mutex mutex_;
    std::vector<OldestFirst<Node>> tiers_;
    const std::size_t cap_;
    std::size_t listed_ = 0;
    std::deque<Asked> owed_;
};

}  // namespace net
