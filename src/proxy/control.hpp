#pragma once
// The paths a machine proxy answers itself for the desk bar, and its writer
// of small complete answers.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/head.hpp"
#include "proxy/active_route.hpp"
#include "proxy/plan.hpp"
#include "result.hpp"

namespace proxy {

// A whole answer with "Connection: close" and "Cache-Control: no-store".
boost::asio::awaitable<Status> write_bytes(boost::asio::ip::tcp::socket& connection, std::uint16_t status,
                                           std::string_view content_type, std::span<const std::uint8_t> body);
boost::asio::awaitable<Status> write_text(boost::asio::ip::tcp::socket& connection, std::uint16_t status,
                                          std::string_view content_type, std::string_view body);

// The desk bar status JSON, or {"ok":false} when the machine is gone.
std::string status_json(Host& app, std::string_view machine_id, const ActiveRoute& active);

// Answers "/__desk/status" and "/__desk/use".
boost::asio::awaitable<Status> desk_control(Host& app, ClientReader& client, const net::Head& request,
                                            std::string_view path, std::string_view machine_id,
                                            ActiveRoute& active);

}  // namespace proxy
