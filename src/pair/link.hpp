#pragma once
// Pairing links and pairing codes as the user pastes or types them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "web/relay_peer.hpp"
#include "web/sites.hpp"

namespace pair {

struct PairLink {
    std::string name;                  // may be empty
    std::vector<std::string> origins;  // strict origins, first appearance order, no repeats
    std::string secret;
    std::optional<web::RelayPeer> relay;
    std::optional<std::string> rt;     // opaque token for the relay pairing address; may be empty
    std::optional<std::string> pin;    // certificate pin

    bool operator==(const PairLink&) const = default;
};

// Fails with a sentence for the user: not a link, a newer link version, or no
// usable secret. Bad addresses, tokens, pins and relay fields are dropped instead.
Result<PairLink> parse_link(std::string_view text, const web::Sites& sites);

// An http or https origin with nothing after the host and port but "/".
std::optional<std::string> strict_origin(std::string_view text);

// Eight Crockford base-32 characters, or nothing.
std::optional<std::string> normalize_code(std::string_view text);

// A cheap pre-filter on the start of the text; says nothing about parse_link.
bool looks_like_link(std::string_view text);

}  // namespace pair
