#include <atomic>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/route_choice.hpp"
#include "net/strand.hpp"
#include "probe/probe.hpp"
#include "proxy/serve.hpp"
#include "state/app.hpp"

namespace state {

namespace asio = boost::asio;

namespace {

// The probes of one re-probe: the last to finish wakes the caller, and a
// caller that gave up makes the rest write nothing.
struct Gather {
    Gather(asio::any_io_executor ex, std::size_t n) : left(n), done(std::move(ex), 1) {}
    std::atomic<std::size_t> left;
    std::atomic<bool> abandoned{false};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

}  // namespace

asio::awaitable<void> App::reprobe_machine(std::string machine_id) {
    auto work = with_store([&](const model::Store& store) {
        std::vector<std::pair<std::string, net::Trust>> list;
        for (const auto& machine : store.machines) {
            if (machine.id != machine_id) continue;
            for (const auto& route : machine.routes)
                if (route.enabled) list.emplace_back(route.origin, model::route_trust(machine, route));
            break;
        }
        return list;
    });
    if (work.empty()) co_return;

    auto executor = net::runtime_executor(co_await asio::this_coro::executor);
    auto gather = std::make_shared<Gather>(executor, work.size());
    for (auto& [origin, trust] : work) {
        asio::co_spawn(
            executor,
            [](std::shared_ptr<App> app, std::string origin, net::Trust trust,
               std::shared_ptr<Gather> gather) -> asio::awaitable<void> {
                // A probe that fails abnormally is passed over; the others still land.
                try {
                    model::Probe probe;
                    if (app->options_.prober)
                        probe = co_await app->options_.prober(origin, std::move(trust), app->tls_);
                    else
                        probe = co_await probe::probe_origin(origin, std::move(trust), app->tls_);
                    if (!gather->abandoned.load())
                        app->with_probes([&](model::ProbeTable& table) { table.insert_or_assign(origin, probe); });
                } catch (const std::exception&) {
                }
                // Only a finished probe counts: one dropped with the runtime wakes nobody.
                if (gather->left.fetch_sub(1) == 1) gather->done.try_send(boost::system::error_code{});
            }(shared_from_this(), std::move(origin), std::move(trust), gather),
            asio::detached);
    }
    struct Abandon {
        Gather& g;
        ~Abandon() { g.abandoned.store(true); }
    } abandon{*gather};
    boost::system::error_code ec;
    co_await gather->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace state
