#include "state/app.hpp"

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lan/browse.hpp"
#include "model/dirs.hpp"
#include "model/route_choice.hpp"
#include "net/spawn.hpp"
#include "net/strand.hpp"
#include "probe/probe.hpp"
#include "sys/print.hpp"
#include "url/url.hpp"

namespace state {

namespace asio = boost::asio;

std::shared_ptr<App> App::open(Options options) {
    return with_store(model::load_store(model::config_dir() / "machines.json"), std::move(options));
}

void App::start_browsing() { lan::start_browsing(lan_); }

std::shared_ptr<App> App::with_store(model::LoadedStore loaded, Options options) {
    return std::make_shared<App>(Token{}, std::move(loaded), std::move(options));
}

App::App(Token, model::LoadedStore loaded, Options options)
    : options_(std::move(options)),
      saver_(std::move(loaded.file)),
      store_(std::move(loaded.store)),
      tls_(options_.tls ? *options_.tls : net::Tls()),
      pool_(std::make_unique<net::Pool>()),
      lan_(std::make_shared<lan::Seen>()),
      pairing_(*this, options_.approval),
      signin_(*this) {
    std::lock_guard lock(store_mutex_);
    note_origins(store_);
}

void App::queue_save(Saver::Done done, bool retried) {
    std::lock_guard lock(store_mutex_);
    note_origins(store_);
    // Queued under the lock, so texts reach the saver in the order of the changes.
    saver_.queue(model::store_to_json(store_), [this, retried, done = std::move(done)](const Status& saved) {
        note_saved(saved, retried);
        if (done) done(saved);
    });
}

void App::note_saved(const Status& saved, bool retried) {
    // A file that could not be read is never written over, so nothing waits to be retried.
    const bool refused = saver_.file().refusal().has_value();
    const bool caught_up = save_mark_.with([&](SaveMark& mark) {
        const bool was_unsaved = mark.unsaved;
        mark.unsaved = !saved && !refused;
        return saved && was_unsaved;
    });
    if (caught_up && retried) sys::print_line("saved the desk.");
}

asio::awaitable<Status> App::persist() { co_return co_await save(false); }

asio::awaitable<Status> App::save(bool retried) {
    using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, Status)>;
    auto outcome = std::make_shared<Outcome>(co_await asio::this_coro::executor, 1);
    // Held weakly: a task dropped at shutdown must not live on in the saver's queue.
    queue_save(
        [this, weak = std::weak_ptr<Outcome>(outcome)](const Status& saved) {
            auto waiting = weak.lock();
            if (!waiting) return;
            // Sent from the waiter's own context, so that the channel is never let go
            // here, on the saver's thread, after that context has ended.
            auto executor = waiting->get_executor();
            asio::post(executor, [this, waiting = std::move(waiting), saved] {
                saver_.settle();
                waiting->try_send(boost::system::error_code(), saved);
            });
        },
        retried);
    auto [ignored, saved] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!saved) {
        retry_later(net::runtime_executor(co_await asio::this_coro::executor));
        co_return fail(saved.error().wrap("Could not save the desk (" + saved.error().message + ")."));
    }
    co_return Status{};
}

void App::retry_later(const asio::any_io_executor& executor) {
    auto retry = save_mark_.with([](SaveMark& mark) -> std::shared_ptr<void> {
        if (!mark.unsaved || !mark.retry.expired()) return nullptr;
        auto retry = std::make_shared<char>();
        mark.retry = retry;
        return retry;
    });
    if (retry)
        asio::co_spawn(executor, retry_saves(weak_from_this(), std::move(retry), options_.save_retry),
                       net::report_failure);
}

// `retry` ends with the task, however it ends (a runtime's shutdown too), so
// that a later failure then starts a retry of its own.
asio::awaitable<void> App::retry_saves(std::weak_ptr<App> weak, [[maybe_unused]] std::shared_ptr<void> retry,
                                       std::chrono::milliseconds period) {
    // Looked at and let go in one step, so a failure in between starts a new retry.
    auto still_unsaved = [](App& app) {
        return app.save_mark_.with([](SaveMark& mark) {
            if (!mark.unsaved) mark.retry.reset();
            return mark.unsaved;
        });
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        auto app = weak.lock();
        if (!app || !still_unsaved(*app)) co_return;
        (void)co_await app->save(true);
        if (!still_unsaved(*app)) co_return;
    }
}

void App::save_if_unsaved() {
    if (!save_mark_.get().unsaved) return;
    auto written = std::make_shared<std::promise<Status>>();
    auto ended = written->get_future();
    queue_save([written](const Status& saved) { written->set_value(saved); }, true);
    // The last chance: the edit is lost once the process ends.
    if (auto saved = ended.get(); !saved) sys::print_line("could not save the desk: " + saved.error().message);
}

void App::note_origins(const model::Store& store) {
    web::OriginSet origins;
    for (const auto& machine : store.machines)
        for (const auto& route : machine.routes) origins.insert(route.origin);
    std::unique_lock lock(allowed_mutex_);
    allowed_origins_.swap(origins);
}

web::OriginSet App::allowed_origins() const {
    std::shared_lock lock(allowed_mutex_);
    return allowed_origins_;
}

void App::set_desk_origin(const std::string& origin) {
    std::uint16_t port = 0;
    if (auto parsed = url::parse(origin); parsed && parsed->port) port = *parsed->port;
    desk_port_.store(port);
    desk_origin_.set(origin);
}

std::string App::desk_origin() const { return desk_origin_.get(); }

void App::set_update(std::optional<std::string> version) { update_.set(std::move(version)); }

std::optional<std::string> App::update() const { return update_.get(); }

void App::set_window(Navigator navigator) { navigator_.set(std::move(navigator)); }

bool App::has_navigator() const {
    return navigator_.with([](const Navigator& navigator) { return static_cast<bool>(navigator); });
}

bool App::show_in_window(const std::string& address) {
    // Called outside the lock: the window's code may come back to the App.
    Navigator navigator = navigator_.get();
    return navigator && navigator(address);
}

boost::asio::awaitable<void> App::reprobe_one(std::string origin) {
    net::Trust trust = with_store([&](const model::Store& store) {
        for (const auto& machine : store.machines)
            for (const auto& route : machine.routes)
                if (route.origin == origin) return model::route_trust(machine, route);
        return net::Trust::verified();
    });
    model::Probe probe;
    if (options_.prober)
        probe = co_await options_.prober(origin, std::move(trust), tls_);
    else
        probe = co_await probe::probe_origin(origin, std::move(trust), tls_);
    with_probes([&](model::ProbeTable& probes) { probes.insert_or_assign(origin, std::move(probe)); });
}

bool App::browse(std::string_view address) const {
    if (options_.open_browser) return options_.open_browser(address);
    return web::open_in_browser(address);
}

}  // namespace state
