#pragma once
// What lets the maker's web application reach a PC through the relay.

#include <optional>
#include <string>
#include <string_view>

namespace model {

struct Sites;

struct RelayPeer {
    std::string hid;    // 36-character lowercase UUID
    std::string pin;    // certificate pin, 43 characters
    std::string relay;  // the relay endpoint

    bool operator==(const RelayPeer&) const = default;

    // The one way to make a peer, so every peer in the desk is well formed:
    // `hid` is trimmed and lowered, `relay` must name the sites' relay endpoint.
    static std::optional<RelayPeer> from_fields(std::string_view hid, std::string_view pin,
                                                std::string_view relay, const Sites& sites);

    // The web application's relay pairing address for this peer. `secret` and
    // `rt` are left out when absent or empty.
    std::string app_url(const Sites& sites, std::string_view name,
                        std::optional<std::string_view> secret = std::nullopt,
                        std::optional<std::string_view> rt = std::nullopt) const;
};

}  // namespace model
