#include "net/spares.hpp"

#include <boost/asio/post.hpp>

namespace net {

namespace asio = boost::asio;

bool Spares::let_one_go() {
    std::lock_guard lock(mutex_);
    return let_go_oldest();
}

bool Spares::make_room() {
    std::lock_guard lock(mutex_);
    if (let_go_oldest()) return false;
    ++owed_;
    return true;
}

void Spares::room_made() {
    std::lock_guard lock(mutex_);
    if (owed_) --owed_;
}

void Spares::add(Node* node) {
    std::lock_guard lock(mutex_);
    tiers_[node->tier].push(node);
    ++listed_;
    if (owed_ || listed_ > cap_) {
        if (owed_) --owed_;
        let_go_oldest();
    }
}

void Spares::remove(Node* node) {
    std::lock_guard lock(mutex_);
    if (!node->listed) return;
    tiers_[node->tier].unlink(node);
    --listed_;
}

bool Spares::let_go_oldest() {
    for (auto& tier : tiers_) {
        Node* node = tier.oldest();
        if (!node) continue;
        tier.unlink(node);
        --listed_;
        // The node outlives its member for as long as this is on its way.
        asio::post(node->executor, [node = node->shared_from_this()] {
            if (!node->let_go) return;
            node->gone = true;
            auto let_go = std::move(node->let_go);
            node->let_go = nullptr;
            let_go();
        });
        return true;
    }
    return false;
}

Spares::Member::Member(Spares* spares, std::size_t tier, asio::any_io_executor executor,
                       std::function<void()> let_go)
    : spares_(spares) {
    if (!spares_) return;
    node_ = std::make_shared<Node>(tier, std::move(executor), std::move(let_go));
    spares_->add(node_.get());
}

Spares::Member::Member(Spares* spares, std::size_t tier, asio::ip::tcp::socket& socket)
    : Member(spares, tier, socket.get_executor(), [&socket] {
          boost::system::error_code ignored;
          socket.close(ignored);
      }) {}

Spares::Member::~Member() {
    if (!node_) return;
    spares_->remove(node_.get());
    // A letting go still on its way finds nothing left to do.
    node_->let_go = nullptr;
}

bool Spares::Member::let_go() const { return node_ && node_->gone; }

}  // namespace net
