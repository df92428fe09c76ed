#pragma once
// Writes the store file on a thread of its own, so that a slow disk, a FIFO in
// the way or a lock held by another process never stalls the runtime's workers.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/store.hpp"
#include "result.hpp"

namespace state {

class Saver {
public:
    using Done = std::function<void(const Status&)>;

    explicit Saver(model::StoreFile file) : file_(std::move(file)) {}
    // Writes what is still queued, then joins.
    ~Saver();
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    // Queues `text`, the store file's newest content. Texts are written in
    // the order they were queued; one overtaken before its turn is skipped,
    // as the newer text holds its changes too. `done`, when given, hears on
    // the saver's thread the outcome of the write that covers `text`.
    void queue(std::string text, Done done);

    // Returns once the saver's thread has finished handing out results. A
    // waiter calls it before it resumes, so that its context is never
    // destroyed while that thread is still inside a post to it.
    void settle() { std::lock_guard lock(handing_); }

    const model::StoreFile& file() const { return file_; }

private:
    void run();

    const model::StoreFile file_;
    std::mutex mutex_;
    std::mutex handing_;
    std::condition_variable wake_;
    std::optional<std::string> next_;
    std::vector<Done> waiting_;
    bool stopping_ = false;
    std::thread thread_;  // started by the first save
};

}  // namespace state
