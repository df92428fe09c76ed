#pragma once
// The application-state hub: everything the running desk knows, shared by its
// tasks and threads. Each lock is a plain mutex reached only through an
// accessor that takes a function, so no lock can be held across a co_await.
// Lock order: store, probe table, Tailscale status, proxy slots; the small
// cells are taken after those, never before.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "lan/seen.hpp"
#include "model/records.hpp"
#include "model/store.hpp"
#include "net/pool.hpp"
#include "net/reader.hpp"
#include "net/tls.hpp"
#include "net/trust.hpp"
#include "pair/exchange.hpp"
#include "proxy/active_route.hpp"
#include "result.hpp"
#include "state/saver.hpp"
#include "tailscale/status.hpp"
#include "web/nav.hpp"
#include "web/relay_peer.hpp"
#include "web/sites.hpp"

namespace state {

// One machine's running proxy.
struct ProxySlot {
    std::shared_ptr<proxy::ActiveRoute> active;
    std::uint16_t port = 0;
};
using ProxySlots = std::map<std::string, ProxySlot, std::less<>>;

// Health-checks one origin with a trust; always gives a probe.
using Prober = std::function<boost::asio::awaitable<model::Probe>(std::string origin, net::Trust trust, net::Tls tls)>;
// Starts the system browser on an address; false when it could not be started.
using BrowserOpener = std::function<bool(std::string_view address)>;
// Asks the window to load an address; false when it refused.
using Navigator = std::function<bool(const std::string& address)>;

using Clock = std::chrono::steady_clock;

// How often a held pairing asks the PC whether it was accepted, and for how long.
struct ApprovalTimes {
    std::chrono::steady_clock::duration every = std::chrono::seconds(3);
    std::chrono::steady_clock::duration limit = std::chrono::seconds(600);
};

// Where a pairing ended: the machine's session with the tokens, or a
// browser-access address.
struct PairOutcome {
    std::optional<std::string> machine_id;
    std::string url;
    bool browser = false;
};

// What the App takes from outside, so tests can point it at fakes.
struct Options {
    web::Sites sites = web::Sites::from_build();
    Prober prober;               // empty: the health probe over the network
    BrowserOpener open_browser;  // empty: the system browser
    std::optional<net::Tls> tls;  // empty: the system's trust store
    std::function<Clock::time_point()> clock;  // empty: the steady clock
    ApprovalTimes approval;
    // Single-threaded contexts on which machine proxies accept and serve
    // connections; empty: on the proxy's own runtime.
    std::vector<boost::asio::any_io_executor> lanes;
};

// The sign-in this desk handed to the system browser.
struct PendingSignin {
    std::string state;
    Clock::time_point started;
};

class App : public std::enable_shared_from_this<App> {
    struct Token {};

public:
    // Loads the store from the configuration directory (never fails).
    static std::shared_ptr<App> open(Options options = {});
    // Starts browsing the local network for PCs, on a thread of its own.
    void start_browsing();
    // An App around a store already loaded.
    static std::shared_ptr<App> with_store(model::LoadedStore loaded, Options options = {});

