#pragma once
// Whole answers that the desk writes itself, on its own server and on a
// machine proxy: one head for each, then the body, then the connection closes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "result.hpp"

namespace net {

// The reason phrase of each status the desk answers with; "OK" for any other.
std::string_view reason_phrase(std::uint16_t status);

// The status line, Content-Type, Content-Length, "Connection: close" and
// "Cache-Control: no-store", then `more` (whole header lines, each ending in
// CR LF) and the empty line.
std::string answer_head(std::uint16_t status, std::string_view content_type, std::size_t length,
                        std::string_view more = {});

// Writes that head, then the body.
boost::asio::awaitable<Status> write_answer(boost::asio::ip::tcp::socket& connection, std::uint16_t status,
                                            std::string_view content_type, std::string_view body,
                                            std::string_view more = {});

}  // namespace net
