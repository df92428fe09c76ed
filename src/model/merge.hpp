#pragma once
// Folding what a discovery pass found into the saved machines.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace model {

// One origin that answered a discovery probe, and the machine it belongs to.
struct Hit {
    std::string origin;  // exactly as probed
    std::string label;
    // "self", "public", "ts:{dns or origin}" or "host:{origin}".
    std::string group_key;
    std::string name;  // for a machine this hit creates
    std::optional<std::string> tailscale_dns;
    RouteKind kind = RouteKind::custom;

    bool operator==(const Hit&) const = default;
};

// The store's hidden origins and Tailscale names.
using HiddenSet = std::set<std::string, std::less<>>;

// A new enabled route for the hit, with certificate checks on.
Route route_from_hit(const Hit& hit);

// Each hit in order joins the first machine it belongs to (by Tailscale name,
// group key or route origin) or becomes a new machine. Hidden hits and a
// machine's dismissed origins are passed over; names and keys already set are
// kept. New machines have local_port 0.
void merge_discoveries(std::vector<Machine>& machines, const std::vector<Hit>& hits, const HiddenSet& hidden);

}  // namespace model
