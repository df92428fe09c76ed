// application/x-www-form-urlencoded, and plain percent-decoding.

#include "sys/text.hpp"
#include "url/detail.hpp"
#include "url/url.hpp"

namespace url {

namespace {

using namespace detail;

// "+" is a space; escapes are decoded; the bytes are read as UTF-8 with
// U+FFFD for anything ill-formed.
std::string form_decode_part(std::string_view part) {
    std::string bytes;
    bytes.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        // Only a literal "+" becomes a space; "%2B" takes the branch below and stays a plus sign.
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 && hex_value(part[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // The repair has to wait for the whole part, because one character can span several escapes:
    // "%C3%A9" is two bytes but one letter.
    return sys::lossy_utf8(bytes);
}

void append_form_component(std::string& out, std::string_view text) {
    for (char c : text) {
        // The space must be caught before the encode set, which contains it and would give "%20".
        // A real "+" is in the set and becomes "%2B", so decoding can tell the two apart.
        if (c == ' ')
            out.push_back('+');
        else
            append_encoded(out, static_cast<unsigned char>(c), EncodeSet::form);
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!input.empty()) {
        std::size_t amp = input.find('&');
        std::string_view item = input.substr(0, amp);
        input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
        // Empty items, as in "a=1&&b=2", give no pair, while a lone "=" gives one with an empty
        // name and value.
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq);
        // Only the first "=" splits, so "a=b=c" is "a" with "b=c"; without one the value is empty.
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        pairs.emplace_back(form_decode_part(name), form_decode_part(value));
    }
    return pairs;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    std::size_t size = 0;
    // The 2 covers "=" and "&"; the extra quarter below leaves room for some escapes and is only a
    // reservation.
    for (const auto& [name, value] : pairs) size += name.size() + value.size() + 2;
    out.reserve(size + size / 4);
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out.push_back('&');
        first = false;
        append_form_component(out, name);
        out.push_back('=');
        append_form_component(out, value);
    }
    return out;
}

std::string form_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    append_form_component(out, text);
    return out;
}

// Unlike form decoding, "+" stays as it is and the bytes are not checked as UTF-8, so the result
// may be ill-formed.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    percent_decode_into(out, input);
    return out;
}

}  // namespace url
