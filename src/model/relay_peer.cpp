/*
 * Builds relay peers from outside text and writes a peer into a pairing address. from_fields()
 * cleans and checks its input, so app_url() can use the fields as they are.
 */
#include "model/relay_peer.hpp"

#include <utility>
#include <vector>

#include "model/origin.hpp"
#include "model/sites.hpp"
#include "sys/text.hpp"
#include "url/url.hpp"

namespace model {

namespace {

// Capitals fail here, so from_fields() lowers the id first.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool uuid_form(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? s[i] != '-' : !hex_digit(s[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<RelayPeer> RelayPeer::from_fields(std::string_view hid, std::string_view pin,
                                                std::string_view relay, const Sites& sites) {
    std::string id = sys::ascii_lower(sys::trim(hid));
    if (!uuid_form(id)) return std::nullopt;
    if (!valid_pin(pin)) return std::nullopt;
    std::string_view endpoint = sys::trim(relay);
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    if (endpoint != sites.relay_endpoint) return std::nullopt;
    // The endpoint equals the sites' own by now, without the trailing slashes the input may have
    // had.
    return RelayPeer{std::move(id), std::string(pin), sites.relay_endpoint};
}

std::string RelayPeer::app_url(const Sites& sites, std::string_view name,
                               std::optional<std::string_view> secret,
                               std::optional<std::string_view> rt) const {
    std::vector<std::pair<std::string, std::string>> pairs{{"v", "1"}};
    if (auto shown = sys::trim(name); !shown.empty()) pairs.emplace_back("name", shown);
    pairs.emplace_back("hid", hid);
    pairs.emplace_back("pin", pin);
    pairs.emplace_back("relay", relay);
    if (rt && !rt->empty()) pairs.emplace_back("rt", *rt);
    if (secret && !secret->empty()) pairs.emplace_back("s", *secret);
    // Browsers do not send the part after # to the server, so the pin and the secret stay out of
    // the page request.
    return sites.app_site + "/pair#" + url::form_encode(pairs);
}

}  // namespace model
