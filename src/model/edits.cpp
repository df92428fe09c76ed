/*
 * Applies the user's edits to a Store in memory, finding machines and routes by id, origin or
 * Tailscale name. Two lists tie these edits to merge_discoveries: deleting a route puts its origin
 * in the machine's dismissed list, deleting a machine fills the store's hidden list, and adding an
 * address by hand takes it out of both again. The edits that return a Status or Result look up
 * their target before they change it. No lock is taken here, so a store shared between threads
 * needs one around each call.
 */
#include "model/edits.hpp"

#include <algorithm>
#include <utility>

#include "model/ids.hpp"
#include "model/origin.hpp"
#include "model/ports.hpp"
#include "model/route_choice.hpp"
#include "sys/text.hpp"

namespace model {

namespace {

// The pointer aims into store.machines, so use it before a machine is added or erased.
Result<Machine*> machine_of(Store& store, std::string_view id) {
    if (auto* machine = find_machine(store, id)) return machine;
    return fail("That machine is not on the desk.");
}

Result<Route*> route_of(Machine& machine, std::string_view id) {
    if (auto* route = find_route(machine, id)) return route;
    return fail("That route is not on this machine.");
}

// The route of the machine, each missing one with its message.
Result<Route*> route_of(Store& store, std::string_view id, std::string_view route_id) {
    auto machine = machine_of(store, id);
    if (!machine) return fail(std::move(machine.error()));
    return route_of(**machine, route_id);
}

// `text` must not view an element of `list`, because erase_if moves the strings while it is still
// comparing.
void erase_all(std::vector<std::string>& list, std::string_view text) {
    std::erase_if(list, [&](const std::string& s) { return s == text; });
}

bool has_origin(const Machine& machine, std::string_view origin) {
    return std::any_of(machine.routes.begin(), machine.routes.end(),
                       [&](const Route& r) { return r.origin == origin; });
}

// A machine with one route; the machine's id is made before the route's.
Machine new_machine(std::string name, const std::string& origin, RouteKind kind) {
    Machine m;
    m.id = fresh_id();
    m.name = std::move(name);
    m.routes.push_back(new_route(origin, kind));
    return m;
}

}  // namespace

void push_hidden(std::vector<std::string>& list, const std::string& text) {
    if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
    list.push_back(text);
}

Status rename_machine(Store& store, std::string_view id, std::string_view name) {
    auto machine = machine_of(store, id);
    if (!machine) return fail(std::move(machine.error()));
    (*machine)->name = sanitize_name(name);
    return {};
}

Status set_pin(Store& store, std::string_view id, const std::optional<std::string>& route_id) {
    auto machine = machine_of(store, id);
    if (!machine) return fail(std::move(machine.error()));
    if (route_id) {
        // Checked before the assignment, so that an unknown route id leaves the earlier pin in
        // place.
        if (auto route = route_of(**machine, *route_id); !route) return fail(std::move(route.error()));
    }
    (*machine)->pin = route_id;
    return {};
}

Status set_route_enabled(Store& store, std::string_view id, std::string_view route_id, bool enabled) {
    auto route = route_of(store, id, route_id);
    if (!route) return fail(std::move(route.error()));
    (*route)->enabled = enabled;
    return {};
}

Status set_accept_origin(Store& store, std::string_view id, std::optional<std::string> origin) {
    auto machine = machine_of(store, id);
    if (!machine) return fail(std::move(machine.error()));
    (*machine)->accept_origin = std::move(origin);
    return {};
}

Status delete_route(Store& store, std::string_view id, std::string_view route_id) {
    auto machine = machine_of(store, id);
    if (!machine) return fail(std::move(machine.error()));
    auto& m = **machine;
    auto it = std::find_if(m.routes.begin(), m.routes.end(), [&](const Route& r) { return r.id == route_id; });
    if (it == m.routes.end()) return fail("That route is not on this machine.");
    // Taken out first, because the erase destroys the route. `route_id` is read once more after
    // the erase, so it must not view the id inside that route.
    std::string origin = std::move(it->origin);
    m.routes.erase(it);
    if (m.pin == route_id) m.pin.reset();
    push_hidden(m.dismissed, origin);
    return {};
}

Status delete_machine(Store& store, std::string_view id) {
    auto it = std::find_if(store.machines.begin(), store.machines.end(), [&](const Machine& m) { return m.id == id; });
    if (it == store.machines.end()) return fail("That machine is not on the desk.");
    // Moved out so that its name and routes outlive the erase and can still be listed as hidden.
    Machine gone = std::move(*it);
    store.machines.erase(it);
    // The Tailscale name is hidden as well as the origins, so a hit carrying that name is passed
    // over even at an origin the machine never had.
    if (gone.tailscale_dns) push_hidden(store.hidden, *gone.tailscale_dns);
    for (const auto& route : gone.routes) push_hidden(store.hidden, route.origin);
    return {};
}

Result<std::string> trust_route(Store& store, std::string_view id, std::string_view route_id) {
    auto route = route_of(store, id, route_id);
    if (!route) return fail(std::move(route.error()));
    if (same_wifi((*route)->origin))
        return fail(
            "A same-Wi-Fi address accepts only the PC's own certificate, the one its pairing link names. "
            "Pair again with a new link from that PC.");
    (*route)->insecure_tls = true;
    return (*route)->origin;
}

Status add_route(Store& store, std::string_view id, const std::string& origin, RouteKind kind) {
    erase_all(store.hidden, origin);
    auto machine = machine_of(store, id);
    if (!machine) return fail(std::move(machine.error()));
    auto& m = **machine;
    // Lifts the dismissal that delete_route leaves behind.
    erase_all(m.dismissed, origin);
    if (!has_origin(m, origin)) m.routes.push_back(new_route(origin, kind));
    return {};
}

void add_machine(Store& store, const std::string& origin, RouteKind kind, std::string_view name) {
    const std::string named =
        sys::trim(name).empty() ? sanitize_name(name_from_origin(origin)) : sanitize_name(name);
    erase_all(store.hidden, origin);
    for (auto& m : store.machines) {
        if (!has_origin(m, origin)) continue;
        erase_all(m.dismissed, origin);
        // "Machine" is what sanitize_name and name_from_origin give when they have nothing better,
        // so it may be replaced; other names are kept.
        if (m.name == "Machine") m.name = named;
        return;
    }
    // Reached only when no machine has the origin. A machine of the same name that already has
    // routes may be a different PC, so it is not joined.
    for (auto& m : store.machines) {
        if (m.name == named && m.routes.empty()) {
            m.routes.push_back(new_route(origin, kind));
            return;
        }
    }
    store.machines.push_back(new_machine(named, origin, kind));
    // The paths that return earlier add no machine and skip this step.
    assign_ports(store.machines);
}

std::string add_peer(Store& store, const std::string& dns, std::string_view display) {
    std::string origin = "https://" + dns;
    // Either entry alone would make merge_discoveries pass the peer over, so both go.
    std::erase_if(store.hidden, [&](const std::string& s) { return s == dns || s == origin; });
    for (auto& m : store.machines) {
        // A machine without a Tailscale name compares unequal here, whatever `dns` holds.
        if (m.tailscale_dns != dns) continue;
        erase_all(m.dismissed, origin);
        if (!has_origin(m, origin)) m.routes.push_back(new_route(origin, RouteKind::tailscale));
        return origin;
    }
    auto m = new_machine(sanitize_name(display), origin, RouteKind::tailscale);
    m.tailscale_dns = dns;
    // The same form as a discovery hit's group key, so that later hits for this peer join this
    // machine.
    m.group_key = "ts:" + dns;
    store.machines.push_back(std::move(m));
    assign_ports(store.machines);
    return origin;
}

}  // namespace model
