/*
 * Lists the peers of a Tailscale status, marking one as saved when a stored machine carries
 * exactly its DNS name; the machines are searched anew for each peer.
 */
#include "scan/peers.hpp"

#include <algorithm>

namespace scan {

std::vector<PeerRow> peer_rows(const tailscale::Status& status, const std::vector<model::Machine>& machines) {
    std::vector<PeerRow> rows;
    for (const auto& node : status.nodes) {
        if (node.is_self) continue;
        bool saved = std::any_of(machines.begin(), machines.end(),
                                 [&](const model::Machine& m) { return m.tailscale_dns == node.dns; });
        rows.push_back(PeerRow{node.dns, node.name, node.online, node.os, saved});
    }
    return rows;
}

}  // namespace scan
