#pragma once
// One browser request to a machine proxy: the checks, the plan, the attempts
// on each route, then the relay or the route-failure page.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/head.hpp"
#include "net/lane_clock.hpp"
#include "proxy/active_route.hpp"
#include "proxy/failover.hpp"
#include "proxy/plan.hpp"
#include "proxy/waits.hpp"
#include "result.hpp"

namespace proxy {

class Admission;

using namespace std::chrono_literals;

// Time limits of one exchange; tests shorten them.
struct Limits {
    std::chrono::steady_clock::duration request_head = 60s;
    std::chrono::steady_clock::duration connect = 5s;  // TCP, and again the TLS handshake
    std::chrono::steady_clock::duration pooled = 15s;  // a pooled connection, up to the answer head
    std::chrono::steady_clock::duration answer_head = 60s;
    // A request waiting this long for the route's answer head, counted from
    // when its body was sent, makes the route watcher check that route,
    // which may hang without refusing anything.
    std::chrono::steady_clock::duration stalled = 10s;
    // A browser that takes nothing of its answer this long is closed: it
    // would otherwise hold its permit for as long as it stays. A PC that
    // takes nothing of a request body this long has not answered in time.
    std::chrono::steady_clock::duration answer_write = 60s;
    // A request body ends with 408 when no byte comes for `body_idle`, or
    // when, past `body_grace` of waiting for it, it comes slower than
    // `body_rate` bytes a second.
    std::chrono::steady_clock::duration body_idle = 10s;
    std::chrono::steady_clock::duration body_grace = 20s;
    std::uint64_t body_rate = 500;
    // A request whose head has arrived waits this long for one of the
    // proxy's permits; then it is answered that the PC is busy.
    std::chrono::steady_clock::duration queued = 30s;
    // After an answer given before the browser's body was read (a refusal,
    // a PC's early answer), what it still sends is read and dropped this
    // long, so that closing does not reset the answer away.
    std::chrono::steady_clock::duration linger = 5s;
};

// A route's answer head and the connection it came on.
struct Answer {
    UpstreamReader upstream;
    net::Head head;
    bool early = false;  // came before the whole body was sent: the connection is never reused
    std::optional<Status> relayed;  // already relayed, while the body went on: how that ended
};

// Relays a final answer that came while the request body was still being
// sent, after the interim answers kept meanwhile; the body goes on to the
// PC while it runs.
using EarlyRelay = std::function<boost::asio::awaitable<Status>(const Target&, UpstreamReader&, net::Head,
                                                                 std::span<const net::Bytes> interims)>;

// Sends the request to one route: a pooled connection first when allowed,
// else a fresh one. Interim answers are passed to the browser on the way.
// A final answer that comes before the whole body was sent goes to `early`
// when given.
// The wait for the answer head ends early when the route in use leaves this
// route and the request may go elsewhere, or when the route watcher finds
// this route failing (`waits`; `planned` is the route in use when the
// request planned).
boost::asio::awaitable<std::expected<Answer, Failure>> attempt(Host& app, const net::Head& request,
                                                              ClientReader& client, const Target& target,
                                                              const std::optional<std::string>& accept_origin,
                                                              bool websocket, bool replayable,
                                                              const Limits& limits = {}, HeadWaits* waits = nullptr,
                                                              std::string_view planned = {},
                                                              net::LaneClock* clock = nullptr,
                                                              const EarlyRelay* early = nullptr);

// Serves the one request of an accepted browser connection, admitted to
// its proxy's permits once its head has arrived. A failure says which
// request it came in, by method and path.
boost::asio::awaitable<Status> handle(std::shared_ptr<Host> app, boost::asio::ip::tcp::socket connection,
                                      std::string machine_id, std::string base,
                                      std::shared_ptr<ActiveRoute> active, Limits limits,
                                      std::shared_ptr<PlanCache> plans, std::shared_ptr<HeadWaits> waits,
                                      std::shared_ptr<net::LaneClock> clock, Admission& admission);

}  // namespace proxy
