#pragma once
// The saved desk: machines, their routes, and the probe of an origin.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/relay_peer.hpp"

namespace model {

enum class RouteKind { local, tailscale, lan, public_, custom };

// "local", "tailscale", "lan", "public", "custom".
std::string_view kind_text(RouteKind kind);
std::optional<RouteKind> kind_from_text(std::string_view text);

struct Route {
    std::string id;
    RouteKind kind = RouteKind::custom;
    std::string label;
    std::string origin;
    bool enabled = true;
    bool insecure_tls = false;

    bool operator==(const Route&) const = default;
};

struct Machine {
    std::string id;
    std::string name;
    std::optional<std::string> tailscale_dns;
    std::optional<std::string> group_key;
    std::optional<std::string> pin;  // id of the route the user pinned
    std::optional<std::string> accept_origin;
    std::uint16_t local_port = 0;
    std::vector<std::string> dismissed;
    std::optional<RelayPeer> relay;
    std::optional<std::string> lan_pin;  // certificate pin for same-Wi-Fi routes
    std::vector<Route> routes;

    bool operator==(const Machine&) const = default;
};

struct Store {
    std::uint32_t version = 1;
    bool use_tailscale = true;
    std::vector<std::string> hidden;
    std::vector<Machine> machines;

    bool operator==(const Store&) const = default;
};

struct Probe {
    bool ok = false;
    std::uint32_t latency_ms = 0;
    std::optional<std::string> error;
    std::optional<std::string> version;
    bool tls_error = false;

    bool operator==(const Probe&) const = default;
};

// Origin to the newest probe of it.
using ProbeTable = std::map<std::string, Probe, std::less<>>;

}  // namespace model
