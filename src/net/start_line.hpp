#pragma once
// The pieces of a start line that the desk reads: a request's method and
// target, a response's status code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// The second white-space separated piece of the line as a 16-bit number.
std::optional<std::uint16_t> status_code(std::string_view line);

// The first white-space separated piece of a request line, or "GET".
std::string request_method(std::string_view line);
// The second piece, or "/".
std::string request_target(std::string_view line);

}  // namespace net
