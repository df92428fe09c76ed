/*
 * Reads addresses, names and pins as text, with no network lookup. normalize_origin turns typed
 * input into the one form that the rest of the model compares as plain strings; bare_candidate
 * picks a scheme for it when none was typed. The other functions classify such an origin by its
 * host, through the shared IPv4, IPv6 and public-name tests. Names go through filter_name and then
 * sanitize_name, which always gives some text.
 */
#include "model/origin.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include "sys/text.hpp"
#include "url/url.hpp"

namespace model {

namespace {

std::string_view trim_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// Four decimal octets, as an OS address parser reads them: no leading zeros,
// no hex or octal forms, no shortened forms.
std::optional<std::uint32_t> dotted_ipv4(std::string_view s) {
    std::uint32_t address = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
        // At most three digits are taken, so a fourth is left over and fails the dot test or the
        // final length test.
        std::size_t start = i;
        unsigned octet = 0;
        while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') octet = octet * 10 + unsigned(s[i++] - '0');
        std::size_t digits = i - start;
        // "0" passes, while "00", "01" and "256" do not.
        if (digits == 0 || octet > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
        address = (address << 8) | octet;
    }
    if (i != s.size()) return std::nullopt;
    return address;
}

// The standard IPv6 text form, without brackets or a zone.
bool is_ipv6(std::string_view s) {
    // 45 characters is the longest IPv6 text. A NUL is refused because inet_pton would stop there
    // and accept what stands before it.
    if (s.empty() || s.size() > 45 || s.find('\0') != std::string_view::npos) return false;
    std::string copy(s);
    in6_addr out{};
    return inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

bool in_block(std::uint32_t address, std::uint32_t network, int prefix) {
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The ranges a router hands out; link-local 169.254/16 is not one of them.
bool private_lan(std::uint32_t a) {
    return in_block(a, v4(10, 0, 0, 0), 8) || in_block(a, v4(172, 16, 0, 0), 12) || in_block(a, v4(192, 168, 0, 0), 16);
}

bool has_control(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();)
        if (sys::is_control(sys::next_char(s, pos))) return true;
    return false;
}

Error user_error(std::string message) { return Error(ErrorKind::invalid_data, std::move(message)); }

// The candidate URL for an address typed without a scheme.
std::string bare_candidate(std::string_view s) {
    std::string_view authority = s.substr(0, s.find('/'));
    // The last "@" ends any user part, so that the tests below see only the host and port.
    auto at = authority.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host = host_port;
    std::optional<std::string_view> port_text;
    auto colon = host_port.rfind(':');
    // Only a single colon splits off a port; several mean IPv6 text, which stays whole.
    if (colon != std::string_view::npos && host_port.find(':') == colon) {
        host = host_port.substr(0, colon);
        port_text = host_port.substr(colon + 1);
    }
    host = trim_trailing_dots(host);
    bool https = sys::iends_with_ascii(host, ".ts.net") ||
                 (is_public_dns_name(host) && (!port_text || *port_text == "443"));
    if (https) return "https://" + std::string(trim_trailing_dots(host_port));
    return "http://" + std::string(s);
}

}  // namespace

Result<std::string> normalize_origin(std::string_view input) {
    // Text that is not UTF-8 is read as decoders elsewhere read it: each bad
    // sequence stands for U+FFFD, which no host accepts.
    std::string owned = sys::valid_utf8(input) ? std::string(input) : sys::lossy_utf8(input);
    // A view into `owned`, which must therefore outlive it.
    std::string_view text = sys::trim(owned);
    if (text.empty()) return fail(user_error("Address is empty."));
    // Surrounding space is already trimmed, so this refuses what is left inside, before the parser
    // sees it.
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = sys::next_char(text, pos);
        if (c <= 0x20 || sys::is_control(c)) return fail(user_error("Address cannot contain spaces."));
    }
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);

    std::string candidate = text.find("://") != std::string_view::npos ? std::string(text) : bare_candidate(text);
    auto parsed = url::parse(candidate);
    if (!parsed)
        return fail(parsed.error().wrap(ErrorKind::invalid_data,
                                        "Could not read that address (" + parsed.error().message + ")."));
    const url::Url& u = *parsed;
    if (u.scheme != "http" && u.scheme != "https") return fail(user_error("Use an http or https address."));
    if (!u.username.empty() || !u.password.empty())
        return fail(user_error("Leave the username and password off the address."));
    if (!u.host || u.host->empty()) return fail(user_error("That address has no host."));
    if (has_control(*u.host)) return fail(user_error("That host is not usable."));

