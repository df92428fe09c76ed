#pragma once
// The WHATWG basic URL parser (no base URL), the host parser with its IPv4,
// IPv6 and UTS #46 parts, and application/x-www-form-urlencoded.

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

// Parses with no base URL. Leading and trailing C0 controls and spaces are
// trimmed, tabs and newlines dropped, and bytes that are not UTF-8 read as
// U+FFFD. On failure the error (kind invalid_data) has a short lower-case
// message naming what stopped the parser, fit to sit inside a sentence:
// "missing scheme", "empty host", "invalid port", "port out of range",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain",
// "forbidden host code point".
Result<Url> parse(std::string_view input);

// The host parser for special schemes: gives the serialised host. The input
// is as it appears in a URL (percent-encoded bytes allowed, IPv6 in brackets).
Result<std::string> parse_host(std::string_view input);

// UTS #46 domain to ASCII as the URL Standard uses it (beStrict false), with
// its empty-result and forbidden-domain-code-point checks. ASCII input is
// only lowered.
Result<std::string> domain_to_ascii(std::string_view domain);

std::optional<std::uint32_t> parse_ipv4(std::string_view input);          // dotted, hex, octal forms
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);  // without brackets
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);  // shortest form, no brackets

std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded. Decoding: pairs split at "&" (empty ones
// skipped), name and value at the first "=", "+" is a space, bad escapes kept,
// the result UTF-8 with U+FFFD for anything ill-formed. Encoding: space as "+",
// bytes other than ASCII alphanumerics and "*-._" percent-encoded.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string form_encode_component(std::string_view text);  // one name or value

// Decodes "%XY" escapes to bytes; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace url
