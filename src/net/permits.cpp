#include "net/permits.hpp"

#include <poll.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/budget.hpp"
#include "net/deadline.hpp"

namespace net {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

struct Permits::Node : std::enable_shared_from_this<Node> {
    explicit Node(asio::any_io_executor executor) : executor(std::move(executor)) {}
    const asio::any_io_executor executor;
    // Only on the executor: the waiter's timer while it waits.
    asio::steady_timer* timer = nullptr;
    // Under the mutex.
    bool listed = false;
    std::optional<Queued> outcome;
    Node* prev = nullptr;
    Node* next = nullptr;
};

// A waiter's place in line, given up however the wait ends; a permit granted
// to a waiter that is gone goes back.
class Permits::Place {
public:
    Place(Permits& permits, std::shared_ptr<Node> node, asio::steady_timer& timer)
        : permits_(permits), node_(std::move(node)) {
        node_->timer = &timer;
    }
    ~Place() {
        // A wake still on its way finds nothing left to cancel.
        node_->timer = nullptr;
        bool give_back;
        {
            std::lock_guard lock(permits_.mutex_);
            if (node_->listed) permits_.unlink(node_.get());
            give_back = !kept_ && node_->outcome == Queued::granted;
        }
        if (give_back) permits_.give();
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // How the wait ended, once it has; a granted permit is then the caller's.
    std::optional<Queued> settled() {
        std::lock_guard lock(permits_.mutex_);
        if (node_->outcome) kept_ = true;
        return node_->outcome;
    }
    // Leaves the line for `why`, unless the wait ended otherwise first.
    Queued leave(Queued why) {
        std::lock_guard lock(permits_.mutex_);
        if (node_->listed) {
            permits_.unlink(node_.get());
            node_->outcome = why;
        }
        kept_ = true;
        return *node_->outcome;
    }

private:
    Permits& permits_;
    std::shared_ptr<Node> node_;
    bool kept_ = false;
};

Permits::Permits(std::size_t count, std::size_t max_queued) : free_(count), max_queued_(max_queued) {}

bool Permits::take_free() {
    std::size_t n = free_.load(std::memory_order_seq_cst);
    while (n > 0)
        if (free_.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) return true;
    return false;
}

asio::awaitable<Permits::Queued> Permits::wait(Line line) {
    // The wake is posted to this executor and cancels the timer: both must
    // run one at a time, as on a strand or a single-threaded context.
    const auto executor = co_await asio::this_coro::executor;
    auto node = std::make_shared<Node>(executor);
    {
        std::lock_guard lock(mutex_);
        if (!line_.oldest() && take_free()) co_return Queued::granted;
        push(node);
    }
    asio::steady_timer timer(executor);
    Place place(*this, node, timer);
    // Granted meanwhile, it is being served: not spare any more.
    Budget::Spare spare(line.budget, Budget::Tier::queued, executor, [this, node] {
        std::lock_guard lock(mutex_);
        if (!node->listed) return false;
        settle(node.get(), Queued::pushed_out);
        return true;
    });
    const auto start = clock::now();
    const auto deadline = after(start, line.limit);
    auto next_check = start + line.check;
    for (;;) {
        if (auto outcome = place.settled()) co_return *outcome;
        const auto now = clock::now();
        if (now >= deadline) co_return place.leave(Queued::timed_out);
        if (line.client >= 0 && now >= next_check) {
            if (peer_closed(line.client)) co_return place.leave(Queued::client_gone);
            next_check = now + line.check;
        }
        timer.expires_at(line.client >= 0 ? std::min(deadline, next_check) : deadline);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

void Permits::give() {
    free_.fetch_add(1, std::memory_order_seq_cst);
    // Read after the permit is back: a waiter that joined the line before
    // is seen here, one that joins after sees the permit.
    if (queued_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(mutex_);
    hand_out();
}

void Permits::push(const std::shared_ptr<Node>& node) {
    line_.push(node.get());
    queued_.fetch_add(1, std::memory_order_seq_cst);
    if (queued_.load(std::memory_order_relaxed) > max_queued_) settle(line_.oldest(), Queued::pushed_out);
    // A permit given back just before this one joined the line is handed out here.
    hand_out();
}

void Permits::unlink(Node* node) {
    line_.unlink(node);
    queued_.fetch_sub(1, std::memory_order_seq_cst);
}

void Permits::settle(Node* node, Queued outcome) {
    unlink(node);
    node->outcome = outcome;
    asio::post(node->executor, [node = node->shared_from_this()] {
        if (node->timer) node->timer->cancel();
    });
}

void Permits::hand_out() {
    while (line_.oldest() && take_free()) settle(line_.oldest(), Queued::granted);
}

bool peer_closed(int fd) {
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace net
