#include "web/nav.hpp"

#include "sys/spawn.hpp"
#include "sys/text.hpp"
#include "url/url.hpp"
#include "web/sites.hpp"

namespace web {

Nav classify(std::string_view address, const OriginSet& allowed, const Sites& sites) {
    std::string_view start = sys::trim_start(address);
    for (std::string_view inert : {"about:", "data:", "blob:"})
        if (sys::istarts_with_ascii(start, inert)) return Nav::Stay;

    auto parsed = url::parse(sys::trim(address));
    if (!parsed) return Nav::Block;
    const url::Url& u = *parsed;
    if (u.scheme == "http" && u.host == "127.0.0.1") return Nav::Stay;
    if (u.scheme == "http" || u.scheme == "https") {
        std::string origin = u.scheme + "://" + u.host.value_or("");
        if (u.port) origin.append(":").append(std::to_string(*u.port));
        if (origin == sites.app_site || origin == sites.account_site || allowed.contains(origin))
            return Nav::Stay;
        return Nav::Browser;
    }
    if (u.scheme == "mailto") return Nav::Browser;
    return Nav::Block;
}

bool open_in_browser(std::string_view address) {
    auto parsed = url::parse(sys::trim(address));
    if (!parsed) return false;
    const std::string& scheme = parsed->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
    // The serialised form always starts with the scheme, so xdg-open can never
    // read it as an option.
    return sys::spawn_detached({"xdg-open", parsed->href()}).has_value();
}

}  // namespace web
