/*
 * Reads what a user pastes or types to pair: links, PC origins and short codes. parse_link removes
 * white space, has link_query cut out the form-encoded part, gathers the fields, and then insists
 * on the version and the secret; faults in the optional fields do not fail the link. strict_origin
 * filters the origins of a link and those in a PC's answer alike. No function keeps state between
 * calls.
 */
#include "pair/link.hpp"

#include <algorithm>

#include "model/origin.hpp"
#include "sys/text.hpp"
#include "url/url.hpp"
#include "web/sites.hpp"

namespace pair {

namespace {

constexpr std::string_view not_a_link = "That is not a Tarvel pairing link.";
constexpr std::string_view newer_link = "This link is from a newer Tarvel. Update the desk.";
constexpr std::string_view no_secret = "The link has no usable secret. Copy it again.";

constexpr std::size_t max_name_chars = 64;
constexpr std::size_t max_rt_chars = 4096;

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// True for an empty text; the minimum of 16 in valid_secret is what turns that away.
bool all_token_chars(std::string_view s) {
    for (char c : s)
        if (!token_char(c)) return false;
    return true;
}

bool valid_secret(std::string_view s) { return s.size() >= 16 && s.size() <= 128 && all_token_chars(s); }

bool valid_rt(std::string_view s) {
    if (s.size() > max_rt_chars) return false;
    for (char c : s)
        if (!token_char(c) && c != '.') return false;
    return true;
}

// Keeps the bytes of every character that is not white space; bytes that are
// no valid UTF-8 are kept as they are.
std::string without_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = sys::next_char(text, pos);
        if (!sys::is_white_space(c)) out.append(text.substr(start, pos - start));
    }
    return out;
}

// Control characters are dropped before counting, and the limit is in characters, not bytes.
// Trimming comes last, so the result can be shorter than 64 but has no blank ends.
std::string clean_name(std::string_view raw) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < raw.size() && count < max_name_chars;) {
        std::size_t start = pos;
        char32_t c = sys::next_char(raw, pos);
        if (sys::is_control(c)) continue;
        kept.append(raw.substr(start, pos - start));
        ++count;
    }
    return std::string(sys::trim(kept));
}

// The form-encoded part of a link, cut in its typed letter case; nothing when
// the text has none of the accepted shapes.
std::optional<std::string_view> link_query(std::string_view text) {
    // Lowering ASCII keeps the length, so offsets found here also fit `text`. The result is cut
    // from `text` because the secret is case-sensitive.
    std::string lowered = sys::ascii_lower(text);
    for (std::string_view prefix : {"tarvel://pair?", "tarvel://pair/?", "tarvel:pair?"})
        if (lowered.starts_with(prefix)) return text.substr(prefix.size());

    std::size_t scheme_len = 0;
    if (lowered.starts_with("https://"))
        scheme_len = 8;
    else if (lowered.starts_with("http://"))
        scheme_len = 7;
    else
        return std::nullopt;
    std::size_t slash = lowered.find('/', scheme_len);
    if (slash == std::string::npos || slash == scheme_len) return std::nullopt;
    std::string_view host = std::string_view(lowered).substr(scheme_len, slash - scheme_len);
    // Without this, "host?x/pair#v=1" would pass with "host?x" as its host, though the slash there
    // belongs to the query.
    if (host.find_first_of("#?") != std::string_view::npos) return std::nullopt;
    std::string_view path = std::string_view(lowered).substr(slash);
    for (std::string_view prefix : {"/pair#", "/pair/#"})
        if (path.starts_with(prefix)) return text.substr(slash + prefix.size());
    return std::nullopt;
}

}  // namespace

