#pragma once
// Passes a route's answer to the browser, and pipes upgraded connections.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/head.hpp"
#include "proxy/active_route.hpp"
#include "proxy/plan.hpp"
#include "result.hpp"

namespace proxy {

// An interim (1xx, not 101) answer head as the browser gets it.
net::Bytes interim_head(const net::Head& answer);

// `reusable` false keeps the route's connection out of the pool whatever
// the answer says.
boost::asio::awaitable<Status> relay(Host& app, ClientReader& client, const net::Head& request,
                                     const Target& target, std::string_view base, bool websocket,
                                     std::shared_ptr<ActiveRoute> active, UpstreamReader upstream,
                                     net::Head answer, bool reusable = true);

}  // namespace proxy
