#pragma once
// The loopback listener of a machine proxy.

#include <cstdint>
#include <set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "result.hpp"

namespace state {

// A listener on the preferred port (47621 for 0), else the next ones up,
// skipping `in_use` and, past the preferred port itself, `saved` (other
// machines' saved ports), at most 64 candidates; each on its own loopback
// address (`model::proxy_address`), so the address follows the port bound.
Result<std::pair<boost::asio::ip::tcp::acceptor, std::uint16_t>> bind_loopback(
    std::uint16_t preferred, const std::set<std::uint16_t>& in_use, const std::set<std::uint16_t>& saved,
    const boost::asio::any_io_executor& executor);

// "http://{proxy host}:{port}/"
std::string session_url(std::uint16_t port);

}  // namespace state
