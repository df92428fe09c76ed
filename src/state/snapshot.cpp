/*
 * Turns the desk's state into one JSON object. App::snapshot() reads the store, probes, Tailscale
 * status and proxies within a single with_all call and builds the whole answer there. Each machine
 * goes through machine_json(), which adds its routes with their latest probes, the route that
 * would be chosen now and, when it has a proxy, the live session. Missing values appear as null,
 * so the set of keys stays the same.
 */
#include "state/snapshot.hpp"


#include "model/ids.hpp"
#include "model/origin.hpp"
#include "model/route_choice.hpp"
#include "scan/peers.hpp"
#include "state/proxies.hpp"

namespace state {

using nlohmann::json;

namespace {

// The conditional needs both branches to be json; an empty string stays "" and only an absent one
// becomes null.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json probe_json(const model::Probe& probe) {
    return json{
        {"error", optional_text(probe.error)},
        {"latency_ms", probe.latency_ms},
        {"ok", probe.ok},
        {"tls_error", probe.tls_error},
        {"version", optional_text(probe.version)},
    };
}

// The TLS fields come from the trust worked out for this machine and route together, not from the
// route alone. A route whose origin has no entry in the table gets a null probe, which differs
// from a probe that failed.
json route_json(const model::Machine& machine, const model::Route& route, const model::ProbeTable& probes) {
    auto trust = model::route_trust(machine, route);
    auto probe = probes.find(route.origin);
    return json{
        {"enabled", route.enabled},
        {"id", route.id},
        {"insecure_tls", trust.is_any_cert()},
        {"kind", model::kind_text(route.kind)},
        {"label", route.label},
        {"origin", route.origin},
        {"pinned", trust.pin() != nullptr},
        {"probe", probe == probes.end() ? json(nullptr) : probe_json(probe->second)},
        {"same_wifi", model::same_wifi(route.origin)},
    };
}

// A notice keeps route ids, and a route may be deleted after the switch it tells of, so a missing
// one still needs a text.
std::string label_of(const model::Machine& machine, const std::string& route_id) {
    if (const auto* route = model::find_route(machine, route_id)) return route->label;
    return "a removed route";
}

json tailscale_json(const tailscale::Status& status) {
    // The own node may be absent; the addresses then become an empty array, so a reader can loop
    // over them without a null check, while the name becomes null.
    const auto* self = status.self_node();
    return json{
        {"backend", status.state},
        {"installed", status.installed},
        {"running", status.running},
        {"self_ips", self ? json(self->ips) : json::array()},
        {"self_name", self ? json(self->name) : json(nullptr)},
    };
}

json peers_json(const tailscale::Status& status, const std::vector<model::Machine>& machines) {
    json rows = json::array();
    // The machines are passed along with the status because each row also says whether that peer
    // is already saved.
    for (const auto& row : scan::peer_rows(status, machines))
        rows.push_back(json{{"dns", row.dns}, {"name", row.name}, {"online", row.online}, {"os", row.os},
                            {"saved", row.saved}});
    return rows;
}

}  // namespace

json machine_json(const model::Machine& machine, const model::ProbeTable& probes, bool use_tailscale,
                  const ProxySlot* slot) {
    json routes = json::array();
    for (const auto& route : machine.routes) routes.push_back(route_json(machine, route, probes));

    json choice = nullptr;
    // Worked out afresh from the current probes, so it can differ from session_route, which is the
    // route the proxy has active.
    if (auto chosen = model::choose(machine, probes, use_tailscale))
        choice = json{{"reason", model::reason_text(chosen->reason)}, {"route_id", chosen->route_id}};

    json session = nullptr, session_route = nullptr, notice = nullptr;
    // Without a proxy, the session, its route and the notice all stay null.
    if (slot) {
        session = session_url(slot->port);
        session_route = slot->active->get();
        if (auto n = slot->active->notice())
            notice = json{{"at_ms", n->at_ms}, {"detail", n->detail}, {"from", label_of(machine, n->from)},
                          {"to", label_of(machine, n->to)}};
    }
    return json{
        {"accept_origin", optional_text(machine.accept_origin)},
        {"browser_access", machine.relay.has_value()},
        {"choice", std::move(choice)},
        {"id", machine.id},
        {"local_port", machine.local_port},
        {"name", machine.name},
        {"notice", std::move(notice)},
        {"pin", optional_text(machine.pin)},
        {"routes", std::move(routes)},
        {"session", std::move(session)},
        {"session_route", std::move(session_route)},
        {"tailscale_dns", optional_text(machine.tailscale_dns)},
    };
}

json App::snapshot() {
    return with_all([&](const model::Store& store, const model::ProbeTable& probes,
                        const tailscale::Status& status, const ProxySlots& proxies) {
        json machines = json::array();
        for (const auto& machine : store.machines) {
            auto slot = proxies.find(machine.id);
            // The pointer refers into the proxies map and is used only inside this callback, so it
            // must not be kept beyond it.
            machines.push_back(
                machine_json(machine, probes, store.use_tailscale, slot == proxies.end() ? nullptr : &slot->second));
        }
        json lan_pcs = json::array();
        for (const auto& found : lan_->list())
            lan_pcs.push_back(
                json{{"hid", found.hid}, {"name", found.name}, {"origin", found.origin}, {"pin", found.pin}});
        return json{
            {"lan_pcs", std::move(lan_pcs)},
            {"machines", std::move(machines)},
            {"ok", true},
            {"pair_wait", optional_text(pair_wait())},
            {"peers", peers_json(status, store.machines)},
            {"pending_link", optional_text(pending_link())},
            {"scanning", scanning.load()},
            {"tailscale", tailscale_json(status)},
            {"update", optional_text(update())},
            {"use_tailscale", store.use_tailscale},
        };
    });
}

}  // namespace state
