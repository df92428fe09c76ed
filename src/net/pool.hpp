#pragma once
// Idle upstream connections kept for reuse, by trust and origin.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/trust.hpp"
#include "net/upstream.hpp"

namespace net {

// "{tag}|{origin}": connections made under one trust are never handed out under another.
std::string pool_key(std::string_view origin, const Trust& trust);

// True when the idle connection's socket has nothing to read and is still open.
// Costs one non-blocking read; a byte that arrived is consumed (and the connection given up).
bool idle_alive(Upstream& connection);

template <class Stream>
class Reader;

// What the pool needs of what it keeps: an idle connection stays in the pool
// as the reader that owns it, so bytes it already buffered travel with it.
template <class Conn>
struct PoolTraits {
    static bool has_unread(const Conn& c) { return c.unread() > 0; }
    static bool alive(Conn& c) { return idle_alive(c.stream()); }
};

template <class Conn, class Traits = PoolTraits<Conn>>
class BasicPool {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::size_t max_idle = 8;
    static constexpr std::chrono::seconds max_age{20};

    explicit BasicPool(Now now = &Clock::now) : now_(std::move(now)) {}
    BasicPool(const BasicPool&) = delete;
    BasicPool& operator=(const BasicPool&) = delete;

    static std::string key(std::string_view origin, const Trust& trust) { return pool_key(origin, trust); }

    // Keeps the connection, or closes it when it holds unread bytes or its list is full.
    void put(const std::string& key, Conn conn) {
        if (Traits::has_unread(conn)) return;
        std::vector<Conn> closing;  // dropped after the lock is released
        std::lock_guard lock(mutex_);
        auto& list = idle_[key];
        auto now = now_();
        std::size_t kept = 0;  // stale entries go, the others keep their order
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (stale(list[i].put_at, now)) {
                closing.push_back(std::move(list[i].conn));
            } else {
                if (kept != i) list[kept] = std::move(list[i]);
                ++kept;
            }
        }
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
        if (list.size() >= max_idle)
            closing.push_back(std::move(conn));
        else
            list.push_back({now, std::move(conn)});
    }

    // The most recently put live connection of the key, the most recent one
    // `prefer` picks first; stale and dead ones met on the way are closed.
    // The liveness test runs after the lock is given up: the connection is
    // already out of the list, and other callers need not wait for it.
    std::optional<Conn> take(const std::string& key, const std::function<bool(Conn&)>& prefer = {}) {
        for (;;) {
            std::optional<Conn> found = take_fresh(key, prefer);
            if (!found || Traits::alive(*found)) return found;
        }
    }

    // Closes every idle connection of the key (its route failed).
    void clear(const std::string& key) {
        std::vector<Entry> closing;
        std::lock_guard lock(mutex_);
        auto found = idle_.find(key);
        if (found == idle_.end()) return;
        closing = std::move(found->second);
        idle_.erase(found);
    }

private:
    struct Entry {
        Clock::time_point put_at;
        Conn conn;
    };

    // The newest entry that is not stale, out of its list; stale ones met on
    // the way are closed.
    std::optional<Conn> take_fresh(const std::string& key, const std::function<bool(Conn&)>& prefer) {
        std::vector<Conn> closing;  // dropped after the lock is released
        std::lock_guard lock(mutex_);
        auto found = idle_.find(key);
        if (found == idle_.end()) return std::nullopt;
        auto& list = found->second;
        auto now = now_();
        // Newest first: among the preferred ones, then among all.
        for (bool picky : {static_cast<bool>(prefer), false}) {
            for (std::size_t i = list.size(); i-- > 0;) {
                if (picky && !prefer(list[i].conn)) continue;
                Entry entry = remove_at(list, i);
                if (!stale(entry.put_at, now)) return std::move(entry.conn);
                closing.push_back(std::move(entry.conn));
            }
        }
        return std::nullopt;
    }

    // Takes an entry out, the others keeping their order.
    static Entry remove_at(std::vector<Entry>& list, std::size_t i) {
        Entry entry = std::move(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        return entry;
    }

    // Whole seconds, as the age is counted: 19.9 s is still fresh.
    static bool stale(Clock::time_point put_at, Clock::time_point now) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - put_at) >= max_age;
    }

    Now now_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Entry>, std::less<>> idle_;
};

using Pool = BasicPool<Reader<Upstream>>;

}  // namespace net
