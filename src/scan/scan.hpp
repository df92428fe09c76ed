#pragma once
// The working half of a discovery pass: Tailscale status, probes of every
// candidate at once, and the hits.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/merge.hpp"
#include "model/records.hpp"
#include "net/tls.hpp"
#include "net/trust.hpp"
#include "scan/candidates.hpp"
#include "tailscale/status.hpp"

namespace scan {

// Health-checks one origin; always gives a probe.
using Prober = std::function<boost::asio::awaitable<model::Probe>(std::string origin, net::Trust trust, net::Tls tls)>;

struct Outcome {
    tailscale::Status status;
    Results results;
    std::vector<model::Hit> hits;
};

// Probes every candidate in parallel with `prober` (the health probe when
// empty). Copies of `tls` share its set-ups, so pinned configurations made
// here serve the caller afterwards. Never fails.
boost::asio::awaitable<Outcome> scan(model::Store store, net::Tls tls, Prober prober);

}  // namespace scan
