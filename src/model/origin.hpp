#pragma once
// Addresses as the desk keeps them: normalised origins, their hosts, and what
// follows from the text alone (route kind, label, same-Wi-Fi, names, pins).

#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "result.hpp"

namespace model {

// What the user typed, as "scheme://host[:port]"; the error's message is a
// ready sentence for the user.
Result<std::string> normalize_origin(std::string_view text);

// The host of `text` read as a URL, as the parser writes it (IPv6 in brackets).
std::optional<std::string> origin_host(std::string_view text);

// Brackets removed from both ends, in any number; what a socket address or a
// TLS server name wants.
std::string_view strip_brackets(std::string_view host);

// The host as it goes into a URL or a Host header: IPv6 in one pair of brackets.
std::string display_host(std::string_view host);

// A default machine name: the origin's host, or "Machine".
std::string name_from_origin(std::string_view origin);

bool is_public_dns_name(std::string_view host);

RouteKind guess_kind(std::string_view origin);

std::string default_label(RouteKind kind, std::string_view origin);

// An https address on a private IPv4 range, whose certificate is bound to the
// machine's pin.
bool same_wifi(std::string_view origin);

// 43 characters of unpadded URL-safe base64.
bool valid_pin(std::string_view text);

// Control characters dropped, then at most the first 64 characters kept.
std::string filter_name(std::string_view text);

// A machine name from outside text: filtered, trimmed, "Machine" when empty.
std::string sanitize_name(std::string_view text);

}  // namespace model
