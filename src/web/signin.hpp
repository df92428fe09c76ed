#pragma once
// The addresses of the sign-in exchange between the web application site, the
// account site, the system browser and the desk window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/sites.hpp"

namespace web {

// The state value of the account site's "/authorize" address for the app
// client, or nothing when the address is anything else.
std::optional<std::string> signin_state(std::string_view address, const Sites& sites);

// The authorisation address for the system browser, naming the desk and its port.
// `state` must be one that signin_state gave; nothing is escaped here.
std::string browser_signin_url(const Sites& sites, std::string_view state, std::uint16_t desk_port);

// The web application's sign-in address carrying the one-time code and the
// state, or nothing when either is malformed.
std::optional<std::string> app_signin_url(const Sites& sites, std::string_view code, std::string_view state);

}  // namespace web
