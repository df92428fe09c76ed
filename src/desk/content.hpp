#pragma once
// The desk's own pages and the desk bar script, as the server and the window use them.

#include <string>
#include <string_view>

#include "web/sites.hpp"

namespace desk {

// The desk bar script with the desk origin (and the maker's sites, where the
// bar only says the PC is reached through the relay) filled in.
std::string strip_script(std::string_view desk_origin, const web::Sites& sites = web::Sites::from_build());

// The desk page for a web application site; filled in once per site and kept.
std::string_view desk_page(std::string_view app_site);

// The sign-in finishing page.
std::string_view signin_page();

}  // namespace desk
