/*
 * Places the code in the URL fragment; only a code of exactly eight characters gains a hyphen.
 */
#include "web/relay_peer.hpp"

namespace web {

std::string code_url(const Sites& sites, std::string_view code) {
    std::string shown(code);
    if (code.size() == 8) shown = std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
    return sites.app_site + "/#code=" + shown;
}

}  // namespace web
