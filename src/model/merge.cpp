/*
 * Adds discovery hits to the saved machines, one hit at a time and in order. A hit is first tested
 * against the hidden set, then matched by belongs, and ends as a new machine, a new route or no
 * route at all. Running the same hits again adds nothing, because their origins are then found.
 */
#include "model/merge.hpp"

#include <algorithm>

#include "model/ids.hpp"

namespace model {

namespace {

bool has_origin(const Machine& machine, const std::string& origin) {
    return std::any_of(machine.routes.begin(), machine.routes.end(),
                       [&](const Route& r) { return r.origin == origin; });
}

bool belongs(const Machine& machine, const Hit& hit) {
    // Without the first test, a hit with no Tailscale name would equal any machine that has none.
    if (hit.tailscale_dns && machine.tailscale_dns == hit.tailscale_dns) return true;
    if (machine.group_key == hit.group_key) return true;
    return has_origin(machine, hit.origin);
}

bool hidden_hit(const Hit& hit, const HiddenSet& hidden) {
    return hidden.contains(hit.origin) || (hit.tailscale_dns && hidden.contains(*hit.tailscale_dns));
}

}  // namespace

Route route_from_hit(const Hit& hit) {
    Route route;
    route.id = fresh_id();
    route.label = hit.label;
    route.origin = hit.origin;
    route.kind = hit.kind;
    route.enabled = true;
    route.insecure_tls = false;
    return route;
}

void merge_discoveries(std::vector<Machine>& machines, const std::vector<Hit>& hits, const HiddenSet& hidden) {
    for (const Hit& hit : hits) {
        if (hidden_hit(hit, hidden)) continue;
        auto found = std::find_if(machines.begin(), machines.end(), [&](const Machine& m) { return belongs(m, hit); });
        if (found == machines.end()) {
            Machine machine;
            machine.id = fresh_id();
            machine.name = hit.name;
            machine.tailscale_dns = hit.tailscale_dns;
            machine.group_key = hit.group_key;
            machine.routes.push_back(route_from_hit(hit));
            // Later hits see this machine: two hits with one new group key and different origins
            // give one machine with two routes.
            machines.push_back(std::move(machine));
            continue;
        }
        Machine& machine = *found;
        // Filled in before the checks below, so even a hit at a dismissed origin can supply a
        // missing name or key.
        if (!machine.tailscale_dns) machine.tailscale_dns = hit.tailscale_dns;
        if (!machine.group_key) machine.group_key = hit.group_key;
        if (has_origin(machine, hit.origin)) continue;
        if (std::find(machine.dismissed.begin(), machine.dismissed.end(), hit.origin) != machine.dismissed.end())
            continue;
        machine.routes.push_back(route_from_hit(hit));
    }
}

}  // namespace model