Result<PairLink> parse_link(std::string_view text, const web::Sites& sites) {
    // Joins a link that was broken across lines. `query` is a view into this string, which must
    // stay unchanged until the fields are decoded.
    std::string compact = without_white_space(text);
    if (compact.empty()) return fail(ErrorKind::invalid_data, std::string(not_a_link));
    auto query = link_query(compact);
    if (!query) return fail(ErrorKind::invalid_data, std::string(not_a_link));

    std::optional<std::string> v, s, name, hid, pin, relay, rt;
    std::vector<std::string> origins;
    for (auto& [key, value] : url::form_decode(*query)) {
        if (key == "v") v = std::move(value);
        else if (key == "s") s = std::move(value);
        else if (key == "name") name = std::move(value);
        else if (key == "hid") hid = std::move(value);
        else if (key == "pin") pin = std::move(value);
        else if (key == "relay") relay = std::move(value);
        else if (key == "rt") {
            // The last rt decides, even when an earlier one was good.
            if (valid_rt(value)) rt = std::move(value);
            else rt.reset();
        } else if (key == "o") {
            auto origin = strict_origin(value);
            // Compared after normalising, so two spellings of one origin are kept once, at the
            // place of the first.
            if (origin && std::find(origins.begin(), origins.end(), *origin) == origins.end())
                origins.push_back(std::move(*origin));
        }
    }

    // A missing v fails here too, since an empty optional does not equal "1". The version goes
    // before the secret, so a link in a newer format asks for an update and does not complain
    // about its secret.
    if (v != "1") return fail(ErrorKind::invalid_data, std::string(newer_link));
    if (!s || !valid_secret(*s)) return fail(ErrorKind::invalid_data, std::string(no_secret));

    PairLink link;
    link.name = name ? clean_name(*name) : std::string();
    link.origins = std::move(origins);
    link.secret = std::move(*s);
    // Must come before the pin is moved out below; missing fields go in as empty text.
    link.relay = web::RelayPeer::from_fields(hid.value_or(""), pin.value_or(""), relay.value_or(""), sites);
    link.rt = std::move(rt);
    if (pin && model::valid_pin(*pin)) link.pin = std::move(pin);
    return link;
}

// Extra parts are refused, not cut off: a path of "/" passes, while "/app", a query, a fragment or
// a user name gives nothing.
std::optional<std::string> strict_origin(std::string_view text) {
    auto parsed = url::parse(sys::trim(text));
    if (!parsed) return std::nullopt;
    const url::Url& u = *parsed;
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    if (!u.host || u.host->empty()) return std::nullopt;
    if (!u.username.empty() || !u.password.empty()) return std::nullopt;
    if (u.query || u.fragment) return std::nullopt;
    if (!u.path.empty() && u.path != "/") return std::nullopt;
    auto origin = model::normalize_origin(text);
    if (!origin) return std::nullopt;
    return std::move(*origin);
}

std::optional<std::string> normalize_code(std::string_view text) {
    std::string code;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = sys::next_char(text, pos);
        if (sys::is_white_space(c) || c == U'-' || (c >= 0x2010 && c <= 0x2015)) continue;
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        // Runs after the change to upper case, so i, l and o are covered as well: "abcd-ol23"
        // becomes "ABCD0123". U has no such replacement and is refused below.
        if (c == U'I' || c == U'L') c = U'1';
        if (c == U'O') c = U'0';
        bool digit = c >= U'0' && c <= U'9';
        bool letter = c >= U'A' && c <= U'Z' && c != U'U';
        if (!digit && !letter) return std::nullopt;
        code += static_cast<char>(c);
        if (code.size() > 8) return std::nullopt;
    }
    if (code.size() != 8) return std::nullopt;
    return code;
}

// Looks at the start alone, so a text that passes can still be refused by parse_link.
bool looks_like_link(std::string_view text) {
    std::string_view rest = sys::trim_start(text);
    return sys::istarts_with_ascii(rest, "tarvel:") || sys::istarts_with_ascii(rest, "https://") ||
           sys::istarts_with_ascii(rest, "http://");
}

}  // namespace pair
