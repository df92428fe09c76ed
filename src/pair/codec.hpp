#pragma once
// Small encodings used around pairing: URL-safe base64 and chunked bodies.

#include "net/codec.hpp"

namespace pair {

using net::base64url;
using net::dechunk;

}  // namespace pair
