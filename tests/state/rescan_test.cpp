// Discovery passes on an App whose prober is a fake: only loopback stand-ins
// and canned Tailscale output are ever touched.

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using K = model::RouteKind;

// The version can be set so that a test can tell which pass a stored probe came from. The
// latencies here and in down() are fixed, so whole probe tables can be compared.
model::Probe up(std::string version = "1.0") {
    return model::Probe{
        .ok = true, .latency_ms = 4, .error = std::nullopt, .version = std::move(version), .tls_error = false};
}
// What the fake prober returns for an origin without a scripted answer.
model::Probe down() {
    return model::Probe{.ok = false, .latency_ms = 2, .error = std::string("Connection refused"),
                        .version = std::nullopt, .tls_error = false};
}

// Self with one address and one peer that is online. The DNS names end in a dot, as Tailscale
// prints them, while the origins and names expected below have none.
const char* running_output = R"({"BackendState":"Running",
  "Self":{"DNSName":"me.tail1.ts.net.","HostName":"Me","TailscaleIPs":["100.64.0.1"]},
  "Peer":{"k1":{"DNSName":"peer.tail1.ts.net.","HostName":"Peer","Online":true,"OS":"linux"}}})";

// The fake prober's script: answers by origin (the rest are refused), a hook
// run at each probe, and a hold that parks probes until released.
struct Script {
    // Guards the fields while a pass may be running. Tests fill them in without it only before a
    // pass has started.
    std::mutex mutex;
    std::map<std::string, model::Probe> answers;
    std::vector<std::string> probed;
    std::function<void(const std::string&)> on_probe;
    bool hold = false;
    // Must be set before a pass runs with hold on. Each held probe keeps its own pointer to the
    // timer and goes on when the timer is cancelled.
    std::shared_ptr<asio::steady_timer> release;
};

