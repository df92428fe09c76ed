/*
 * Records route failures, moves a machine to another route when the current one stops answering,
 * and builds the page shown when no answer can be had. A failed request marks its route bad in the
 * probe table; the periodic watcher reads that table, re-probes before it trusts the verdict, and
 * only then switches the ActiveRoute. Callers learn of waits to end through the dropped callback.
 * Store and probe data are reached only inside the host's callbacks, never across a suspension.
 */
#include "proxy/failover.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model/ids.hpp"
#include "model/route_choice.hpp"
#include "net/answer.hpp"
#include "net/pool.hpp"
#include "net/rewrite.hpp"
#include "net/spawn.hpp"
#include "pages.hpp"
#include "proxy/host.hpp"
#include "sys/text.hpp"

namespace proxy {

namespace asio = boost::asio;

namespace {

// What the watcher decided after its re-probe: the route to move to and why.
struct Move {
    std::string to;
    std::string detail;
};

}  // namespace

void route_failed(Host& app, const Target& target, const std::string& detail) {
    // Connections pooled for the route are discarded, so that a later request does not pick one of
    // them up.
    app.pool().clear(target.pool_key);
    app.with_probes([&](model::ProbeTable& probes) {
        // The kind of failure is known only from its text here, so the match ignores case.
        bool tls_error = sys::ascii_lower(detail).find("certificate") != std::string::npos;
        if (!tls_error) {
            auto old = probes.find(target.origin);
            // A certificate failure is remembered: if the last probe had one and this detail says
            // only "connection refused", the flag stays set. Only the table entry written by
            // someone else can lower it.
            tls_error = old != probes.end() && old->second.tls_error;
        }
        probes.insert_or_assign(target.origin, model::Probe{.ok = false,
                                                            .latency_ms = 0,
                                                            .error = detail,
                                                            .version = std::nullopt,
                                                            .tls_error = tls_error});
    });
}

void spawn_reprobe(asio::any_io_executor executor, std::shared_ptr<Host> app, std::string machine_id,
                   std::shared_ptr<ActiveRoute> active) {
    // exchange sets the flag and returns its old value in one step, so of two callers at the same
    // moment only one goes on.
    if (active->reprobing.exchange(true)) return;
    // The values are passed as parameters, not captured: parameters are kept in the coroutine's
    // frame, while the lambda object is gone before the coroutine has finished.
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Host> app, std::string id, std::shared_ptr<ActiveRoute> active)
            -> asio::awaitable<void> {
            // The flag must drop even if the re-probe is abandoned.
            struct Clear {
                // A plain reference is enough, because the shared pointer is a parameter of the
                // coroutine and outlives this local.
                ActiveRoute& active;
                ~Clear() { active.reprobing.store(false); }
            } clear{*active};
            co_await app->reprobe_machine(std::move(id));
        }(std::move(app), std::move(machine_id), std::move(active)),
        net::report_failure);
}

Sleep sleep_for(std::chrono::steady_clock::duration period) {
    return [period]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, period);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled timer reports an error, which becomes false and tells the watcher to stop.
        co_return !ec;
    };
}

asio::awaitable<void> watch_route(std::shared_ptr<Host> app, std::string machine_id,
                                  std::shared_ptr<ActiveRoute> active, Sleep sleep, Stalled stalled,
                                  Dropped dropped) {
    // Only a false from sleep ends the loop; a machine that is gone merely skips the round. Both
    // callbacks may be empty.
    for (;;) {
        const bool go_on = co_await sleep();
        if (!go_on) break;
        // One copy serves the whole round, since the route in use may change while the re-probe is
        // awaited.
        const std::string current = active->get();
        std::vector<std::string> stuck = stalled ? stalled() : std::vector<std::string>{};
        // The rest were left while requests still wait on them.
        const bool current_stuck = std::erase(stuck, current) > 0;
        // Empty means the machine is gone. True means the current route was removed, has stalled
        // requests or failed its last probe. A route never probed is not suspect by that alone.
        const auto suspect = app->with_store_and_probes([&](const model::Store& store,
                                                            const model::ProbeTable& probes) -> std::optional<bool> {
            const auto* machine = model::find_machine(store, machine_id);
            if (!machine) return std::nullopt;
            const auto* route = model::find_route(*machine, current);
            if (!route || current_stuck) return true;
            auto probe = probes.find(route->origin);
            return probe != probes.end() && !probe->second.ok;
        });
        if (!suspect || (!*suspect && stuck.empty())) continue;

        // This may suspend for a while, so the machine and routes are looked up again afterwards
        // instead of keeping pointers from before.
        co_await app->reprobe_machine(machine_id);

        std::optional<Move> move;
        std::vector<std::string> failing;
        app->with_store_and_probes([&](const model::Store& store, const model::ProbeTable& probes) {
            const auto* machine = model::find_machine(store, machine_id);
            if (!machine) return;
            auto usable = [&](const std::string& id) {
                const auto* route = model::find_route(*machine, id);
                return route && model::route_usable(*route, probes, store.use_tailscale);
            };
            for (const auto& id : stuck)
                if (!usable(id)) failing.push_back(id);
            // A suspect route that passes the re-probe is kept, so a single failed request does
            // not move the machine.
            if (!*suspect || usable(current)) return;
            const auto* route = model::find_route(*machine, current);
            if (auto chosen = model::choose(*machine, probes, store.use_tailscale))
                move = Move{chosen->route_id, (route ? route->label : std::string()) + " stopped answering"};
        });
        if (move) {
            // fail_over compares the id again, so a choice the user made during the re-probe is
            // not overwritten.
            active->fail_over(current, move->to, std::move(move->detail));
            // After the switch, so that a request sent on again finds the new route in use.
            if (dropped) dropped(current);
        }
        // A route not in use ends only its own waits: the machine stays where it is.
        if (dropped)
            for (const auto& id : failing) dropped(id);
    }
}

std::string failure_page(std::string_view desk_origin, std::string_view detail) {
    // One pass over the template, so an inserted value is never searched again.
    const std::string_view page = pages::route_failure_html;
    const std::string detail_html = net::html_escape(detail);
    const std::string desk_html = net::html_escape(desk_origin);
    std::string out;
    out.reserve(page.size() + detail_html.size() + desk_html.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = page.find("{{", pos);
        if (open == std::string_view::npos) break;
        std::size_t close = page.find("}}", open);
        if (close == std::string_view::npos) break;
        // For "{{detail}}" with open at 10, close is 18, the name is the 6 characters from 12, and
        // the search goes on at 20. An unknown name is copied out with its braces.
        std::string_view name = page.substr(open + 2, close - open - 2);
        out.append(page.substr(pos, open - pos));
        if (name == "detail")
            out += detail_html;
        else if (name == "desk_origin")
            out += desk_html;
        else
            out.append(page.substr(open, close + 2 - open));
        pos = close + 2;
    }
    // Adds the text after the last placeholder, including a "{{" that is never closed.
    out.append(page.substr(pos));
    return out;
}

asio::awaitable<Status> fail(asio::ip::tcp::socket& connection, Host& app, std::string_view detail) {
    co_return co_await net::write_answer(connection, 502, "text/html; charset=utf-8",
                                         failure_page(app.desk_origin(), detail));
}

}  // namespace proxy
