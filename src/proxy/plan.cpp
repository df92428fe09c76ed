/*
 * Turns a machine's stored routes and probe results into the ordered targets of a request. plan()
 * works under the read locks: it takes ids from failover_order, looks each one up, parses its
 * address and copies what a request needs into a Target. PlanCache::get puts a shared, immutable
 * copy in front of that and builds a new one once the revision or the active route id differs.
 * Failures come back as messages and are not cached.
 */
#include "proxy/plan.hpp"

#include <algorithm>

#include "model/ids.hpp"
#include "model/route_choice.hpp"
#include "net/pool.hpp"
#include "proxy/host.hpp"

namespace proxy {

namespace {

bool allowed(const model::Route& route, bool use_tailscale) {
    return use_tailscale || route.kind != model::RouteKind::tailscale;
}

}  // namespace

bool replayable(std::string_view method, bool has_body) {
    if (has_body) return false;
    const std::string upper = [&] {
        std::string s(method);
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    }();
    return upper == "GET" || upper == "HEAD" || upper == "OPTIONS";
}

std::vector<std::string> failover_order(const model::Machine& machine, const model::ProbeTable& probes,
                                        bool use_tailscale, const std::string& active_id) {
    // The active route goes first untested: being disabled, failing its probe or being barred by
    // use_tailscale does not remove it. Only the alternatives are filtered.
    std::vector<std::string> order{active_id};
    std::vector<std::pair<std::uint64_t, const model::Route*>> healthy;
    std::vector<const model::Route*> unprobed;
    for (const auto& route : machine.routes) {
        if (route.id == active_id || !route.enabled || !allowed(route, use_tailscale)) continue;
        auto probe = probes.find(route.origin);
        // A route whose last probe failed lands in neither list, so it is not tried as an
        // alternative.
        if (probe == probes.end())
            unprobed.push_back(&route);
        else if (probe->second.ok)
            healthy.emplace_back(model::route_score(route, probe->second), &route);
    }
    // Lower scores come first and equal ones keep list order: B 20, C 5, D 20 gives C, B, D.
    std::stable_sort(healthy.begin(), healthy.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [score, route] : healthy) order.push_back(route->id);
    for (const auto* route : unprobed) order.push_back(route->id);
    // With A active, that leaves A, C, B; D and the unprobed routes fall away.
    if (order.size() > 3) order.resize(3);
    return order;
}

Result<Plan> plan(Host& app, std::string_view machine_id, const std::string& active_id) {
    return app.read_store_and_probes([&](const model::Store& store, const model::ProbeTable& probes) -> Result<Plan> {
        const auto* machine = model::find_machine(store, machine_id);
        if (!machine) return fail("This machine was removed from the desk.");
        if (!model::find_route(*machine, active_id)) return fail(machine->name + " has no route selected.");
        Plan out{machine->name, machine->accept_origin, {}};
        for (const auto& id : failover_order(*machine, probes, store.use_tailscale, active_id)) {
            const model::Route* route = model::find_route(*machine, id);
            if (!route) continue;
            auto parsed = url::parse(route->origin);
            if (!parsed) {
                // An unusable address fails the plan only for the active route. An alternative is
                // skipped, and since the list was already cut to three, no fourth route takes its
                // place.
                if (id == active_id) return fail(route->origin + " is not a usable address.");
                continue;
            }
            auto trust = model::route_trust(*machine, *route);
            // Made before the trust is moved into the target on the next statement.
            std::string key = net::Pool::key(route->origin, trust);
            out.targets.push_back(
                Target{route->id, route->label, route->origin, std::move(trust), std::move(*parsed), std::move(key)});
        }
        return out;
    });
}

Result<std::shared_ptr<const Plan>> PlanCache::get(Host& app, std::string_view machine_id,
                                                   const std::string& active_id) {
    // Read before planning: if the store goes from 7 to 8 meanwhile, the plan is filed under 7 and
    // the next call builds again. Read afterwards, the number could pass an old plan off as
    // current.
    const std::uint64_t revision = app.revision();
    {
        std::lock_guard lock(mutex_);
        if (plan_ && revision_ == revision && active_id_ == active_id) return plan_;
    }
    // Planned without holding mutex_, so two callers may both build; each gets its own plan and
    // the last one stored stays.
    auto fresh = plan(app, machine_id, active_id);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    auto made = std::make_shared<const Plan>(std::move(*fresh));
    std::lock_guard lock(mutex_);
    revision_ = revision;
    active_id_ = active_id;
    plan_ = made;
    return made;
}

}  // namespace proxy
