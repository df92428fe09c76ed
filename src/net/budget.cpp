#include "net/budget.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/post.hpp>

namespace net {

namespace asio = boost::asio;

std::size_t Budget::for_descriptors(std::size_t descriptors) {
    const std::size_t reserve = std::max<std::size_t>(256, descriptors / 8);
    return std::min<std::size_t>(16384, descriptors > reserve ? descriptors - reserve : 0);
}

std::shared_ptr<Budget> Budget::for_this_process() {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
    // A budget of none would let nothing in: a few connections at least.
    return std::make_shared<Budget>(std::max<std::size_t>(for_descriptors(descriptors), 16));
}

bool Budget::make_room() {
    std::lock_guard lock(mutex_);
    if (let_go_oldest()) return false;
    ++owed_;
    return true;
}

void Budget::room_made() {
    std::lock_guard lock(mutex_);
    if (owed_) --owed_;
}

void Budget::add(Node* node) {
    std::lock_guard lock(mutex_);
    tiers_[static_cast<std::size_t>(node->tier)].push(node);
    if (owed_) {
        --owed_;
        let_go_oldest();
    }
}

void Budget::remove(Node* node) {
    std::lock_guard lock(mutex_);
    if (node->listed) tiers_[static_cast<std::size_t>(node->tier)].unlink(node);
}

bool Budget::let_go_oldest() {
    for (auto& tier : tiers_) {
        Node* node = tier.oldest();
        if (!node) continue;
        tier.unlink(node);
        // On its own executor, the only one that touches the connection; the
        // node outlives the spare for as long as this is on its way.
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

Budget::Spare::Spare(Budget* budget, Tier tier, asio::any_io_executor executor, std::function<void()> let_go)
    : budget_(budget) {
    if (!budget_) return;
    node_ = std::make_shared<Node>(tier, std::move(executor), std::move(let_go));
    budget_->add(node_.get());
}

Budget::Spare::Spare(Budget* budget, Tier tier, asio::ip::tcp::socket& socket)
    : Spare(budget, tier, socket.get_executor(), [&socket] {
          boost::system::error_code ignored;
          socket.close(ignored);
      }) {}

Budget::Spare::~Spare() {
    if (!node_) return;
    budget_->remove(node_.get());
    // A letting go still on its way finds nothing left to do.
    node_->let_go = nullptr;
}

bool Budget::Spare::let_go() const { return node_ && node_->gone; }

}  // namespace net
