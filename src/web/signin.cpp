/*
 * Recognises the account site's authorisation address and builds the two addresses that carry its
 * state onward. signin_state checks the state before handing it out, which browser_signin_url
 * relies on, while app_signin_url checks both of its inputs itself.
 */
#include "web/signin.hpp"

#include "sys/text.hpp"
#include "url/url.hpp"
#include "web/sites.hpp"

namespace web {

namespace {

bool token_chars(std::string_view s) {
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// These characters need no escaping in a query or fragment, so values that pass can be joined into
// an address as they are.
bool valid_state(std::string_view s) { return s.size() >= 16 && s.size() <= 128 && token_chars(s); }
bool valid_code(std::string_view s) { return s.size() == 43 && token_chars(s); }

}  // namespace

std::optional<std::string> signin_state(std::string_view address, const Sites& sites) {
    auto parsed = url::parse(sys::trim(address));
    if (!parsed || !parsed->host) return std::nullopt;
    const url::Url& u = *parsed;
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    std::string origin = u.scheme + "://" + *u.host;
    if (u.port) origin.append(":").append(std::to_string(*u.port));
    if (origin != sites.account_site || u.path != "/authorize") return std::nullopt;

    std::optional<std::string> client, state;
    for (auto& [key, value] : url::form_decode(u.query.value_or(""))) {
        // The first of repeated keys wins; later ones are ignored.
        if (key == "client" && !client) client = std::move(value);
        else if (key == "state" && !state) state = std::move(value);
    }
    // An absent client also compares unequal to "app", so it is refused here.
    if (client != "app" || !state || !valid_state(*state)) return std::nullopt;
    return state;
}

std::string browser_signin_url(const Sites& sites, std::string_view state, std::uint16_t desk_port) {
    return sites.account_site + "/authorize?client=desk&state=" + std::string(state) +
           "&port=" + std::to_string(desk_port);
}

std::optional<std::string> app_signin_url(const Sites& sites, std::string_view code, std::string_view state) {
    if (!valid_code(code) || !valid_state(state)) return std::nullopt;
    // Browsers do not send the fragment to the server, so the code stays out of the request.
    return sites.app_site + "/signin/#code=" + std::string(code) + "&state=" + std::string(state);
}

}  // namespace web
