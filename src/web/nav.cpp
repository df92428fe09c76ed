#include "web/nav.hpp"

#include "sys/spawn.hpp"
#include "sys/text.hpp"
#include "url/url.hpp"
#include "web/sites.hpp"

namespace web {

namespace {

// Plain http to 127.0.0.0/8: the desk, and the machine proxies, each on an
// address of its own there.
bool loopback_http(const url::Url& u) {
    if (u.scheme != "http" || !u.host) return false;
    // A host that reads as an IPv4 address was serialised as one by the parser.
    auto v4 = url::parse_ipv4(*u.host);
    return v4 && (*v4 >> 24) == 127;
}

}  // namespace

Nav classify(std::string_view address, const OriginSet& allowed, const Sites& sites) {
    std::string_view start = sys::trim_start(address);
    for (std::string_view inert : {"about:", "data:", "blob:"})
        if (sys::istarts_with_ascii(start, inert)) return Nav::Stay;

    auto parsed = url::parse(sys::trim(address));
    if (!parsed) return Nav::Block;
    const url::Url& u = *parsed;
    if (loopback_http(u)) return Nav::Stay;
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
