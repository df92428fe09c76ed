#pragma once
// The Tailscale state as the desk last read it from the `tailscale` command.

#include <string>
#include <vector>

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

}  // namespace tailscale
