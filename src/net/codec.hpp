#pragma once
// Small encodings used around pairing: URL-safe base64 and chunked bodies.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace net {

// RFC 4648 base64 with the URL- and filename-safe alphabet, no padding.
std::string base64url(std::span<const unsigned char> bytes);

// The body of a chunked transfer, read leniently: it stops at the first thing
// it cannot read and keeps what it gathered. Never fails.
std::vector<std::uint8_t> dechunk(std::span<const std::uint8_t> data);

}  // namespace net
