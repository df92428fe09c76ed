#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/route_choice.hpp"
#include "net/strand.hpp"
#include "probe/probe.hpp"
#include "proxy/serve.hpp"
#include "state/app.hpp"

namespace state {

namespace asio = boost::asio;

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
    using Probing = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Probing> probes;
    probes.reserve(work.size());
    for (auto& [origin, trust] : work) {
        // Each on a strand of its own, so a cancellation reaches it on its own thread.
        probes.push_back(asio::co_spawn(
            net::own_strand(executor),
            [](std::shared_ptr<App> app, std::string origin, net::Trust trust) -> asio::awaitable<void> {
                model::Probe probe;
                if (app->options_.prober)
                    probe = co_await app->options_.prober(origin, std::move(trust), app->tls_);
                else
                    probe = co_await probe::probe_origin(origin, std::move(trust), app->tls_);
                // A caller that gave up meanwhile makes the rest record nothing.
                asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
                if (cancel.cancelled() != asio::cancellation_type::none) co_return;
                app->with_probes([&](model::ProbeTable& table) { table.insert_or_assign(origin, probe); });
            }(shared_from_this(), std::move(origin), std::move(trust)),
            asio::deferred));
    }
    // A probe that fails abnormally is passed over: its exception stays in the
    // group's results, and the others still land. The wait runs on a strand of
    // its own because the group (Boost 1.81) still reads its list of probes
    // after starting them: no probe's end may resume the waiter, and free the
    // list, before the start is over.
    co_await asio::co_spawn(
        net::own_strand(executor),
        [](std::vector<Probing> probes) -> asio::awaitable<void> {
            co_await asio::experimental::make_parallel_group(std::move(probes))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        }(std::move(probes)),
        asio::use_awaitable);
}

}  // namespace state
