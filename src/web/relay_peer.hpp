#pragma once
// Relay peers, and the web application's address for a pairing code.

#include <string>
#include <string_view>

#include "model/relay_peer.hpp"
#include "model/sites.hpp"

namespace web {

using model::RelayPeer;
using model::Sites;

// The web application's address for a pairing code, shown as "ABCD-1234".
std::string code_url(const Sites& sites, std::string_view code);

}  // namespace web
