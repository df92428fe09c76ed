#pragma once
// The application-state hub: everything the running desk knows, shared by its
// tasks and threads. Each lock is a plain mutex reached only through an
// accessor that takes a function, so no lock can be held across a co_await.
// Lock order: store, probe table, Tailscale status, proxy slots; the small
// cells (the App's, pairing's and sign-in's) are taken after those, never before.
// The flows that are more than a lock and a save live in their own objects,
// which the App owns: pairing() and signin().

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
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "desk/host.hpp"
#include "lan/seen.hpp"
#include "model/records.hpp"
#include "model/store.hpp"
#include "net/budget.hpp"
#include "net/pool.hpp"
#include "net/reader.hpp"
#include "net/tls.hpp"
#include "net/trust.hpp"
#include "proxy/active_route.hpp"
#include "proxy/host.hpp"
#include "result.hpp"
#include "state/pairing.hpp"
#include "state/saver.hpp"
#include "state/signin.hpp"
#include "tailscale/status.hpp"
#include "update/update.hpp"
#include "web/nav.hpp"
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
    // Runs on a lane once its connections have ended for a short while.
    std::function<void()> lane_quiet;
    // How long after a failed save the store is written again, for as long
    // as saves keep failing.
    std::chrono::milliseconds save_retry = std::chrono::seconds(5);
    // Every connection of the desk server and the machine proxies counts
    // here; none: each server keeps only its own limits.
    std::shared_ptr<net::Budget> budget;
};

// Serves the machine proxies, the desk server and the update watcher through
// their own narrow views of it.
class App : public std::enable_shared_from_this<App>, public proxy::Host, public desk::Host, public update::Host {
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
    std::uint64_t revision() const override { return revision_.load(std::memory_order_acquire); }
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
    // Runs `f` on the store under its lock and, unless it failed, saves; gives
    // what `f` gave, or the save's error. `f` gives nothing, a Status or a Result.
    template <class F>
    auto edit(F f) -> boost::asio::awaitable<
        std::conditional_t<std::is_void_v<std::invoke_result_t<F&, model::Store&>>, Status,
                           std::invoke_result_t<F&, model::Store&>>> {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, model::Store&>>) {
            with_store(f);
            co_return co_await persist();
        } else {
            auto done = with_store(f);
            if (!done) co_return done;
            if (auto saved = co_await persist(); !saved) co_return std::unexpected(std::move(saved.error()));
            co_return done;
        }
    }
    // At a clean stop: writes the store once more when the last save failed,
    // and returns once that write ended, with a line when it failed again.
    // Blocks, so never on the runtime.
    void save_if_unsaved();
    // Rebuilds the allowed-origin set; the caller holds the store's lock.
    void note_origins(const model::Store& store);
    web::OriginSet allowed_origins() const;

    const std::filesystem::path& store_path() const { return saver_.file().path(); }
    const web::Sites& sites() const override { return options_.sites; }
    const std::shared_ptr<net::Budget>& budget() const { return options_.budget; }
    const net::Tls& tls() const override { return tls_; }
    net::Pool& pool() override { return *pool_; }
    lan::Seen& lan() { return *lan_; }

    void set_desk_origin(const std::string& origin);
    std::string desk_origin() const override;
    std::uint16_t desk_port() const { return desk_port_.load(); }

    void set_update(std::optional<std::string> version) override;
    std::optional<std::string> update() const;
    void set_window(Navigator navigator);
    bool has_navigator() const;
    // Asks the window to load `address`; false headless or once the window is gone.
    bool show_in_window(const std::string& address);
    // Starts the system browser (or the options' stand-in) on `address`.
    bool browse(std::string_view address) const;
    Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }

    std::atomic<std::uint64_t> scan_generation{0};
    std::atomic<bool> scanning{true};

    // Probes one origin with the trust of the first route that has it, and
    // records the result.
    boost::asio::awaitable<void> reprobe_one(std::string origin);
    // Probes every enabled route of the machine at once; each result is
    // recorded as it lands.
    boost::asio::awaitable<void> reprobe_machine(std::string machine_id) override;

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

    // One JSON action (see actions.cpp); the reply, or a ready message for the user.
    boost::asio::awaitable<Result<nlohmann::json>> act(nlohmann::json body) override;
    // The state snapshot, built afresh.
    nlohmann::json snapshot() override;

    Pairing& pairing() { return pairing_; }
    Signin& signin() { return signin_; }

    // The pairing and sign-in entry points, as the rest of the program names them.
    boost::asio::awaitable<Result<PairOutcome>> pair(const nlohmann::json& body) { return pairing_.pair(body); }
    Status offer_link(std::string_view link) { return pairing_.offer_link(link); }
    std::optional<std::string> pending_link() const { return pairing_.pending_link(); }
    std::optional<std::string> pair_wait() const { return pairing_.pair_wait(); }
    void refresh_signin_support(boost::asio::any_io_executor runtime) { signin_.refresh_support(std::move(runtime)); }
    void set_signin_support(bool supported) { signin_.set_support(supported); }
    bool take_signin(std::string_view address) { return signin_.take(address); }
    Status finish_signin(const nlohmann::json& body) { return signin_.finish(body); }

    // Lets a test drop a lan::Seen in place of the browsing thread's.
    void set_lan(std::shared_ptr<lan::Seen> seen) { lan_ = std::move(seen); }

