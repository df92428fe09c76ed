#pragma once
// The paths a machine proxy answers itself for the desk bar.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/head.hpp"
#include "proxy/active_route.hpp"
#include "proxy/plan.hpp"
#include "result.hpp"

namespace proxy {

// The desk bar status JSON, or {"ok":false} when the machine is gone.
std::string status_json(Host& app, std::string_view machine_id, const ActiveRoute& active);

// Answers "/__desk/status" and "/__desk/use".
boost::asio::awaitable<Status> desk_control(Host& app, ClientReader& client, const net::Head& request,
                                            std::string_view path, std::string_view machine_id,
                                            ActiveRoute& active);

}  // namespace proxy
