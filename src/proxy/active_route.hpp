#pragma once
// Which route a machine proxy uses now, the last automatic switch, and the
// flag that keeps its background re-probes to one at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace proxy {

// One automatic switch; route ids, never labels.
struct Notice {
    std::string from;
    std::string to;
    std::string detail;
    std::uint64_t at_ms = 0;

    bool operator==(const Notice&) const = default;
};

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_ms_now();

class ActiveRoute {
public:
    // Woken by each change of the route in use after it was made.
    class Receiver {
    public:
        // Returns once a change has happened since the last call (or since
        // subscribing); waits for one otherwise.
        boost::asio::awaitable<void> changed();

        struct State;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    private:
        std::shared_ptr<State> state_;
    };

    explicit ActiveRoute(std::string route_id);

    std::string get() const;
    // A user's choice: always wins and clears the notice; false when `id` is
    // already in use.
    bool set(const std::string& id);
    std::optional<Notice> notice() const;
    // Switches only while `from` is still in use and `to` differs from it.
    bool fail_over(const std::string& from, const std::string& to, std::string detail);
    Receiver subscribe(boost::asio::any_io_executor executor);

    std::atomic<bool> reprobing{false};

private:
    void wake_locked();

    mutable std::shared_mutex current_mutex_;
    std::string current_;
    std::vector<std::weak_ptr<Receiver::State>> receivers_;
    mutable std::mutex notice_mutex_;
    std::optional<Notice> last_notice_;
};

}  // namespace proxy
