#pragma once
// Which certificate a route must present, and which route to use now, decided
// from the store and the probe table alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "model/trust.hpp"

namespace model {

enum class ChoiceReason { pinned, auto_, pin_skipped };

// "pinned", "auto", "pin_skipped".
std::string_view reason_text(ChoiceReason reason);

struct Choice {
    std::string route_id;
    ChoiceReason reason = ChoiceReason::auto_;

    bool operator==(const Choice&) const = default;
};

// The first machine whose id equals `id`, or null.
const Machine* find_machine(const Store& store, std::string_view id);
Machine* find_machine(Store& store, std::string_view id);

// The machine's certificate pin: a valid `lan_pin`, else a valid relay peer pin.
std::optional<std::string> certificate_pin(const Machine& machine);

Trust route_trust(const Machine& machine, const Route& route);

// Enabled, probed ok, and not a Tailscale route while Tailscale is off.
bool route_usable(const Route& route, const ProbeTable& probes, bool use_tailscale);

// Lower is better: latency, then small penalties that keep local routes first,
// the daemon port ahead and public routes behind.
std::uint64_t route_score(const Route& route, const Probe& probe);

// The id of the usable route with the lowest score; the earlier one on a tie.
std::optional<std::string> best(const std::vector<Route>& routes, const ProbeTable& probes, bool use_tailscale);

// The pinned route while it is usable, else the best one; nothing when no
// route is usable.
std::optional<Choice> choose(const Machine& machine, const ProbeTable& probes, bool use_tailscale);

}  // namespace model
