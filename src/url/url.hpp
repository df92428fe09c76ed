#pragma once
// The WHATWG basic URL parser (no base URL), for what the desk uses: special
// schemes in full, other schemes far enough to name the scheme and keep the rest.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace url {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded, as serialised
    std::string password;
    std::optional<std::string> host;  // serialised: domain in ASCII, IPv4 dotted, IPv6 in brackets
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::string path;  // serialised path ("/a/b", or the opaque path)
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool special() const;
    std::string href() const;  // the URL serialiser
};

// Parses with no base URL. On failure the error's message names the validation
// error that stopped the parser (e.g. "invalid port", "invalid IPv6 address").
Result<Url> parse(std::string_view input);

// The host parser for special schemes: gives the serialised host.
Result<std::string> parse_host(std::string_view input);

// UTS #46 domain to ASCII as the URL Standard uses it (beStrict false).
Result<std::string> domain_to_ascii(std::string_view domain);

std::optional<std::uint32_t> parse_ipv4(std::string_view input);          // dotted, hex, octal forms
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);  // without brackets
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);  // shortest form, no brackets

std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string form_encode_component(std::string_view text);  // one name or value

std::string percent_decode(std::string_view input);

}  // namespace url