    App(Token, model::LoadedStore loaded, Options options);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Accessors: run `f` on the guarded value under its lock.
    // Those that give the store or the probe table to change count as a
    // change of it (see `revision`).
    template <class F>
    decltype(auto) with_store(F&& f) {
        std::lock_guard lock(store_mutex_);
        changed();
        return std::forward<F>(f)(store_);
    }
    template <class F>
    decltype(auto) with_probes(F&& f) {
        std::lock_guard lock(probes_mutex_);
        changed();
        return std::forward<F>(f)(probes_);
    }
    template <class F>
    decltype(auto) with_tailscale(F&& f) {
        std::lock_guard lock(tailscale_mutex_);
        return std::forward<F>(f)(tailscale_);
    }
    template <class F>
    decltype(auto) with_proxies(F&& f) {
        std::lock_guard lock(proxies_mutex_);
        return std::forward<F>(f)(proxies_);
    }
    template <class F>
    decltype(auto) with_store_and_probes(F&& f) {
        std::lock_guard store_lock(store_mutex_);
        std::lock_guard probes_lock(probes_mutex_);
        changed();
        return std::forward<F>(f)(store_, probes_);
    }
    // Both, only to read: not counted as a change.
    template <class F>
    decltype(auto) read_store_and_probes(F&& f) {
        std::lock_guard store_lock(store_mutex_);
        std::lock_guard probes_lock(probes_mutex_);
        return std::forward<F>(f)(std::as_const(store_), std::as_const(probes_));
    }
    // Grows whenever the store or the probe table may have changed, so what
    // was read from them at one revision holds while it stays the same. It
    // moves before the change, under the change's lock: whoever reads it and
    // then takes the lock sees the change.
    std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
    // All four, in the lock order.
    template <class F>
    decltype(auto) with_all(F&& f) {
        std::lock_guard store_lock(store_mutex_);
        std::lock_guard probes_lock(probes_mutex_);
        std::lock_guard tailscale_lock(tailscale_mutex_);
        std::lock_guard proxies_lock(proxies_mutex_);
        changed();
        return std::forward<F>(f)(store_, probes_, tailscale_, proxies_);
    }

    // Saves the store as it is now and rebuilds the allowed-origin set; the
    // error's message is "Could not save the desk ({})." The file is written
    // on the saver's thread: no lock is held and no worker waits meanwhile.
    boost::asio::awaitable<Status> persist();
    // Rebuilds the allowed-origin set; the caller holds the store's lock.
    void note_origins(const model::Store& store);
    web::OriginSet allowed_origins() const;

    const std::filesystem::path& store_path() const { return saver_.file().path(); }
    const web::Sites& sites() const { return options_.sites; }
    const net::Tls& tls() const { return tls_; }
    net::Pool& pool() { return *pool_; }
    lan::Seen& lan() { return *lan_; }

    void set_desk_origin(const std::string& origin);
    std::string desk_origin() const;
    std::uint16_t desk_port() const { return desk_port_.load(); }

    void set_update(std::optional<std::string> version);
    std::optional<std::string> update() const;
    void set_window(Navigator navigator);
    bool has_navigator() const;
    // Asks the window to load `address`; false headless or once the window is gone.
    bool show_in_window(const std::string& address);

    // Keeps a link that parses as the pending link (white space removed);
    // otherwise the refusal sentence.
    Status offer_link(std::string_view link);
    void clear_pending_link();
    std::optional<std::string> pending_link() const;

    void set_pair_wait(std::optional<std::string> number);
    std::optional<std::string> pair_wait() const;

    std::atomic<std::uint64_t> scan_generation{0};
    std::atomic<bool> scanning{true};
    std::atomic<bool> signin_checking{false};

    // Probes one origin with the trust of the first route that has it, and
    // records the result.
    boost::asio::awaitable<void> reprobe_one(std::string origin);
    // Probes every enabled route of the machine at once; each result is
    // recorded as it lands.
    boost::asio::awaitable<void> reprobe_machine(std::string machine_id);

    // Switches the machine's running proxy to the route, or starts one on a
    // loopback port (the saved one first); gives the session URL.
    boost::asio::awaitable<Result<std::string>> ensure_proxy(std::string machine_id, std::string route_id,
                                                             std::uint16_t saved_port);
    // The action `open`: the address to show the machine at, and whether it
    // is the browser-access address.
    boost::asio::awaitable<Result<std::pair<std::string, bool>>> open_session(const nlohmann::json& body);

    // The discovery pass: probes every candidate, merges the answers into the
    // store, replaces the probe table and the Tailscale status, and saves.
    // A pass overtaken by a newer one applies nothing; the only failure is
    // the save's message.
    boost::asio::awaitable<Status> rescan();

