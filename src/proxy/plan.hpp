#pragma once
// What one proxied request may try: the routes of its machine, in failover
// order, copied out of the store so no lock is held while they are used.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "model/records.hpp"
#include "net/reader.hpp"
#include "net/start_line.hpp"
#include "net/trust.hpp"
#include "net/upstream.hpp"
#include "result.hpp"
#include "url/url.hpp"

namespace proxy {

class Host;

using ClientReader = net::Reader<boost::asio::ip::tcp::socket>;
using UpstreamReader = net::Reader<net::Upstream>;

// One route a request may try.
struct Target {
    std::string id;
    std::string label;
    std::string origin;
    net::Trust trust;
    url::Url url;
    std::string pool_key;
};

struct Plan {
    std::string name;
    std::optional<std::string> accept_origin;
    std::vector<Target> targets;  // at most 3; the route in use first
};

using net::request_method;
using net::request_target;

// GET, HEAD or OPTIONS (any case) without a body: may go to another route
// after it may have reached a PC, and may use a pooled connection.
bool replayable(std::string_view method, bool has_body);

// At most three route ids: the active one whatever it names, then healthy
// routes by score, then never-probed ones in list order.
std::vector<std::string> failover_order(const model::Machine& machine, const model::ProbeTable& probes,
                                        bool use_tailscale, const std::string& active_id);

// The plan under the store and probe-table locks, or the message for the
// route-failure page.
Result<Plan> plan(Host& app, std::string_view machine_id, const std::string& active_id);

// The last plan of one machine, given again while the store, the probe table
// and the route in use stay as they were: most requests then skip the locks
// and the parsing. One per lane, so its own lock is rarely contended.
class PlanCache {
public:
    Result<std::shared_ptr<const Plan>> get(Host& app, std::string_view machine_id,
                                            const std::string& active_id);

private:
    std::mutex mutex_;
    std::uint64_t revision_ = 0;
    std::string active_id_;
    std::shared_ptr<const Plan> plan_;
};

}  // namespace proxy
