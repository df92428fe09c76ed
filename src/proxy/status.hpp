#pragma once
// The status code of a response start line.

#include <cstdint>
#include <optional>
#include <string_view>

namespace proxy {

// The second white-space separated piece of the line as a 16-bit number.
std::optional<std::uint16_t> status_code(std::string_view line);

}  // namespace proxy