    // Rebuilt from scheme, host and port alone, so a path, query or fragment falls away.
    std::string origin = u.scheme + "://" + display_host(*u.host);
    if (u.port && u.port != url::default_port(u.scheme)) origin += ":" + std::to_string(*u.port);
    return origin;
}

std::optional<std::string> origin_host(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed || !parsed->host) return std::nullopt;
    return parsed->host;
}

// The result views the caller's text and lives no longer than it.
std::string_view strip_brackets(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return host;
}

std::string display_host(std::string_view host) {
    // Stripping first makes "::1" and "[::1]" both come out as "[::1]".
    std::string_view bare = strip_brackets(host);
    if (is_ipv6(bare)) return "[" + std::string(bare) + "]";
    return std::string(bare);
}

std::string name_from_origin(std::string_view origin) {
    auto host = origin_host(origin);
    if (!host) return "Machine";
    std::string_view name = trim_trailing_dots(*host);
    return name.empty() ? "Machine" : std::string(name);
}

bool is_public_dns_name(std::string_view host) {
    // Lower-cased because the suffix test below is case-sensitive.
    std::string name = sys::ascii_lower(trim_trailing_dots(host));
    std::string_view inner = strip_brackets(name);
    if (dotted_ipv4(inner) || is_ipv6(inner)) return false;
    // A single label such as "desk" is not a public name.
    if (name.find('.') == std::string::npos) return false;
    // Names that only resolve inside a home, office or tailnet.
    static constexpr std::array<std::string_view, 8> private_suffixes = {
        ".ts.net", ".local", ".lan", ".home", ".internal", ".home.arpa", ".localdomain", ".localhost"};
    // The leading dot in each suffix makes it match whole labels: "pc.lan" is private, "pc.wlan"
    // is not.
    for (auto suffix : private_suffixes)
        if (name.ends_with(suffix)) return false;
    return true;
}

RouteKind guess_kind(std::string_view origin) {
    auto found = origin_host(origin);
    if (!found) return RouteKind::custom;
    std::string_view host = trim_trailing_dots(*found);
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return RouteKind::local;
    if (host.ends_with(".ts.net")) return RouteKind::tailscale;
    if (auto a = dotted_ipv4(host)) {
        if (in_block(*a, v4(100, 64, 0, 0), 10)) return RouteKind::tailscale;
        if (private_lan(*a) || in_block(*a, v4(169, 254, 0, 0), 16)) return RouteKind::lan;
    }
    // A public name over plain http falls through to custom.
    if (origin.starts_with("https://") && is_public_dns_name(host)) return RouteKind::public_;
    return RouteKind::custom;
}

std::string default_label(RouteKind kind, std::string_view origin) {
    switch (kind) {
        case RouteKind::local: return origin.ends_with(":9091") ? "Daemon" : "Local";
        case RouteKind::tailscale: return origin.starts_with("https://") ? "Tailscale" : "Tailscale IP";
        case RouteKind::lan: return "LAN";
        case RouteKind::public_: return "Public";
        case RouteKind::custom: break;
    }
    return "Custom";
}

bool same_wifi(std::string_view origin) {
    auto parsed = url::parse(origin);
    if (!parsed || parsed->scheme != "https" || !parsed->host) return false;
    // A host name gives no address here, so it never counts as same-Wi-Fi.
    auto a = dotted_ipv4(*parsed->host);
    return a && private_lan(*a);
}

// Checks length and alphabet without decoding; "=", "+" and "/" are refused.
bool valid_pin(std::string_view text) {
    if (text.size() != 43) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string filter_name(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    // Counts kept code points, not bytes, so a multi-byte character is not cut and dropped
    // controls use up none of the 64.
    for (std::size_t pos = 0; pos < text.size() && kept < 64;) {
        char32_t c = sys::next_char(text, pos);
        if (sys::is_control(c)) continue;
        sys::append_utf8(out, c);
        ++kept;
    }
    return out;
}

std::string sanitize_name(std::string_view text) {
    std::string filtered = filter_name(text);
    // Trimmed after filtering, since dropping a control character can bare a space at either end.
    // Such spaces have already counted towards the 64.
    std::string_view name = sys::trim(filtered);
    return name.empty() ? "Machine" : std::string(name);
}

}  // namespace model
