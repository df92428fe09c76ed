/*
 * Holds one slot for the newest text: queue() overwrites it and collects callbacks, while run()
 * takes both, writes with mutex_ released and hands each collected callback the one result.
 */
#include "state/saver.hpp"

#include <system_error>

namespace state {

Saver::~Saver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Saver::queue(std::string text, Done done) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            // Released first, so that `done` may call back into the saver without a deadlock.
            lock.unlock();
            if (done) done(fail(ErrorKind::other, std::string("could not start saving (") + e.what() + ")"));
            return;
        }
    }
    next_ = std::move(text);
    if (done) waiting_.push_back(std::move(done));
    lock.unlock();
    wake_.notify_one();
}

void Saver::run() {
    for (;;) {
        std::string text;
        std::vector<Done> waiting;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return next_ || stopping_; });
            if (!next_) return;
            // Text and callbacks leave under one lock, so they match: three texts queued during a
            // write give one more write and three answers.
            text = std::move(*next_);
            next_.reset();
            waiting.swap(waiting_);
        }
        const Status saved = model::save_store_text(file_, text);
        std::lock_guard hand(handing_);
        for (auto& done : waiting) done(saved);
    }
}

}  // namespace state
