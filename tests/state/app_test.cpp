/*
 * Checks state that lives beside the saved store or is shared between threads: the allowed
 * origins, the desk's address, the pending link, retried saves and the active route. The app tests
 * build an app on a temporary directory, send it actions and read the result through its
 * accessors, its snapshot or the file. Two of them run actions on a thread pool, since parallel
 * writers and a background retry are their subject. The last tests need no app and drive the
 * active route, the list of machines seen on the network and the peer rows directly.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lan/seen.hpp"
#include "proxy/active_route.hpp"
#include "scan/peers.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using support::act;

// The set is followed through a route's whole life: adding a machine or route puts its origin in,
// disabling a route leaves it in, and deleting the machine takes all its origins out.
TEST(AllowedOrigins, FollowEverySavedRouteEnabledOrNot) {
    support::TempDir dir;
    auto app = support::app_on(dir.path(), model::Store{}, std::make_shared<support::Seen>());
    EXPECT_TRUE(app->allowed_origins().empty());

    ASSERT_TRUE(act(*app, R"({"op":"add_machine","origin":"http://192.168.1.5:9090","name":"A"})").has_value());
    // Ids are made when the machine or route is added, so the test reads them back from memory
    // before it can name them in the next action.
    auto id = support::memory_store(*app).machines.at(0).id;
    ASSERT_TRUE(act(*app, json{{"op", "add_route"}, {"id", id}, {"origin", "https://a.example"}}).has_value());
    auto route_id = support::memory_store(*app).machines.at(0).routes.at(0).id;
    ASSERT_TRUE(act(*app, json{{"op", "set_route_enabled"}, {"id", id}, {"route_id", route_id}, {"enabled", false}})
                    .has_value());
    // The first route is disabled by now and still counts.
    EXPECT_EQ(app->allowed_origins(), (web::OriginSet{"http://192.168.1.5:9090", "https://a.example"}));

    ASSERT_TRUE(act(*app, json{{"op", "delete_machine"}, {"id", id}}).has_value());
    EXPECT_TRUE(app->allowed_origins().empty());
}

// No action runs here, so the set must be filled when the app is built. The single route is
// disabled on purpose, to hold the same rule for a loaded store.
TEST(AllowedOrigins, HoldTheLoadedStoreFromTheStart) {
    model::Store store;
    store.machines.emplace_back();
    store.machines[0].id = "m";
    store.machines[0].routes.push_back({.id = "r", .kind = model::RouteKind::custom, .label = "x",
                                        .origin = "http://pc.example", .enabled = false, .insecure_tls = false});
    support::TempDir dir;
    auto app = support::app_on(dir.path(), store, std::make_shared<support::Seen>());
    EXPECT_EQ(app->allowed_origins(), web::OriginSet{"http://pc.example"});
}

TEST(Cells, DeskOriginUpdateAndNavigator) {
    support::TempDir dir;
    auto app = support::app_on(dir.path(), model::Store{}, std::make_shared<support::Seen>());
    EXPECT_EQ(app->desk_origin(), "");
    // The port is taken from the desk's origin, so it is 0 until one is set.
    EXPECT_EQ(app->desk_port(), 0);
    app->set_desk_origin("http://127.0.0.1:53111");
    EXPECT_EQ(app->desk_origin(), "http://127.0.0.1:53111");
    EXPECT_EQ(app->desk_port(), 53111);

    app->set_update("2.0.1");
    EXPECT_EQ(app->snapshot()["update"], "2.0.1");
    // Without an update the snapshot still has the key, with a JSON null.
    app->set_update(std::nullopt);
    EXPECT_EQ(app->snapshot()["update"], nullptr);

    EXPECT_FALSE(app->has_navigator());
    // Having a window callback is all that has_navigator asks for; the address and the result play
    // no part here.
    app->set_window([](const std::string&) { return true; });
    EXPECT_TRUE(app->has_navigator());
}

// A link pasted from a message may be broken over lines. White space is removed everywhere in it,
// not just at the ends.
TEST(PendingLink, KeepsAGoodLinkWithoutWhiteSpace) {
    support::TempDir dir;
    auto app = support::app_on(dir.path(), model::Store{}, std::make_shared<support::Seen>());
    const std::string good = "tarvel://pair?v=1&s=0123456789abcdef&o=http%3A%2F%2F192.168.1.5%3A9090";
    // The link has a blank in front, a line break and a blank inside its s value, and an
    // ideographic space, U+3000, near the end. All must go for it to equal `good`.
    auto reply = act(*app, json{{"op", "offer_link"}, {"link", " tarvel://pair?v=1&s=0123456789\n abcdef&o=http%3A%2F%2F"
                                                                 "192.168.1.5%3A9090\u3000 "}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["pending_link"], good);

    // A bad link is refused and leaves the earlier one.
    auto refused = act(*app, R"({"op":"offer_link","link":"https://example.test/nothing"})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_EQ(app->pending_link(), good);
    auto missing = act(*app, R"({"op":"offer_link"})");
    ASSERT_FALSE(missing.has_value());
    // A missing link field is refused like a bad one, and neither replaces the link already kept.
    EXPECT_EQ(app->pending_link(), good);

    auto dismissed = act(*app, R"({"op":"dismiss_link"})");
    ASSERT_TRUE(dismissed.has_value());
    EXPECT_EQ((*dismissed)["pending_link"], nullptr);
}

// A link that is accepted also brings the desk up in the window; showing it is an extra, and the
// link does not depend on it.
TEST(PendingLink, AHandedOverLinkShowsTheDeskInTheWindow) {
    support::TempDir dir;
    auto app = support::app_on(dir.path(), model::Store{}, std::make_shared<support::Seen>());
    app->set_desk_origin("http://127.0.0.1:4100");
    std::vector<std::string> shown;
    app->set_window([&shown](const std::string& address) {
        shown.push_back(address);
        return true;
    });

    ASSERT_FALSE(act(*app, R"({"op":"offer_link","link":"https://example.test/nothing"})").has_value());
    EXPECT_TRUE(shown.empty()) << "a refused link leaves the window alone";
    const std::string good = "tarvel://pair?v=1&s=0123456789abcdef&o=http%3A%2F%2F192.168.1.5%3A9090";
    ASSERT_TRUE(act(*app, json{{"op", "offer_link"}, {"link", good}}).has_value());
    // The window gets the desk's origin with a slash added, once, and not the pairing link itself.
    EXPECT_EQ(shown, std::vector<std::string>{"http://127.0.0.1:4100/"});

    // With the window gone the link is still kept.
    app->set_window([](const std::string&) { return false; });
    EXPECT_TRUE(act(*app, json{{"op", "offer_link"}, {"link", good}}).has_value());
}

// Many store-changing actions at once, on several threads: every change
// lands, and the file ends equal to the memory.
TEST(Concurrency, ParallelActionsLeaveFileAndMemoryEqual) {
    support::TempDir dir;
    auto seen = std::make_shared<support::Seen>();
    model::Store store;
    // The machines start without routes, so their route counts at the end come from the parallel
    // actions alone.
    for (int i = 0; i < 4; ++i) {
        model::Machine m;
        m.id = "m" + std::to_string(i);
        m.name = "M" + std::to_string(i);
        store.machines.push_back(m);
    }
    auto app = support::app_on(dir.path(), store, seen);

    asio::thread_pool pool(8);
    std::vector<std::future<Result<json>>> replies;
    constexpr int per_machine = 12;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < per_machine; ++k) {
            json add{{"op", "add_route"},
                     {"id", "m" + std::to_string(i)},
                     {"origin", "http://10.0." + std::to_string(i) + "." + std::to_string(k + 1)}};
            json rename{{"op", "rename"}, {"id", "m" + std::to_string(i)}, {"name", "N" + std::to_string(k)}};
            // act gives back a coroutine that does nothing until it is spawned; use_future turns
            // its result into a future this thread can wait for.
            replies.push_back(asio::co_spawn(pool, app->act(add), asio::use_future));
            replies.push_back(asio::co_spawn(pool, app->act(rename), asio::use_future));
            replies.push_back(
                asio::co_spawn(pool, app->act(json{{"op", "set_tailscale"}, {"enabled", k % 2 == 0}}), asio::use_future));
        }
    }
    // Snapshots read while the writers run.
    std::thread reader([&] {
        for (int k = 0; k < 50; ++k) (void)app->snapshot();
    });
    // Waits for every action before the stores are compared. An exception thrown in an action
    // comes out of get() and fails the test.
    for (auto& r : replies) {
        auto got = r.get();
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    }
    reader.join();
    pool.join();

    auto memory = support::memory_store(*app);
    // A lost update would show as a machine with fewer than 12 routes.
    for (const auto& m : memory.machines) EXPECT_EQ(m.routes.size(), std::size_t(per_machine)) << m.id;
    // Which rename or set_tailscale came last depends on the threads, so no fixed value is
    // expected; file and memory just have to agree.
    EXPECT_EQ(support::saved_store(dir.path()), memory);
    // One probe for each of the 4 * 12 = 48 added routes, and none for the other actions.
    EXPECT_EQ(seen->probed.size(), std::size_t(4 * per_machine));
    EXPECT_EQ(app->allowed_origins().size(), std::size_t(4 * per_machine));
}

// A save that another process's lock kept out is written, with one line, once
// the lock is let go; a store file that could not be read is never written
// over, however long the desk runs on.
TEST(SaveRetry, WritesAFailedSaveOnceItCanButNeverOverAnUnreadableFile) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool unreadable;  // else the save lock is held while the edit is saved
    } cases[] = {{"lock held", false}, {"unreadable file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const auto path = dir.path() / "machines.json";
        // Optional, so that the lock can be let go in the middle of the test. It stays empty in
        // the unreadable case.
        std::optional<sys::FileLock> held;
        if (c.unreadable) {
            // A directory in the file's place exists but cannot be read as a file.
            std::filesystem::create_directory(path);
        } else {
            // The file must load well here, so that the lock is the one reason the save fails.
            ASSERT_TRUE(sys::write_file(path, model::store_to_json(model::Store{})).has_value());
            auto lock = sys::FileLock::acquire(dir.path() / "machines.json.lock", 0ms);
            ASSERT_TRUE(lock.has_value());
            held.emplace(std::move(*lock));
        }
        auto options = support::fake_options(std::make_shared<support::Seen>());
        // Short, so that several retries fit into the test's waiting time.
        options.save_retry = 20ms;
        auto app = state::App::with_store(model::load_store(path), options);
        asio::thread_pool runtime(1);

        // Capturing starts before the action, so that nothing printed during the save or its retry
        // is missed.
        testing::internal::CaptureStderr();
        auto reply =
            asio::co_spawn(runtime, app->act(json{{"op", "set_tailscale"}, {"enabled", false}}), asio::use_future).get();
        // The first save fails in both cases; what happens afterwards is where they differ.
        EXPECT_FALSE(reply.has_value());
        held.reset();
        if (c.unreadable) {
            // With the directory gone nothing blocks the path any more, so a retry would create a
            // file. Ten retry intervals, 200 ms, give it time to show itself.
            std::filesystem::remove(path);
            std::this_thread::sleep_for(10 * options.save_retry);
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            // No further action is sent, so the file can catch up with the memory only through the
            // retry.
            EXPECT_EQ(support::saved_store_when(dir.path(), support::memory_store(*app)), support::memory_store(*app));
        }
        // Joining waits for the work left on the pool, so whatever that work prints is captured
        // before the text is read.
        runtime.join();
        const std::string printed = testing::internal::GetCapturedStderr();
        // The line must appear when the lock was held and must not when the file was unreadable.
        EXPECT_EQ(printed.find("tarvel-desk: saved the desk.\n") != std::string::npos, !c.unreadable) << printed;
    }
}

TEST(ActiveRoute, SetAndFailOver) {
    proxy::ActiveRoute active("A");
    // Both calls report whether they changed the route. Failing over to the same route, or away
    // from one that is not in use, does nothing and leaves no notice.
    EXPECT_FALSE(active.set("A"));
    EXPECT_FALSE(active.fail_over("A", "A", "same"));
    EXPECT_FALSE(active.fail_over("C", "B", "not in use"));
    EXPECT_EQ(active.get(), "A");
    EXPECT_EQ(active.notice(), std::nullopt);

    auto before = proxy::unix_ms_now();
    EXPECT_TRUE(active.fail_over("A", "B", "d"));
    EXPECT_EQ(active.get(), "B");
    auto notice = active.notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->from, "A");
    EXPECT_EQ(notice->to, "B");
    EXPECT_EQ(notice->detail, "d");
    // The time is read before and after the switch, so the notice's stamp must lie between the
    // two.
    EXPECT_GE(notice->at_ms, before);
    EXPECT_LE(notice->at_ms, proxy::unix_ms_now());

    EXPECT_FALSE(active.set("B"));  // keeps the notice
    EXPECT_TRUE(active.notice().has_value());
    // Setting a different route clears the notice, as it told of an earlier failover that no
    // longer describes the current route.
    EXPECT_TRUE(active.set("C"));
    EXPECT_EQ(active.notice(), std::nullopt);
}

// Both threads report that "A" failed. The first to get in moves the route off "A", so the other's
// `from` no longer matches and it must lose; otherwise one failure would cause two switches.
TEST(ActiveRoute, RacingFailOversSwitchOnce) {
    for (int round = 0; round < 50; ++round) {
        proxy::ActiveRoute active("A");
        std::atomic<int> won{0};
        // A true result adds 1, so `won` counts the calls that switched.
        std::thread b([&] { won += active.fail_over("A", "B", "b"); });
        std::thread c([&] { won += active.fail_over("A", "C", "c"); });
        b.join();
        c.join();
        EXPECT_EQ(won.load(), 1);
        // The notice must name the winner's route, which shows that the route and its notice
        // change together.
        EXPECT_EQ(active.notice()->to, active.get());
    }
}

TEST(ActiveRoute, ReceiversWakeOnlyOnChanges) {
    asio::io_context io;
    proxy::ActiveRoute active("A");
    auto receiver = active.subscribe(io.get_executor());
    std::atomic<int> wakes{0};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Counts one wake for each change and then waits again. The loop has no end of its
            // own, so the test stops the context when it is done.
            for (;;) {
                co_await receiver.changed();
                ++wakes;
            }
        },
        asio::detached);
    // poll runs what is ready and returns without blocking, so a wake that never comes cannot hang
    // the test. The repeats pick up work that earlier handlers left behind.
    auto settle = [&] {
        for (int i = 0; i < 20; ++i) io.poll();
    };
    // Lets the coroutine reach its first wait. Subscribing alone must not count as a change.
    settle();
    EXPECT_EQ(wakes.load(), 0);
    active.set("A");
    settle();
    EXPECT_EQ(wakes.load(), 0);
    active.set("B");
    settle();
    EXPECT_EQ(wakes.load(), 1);
    // A failover wakes the receiver just as set does.
    active.fail_over("B", "C", "x");
    settle();
    EXPECT_EQ(wakes.load(), 2);
    io.stop();
}

TEST(LanSeen, ListsByLowerCasedNameAndDropsNeighbourRepeats) {
    lan::Seen seen;
    // The address and the last field are the same for all, so the tests depend on the name and the
    // second field alone.
    auto found = [](std::string name, std::string hid) { return lan::Found{name, hid, "https://1.2.3.4:1", "p"}; };
    seen.put("1", found("beta", "h1"));
    seen.put("2", found("Alpha", "h2"));
    seen.put("3", found("alpha", "h2"));  // next to its twin: shown once
    seen.put("4", found("Éclair", "h1"));  // same host as beta, not its neighbour: shown
    seen.put("5", found("zed", "h3"));
    seen.put("6", found("gone", "h9"));
    seen.remove("6");
    // Removing an unknown key does nothing.
    seen.remove("missing");
    std::vector<std::string> names;
    for (const auto& f : seen.list()) names.push_back(f.name);
    // In lower case the order is alpha twice, beta, zed, Éclair; the É comes last because its
    // UTF-8 bytes are above every ASCII letter. The second alpha has its neighbour's "h2" and is
    // dropped. Éclair shares "h1" with beta, but zed stands between them, so it stays.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zed", "Éclair"}));

    seen.put("1", found("beta2", "h4"));  // replaces the record of that name
    // Still four, as beta2 takes the place of beta and the second alpha is dropped again.
    EXPECT_EQ(seen.list().size(), 4u);
}

TEST(PeerRows, SkipThisComputerAndMarkSavedPeers) {
    tailscale::Status status{
        .state = "Running",
        .nodes = {{.dns = "me.ts.net", .name = "me", .os = "linux", .ips = {}, .online = true, .is_self = true},
                  {.dns = "a.ts.net", .name = "a", .os = "linux", .ips = {}, .online = true, .is_self = false},
                  {.dns = "b.ts.net", .name = "b", .os = "windows", .ips = {}, .online = false, .is_self = false}},
        .installed = true,
        .running = true};
    std::vector<model::Machine> machines(1);
    // A saved machine is matched to a peer by its Tailscale DNS name; it has no other field set
    // here.
    machines[0].tailscale_dns = "b.ts.net";
    auto rows = scan::peer_rows(status, machines);
    // Three nodes give two rows, as the node marked is_self is left out. The others keep their
    // order.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (scan::PeerRow{"a.ts.net", "a", true, "linux", false}));
    // A peer that is offline is still listed. The last value is true because a saved machine has
    // this DNS name.
    EXPECT_EQ(rows[1], (scan::PeerRow{"b.ts.net", "b", false, "windows", true}));
}

}  // namespace
