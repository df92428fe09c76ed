/*
 * Turns a request to open a machine into a URL and a flag telling whether that URL is a
 * browser-access address. A request with `browser` set to true is answered from the machine's
 * stored relay peer alone. Any other request settles on a route, then passes the route's id and
 * the machine's port to ensure_proxy, unless only the relay is left. The store is read afresh
 * after the probe, because the coroutine may suspend there and the machine may be gone or changed
 * by then.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "model/ids.hpp"
#include "model/route_choice.hpp"
#include "state/actions.hpp"
#include "state/app.hpp"

namespace state {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// What the second look at the machine decided.
struct Decision {
    std::string route_id;                 // the proxy's route, or
    std::optional<std::string> relay_url;  // the browser-access address
    std::uint16_t port = 0;
};

}  // namespace

asio::awaitable<Result<std::pair<std::string, bool>>> App::open_session(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    std::optional<std::string> route_id;
    // A `route_id` of another JSON type counts as absent, so the route is then chosen here instead
    // of the request being refused.
    if (auto it = body.find("route_id"); it != body.end() && it->is_string()) route_id = it->get<std::string>();
    // Comparing whole JSON values means that "true" or 1 is merely unequal to true, where a typed
    // read could throw.
    const bool browser = body.value("browser", json()) == json(true);

    if (browser) {
        co_return with_store([&](const model::Store& store) -> Result<std::pair<std::string, bool>> {
            const auto* machine = model::find_machine(store, *id);
            if (!machine) return fail("That machine is not on the desk.");
            if (!machine->relay)
                return fail("This PC was not paired with browser access. Pair it again with a new link.");
            return std::pair{machine->relay->app_url(options_.sites, machine->name), true};
        });
    }

    // An unknown machine gives false here, so it costs no probe and is refused by the second look
    // below.
    const bool needs_probe = !route_id && with_store_and_probes([&](const model::Store& store,
                                                                    const model::ProbeTable& probes) {
        const auto* machine = model::find_machine(store, *id);
        return machine && !model::choose(*machine, probes, store.use_tailscale);
    });
    if (needs_probe) co_await reprobe_machine(*id);

    auto decided = with_store_and_probes([&](const model::Store& store,
                                             const model::ProbeTable& probes) -> Result<Decision> {
        const auto* machine = model::find_machine(store, *id);
        if (!machine) return fail("That machine is not on the desk.");
        Decision d;
        d.port = machine->local_port;
        if (route_id) {
            if (!model::find_route(*machine, *route_id)) return fail("That route is not on this machine.");
            d.route_id = *route_id;
        } else if (auto chosen = model::choose(*machine, probes, store.use_tailscale)) {
            d.route_id = chosen->route_id;
        } else if (machine->relay) {
            d.relay_url = machine->relay->app_url(options_.sites, machine->name);
        } else if (machine->pin) {
            // Last resort: the pinned route is tried although choose did not pick it, and only
            // when there is no relay.
            d.route_id = *machine->pin;
        } else {
            return fail("No route is answering. Rescan, or add an address.");
        }
        return d;
    });
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    if (decided->relay_url) co_return std::pair{std::move(*decided->relay_url), true};

    auto url = co_await ensure_proxy(*id, decided->route_id, decided->port);
    if (!url) co_return std::unexpected(std::move(url.error()));
    co_return std::pair{std::move(*url), false};
}

}  // namespace state
