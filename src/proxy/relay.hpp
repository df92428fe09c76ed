#pragma once
// Passes a route's answer to the browser, and pipes upgraded connections.

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/head.hpp"
#include "net/lane_clock.hpp"
#include "proxy/active_route.hpp"
#include "proxy/plan.hpp"
#include "result.hpp"

namespace proxy {

// An interim (1xx, not 101) answer head as the browser gets it.
net::Bytes interim_head(const net::Head& answer);

// A browser that takes nothing of the answer for `write_limit` is closed and
// dropped without a word, like one that went away; so is one found closed
// by its peer while the body is relayed, whose route connection is closed
// too. An upgraded connection, once its 101 is out, has neither: it reads
// both sides itself. `clock` may be null. `reusable`
// false keeps the route's connection out of the pool whatever the answer says.
// `interims` go to the browser first.
boost::asio::awaitable<Status> relay(Host& app, ClientReader& client, const net::Head& request,
                                     const Target& target, std::string_view base, bool websocket,
                                     std::shared_ptr<ActiveRoute> active, UpstreamReader& upstream,
                                     net::Head answer, std::chrono::steady_clock::duration write_limit,
                                     net::LaneClock* clock, bool reusable = true,
                                     std::span<const net::Bytes> interims = {});

}  // namespace proxy
