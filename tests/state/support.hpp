#pragma once
// A desk App over a store file in a temporary directory, with a prober and a
// browser that only record what they were asked.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/servers.hpp"
#include "fakes/temp_dir.hpp"
#include "model/store.hpp"
#include "state/app.hpp"
#include "sys/fs.hpp"

namespace support {

namespace fs = std::filesystem;

using fakes::TempDir;

// What the fakes saw, shared with the App's options.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> probed;
    std::vector<net::Trust> trusts;
    std::vector<std::string> browsed;
    bool browser_works = true;
};

inline model::Probe fake_probe() {
    return model::Probe{
        .ok = true, .latency_ms = 7, .error = std::nullopt, .version = std::string("1.2.3"), .tls_error = false};
}

inline state::Options fake_options(std::shared_ptr<Seen> seen) {
    state::Options options;
    options.sites = web::Sites{"http://app.test", "http://account.test", "http://download.test", "wss://relay.test"};
    options.prober = [seen](std::string origin, net::Trust trust, net::Tls) -> boost::asio::awaitable<model::Probe> {
        {
            std::lock_guard lock(seen->mutex);
            seen->probed.push_back(origin);
            seen->trusts.push_back(trust);
        }
        co_return fake_probe();
    };
    options.open_browser = [seen](std::string_view address) {
        std::lock_guard lock(seen->mutex);
        seen->browsed.emplace_back(address);
        return seen->browser_works;
    };
    return options;
}

// Writes `store` as the store file in `dir` and opens an App on it.
inline std::shared_ptr<state::App> app_on(const fs::path& dir, const model::Store& store,
                                          std::shared_ptr<Seen> seen) {
    auto path = dir / "machines.json";
    EXPECT_TRUE(sys::write_file(path, model::store_to_json(store)).has_value());
    return state::App::with_store(model::load_store(path), fake_options(std::move(seen)));
}

inline model::Store saved_store(const fs::path& dir) {
    auto bytes = sys::read_file(dir / "machines.json");
    EXPECT_TRUE(bytes.has_value());
    auto store = model::store_from_json(bytes.value_or(""));
    EXPECT_TRUE(store.has_value());
    return store.value_or(model::Store{});
}

// The store file once it reads as `expected`, else as it is after five
// seconds: a save the flow does not wait for (a proxy's new port) lands later.
inline model::Store saved_store_when(const fs::path& dir, const model::Store& expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto bytes = sys::read_file(dir / "machines.json");
        auto store = model::store_from_json(bytes.value_or(""));
        if ((store && *store == expected) || std::chrono::steady_clock::now() > deadline) return saved_store(dir);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline model::Store memory_store(state::App& app) {
    return app.with_store([](const model::Store& s) { return s; });
}

inline Result<nlohmann::json> act(state::App& app, const nlohmann::json& body) {
    boost::asio::io_context io;
    return fakes::run_until_done(io, app.act(body));
}

inline Result<nlohmann::json> act(state::App& app, const char* body) {
    return act(app, nlohmann::json::parse(body));
}

}  // namespace support
