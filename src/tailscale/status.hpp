#pragma once
// The Tailscale state as the desk last read it from the `tailscale` command.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tailscale {

struct Node {
    std::string dns;  // DNS name without trailing dots; empty only for this computer's node
    std::string name;
    std::string os;
    std::vector<std::string> ips;  // IPv4 addresses only, in reported order
    bool online = false;
    bool is_self = false;

    bool operator==(const Node&) const = default;
};

struct Status {
    // The backend state as reported, or the desk's own: "missing", "error",
    // "timeout", "no-json", "starting".
    std::string state;
    std::vector<Node> nodes;  // this computer's node first when known
    bool installed = true;
    bool running = false;

    // No nodes, not running; installed unless the state is "missing".
    static Status unavailable(std::string state);
    // What the desk shows before its first discovery pass.
    static Status starting() { return unavailable("starting"); }

    // The first node marked as this computer, or null.
    const Node* self_node() const;

    bool operator==(const Status&) const = default;
};

// One node of `tailscale status --json` as printed: members named as the
// command names them, each absent when missing or null.
struct RawNode {
    std::optional<std::string> DNSName;
    std::optional<std::string> HostName;
    std::optional<bool> Online;
    std::optional<std::string> OS;
    std::optional<std::vector<std::string>> TailscaleIPs;

    bool operator==(const RawNode&) const = default;
};

// The node the desk keeps, or nothing for a peer without a DNS name. This
// computer's node counts as online while Tailscale runs.
std::optional<Node> node_from(const RawNode& raw, bool is_self, bool running);

// The command's standard output read strictly: unknown members are ignored,
// a member given twice or of the wrong type is an error, and so is anything
// after the JSON. A peer that does not read is dropped alone.
Result<Status> parse_status(std::string_view output);

}  // namespace tailscale
