#pragma once
// The Tailscale peers as the desk page lists them.

#include <string>
#include <vector>

#include "model/records.hpp"
#include "tailscale/status.hpp"

namespace scan {

struct PeerRow {
    std::string dns;
    std::string name;
    bool online = false;
    std::string os;
    bool saved = false;  // some machine's tailscale_dns is this peer's name

    bool operator==(const PeerRow&) const = default;
};

// Every node but this computer's, in status order.
std::vector<PeerRow> peer_rows(const tailscale::Status& status, const std::vector<model::Machine>& machines);

}  // namespace scan
