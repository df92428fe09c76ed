/*
 * Matches connections that can be given up with waiters that ask for room. An ask takes the oldest
 * listed node at once or, if it is owed, waits in owed_ for the next node to join. Choosing
 * happens under mutex_, but the letting go is posted to the node's own executor, so a chosen node
 * can still end or refuse first; its ask then goes round again.
 */
#include "net/spares.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace net {

namespace asio = boost::asio;

Spares::Asked Spares::make_room(bool owe) {
    auto ask = std::make_shared<Ask>(Ask{.open = true, .owe = owe});
    std::lock_guard lock(mutex_);
    ask_again(ask);
    return ask;
}

void Spares::has_room(const Asked& ask) {
    if (!ask) return;
    std::lock_guard lock(mutex_);
    // A node already chosen may still carry this ask; once it is closed, ask_again ignores it.
    ask->open = false;
    std::erase(owed_, ask);
}

void Spares::ask_again(const Asked& ask) {
    if (!ask || !ask->open) return;
    if (!let_go_oldest(ask) && ask->owe) owed_.push_back(ask);
}

void Spares::add(Node* node) {
    std::lock_guard lock(mutex_);
    tiers_[node->tier].push(node);
    ++listed_;
    Asked owed;
    while (!owed && !owed_.empty()) {
        owed = std::move(owed_.front());
        owed_.pop_front();
        if (!owed->open) owed.reset();
    }
    // The newcomer is already listed, so it can be the one that goes. With a cap of 2, a third
    // member makes listed_ 3 and one is let go, for no ask if none is owed.
    if (owed || listed_ > cap_) let_go_oldest(owed);
}

void Spares::remove(Node* node) {
    std::lock_guard lock(mutex_);
    if (node->listed) {
        tiers_[node->tier].unlink(node);
        --listed_;
    } else if (node->chosen && !node->gone) {
        // Ended before its letting go came: it freed nothing yet for whoever asked.
        node->chosen = false;
        ask_again(std::exchange(node->ask, nullptr));
    }
}

void Spares::moved_on(Node* node) {
    std::lock_guard lock(mutex_);
    node->chosen = false;
    ask_again(std::exchange(node->ask, nullptr));
}

bool Spares::let_go_oldest(const Asked& ask) {
    for (auto& tier : tiers_) {
        Node* node = tier.oldest();
        if (!node) continue;
        tier.unlink(node);
        --listed_;
        node->chosen = true;
        node->ask = ask;
        // The node outlives its member for as long as this is on its way;
        // while the member lives (`let_go` set), so do these spares.
        asio::post(node->executor, [this, node = node->shared_from_this()] {
            // The member ended first, and remove has already passed its ask on.
            if (!node->let_go) return;
            if (!node->let_go()) {
                moved_on(node.get());
                return;
            }
            // From here remove leaves the ask alone: this node did make the room.
            node->gone = true;
            node->let_go = nullptr;
        });
        return true;
    }
    return false;
}

Spares::Member::Member(Spares* spares, std::size_t tier, asio::any_io_executor executor,
                       std::function<bool()> let_go)
    : spares_(spares) {
    // Without a Spares, node_ stays null, and both the destructor and let_go take that as nothing
    // to do.
    if (!spares_) return;
    node_ = std::make_shared<Node>(tier, std::move(executor), std::move(let_go));
    spares_->add(node_.get());
}

Spares::Member::Member(Spares* spares, std::size_t tier, asio::ip::tcp::socket& socket)
    : Member(spares, tier, socket.get_executor(), [&socket] {
          boost::system::error_code ignored;
          socket.close(ignored);
          return true;
      }) {}

Spares::Member::~Member() {
    if (!node_) return;
    spares_->remove(node_.get());
    // A letting go still on its way finds nothing left to do.
    node_->let_go = nullptr;
}

bool Spares::Member::let_go() const { return node_ && node_->gone; }

}  // namespace net
