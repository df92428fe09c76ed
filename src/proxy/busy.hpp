#pragma once
// The answer to a request that found its machine too busy to take it.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "result.hpp"

namespace proxy {

class Host;

// A short page, whole in itself, that names the machine.
std::string busy_page(std::string_view machine_name);

// Writes the page with status 503.
boost::asio::awaitable<Status> busy(boost::asio::ip::tcp::socket& connection, Host& app,
                                    std::string_view machine_id);

}  // namespace proxy
