/*
 * Builds the ordered list of origins to probe, then turns the probe results into hits grouped by
 * the machine they seem to belong to. The Tailscale status steers both ends: it decides which
 * origins are listed, and later which node a host is matched to. In between, saved routes left out
 * because Tailscale was down come back as failed results.
 */
#include "scan/candidates.hpp"

#include <algorithm>

#include "model/origin.hpp"
#include "model/route_choice.hpp"

namespace scan {

namespace {

// What hits_from needs to know about this computer's own node.
struct Own {
    const tailscale::Node* node = nullptr;
    std::string name = "This computer";
    std::optional<std::string> dns;

    // Without an own node the defaults stay, so hits are still grouped under "self", named "This
    // computer" and without a DNS name.
    explicit Own(const tailscale::Status& status) : node(status.self_node()) {
        if (!node) return;
        if (!node->name.empty()) name = node->name;
        if (!node->dns.empty()) dns = node->dns;
    }

    model::Hit hit(model::Hit h) const {
        h.group_key = "self";
        h.name = name;
        h.tailscale_dns = dns;
        return h;
    }
};

model::Hit tailscale_hit(model::Hit hit, const std::optional<std::string>& host, const tailscale::Status& status,
                         const Own& own) {
    // A DNS name must match a node exactly. Addresses are compared with this computer's node only,
    // so a saved route to a peer's address falls through to a group of its own, keyed by its whole
    // origin.
    if (host) {
        auto node = std::find_if(status.nodes.begin(), status.nodes.end(),
                                 [&](const tailscale::Node& n) { return n.dns == *host; });
        if (node != status.nodes.end()) {
            if (node->is_self) return own.hit(std::move(hit));
            hit.group_key = "ts:" + node->dns;
            hit.name = node->name;
            hit.tailscale_dns = node->dns;
            return hit;
        }
        if (own.node && std::find(own.node->ips.begin(), own.node->ips.end(), *host) != own.node->ips.end())
            return own.hit(std::move(hit));
    }
    hit.group_key = "ts:" + hit.origin;
    hit.name = model::name_from_origin(hit.origin);
    return hit;
}

}  // namespace

void CandidateList::add(std::string origin, net::Trust trust) {
    if (origin.empty() || seen_.contains(origin)) return;
    // The set takes its copy before the next line moves the string away.
    seen_.insert(origin);
    items_.push_back(Candidate{std::move(origin), std::move(trust)});
}

std::vector<Candidate> candidates(const model::Store& store, const tailscale::Status& status,
                                  const std::vector<std::string>& public_origins) {
    CandidateList list;
    // Saved routes go first because the first entry for an origin wins: a saved route to a node's
    // name keeps its own trust, and the plain verified entry added for that node below is dropped.
    for (const auto& machine : store.machines)
        for (const auto& route : machine.routes) {
            if (route.kind == model::RouteKind::tailscale && !status.running) continue;
            list.add(route.origin, model::route_trust(machine, route));
        }
    list.add("http://127.0.0.1:9090", net::Trust::verified());
    list.add("http://127.0.0.1:9091", net::Trust::verified());
    for (const auto& origin : public_origins) list.add(origin, net::Trust::verified());
    if (status.running) {
        for (const auto& node : status.nodes) {
            if (node.dns.empty()) continue;
            // This computer is listed even when its node is not marked online; peers must be
            // online.
            if (node.is_self || node.online) list.add("https://" + node.dns, net::Trust::verified());
            if (!node.is_self) continue;
            for (const auto& ip : node.ips) {
                list.add("http://" + ip + ":9090", net::Trust::verified());
                list.add("http://" + ip + ":9091", net::Trust::verified());
            }
        }
    }
    return list.items();
}

void add_tailscale_failures(Results& results, const model::Store& store, const tailscale::Status& status) {
    if (status.running) return;
    for (const auto& machine : store.machines)
        for (const auto& route : machine.routes) {
            if (route.kind != model::RouteKind::tailscale) continue;
            // Entries appended here count too, so two machines sharing one saved origin get a
            // single failed result.
            bool known = std::any_of(results.begin(), results.end(),
                                     [&](const auto& entry) { return entry.first == route.origin; });
            if (known) continue;
            results.emplace_back(route.origin, model::Probe{.ok = false,
                                                            .latency_ms = 0,
                                                            .error = std::string(tailscale_not_running),
                                                            .version = std::nullopt,
                                                            .tls_error = false});
        }
}

std::vector<model::Hit> hits_from(const Results& results, const tailscale::Status& status) {
    const Own own(status);
    // Settled before the loop because a saved public route can come ahead of the local ports in
    // the results.
    bool local_answered = std::any_of(results.begin(), results.end(), [](const auto& entry) {
        return entry.second.ok && model::guess_kind(entry.first) == model::RouteKind::local;
    });

    std::vector<model::Hit> hits;
    for (const auto& [origin, probe] : results) {
        if (!probe.ok) continue;
        model::Hit hit;
        hit.origin = origin;
        hit.kind = model::guess_kind(origin);
        hit.label = model::default_label(hit.kind, origin);
        auto host = model::origin_host(origin);
        switch (hit.kind) {
            case model::RouteKind::local: hit = own.hit(std::move(hit)); break;
            case model::RouteKind::tailscale: hit = tailscale_hit(std::move(hit), host, status, own); break;
            case model::RouteKind::public_:
                // An answering local port makes every public origin count as this computer's.
                // Otherwise they all share the group "public", each named after its own host.
                if (local_answered) {
                    hit = own.hit(std::move(hit));
                } else {
                    hit.group_key = "public";
                    hit.name = host ? *host : "Public";
                }
                break;
            case model::RouteKind::lan:
            case model::RouteKind::custom:
                // The key holds the whole origin, so one LAN host answering on ports 9090 and 9091
                // gives two groups.
                hit.group_key = "host:" + origin;
                hit.name = model::name_from_origin(origin);
                break;
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace scan