private:
    struct ProxyStart;
    // Under the proxy-start lock: switches the machine's running proxy to the
    // route, or binds a port and records the new proxy's slot.
    Result<ProxyStart> start_proxy_locked(const std::string& machine_id, const std::string& route_id,
                                          std::uint16_t saved_port, const boost::asio::any_io_executor& executor);

    // The proxy's view of the accessors above.
    void with_store_ref(sys::FunctionRef<void(model::Store&)> f) override { with_store(f); }
    void with_probes_ref(sys::FunctionRef<void(model::ProbeTable&)> f) override { with_probes(f); }
    void with_store_and_probes_ref(sys::FunctionRef<void(model::Store&, model::ProbeTable&)> f) override {
        with_store_and_probes(f);
    }
    void read_store_and_probes_ref(sys::FunctionRef<void(const model::Store&, const model::ProbeTable&)> f) override {
        read_store_and_probes(f);
    }

    // Whether the last write failed, so the file lacks changes the desk
    // shows (never set while the file refuses saves), and the retry waiting
    // on the runtime for it: alive for as long as that task is.
    struct SaveMark {
        bool unsaved = false;
        std::weak_ptr<void> retry;
    };
    // persist(); a retried save prints one line when it brings the file up to date.
    boost::asio::awaitable<Status> save(bool retried);
    // Hands a snapshot of the store to the saver; `done` as Saver::queue.
    void queue_save(Saver::Done done, bool retried = false);
    // On the saver's thread, after each write, in the order of the writes.
    void note_saved(const Status& saved, bool retried);
    // Starts the retry on `executor` unless one is waiting already.
    void retry_later(const boost::asio::any_io_executor& executor);
    static boost::asio::awaitable<void> retry_saves(std::weak_ptr<App> weak, std::shared_ptr<void> retry,
                                                    std::chrono::milliseconds period);
    void changed() { revision_.fetch_add(1, std::memory_order_acq_rel); }

    Options options_;
    // Before the saver, whose last writes at destruction still report here.
    sys::Locked<SaveMark> save_mark_;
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

    sys::Locked<std::string> desk_origin_;
    std::atomic<std::uint16_t> desk_port_{0};
    sys::Locked<std::optional<std::string>> update_;
    sys::Locked<Navigator> navigator_;

    mutable std::shared_mutex allowed_mutex_;
    web::OriginSet allowed_origins_;

    Pairing pairing_;
    Signin signin_;
};

}  // namespace state
