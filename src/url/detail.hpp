#pragma once
// Percent-encode sets, byte helpers and the host parser's full form, shared by
// the URL layer's sources. Internal to the module: other modules use url.hpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace url::detail {

enum class EncodeSet : std::uint8_t {
    c0,             // C0 controls and everything above "~"
    fragment,
    query,
    special_query,  // query, plus "'"
    path,
    userinfo,
    component,
    form,           // application/x-www-form-urlencoded
};

constexpr bool is_c0_or_high(unsigned char c) { return c < 0x20 || c > 0x7E; }

// Each set contains the one before it (fragment and special_query aside), so a
// byte is tested against the widest set first and falls through.
constexpr bool in_set(unsigned char c, EncodeSet set) {
    if (is_c0_or_high(c)) return true;
    switch (set) {
        case EncodeSet::c0:
            return false;
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::special_query:
            if (c == '\'') return true;
            [[fallthrough]];
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::form:
            if (c == '!' || c == '\'' || c == '(' || c == ')' || c == '~') return true;
            [[fallthrough]];
        case EncodeSet::component:
            if (c == '$' || c == '%' || c == '&' || c == '+' || c == ',') return true;
            [[fallthrough]];
        case EncodeSet::userinfo:
            if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
                c == ']' || c == '|')
                return true;
            [[fallthrough]];
        case EncodeSet::path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
                   c == '`' || c == '{' || c == '}';
    }
    return false;
}

inline void append_percent(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
}

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set))
        append_percent(out, c);
    else
        out.push_back(static_cast<char>(c));
}

// Appends runs of bytes that need no escape in one go.
inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && !in_set(static_cast<unsigned char>(text[j]), set)) ++j;
        out.append(text.data() + i, j - i);
        if (j == text.size()) break;
        append_percent(out, static_cast<unsigned char>(text[j]));
        i = j + 1;
    }
}

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-decodes into `out`; a "%" not followed by two hex digits stays as it is.
inline void percent_decode_into(std::string& out, std::string_view in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
}

// The host parser; `special` false gives the opaque-host form of other schemes.
Result<std::string> parse_host(std::string_view input, bool special);

}  // namespace url::detail
