/*
 * Checks how idle connections are parked under a key, handed out again and closed, first with a
 * fake connection and then with real loopback sockets. The fake writes its id into a shared list
 * when it is dropped, so a test can compare both which connections the pool closed and in what
 * order. Time is a plain variable that the pool reads through a callback, so ages are set by hand
 * without waiting. A connection that a test takes out must give up its hold on the list first, or
 * its own end would be recorded as a close by the pool.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>

#include "fakes/servers.hpp"
#include "net/pool.hpp"
#include "net/tls.hpp"
#include "net/upstream.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An idle connection that records when it is closed (dropped).
struct FakeConn {
    int id;
    std::shared_ptr<std::vector<int>> closed;
    std::size_t pending = 0;
    bool dead = false;

    FakeConn(int id, std::shared_ptr<std::vector<int>> closed) : id(id), closed(std::move(closed)) {}
    // Moving empties the source's `closed`, so the moved-from shell records nothing when it is
    // destroyed. Without that, every move inside the pool would look like a close.
    FakeConn(FakeConn&& other) noexcept
        : id(other.id), closed(std::move(other.closed)), pending(other.pending), dead(other.dead) {}
    // Assigning over a connection closes it, as it does for a real one.
    FakeConn& operator=(FakeConn&& other) noexcept {
        // A self-move must not count as a close, since the connection is still held.
        if (this == &other) return *this;
        // The old id is recorded before it is overwritten; an object already moved from has no
        // list and is passed over.
        if (closed) closed->push_back(id);
        id = other.id;
        closed = std::move(other.closed);
        pending = other.pending;
        dead = other.dead;
        return *this;
    }
    ~FakeConn() {
        if (closed) closed->push_back(id);
    }
};

// Stands in for the real socket checks: unread bytes and death are plain fields that a test sets
// before it parks the connection.
struct FakeTraits {
    static bool has_unread(const FakeConn& c) { return c.pending > 0; }
    static bool alive(FakeConn& c) { return !c.dead; }
};

class PoolTest : public ::testing::Test {
protected:
    // Declared before the pool, whose clock callback reads it through `this`. Adding to it ages
    // every parked entry at once.
    Clock::time_point now = Clock::time_point{} + 1000s;
    std::shared_ptr<std::vector<int>> closed = std::make_shared<std::vector<int>>();
    net::BasicPool<FakeConn, FakeTraits> pool{[this] { return now; }};
    const std::string key = net::pool_key("https://pc.lan", net::Trust::verified());

    FakeConn conn(int id) { return FakeConn(id, closed); }
    // Takes until nothing is left; the ids in the order handed out.
    std::vector<int> drain(const std::string& k) {
        std::vector<int> ids;
        // Taking also discards stale and dead entries, so an empty result can mean that the pool
        // closed what it held; tests check `closed` as well.
        while (auto c = pool.take(k)) {
            ids.push_back(c->id);
            c->closed.reset();  // handed out, not closed by the pool
        }
        return ids;
    }
};

TEST(PoolKey, TagsTheTrust) {
    EXPECT_EQ(net::pool_key("https://pc.lan", net::Trust::verified()), "verified|https://pc.lan");
    EXPECT_EQ(net::pool_key("https://pc.lan", net::Trust::any_cert()), "any-cert|https://pc.lan");
    EXPECT_EQ(net::pool_key("https://pc.lan:8443", net::Trust::pinned("abc")), "pin:abc|https://pc.lan:8443");
    EXPECT_EQ(net::Pool::key("http://127.0.0.1:3000", net::Trust::verified()), "verified|http://127.0.0.1:3000");
}

TEST_F(PoolTest, HandsOutTheNewestFirst) {
    for (int id : {1, 2, 3}) pool.put(key, conn(id));
    EXPECT_EQ(drain(key), (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(closed->empty());
}

TEST_F(PoolTest, ClosesAConnectionWithUnreadBytesAtOnce) {
    auto c = conn(1);
    c.pending = 3;
    pool.put(key, std::move(c));
    EXPECT_EQ(*closed, std::vector<int>{1});
    EXPECT_TRUE(drain(key).empty());
}

TEST_F(PoolTest, KeepsAtMostEightPerKey) {
    for (int id = 1; id <= 9; ++id) pool.put(key, conn(id));
    // A full key turns the newcomer away and keeps the eight it has: 9 is closed, not 1.
    EXPECT_EQ(*closed, std::vector<int>{9});
    EXPECT_EQ(drain(key), (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1}));
    // Another key has its own limit.
    auto other = net::pool_key("https://pc.lan", net::Trust::any_cert());
    pool.put(other, conn(10));
    EXPECT_EQ(drain(other), std::vector<int>{10});
}

TEST_F(PoolTest, PutDropsEntriesTwentySecondsOld) {
    for (int id = 1; id <= 8; ++id) pool.put(key, conn(id));
    now += 20s;
    // Old entries go before the limit is applied. Eight are parked, but all are 20 s old, so they
    // make room and 9 is kept.
    pool.put(key, conn(9));
    EXPECT_EQ(*closed, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(drain(key), std::vector<int>{9});
}

TEST_F(PoolTest, PutKeepsTheOrderOfFreshEntries) {
    pool.put(key, conn(1));
    now += 10s;
    pool.put(key, conn(2));
    pool.put(key, conn(3));
    now += 10s;  // 1 is 20 s old now, 2 and 3 only 10 s
    pool.put(key, conn(4));
    EXPECT_EQ(*closed, std::vector<int>{1});
    EXPECT_EQ(drain(key), (std::vector<int>{4, 3, 2}));
}

TEST_F(PoolTest, AgeCountsInWholeSeconds) {
    pool.put(key, conn(1));
    // 19.9 s counts as 19 whole seconds and is still fresh; at 20 s an entry is too old.
    now += 19900ms;
    EXPECT_EQ(drain(key), std::vector<int>{1});

    pool.put(key, conn(2));
    now += 20s;
    EXPECT_TRUE(drain(key).empty());
    EXPECT_EQ(*closed, std::vector<int>{2});
}

TEST_F(PoolTest, TakeSkipsDeadAndStaleEntriesAndKeepsOlderOnes) {
    pool.put(key, conn(1));
    now += 15s;
    pool.put(key, conn(2));
    auto dead = conn(3);
    dead.dead = true;
    pool.put(key, std::move(dead));

    // The search starts at the newest: 3 is dead and closed, 2 is handed out, and 1, at 15 s, is
    // not touched.
    auto first = pool.take(key);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 2);
    first->closed.reset();
    EXPECT_EQ(*closed, std::vector<int>{3});

    now += 5s;  // 1 is now 20 s old
    EXPECT_TRUE(drain(key).empty());
    EXPECT_EQ(*closed, (std::vector<int>{3, 1}));
}

TEST_F(PoolTest, TakeHandsOutTheNewestPreferredOneFirst) {
    for (int id : {1, 2, 3, 4}) pool.put(key, conn(id));
    // The predicate is a preference, not a filter. Of 4, 3, 2, 1 the newest odd one is 3, taken
    // from the middle.
    auto odd = pool.take(key, [](FakeConn& c) { return c.id % 2 == 1; });
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->id, 3);
    odd->closed.reset();
    auto none = pool.take(key, [](FakeConn&) { return false; });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->id, 4) << "nothing preferred: the newest";
    none->closed.reset();
    EXPECT_EQ(drain(key), (std::vector<int>{2, 1})) << "the others keep their order";
    EXPECT_TRUE(closed->empty());
}

TEST_F(PoolTest, NeverHandsOutUnderAnotherTrust) {
    pool.put(net::pool_key("https://pc.lan", net::Trust::verified()), conn(1));
    EXPECT_FALSE(pool.take(net::pool_key("https://pc.lan", net::Trust::any_cert())));
    EXPECT_FALSE(pool.take(net::pool_key("https://pc.lan", net::Trust::pinned("p"))));
    EXPECT_EQ(drain(key), std::vector<int>{1});
}

TEST_F(PoolTest, ClearClosesEveryConnectionOfTheKey) {
    auto other = net::pool_key("https://pc.lan", net::Trust::pinned("p"));
    pool.put(key, conn(1));
    pool.put(key, conn(2));
    pool.put(other, conn(3));
    pool.clear(key);
    EXPECT_EQ(*closed, (std::vector<int>{1, 2}));
    EXPECT_TRUE(drain(key).empty());
    // Clearing a key that holds nothing has no effect, and a cleared key can be used again.
    pool.clear("verified|http://never-used");
    pool.put(key, conn(4));
    EXPECT_EQ(drain(key), std::vector<int>{4});
    EXPECT_EQ(drain(other), std::vector<int>{3});
}

// The liveness test on real sockets, through the traits the desk's pool uses.
struct Idle {
    // The least a pooled type needs for the default traits here: a count of bytes already read and
    // access to its stream.
    net::Upstream up;
    std::size_t unread() const { return 0; }
    net::Upstream& stream() { return up; }
};

TEST(PoolLiveness, GivesUpConnectionsThePeerClosedOrWroteTo) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string origin = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    net::Tls tls;
    auto open = [&] {
        // The connection completes in the listener's queue, so accept() can follow it on the same
        // thread without blocking.
        auto up = fakes::run_until_done(io, net::connect_upstream(origin, net::Trust::verified(), tls, 5s));
        EXPECT_TRUE(up);
        return std::pair{Idle{std::move(*up)}, acceptor.accept()};
    };
    // The peers are kept in named variables to the end of the test; dropping `kept_peer` would
    // close it and make the good connection look dead.
    auto [kept, kept_peer] = open();
    auto [chatty, chatty_peer] = open();
    auto [closed, closed_peer] = open();

    net::BasicPool<Idle> pool;
    auto key = net::pool_key(origin, net::Trust::verified());
    pool.put(key, std::move(kept));
    pool.put(key, std::move(chatty));
    pool.put(key, std::move(closed));
    // The byte and the close come after parking, so it is take() that has to notice them. It
    // starts at the newest, passes over `closed` and `chatty`, and reaches `kept`.
    asio::write(chatty_peer, asio::buffer("x", 1));
    closed_peer.close();

    auto got = pool.take(key);
    ASSERT_TRUE(got);
    // One connection's two ends share the client's port, which tells the three connections apart.
    EXPECT_EQ(got->up.socket().local_endpoint(), kept_peer.remote_endpoint());
    EXPECT_FALSE(pool.take(key));
}

}  // namespace
