// The basic URL parser with no base URL, and the URL serialiser.
//
// With no base the state machine runs forward only (scheme, authority, host,
// port, path, query, fragment), so each stage is a function that scans its
// span of the input and hands the rest on; nothing goes through a per-state
// buffer.

#include <charconv>

#include "sys/text.hpp"
#include "url/detail.hpp"
#include "url/url.hpp"

namespace url {

namespace {

using namespace detail;

// Compares exactly, so the scheme must already be in lower case, as scheme() stores it.
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

Error parse_error(const char* message) { return Error(ErrorKind::invalid_data, message); }

bool is_scheme_char(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Only s is lowered; the second argument must be in lower case already.
bool equals_lower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (ascii_lower(s[i]) != lower[i]) return false;
    return true;
}

bool single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }

// Escaped dots count as dots. The path encode set leaves "%" alone, so these spellings reach the
// test unchanged.
bool double_dot(std::string_view s) {
    return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

// Each stage gets the index where its part starts and ends by returning the next stage's result,
// so the first error comes straight back to run(). The input is only viewed and must outlive the
// parser; run() moves the URL out, so a parser serves one call.
class Parser {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    Result<Url> run() {
        if (auto s = scheme(); !s) return std::unexpected(std::move(s.error()));
        return std::move(url_);
    }

private:
    std::string_view in_;
    Url url_;
    bool special_ = false;
    bool file_ = false;

    char at(std::size_t p) const { return p < in_.size() ? in_[p] : '\0'; }
    bool has(std::size_t p) const { return p < in_.size(); }
    // A backslash counts as a slash for special schemes only, so the answer depends on scheme()
    // having set special_.
    bool slash(std::size_t p) const { return has(p) && (in_[p] == '/' || (special_ && in_[p] == '\\')); }

    // Where the authority (or a file host) ends.
    std::size_t authority_end(std::size_t p) const {
        while (has(p) && !slash(p) && in_[p] != '?' && in_[p] != '#') ++p;
        return p;
    }

    Status scheme() {
        // Without a base URL there is nothing to resolve a relative reference against, so a scheme
        // is required.
        if (in_.empty() || !is_ascii_alpha(in_[0])) return fail(parse_error("missing scheme"));
        std::size_t p = 1;
        while (has(p) && is_scheme_char(in_[p])) ++p;
        if (!has(p) || in_[p] != ':') return fail(parse_error("missing scheme"));
        url_.scheme.reserve(p);
        for (std::size_t i = 0; i < p; ++i) url_.scheme.push_back(ascii_lower(in_[i]));
        special_ = special_scheme(url_.scheme);
        file_ = url_.scheme == "file";
        ++p;
        url_.path.reserve(in_.size() - p + 1);

        if (file_) {
            url_.host.emplace();
            if (!slash(p)) return path(p);
            ++p;
            if (!slash(p)) return path(p);
            return file_host(p + 1);
        }
        if (special_) {
            // Any run of slashes and backslashes leads to the authority.
            while (slash(p)) ++p;
            return authority(p);
        }
        // Two slashes lead to an authority and one to a normal path, which writes its own leading
        // slash, hence the skip. Neither, as in "mailto:x", gives an opaque path.
        if (at(p) == '/') {
            if (at(p + 1) == '/') return authority(p + 2);
            return path(p + 1);
        }
        return opaque_path(p);
    }

    // Finds the end of the authority first and notes the last "@" on the way. For "a@b:c@h" the
    // credentials are "a@b:c", giving user "a%40b" and password "c".
    Status authority(std::size_t p) {
        std::size_t end = p, at_sign = std::string_view::npos;
        for (; end < in_.size(); ++end) {
            char c = in_[end];
            if (c == '/' || c == '?' || c == '#' || (c == '\\' && special_)) break;
            if (c == '@') at_sign = end;
        }
        if (at_sign != std::string_view::npos) {
            if (at_sign + 1 == end) return fail(parse_error("empty host"));
            // Every "@" but the last belongs to the credentials, and the first
            // ":" splits them; both end up percent-encoded there.
            std::string_view info = in_.substr(p, at_sign - p);
            std::size_t colon = info.find(':');
            // With no colon, the substr up to npos takes all of it as the user name.
            append_encoded(url_.username, info.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::string_view::npos)
                append_encoded(url_.password, info.substr(colon + 1), EncodeSet::userinfo);
            p = at_sign + 1;
        }
        return host(p, end);
    }

    Status host(std::size_t p, std::size_t end) {
        // Colons inside brackets belong to an IPv6 address, so only one outside them starts the
        // port.
        bool brackets = false;
        std::size_t q = p;
        for (; q < end; ++q) {
            char c = in_[q];
            if (c == '[')
                brackets = true;
            else if (c == ']')
                brackets = false;
            else if (c == ':' && !brackets)
                break;
        }
        std::string_view buffer = in_.substr(p, q - p);
        if (buffer.empty() && (q < end || special_)) return fail(parse_error("empty host"));
        auto h = detail::parse_host(buffer, special_);
        if (!h) return fail(std::move(h.error()));
        url_.host = std::move(*h);
        if (q < end) return port(q + 1, end);
        return path_start(end);
    }

    Status port(std::size_t p, std::size_t end) {
        std::uint32_t value = 0;
        for (std::size_t q = p; q < end; ++q) {
            if (!is_ascii_digit(in_[q])) return fail(parse_error("invalid port"));
            // The cap is above 65535, so a long port still fails the range test, and low enough
            // that the next step fits 32 bits.
            value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(in_[q] - '0'), 100000);
        }
        if (p < end) {
            if (value > 65535) return fail(parse_error("port out of range"));
            if (value != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(value);
        }
        return path_start(end);
    }

    Status file_host(std::size_t p) {
        std::size_t end = authority_end(p);
        std::string_view buffer = in_.substr(p, end - p);
        // "file://C:/x" names a drive, not a host: the letter starts the path.
        if (is_drive_letter(buffer)) return path(p);
        if (!buffer.empty()) {
            // The whole span goes to the host parser, which forbids ":" outside brackets, so a
            // port is an error here.
            auto h = detail::parse_host(buffer, true);
            if (!h) return fail(std::move(h.error()));
            // "localhost" in any case means the empty host set in scheme(), since the parser has
            // already lowered it.
            if (*h != "localhost") url_.host = std::move(*h);
        }
        return path_start(end);
    }

    Status path_start(std::size_t p) {
        if (special_) return path(slash(p) ? p + 1 : p);
        if (!has(p)) return {};
        if (in_[p] == '?') return query(p + 1);
        if (in_[p] == '#') return fragment(p + 1);
        return path(in_[p] == '/' ? p + 1 : p);
    }

    // Drops the last segment, but never a file URL's drive letter.
    void shorten(std::size_t& segments) {
        std::string& path = url_.path;
        if (segments == 0) return;
        if (file_ && segments == 1 && path.size() == 3 && is_ascii_alpha(path[1]) && path[2] == ':') return;
        // The caller has already cut the slash before the dots, so the last one begins the segment
        // to drop: "/a/b" becomes "/a".
        path.resize(path.rfind('/'));
        --segments;
    }

    // Writes straight into url_.path, where start marks the current segment and segments counts
    // those kept. For "a/../b" the path grows to "/a/..", is cut to "/a" and then to nothing, gets
    // its slash back and ends as "/b".
    Status path(std::size_t p) {
        std::string& path = url_.path;
        std::size_t segments = 0;
        path.push_back('/');
        std::size_t start = path.size();
        for (;; ++p) {
            std::size_t run = p;
            while (has(run) && !slash(run) && in_[run] != '?' && in_[run] != '#') ++run;
            if (run > p) {
                append_encoded(path, in_.substr(p, run - p), EncodeSet::path);
                p = run;
            }
            bool sep = slash(p);
            std::string_view segment = std::string_view(path).substr(start);
            if (double_dot(segment)) {
                path.resize(start - 1);
                shorten(segments);
                // Dots at the very end still leave a trailing slash: "/a/b/.." becomes "/a/", not
                // "/a". When a separator follows, it is added below instead.
                if (!sep) {
                    path.push_back('/');
                    ++segments;
                }
            } else if (single_dot(segment)) {
                path.resize(start - 1);
                if (!sep) {
                    path.push_back('/');
                    ++segments;
                }
            } else {
                // Only the first segment of a file URL can be a drive; "C|" is stored as "C:", the
                // form shorten() looks for.
                if (file_ && segments == 0 && is_drive_letter(segment)) path[start + 1] = ':';
                ++segments;
            }
            if (sep) {
                path.push_back('/');
                start = path.size();
                continue;
            }
            if (!has(p)) return {};
            // The segment ended at neither a slash nor the end of input, so this is "?" or "#".
            return in_[p] == '?' ? query(p + 1) : fragment(p + 1);
        }
    }

    Status opaque_path(std::size_t p) {
        for (; has(p) && in_[p] != '?' && in_[p] != '#'; ++p) {
            // A space right before the query or fragment is escaped so that
            // trimming the serialised URL cannot change it.
            if (in_[p] == ' ' && (at(p + 1) == '?' || at(p + 1) == '#'))
                url_.path += "%20";
            else
                append_encoded(url_.path, static_cast<unsigned char>(in_[p]), EncodeSet::c0);
        }
        if (!has(p)) return {};
        return in_[p] == '?' ? query(p + 1) : fragment(p + 1);
    }

    Status query(std::size_t p) {
        std::size_t end = in_.find('#', p);
        if (end == std::string_view::npos) end = in_.size();
        // Set even when nothing follows the "?", so href() writes the bare "?" back; the fragment
        // does the same for "#".
        std::string& q = url_.query.emplace();
        q.reserve(end - p);
        append_encoded(q, in_.substr(p, end - p), special_ ? EncodeSet::special_query : EncodeSet::query);
        if (end < in_.size()) return fragment(end + 1);
        return {};
    }

    Status fragment(std::size_t p) {
        std::string& f = url_.fragment.emplace();
        f.reserve(in_.size() - p);
        append_encoded(f, in_.substr(p), EncodeSet::fragment);
        return {};
    }
};

// The cast matters where char is signed: bytes from 0x80 up would be negative and get trimmed as
// spaces.
bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// No tab or newline to drop and nothing to repair: the common case, parsed in place.
bool clean_input(std::string_view s) {
    return s.find_first_of("\t\n\r") == std::string_view::npos && sys::valid_utf8(s);
}

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::string Url::href() const {
    std::string out;
    out.reserve(scheme.size() + username.size() + password.size() + (host ? host->size() : 0) + path.size() +
                (query ? query->size() + 1 : 0) + (fragment ? fragment->size() + 1 : 0) + 16);
    out += scheme;
    out.push_back(':');
    // Tests whether a host is present, not whether it has text: an empty one still writes "//".
    if (host) {
        out += "//";
        // A password without a user name still needs the colon and gives ":pw@".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out.push_back(':');
                out += password;
            }
            out.push_back('@');
        }
        out += *host;
        if (port) {
            char buf[8];
            auto r = std::to_chars(buf, buf + sizeof buf, *port);
            out.push_back(':');
            out.append(buf, r.ptr);
        }
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without "/." a path starting "//" would read back as a host.
        out += "/.";
    }
    out += path;
    if (query) {
        out.push_back('?');
        out += *query;
    }
    if (fragment) {
        out.push_back('#');
        out += *fragment;
    }
    return out;
}

Result<Url> parse(std::string_view input) {
    while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);

    // The parser reads the caller's bytes directly; the Url it returns holds its own strings.
    if (clean_input(input)) return Parser(input).run();

    std::string owned = sys::lossy_utf8(input);
    // Tabs and newlines go wherever they stand, even inside the scheme, so they must be removed
    // before parsing starts.
    std::erase_if(owned, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    return Parser(owned).run();
}

// Expects the scheme in lower case. The port stage relies on it to decide which ports to leave
// out.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace url
