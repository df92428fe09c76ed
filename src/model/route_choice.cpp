/*
 * Decides which certificate a route must show and which route to use. choose() tries the user's
 * pinned route first and falls back to best(), which ranks the usable routes by score. Both rely
 * on route_usable(), so a route without a probe is never chosen.
 */
#include "model/route_choice.hpp"

#include <utility>

#include "model/ids.hpp"
#include "model/origin.hpp"

namespace model {

std::string_view reason_text(ChoiceReason reason) {
    switch (reason) {
        case ChoiceReason::pinned: return "pinned";
        case ChoiceReason::pin_skipped: return "pin_skipped";
        case ChoiceReason::auto_: break;
    }
    return "auto";
}

const Machine* find_machine(const Store& store, std::string_view id) {
    for (const Machine& machine : store.machines)
        if (machine.id == id) return &machine;
    return nullptr;
}

Machine* find_machine(Store& store, std::string_view id) {
    // as_const picks the const overload; without it this function would call itself. Casting back
    // is allowed because the store came in non-const.
    return const_cast<Machine*>(find_machine(std::as_const(store), id));
}

std::optional<std::string> certificate_pin(const Machine& machine) {
    if (machine.lan_pin && valid_pin(*machine.lan_pin)) return machine.lan_pin;
    // The store reader accepts any text as a pin, so its form is checked here at use.
    if (machine.relay && valid_pin(machine.relay->pin)) return machine.relay->pin;
    return std::nullopt;
}

Trust route_trust(const Machine& machine, const Route& route) {
    // A same-Wi-Fi address could be anyone on that network, so the user's
    // "trust this certificate" never applies to it.
    if (same_wifi(route.origin)) {
        if (auto pin = certificate_pin(machine)) return Trust::pinned(std::move(*pin));
        return Trust::verified();
    }
    return route.insecure_tls ? Trust::any_cert() : Trust::verified();
}

bool route_usable(const Route& route, const ProbeTable& probes, bool use_tailscale) {
    if (!route.enabled) return false;
    if (route.kind == RouteKind::tailscale && !use_tailscale) return false;
    auto probe = probes.find(route.origin);
    return probe != probes.end() && probe->second.ok;
}

std::uint64_t route_score(const Route& route, const Probe& probe) {
    // A local route on :9091 with 5 ms scores 5. A public one on another port with 20 ms scores 20
    // + 1 + 80 + 1,000,000 = 1,000,101.
    std::uint64_t score = probe.latency_ms;
    if (!route.origin.ends_with(":9091")) score += 1;
    if (route.kind == RouteKind::public_) score += 80;
    if (route.kind != RouteKind::local) score += 1'000'000;
    return score;
}

std::optional<std::string> best(const std::vector<Route>& routes, const ProbeTable& probes, bool use_tailscale) {
    const Route* kept = nullptr;
    std::uint64_t kept_score = 0;
    for (const Route& route : routes) {
        if (!route_usable(route, probes, use_tailscale)) continue;
        // route_usable() has found this probe, so the iterator is valid.
        std::uint64_t score = route_score(route, probes.find(route.origin)->second);
        // The strict comparison keeps the earlier route on a tie.
        if (!kept || score < kept_score) {
            kept = &route;
            kept_score = score;
        }
    }
    if (!kept) return std::nullopt;
    return kept->id;
}

std::optional<Choice> choose(const Machine& machine, const ProbeTable& probes, bool use_tailscale) {
    ChoiceReason reason = ChoiceReason::auto_;
    if (machine.pin && !machine.routes.empty()) {
        // A pin that names no route of this machine leaves the reason at auto_.
        if (const Route* pinned = find_route(machine, *machine.pin)) {
            if (route_usable(*pinned, probes, use_tailscale)) return Choice{pinned->id, ChoiceReason::pinned};
            reason = ChoiceReason::pin_skipped;
        }
    }
    auto id = best(machine.routes, probes, use_tailscale);
    if (!id) return std::nullopt;
    return Choice{std::move(*id), reason};
}

}  // namespace model