    // The action `pair`: pairs with a PC by link or code and opens it.
    boost::asio::awaitable<Result<PairOutcome>> pair(const nlohmann::json& body);
    // One pairing attempt at one origin, waiting for approval when the PC holds it.
    boost::asio::awaitable<std::expected<::pair::Paired, ::pair::PairError>> redeem_or_wait(
        std::string origin, std::string body, net::Trust trust, std::string fingerprint);
    // Keeps a relay peer on its machine (or a new one) when pairing goes on in
    // the browser; the machine's id, none without a peer.
    boost::asio::awaitable<Result<std::optional<std::string>>> keep_relay_peer(const std::string& name, const std::vector<std::string>& origins,
                                                       const std::optional<web::RelayPeer>& relay,
                                                       const std::optional<std::string>& pin);

    // One JSON action; the reply, or a ready message for the user.
    boost::asio::awaitable<Result<nlohmann::json>> act(nlohmann::json body);
    // The state snapshot, built afresh.
    nlohmann::json snapshot();

    // The actions that change the store; each gives nothing or a message.
    boost::asio::awaitable<Status> rename(const nlohmann::json& body);
    boost::asio::awaitable<Status> set_pin(const nlohmann::json& body);
    boost::asio::awaitable<Status> set_route_enabled(const nlohmann::json& body);
    boost::asio::awaitable<Status> set_accept_origin(const nlohmann::json& body);
    boost::asio::awaitable<Status> set_tailscale(const nlohmann::json& body);
    boost::asio::awaitable<Status> delete_route(const nlohmann::json& body);
    boost::asio::awaitable<Status> delete_machine(const nlohmann::json& body);
    boost::asio::awaitable<Status> trust_route(const nlohmann::json& body);
    boost::asio::awaitable<Status> add_route(const nlohmann::json& body);
    boost::asio::awaitable<Status> add_machine(const nlohmann::json& body);
    boost::asio::awaitable<Status> add_peer(const nlohmann::json& body);
    Status open_in_browser(const nlohmann::json& body);
    Status open_update();

    // Sign-in through the system browser. refresh_signin_support asks the
    // account site in the background (on `runtime`) when the kept answer is
    // missing or stale; take_signin says whether it took the window's
    // navigation to `address` over; finish_signin checks the answer that came back.
    void refresh_signin_support(boost::asio::any_io_executor runtime);
    void set_signin_support(bool supported);
    bool take_signin(std::string_view address);
    Status finish_signin(const nlohmann::json& body);

    // Lets a test drop a lan::Seen in place of the browsing thread's.
    void set_lan(std::shared_ptr<lan::Seen> seen) { lan_ = std::move(seen); }

private:
    // Hands a snapshot of the store to the saver; `done` as Saver::queue.
    void queue_save(Saver::Done done);
    bool browse(std::string_view address) const;
    void changed() { revision_.fetch_add(1, std::memory_order_acq_rel); }
    Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }

    Options options_;
    Saver saver_;

    std::mutex store_mutex_;
    model::Store store_;
    std::mutex probes_mutex_;
    model::ProbeTable probes_;
    std::atomic<std::uint64_t> revision_{0};
    std::mutex tailscale_mutex_;
    tailscale::Status tailscale_ = tailscale::Status::starting();
    std::mutex proxies_mutex_;
    ProxySlots proxies_;
    // Held while a proxy is being started, so two opens make one proxy.
    std::mutex proxy_start_mutex_;

    net::Tls tls_;
    std::unique_ptr<net::Pool> pool_;
    std::shared_ptr<lan::Seen> lan_;

    mutable std::mutex desk_origin_mutex_;
    std::string desk_origin_;
    std::atomic<std::uint16_t> desk_port_{0};

    mutable std::mutex cells_mutex_;  // pending link, approval number, update, navigator
    std::optional<std::string> pending_link_;
    std::optional<std::string> pair_wait_;
    std::optional<std::string> update_;
    Navigator navigator_;

    std::mutex signin_support_mutex_;
    std::optional<std::pair<bool, Clock::time_point>> signin_support_;
    std::mutex pending_signin_mutex_;
    std::optional<PendingSignin> pending_signin_;

    mutable std::shared_mutex allowed_mutex_;
    web::OriginSet allowed_origins_;
};

}  // namespace state
