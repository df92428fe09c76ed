#include "net/waiting.hpp"

#include <boost/asio/post.hpp>

namespace net {

namespace asio = boost::asio;

Waiting::Stay::Stay(Waiting& waiting, asio::ip::tcp::socket& socket)
    : waiting_(waiting), node_(std::make_shared<Node>(socket)), spare_(waiting.budget_, Budget::Tier::waiting, socket) {
    std::lock_guard lock(waiting_.mutex_);
    waiting_.line_.push(node_.get());
    ++waiting_.count_;
    if (waiting_.count_ > waiting_.room_ || waiting_.wanted_) {
        waiting_.wanted_ = false;
        waiting_.evict_oldest();
    }
}

Waiting::Stay::~Stay() {
    {
        std::lock_guard lock(waiting_.mutex_);
        if (node_->listed) waiting_.unlink(node_.get());
    }
    // An eviction still on its way finds nothing left to close.
    node_->socket = nullptr;
}

bool Waiting::Stay::evicted() const { return node_->evicted || spare_.let_go(); }

void Waiting::make_room() {
    std::lock_guard lock(mutex_);
    if (line_.oldest())
        evict_oldest();
    else
        wanted_ = true;
}

void Waiting::room_made() {
    std::lock_guard lock(mutex_);
    wanted_ = false;
}

void Waiting::unlink(Node* node) {
    line_.unlink(node);
    --count_;
}

void Waiting::evict_oldest() {
    Node* node = line_.oldest();
    unlink(node);
    // Closed on its own executor, the only one that touches its socket; the
    // node outlives the stay for as long as this is on its way.
    asio::post(node->executor, [node = node->shared_from_this()] {
        if (!node->socket) return;
        node->evicted = true;
        boost::system::error_code ec;
        node->socket->close(ec);
    });
}

}  // namespace net
