/*
 * Runs one discovery pass as a coroutine, from the Tailscale status through candidates and probes
 * to hits. Probes run as separate tasks and report over a channel to one collector, which alone
 * writes the result slots, so these need no lock.
 */
#include "scan/scan.hpp"

#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/dirs.hpp"
#include "probe/probe.hpp"
#include "tailscale/command.hpp"

namespace scan {

namespace asio = boost::asio;

namespace {

using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t,
                                                             std::optional<model::Probe>)>;

// One task per candidate, all at once; results come back in candidate order.
// A task that throws leaves no result.
asio::awaitable<Results> probe_all(const std::vector<Candidate>& list, const net::Tls& tls, const Prober& prober) {
    auto ex = co_await asio::this_coro::executor;
    // One place per probe lets each `try_send` succeed without waiting for the collector. The
    // handlers share ownership, so the channel outlives whichever side ends first.
    auto finished = std::make_shared<Finished>(ex, list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        asio::co_spawn(ex, prober(list[i].origin, list[i].trust, tls),
                       [finished, i](std::exception_ptr failed, model::Probe probe) {
                           std::optional<model::Probe> kept;
                           // A failed probe still sends an empty message, since the collector
                           // counts messages and would otherwise wait forever.
                           if (!failed) kept = std::move(probe);
                           finished->try_send(boost::system::error_code{}, i, std::move(kept));
                       });
    }
    std::vector<std::optional<model::Probe>> slots(list.size());
    for (std::size_t left = list.size(); left > 0; --left) {
        auto [ec, i, probe] = co_await finished->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        // Three probes finishing in the order 2, 0, 1 still fill their own slots and are read out
        // as 0, 1, 2.
        slots[i] = std::move(probe);
    }
    Results results;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (slots[i]) results.emplace_back(list[i].origin, std::move(*slots[i]));
    co_return results;
}

}  // namespace

asio::awaitable<Outcome> scan(model::Store store, net::Tls tls, Prober prober) {
    if (!prober) prober = probe::probe_origin;
    Outcome out;
    out.status = co_await tailscale::load_status();
    auto list = candidates(store, out.status, model::public_origins(model::config_dir()));
    out.results = co_await probe_all(list, tls, prober);
    // Has to follow the probing, as it skips origins that already have a result.
    add_tailscale_failures(out.results, store, out.status);
    out.hits = hits_from(out.results, out.status);
    co_return out;
}

}  // namespace scan