// A pass looks for the tailscale command and reads the environment, so the fixture swaps both for
// its own: a temporary bin directory, an empty origin list and a temporary config directory.
class Rescan : public testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        // Only variables that exist are remembered, so a missing entry later means "was not set".
        // In the new PATH the fixture's directory comes first, so its tailscale wins over an
        // installed one, and the system directories stay because the script needs cat.
        for (const char* name : {"PATH", "TARVEL_PUBLIC_ORIGINS", "XDG_CONFIG_HOME"})
            if (const char* v = std::getenv(name)) saved_env_[name] = v;
        ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("TARVEL_PUBLIC_ORIGINS", "", 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        // The default for tests that do not call tailscale_prints themselves: the command is
        // there, but Tailscale is stopped.
        tailscale_prints(R"({"BackendState":"Stopped"})");
    }
    // Puts the process environment back, as later tests in the same program share it. A variable
    // that was not set before is removed, which is not the same as leaving it empty.
    void TearDown() override {
        for (const char* name : {"PATH", "TARVEL_PUBLIC_ORIGINS", "XDG_CONFIG_HOME"}) {
            auto it = saved_env_.find(name);
            if (it != saved_env_.end())
                ::setenv(name, it->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

    // The output goes into its own file that the script prints, so the quotes in the JSON need no
    // escaping for the shell. Calling it again replaces the earlier output.
    void tailscale_prints(const std::string& output) {
        auto canned = bin_ / "status.json";
        ASSERT_TRUE(sys::write_file(canned, output).has_value());
        auto path = bin_ / "tailscale";
        ASSERT_TRUE(sys::write_file(path, "#!/bin/sh\ncat '" + canned.string() + "'\n").has_value());
        // The file is written without the execute bit, and the command could not be run without
        // it.
        fs::permissions(path, fs::perms::owner_all);
    }

    std::shared_ptr<state::App> open(const model::Store& store) {
        auto path = dir_.path() / "machines.json";
        EXPECT_TRUE(sys::write_file(path, model::store_to_json(store)).has_value());
        auto options = support::fake_options(std::make_shared<support::Seen>());
        // The prober shares ownership of the script, so the script lives as long as the App can
        // probe. The trust and TLS arguments play no part in the answer.
        options.prober = [script = script_](std::string origin, net::Trust, net::Tls) -> asio::awaitable<model::Probe> {
            std::shared_ptr<asio::steady_timer> wait;
            model::Probe answer = down();
            std::function<void(const std::string&)> hook;
            {
                // The lock covers only the copying. The hook may call back into the App or take
                // the mutex itself, and a held probe may be suspended for long, so neither may
                // happen under the lock.
                std::lock_guard lock(script->mutex);
                script->probed.push_back(origin);
                // The answer is fixed before any hold, so a parked probe later returns what the
                // script said when it was asked, even if the answers have changed since.
                if (auto it = script->answers.find(origin); it != script->answers.end()) answer = it->second;
                if (script->hold) wait = script->release;
                hook = script->on_probe;
            }
            if (hook) hook(origin);
            // Cancelling the timer ends the wait with an error. as_tuple turns that into a plain
            // result, so the probe goes on to its answer and does not throw.
            if (wait) co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
            co_return answer;
        };
        return state::App::with_store(model::load_store(path), std::move(options));
    }

    // Runs one pass to its end on a context of its own, so a test can call it again on the same
    // App.
    Status pass(state::App& app) {
        asio::io_context io;
        return fakes::run_until_done(io, app.rescan());
    }

    std::vector<std::string> probed() {
        std::lock_guard lock(script_->mutex);
        return script_->probed;
    }

    support::TempDir dir_;
    fs::path bin_;
    std::map<std::string, std::string> saved_env_;
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

TEST_F(Rescan, FindsThisComputerAndItsPeersAndSavesThem) {
    tailscale_prints(running_output);
    script_->answers = {{"http://127.0.0.1:9090", up()},
                        {"https://me.tail1.ts.net", up()},
                        {"https://peer.tail1.ts.net", up()}};
    auto app = open({});
    // The App counts as scanning from the start, before its first pass has run.
    ASSERT_TRUE(app->scanning.load());

    ASSERT_TRUE(pass(*app).has_value());

    // The order is fixed: loopback, then this computer's Tailscale name and its address on both
    // ports, then the peer, which is asked only by name.
    EXPECT_EQ(probed(), (std::vector<std::string>{"http://127.0.0.1:9090", "http://127.0.0.1:9091",
                                                  "https://me.tail1.ts.net", "http://100.64.0.1:9090",
                                                  "http://100.64.0.1:9091", "https://peer.tail1.ts.net"}));
    auto store = support::memory_store(*app);
    // Three origins answered, but loopback and me.tail1.ts.net are the same computer, so they
    // become two routes of one machine and the peer becomes the second.
    ASSERT_EQ(store.machines.size(), 2u);
    const auto& self = store.machines[0];
    EXPECT_EQ(self.name, "Me");
    EXPECT_EQ(self.group_key, "self");
    EXPECT_EQ(self.tailscale_dns, "me.tail1.ts.net");
    EXPECT_EQ(self.local_port, 47621);
    ASSERT_EQ(self.routes.size(), 2u);
    EXPECT_EQ(self.routes[0].origin, "http://127.0.0.1:9090");
    EXPECT_EQ(self.routes[0].kind, K::local);
    EXPECT_EQ(self.routes[1].origin, "https://me.tail1.ts.net");
    const auto& peer = store.machines[1];
    EXPECT_EQ(peer.name, "Peer");
    EXPECT_EQ(peer.group_key, "ts:peer.tail1.ts.net");
    EXPECT_EQ(peer.local_port, 47622);

    // The table holds all six probed origins, refused ones included. The two nodes are this
    // computer and its peer.
    EXPECT_EQ(app->with_probes([](const model::ProbeTable& t) { return t.size(); }), 6u);
    EXPECT_EQ(app->with_tailscale([](const tailscale::Status& s) { return s.nodes.size(); }), 2u);
    EXPECT_FALSE(app->scanning.load());
    EXPECT_EQ(support::saved_store(dir_.path()), store);
    EXPECT_TRUE(app->allowed_origins().contains("https://peer.tail1.ts.net"));

    // A second pass finds the same PCs again and adds nothing.
    ASSERT_TRUE(pass(*app).has_value());
    // Comparing whole stores also covers ids, ports and route order, so a pass that rebuilt a
    // machine would be noticed.
    EXPECT_EQ(support::memory_store(*app), store);
}

TEST_F(Rescan, NothingAnsweringLeavesOnlyFailuresAndStillSaves) {
    model::Store saved;
    model::Machine box;
    box.id = "a";
    box.name = "Box";
    box.local_port = 47621;
    box.routes = {model::Route{.id = "r1", .kind = K::tailscale, .label = "Tailscale",
                               .origin = "https://box.tail1.ts.net", .enabled = true, .insecure_tls = false},
                  model::Route{.id = "r2", .kind = K::lan, .label = "LAN", .origin = "http://192.168.1.5:9090",
                               .enabled = true, .insecure_tls = false}};
    saved.machines = {box};
    auto app = open(saved);
    // A leftover from before the pass. It belongs to no route, and the full comparison of the
    // table below shows that it is gone afterwards.
    app->with_probes([](model::ProbeTable& t) { t["http://old.example"] = up(); });
    // With the file removed, finding it again proves that a pass saves even when it changed
    // nothing in the store.
    fs::remove(dir_.path() / "machines.json");

    ASSERT_TRUE(pass(*app).has_value());

    // Tailscale is stopped: its saved route is not probed.
    EXPECT_EQ(probed(), (std::vector<std::string>{"http://192.168.1.5:9090", "http://127.0.0.1:9090",
                                                  "http://127.0.0.1:9091"}));
    auto table = app->with_probes([](const model::ProbeTable& t) { return t; });
    // The skipped route still gets an entry, with the reason as its error and a latency of 0. The
    // others carry what the prober returned.
    EXPECT_EQ(table, (model::ProbeTable{
                         {"http://192.168.1.5:9090", down()},
                         {"http://127.0.0.1:9090", down()},
                         {"http://127.0.0.1:9091", down()},
                         {"https://box.tail1.ts.net",
                          {.ok = false, .latency_ms = 0, .error = std::string("Tailscale is not running"),
                           .version = {}, .tls_error = false}},
                     }));
    EXPECT_EQ(app->with_tailscale([](const tailscale::Status& s) { return s; }),
              (tailscale::Status{.state = "Stopped", .nodes = {}, .installed = true, .running = false}));
    EXPECT_EQ(support::memory_store(*app), saved);
    EXPECT_EQ(support::saved_store(dir_.path()), saved);
    EXPECT_FALSE(app->scanning.load());
}

TEST_F(Rescan, WithoutTheCommandTheStatusSaysMissing) {
    // Removing the fake is not enough: the system directories must leave PATH too, or an installed
    // tailscale there would be found. TearDown restores PATH.
    fs::remove(bin_ / "tailscale");
    ::setenv("PATH", bin_.c_str(), 1);
    auto app = open({});
    ASSERT_TRUE(pass(*app).has_value());
    EXPECT_EQ(app->with_tailscale([](const tailscale::Status& s) { return s; }),
              tailscale::Status::unavailable("missing"));
}

TEST_F(Rescan, ANewerPassDropsTheOlderOnesResults) {
    script_->answers = {{"http://127.0.0.1:9090", up("old")}};
    script_->hold = true;
    auto app = open({});

    asio::io_context io;
    // The expiry is as far off as the clock can express, so in practice only cancel() ends the
    // wait.
    script_->release = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    std::optional<Status> older, newer;
    asio::co_spawn(io, app->rescan(), [&](std::exception_ptr, Status s) { older = std::move(s); });
    // Let the older pass reach its probes, where it is held.
    while (probed().size() < 2) io.run_one();

    {
        // From here on, new probes are not held and see other answers: 9091 is up and 9090 is
        // refused. The older pass has already picked up its answers and keeps them.
        std::lock_guard lock(script_->mutex);
        script_->hold = false;
        script_->answers = {{"http://127.0.0.1:9091", up("new")}};
    }
    // The newer pass finishes while the older one is still parked, and only then releases it. That
    // way the outdated results arrive last, when they could do the most damage.
    asio::co_spawn(io, app->rescan(), [&](std::exception_ptr, Status s) {
        newer = std::move(s);
        script_->release->cancel();  // now the older pass may finish
    });
    while (!older || !newer) io.run_one();
    script_->release.reset();  // the timer must not outlive its context

    // Being overtaken is not an error: the older pass reports success although its results are
    // dropped.
    EXPECT_TRUE(older->has_value());
    EXPECT_TRUE(newer->has_value());
    auto store = support::memory_store(*app);
    ASSERT_EQ(store.machines.size(), 1u);
    ASSERT_EQ(store.machines[0].routes.size(), 1u);
    EXPECT_EQ(store.machines[0].routes[0].origin, "http://127.0.0.1:9091");
    EXPECT_EQ(app->with_probes([](const model::ProbeTable& t) { return t.at("http://127.0.0.1:9091").version; }),
              "new");
    // The older pass saw 9090 up, so false here shows that the table is the newer pass's alone.
    EXPECT_EQ(app->with_probes([](const model::ProbeTable& t) { return t.at("http://127.0.0.1:9090").ok; }), false);
    // Two passes were started and each raised the number by one. A pass can tell from it whether a
    // newer one has begun.
    EXPECT_EQ(app->scan_generation.load(), 2u);
    EXPECT_FALSE(app->scanning.load());
}

TEST_F(Rescan, WorksOnTheLiveStoreButReplacesTheWholeProbeTable) {
    tailscale_prints(running_output);
    model::Store saved;
    model::Machine box;
    box.id = "a";
    box.name = "Box";
    box.tailscale_dns = "peer.tail1.ts.net";
    box.local_port = 47621;
    box.routes = {model::Route{.id = "r1", .kind = K::lan, .label = "LAN", .origin = "http://192.168.1.5:9090",
                               .enabled = true, .insecure_tls = false}};
    model::Machine spare;
    spare.id = "b";
    spare.name = "Spare";
    spare.local_port = 47622;
    saved.machines = {box, spare};
    script_->answers = {{"http://192.168.1.5:9090", up()}, {"https://peer.tail1.ts.net", up()}};

    auto app = open(saved);
    std::vector<bool> scanning_seen;
    // The hook runs within the pass, at every probe, which lets the test change the App at a
    // moment when the pass already has its list of origins.
    script_->on_probe = [&](const std::string& origin) {
        scanning_seen.push_back(app->scanning.load());
        if (origin != "http://192.168.1.5:9090") return;
        // The user deletes Box and adds a route to Spare while the pass probes.
        ASSERT_TRUE(support::act(*app, json{{"op", "delete_machine"}, {"id", "a"}}).has_value());
        // With Box deleted, Spare has moved to index 0, so the new route goes to Spare.
        app->with_store([](model::Store& s) {
            s.machines[0].routes.push_back(model::Route{.id = "r9", .kind = K::lan, .label = "LAN",
                                                        .origin = "http://10.0.0.9:9090", .enabled = true,
                                                        .insecure_tls = false});
        });
        // Added while the pass runs, for an origin the pass does not probe. The pass puts in a
        // whole new table at its end, so the entry must be gone.
        app->with_probes([](model::ProbeTable& t) { t["http://10.0.0.9:9090"] = up(); });
    };
    ASSERT_TRUE(pass(*app).has_value());

    auto store = support::memory_store(*app);
    ASSERT_EQ(store.machines.size(), 1u);  // Box does not come back by its origin or Tailscale name
    EXPECT_EQ(store.machines[0].id, "b");
    // The route added during the pass survives, because the merge works on the store as it is at
    // the end and not on a copy from the start.
    ASSERT_EQ(store.machines[0].routes.size(), 1u);
    EXPECT_EQ(app->with_probes([](const model::ProbeTable& t) { return t.count("http://10.0.0.9:9090"); }), 0u);
    EXPECT_TRUE(std::all_of(scanning_seen.begin(), scanning_seen.end(), [](bool b) { return b; }));
    EXPECT_EQ(support::saved_store(dir_.path()), store);
}

TEST_F(Rescan, ASaveFailureIsThePassesMessageWithTheMergeInPlace) {
    script_->answers = {{"http://127.0.0.1:9091", up()}};
    auto app = open({});
    // A directory in the place of the temporary file makes the save fail but leaves machines.json
    // readable, so the test can check that the old, empty store is still in it.
    fs::create_directory(dir_.path() / "machines.json.tmp");

    auto reply = support::act(*app, R"({"op":"scan"})");
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().message.starts_with("Could not save the desk (")) << reply.error().message;
    // The merge comes before the save, so the machine found stays in memory although the action
    // reports an error.
    EXPECT_EQ(support::memory_store(*app).machines.size(), 1u);
    EXPECT_FALSE(app->scanning.load());
    EXPECT_EQ(support::saved_store(dir_.path()), model::Store{});

    // With the obstacle gone, the next scan writes out the machine that so far was only in memory.
    fs::remove(dir_.path() / "machines.json.tmp");
    ASSERT_TRUE(support::act(*app, R"({"op":"scan"})").has_value());
    EXPECT_EQ(support::saved_store(dir_.path()).machines.size(), 1u);
}

TEST_F(Rescan, TheScanActionAnswersWithTheSnapshotAfterThePass) {
    tailscale_prints(running_output);
    // Only loopback answers. The machine still gets the name "Me" from Tailscale, while the peer,
    // which did not answer, is listed under peers as not saved.
    script_->answers = {{"http://127.0.0.1:9090", up()}};
    auto app = open({});
    // The unknown field is ignored and does not make the action fail.
    auto reply = support::act(*app, R"({"op":"scan","extra":1})");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    // The reply is built after the pass has ended, so it already shows scanning as false and
    // includes the new machine with its probe.
    EXPECT_EQ((*reply)["scanning"], false);
    EXPECT_EQ((*reply)["tailscale"]["backend"], "Running");
    EXPECT_EQ((*reply)["tailscale"]["self_name"], "Me");
    ASSERT_EQ((*reply)["machines"].size(), 1u);
    EXPECT_EQ((*reply)["machines"][0]["name"], "Me");
    EXPECT_EQ((*reply)["machines"][0]["routes"][0]["probe"]["ok"], true);
    ASSERT_EQ((*reply)["peers"].size(), 1u);
    EXPECT_EQ((*reply)["peers"][0]["dns"], "peer.tail1.ts.net");
    EXPECT_EQ((*reply)["peers"][0]["saved"], false);
}

}  // namespace
