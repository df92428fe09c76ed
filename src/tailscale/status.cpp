#include "tailscale/status.hpp"

#include <utility>

namespace tailscale {

Status Status::unavailable(std::string state) {
    Status s;
    s.installed = state != "missing";
    s.state = std::move(state);
    return s;
}

const Node* Status::self_node() const {
    for (const auto& node : nodes)
        if (node.is_self) return &node;
    return nullptr;
}

}  // namespace tailscale
