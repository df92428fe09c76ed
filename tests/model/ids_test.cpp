/*
 * Checks how ids are built from a time and a counter, that freshly made ids do not repeat even
 * across threads, and that routes are created with the right defaults and found again by exact id.
 * The counter belongs to the whole process, so the tests compare ids with each other and never
 * expect a particular counter value from a fresh one.
 */
#include "model/ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

// Reads the wall clock in the unit that fresh ids use, so that a test can rebuild the time part of
// an id.
std::uint64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both parts are lower-case hex, joined with no padding or separator. 1733250000000 is
// 1938dc02480, so counter 1 gives "1938dc024801"; time 0 with counter 1 gives "01".
TEST(IdText, HexOfTimeThenCounter) {
    EXPECT_EQ(model::id_text(1'733'250'000'000, 1), "1938dc024801");
    EXPECT_EQ(model::id_text(1'733'250'000'000, 2), "1938dc024802");
    EXPECT_EQ(model::id_text(0, 1), "01");
    // The counter part grows as needed: 0x1F takes two digits where 1 takes one.
    EXPECT_EQ(model::id_text(0xABCDEF, 0x1F), "abcdef1f");
}

// The counter is process-wide, so other tests may have drawn from it: check
// that consecutive ids in one millisecond carry consecutive counters.
TEST(FreshId, ConsecutiveIdsInOneMillisecondCountUpByOne) {
    // The clock may tick between the two calls, so the attempt is repeated until both ids fall
    // within one millisecond.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::uint64_t before = unix_ms_now();
        std::string a = model::fresh_id();
        std::string b = model::fresh_id();
        // Equal readings before and after mean that both ids carry this time; otherwise the
        // attempt proves nothing.
        if (unix_ms_now() != before) continue;
        // Counter 0 adds the single digit "0", and removing it leaves just the time part.
        std::string prefix = model::id_text(before, 0);
        prefix.pop_back();
        ASSERT_TRUE(a.starts_with(prefix)) << a;
        ASSERT_TRUE(b.starts_with(prefix)) << b;
        // Since the counter has no fixed width, it is everything after the known time part.
        std::uint64_t first = std::stoull(a.substr(prefix.size()), nullptr, 16);
        std::uint64_t second = std::stoull(b.substr(prefix.size()), nullptr, 16);
        EXPECT_GE(first, 1u);
        EXPECT_EQ(second, first + 1);
        EXPECT_NE(a, b);
        return;
    }
    FAIL() << "never made two ids within one millisecond";
}

TEST(FreshId, UniqueAcrossThreads) {
    // These are compile-time constants, which is why the braces around their product below accept
    // an int as a std::size_t.
    constexpr int threads = 4, per_thread = 2000;
    // Sized before the threads start, so each one appends to its own inner vector and no lock is
    // needed.
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) made[t].push_back(model::fresh_id());
        });
    // All threads must have finished before their vectors are read.
    for (auto& w : workers) w.join();
    std::set<std::string> all;
    for (const auto& ids : made) all.insert(ids.begin(), ids.end());
    // The set drops duplicates, so one repeated id among the 8000 would make it smaller.
    EXPECT_EQ(all.size(), std::size_t{threads * per_thread});
}

TEST(NewRoute, DefaultsAndLabel) {
    struct Case {
        std::string origin;
        model::RouteKind kind;
        // No label asks for the default of the kind and origin. An empty string is a label like
        // any other and stays empty.
        std::optional<std::string> label;
        std::string expected_label;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9091", model::RouteKind::local, std::nullopt, "Daemon"},
        {"http://127.0.0.1:9090", model::RouteKind::local, std::nullopt, "Local"},
        {"http://192.168.1.20:9091", model::RouteKind::lan, std::nullopt, "LAN"},
        {"http://192.168.1.20:9091", model::RouteKind::lan, "Office", "Office"},
        {"https://example.com", model::RouteKind::public_, "", ""},
    };
    std::set<std::string> ids;
    for (const auto& c : cases) {
        model::Route r = model::new_route(c.origin, c.kind, c.label);
        EXPECT_EQ(r.label, c.expected_label) << c.origin;
        EXPECT_EQ(r.origin, c.origin);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_TRUE(r.enabled);
        EXPECT_FALSE(r.insecure_tls);
        EXPECT_FALSE(r.id.empty());
        ids.insert(r.id);
    }
    // Each of the five routes must have received its own id.
    EXPECT_EQ(ids.size(), std::size(cases));
}

TEST(FindRoute, FirstExactMatch) {
    model::Machine m;
    // The repeated "a1" shows that the earlier route wins.
    for (auto [id, label] : {std::pair{"a1", "first"}, {"b2", "second"}, {"a1", "duplicate"}}) {
        m.routes.emplace_back();
        m.routes.back().id = id;
        m.routes.back().label = label;
    }
    ASSERT_NE(model::find_route(m, "a1"), nullptr);
    EXPECT_EQ(model::find_route(m, "a1")->label, "first");
    EXPECT_EQ(model::find_route(m, "b2")->label, "second");
    // Case, partial ids and the empty id must all fail to match.
    EXPECT_EQ(model::find_route(m, "A1"), nullptr);
    EXPECT_EQ(model::find_route(m, "a"), nullptr);
    EXPECT_EQ(model::find_route(m, ""), nullptr);
    EXPECT_EQ(model::find_route(model::Machine{}, "a1"), nullptr);

    model::find_route(m, "b2")->enabled = false;  // the mutable lookup reaches the stored route
    EXPECT_FALSE(m.routes[1].enabled);
}

}  // namespace
