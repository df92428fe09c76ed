#pragma once
// What a discovery pass probes, and what the answers say about which machine
// each origin belongs to.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/merge.hpp"
#include "model/records.hpp"
#include "net/trust.hpp"
#include "tailscale/status.hpp"

namespace scan {

struct Candidate {
    std::string origin;
    net::Trust trust;

    bool operator==(const Candidate&) const = default;
};

// An ordered list with no origin twice: the first entry for an origin keeps
// its place and its trust, and an empty origin is never added.
class CandidateList {
public:
    void add(std::string origin, net::Trust trust);
    const std::vector<Candidate>& items() const { return items_; }

private:
    std::vector<Candidate> items_;
    std::set<std::string, std::less<>> seen_;
};

// Saved routes (Tailscale ones only while Tailscale runs), the two local
// ports, the extra public origins, then the tailnet's names and this
// computer's Tailscale addresses while Tailscale runs.
std::vector<Candidate> candidates(const model::Store& store, const tailscale::Status& status,
                                  const std::vector<std::string>& public_origins);

// Probe results in candidate order, one per origin.
using Results = std::vector<std::pair<std::string, model::Probe>>;

inline constexpr const char* tailscale_not_running = "Tailscale is not running";

// While Tailscale is down its saved routes are not probed; each gets a failed
// result unless another route with the same origin answered for it.
void add_tailscale_failures(Results& results, const model::Store& store, const tailscale::Status& status);

// One hit per answering origin, in result order.
std::vector<model::Hit> hits_from(const Results& results, const tailscale::Status& status);

}  // namespace scan
