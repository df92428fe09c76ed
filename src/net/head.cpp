/*
 * Turns the bytes of an HTTP/1.x request or response head into owned strings, and reads body
 * framing and upgrade facts from the resulting headers. parse_head picks the grammar by whether
 * the bytes begin with "HTTP/" and runs one Parser over them. The parser's steps share a cursor
 * that only moves forward, so they must run in wire order: the start line first, then finish for
 * the header lines. A step that fails hands its Fault up at once, and parse_head turns it into the
 * error text. The functions after it need nothing but the finished header list.
 */
#include "net/head.hpp"

#include <algorithm>
#include <charconv>

#include "sys/text.hpp"

namespace net {

namespace {

// The 96th header is still taken; the first name byte of a 97th gives too_many.
constexpr std::size_t max_headers = 96;

enum class Fault { partial, header_name, header_value, new_line, status, token, too_many, version };

const char* describe(Fault f) {
    switch (f) {
        case Fault::header_name: return "invalid header name";
        case Fault::header_value: return "invalid header value";
        case Fault::new_line: return "invalid new line";
        case Fault::status: return "invalid response status";
        case Fault::token: return "invalid token";
        case Fault::too_many: return "too many headers";
        case Fault::version: return "invalid HTTP version";
        case Fault::partial: break;
    }
    // parse_head words this case itself, because its text there tells a cut request from a cut
    // response.
    return "partial";
}

// RFC 9110 tchar.
bool is_token(std::uint8_t b) {
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}
// Visible ASCII only: the target is forwarded in the start line as text.
bool is_target_byte(std::uint8_t b) { return b >= 0x21 && b <= 0x7E; }
// HTAB, SP, VCHAR and obs-text.
bool is_value_byte(std::uint8_t b) { return b == '\t' || (b >= 0x20 && b != 0x7F); }

struct RawHeader {
    std::string_view name;
    std::string_view value;
};

// The header views point into the bytes given to the Parser, which must outlive them; the start
// line is rebuilt and owns its text.
struct Parsed {
    std::string line;
    std::vector<RawHeader> headers;
    std::size_t consumed = 0;
};

class Parser {
public:
    explicit Parser(std::span<const std::uint8_t> bytes)
        : s_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

    // The rebuilt line says HTTP/1.1 even when HTTP/1.0 was sent. Each token call also eats the
    // space behind it, so a doubled space reaches the next step as its first byte and is refused
    // there.
    std::expected<Parsed, Fault> request() {
        Parsed out;
        if (auto f = skip_empty_lines()) return std::unexpected(*f);
        auto method = token_until_space(is_token);
        if (!method) return std::unexpected(method.error());
        auto target = token_until_space(is_target_byte);
        if (!target) return std::unexpected(target.error());
        if (auto f = version()) return std::unexpected(*f);
        if (auto f = newline(Fault::new_line)) return std::unexpected(*f);
        // Ten is the space between method and target plus the nine characters of " HTTP/1.1".
        out.line.reserve(method->size() + target->size() + 10);
        out.line.append(*method).append(" ").append(*target).append(" HTTP/1.1");
        return finish(std::move(out));
    }

    std::expected<Parsed, Fault> response() {
        Parsed out;
        if (auto f = skip_empty_lines()) return std::unexpected(*f);
        if (auto f = version()) return std::unexpected(*f);
        std::uint8_t b;
        if (!next(b)) return std::unexpected(Fault::partial);
        if (b != ' ') return std::unexpected(Fault::version);
        unsigned code = 0;
        // Exactly three digits are read: "204" builds 2, 20, 204. A fourth one is refused below,
        // where only a space or a line end may follow.
        for (int k = 0; k < 3; ++k) {
            if (!next(b)) return std::unexpected(Fault::partial);
            if (b < '0' || b > '9') return std::unexpected(Fault::status);
            code = code * 10 + (b - '0');
        }
        std::string_view reason;
        if (!next(b)) return std::unexpected(Fault::partial);
        // The reason is optional, and so is the space before it: "HTTP/1.1 200" followed directly
        // by a line end leaves the reason empty.
        if (b == ' ') {
            const std::size_t from = i_;
            for (;;) {
                if (!next(b)) return std::unexpected(Fault::partial);
                if (b == '\r' || b == '\n') {
                    // The cursor already stands past the byte that ended the reason, hence the
                    // minus one. In "HTTP/1.1 200 OK" with CR LF, from is 13 and i_ is 16 after
                    // the CR, which gives a length of 2.
                    reason = s_.substr(from, i_ - 1 - from);
                    if (b == '\r') {
                        if (!next(b)) return std::unexpected(Fault::partial);
                        if (b != '\n') return std::unexpected(Fault::status);
                    }
                    break;
                }
                if (!(b == '\t' || b == ' ' || (b >= 0x21 && b <= 0x7E) || b >= 0x80))
                    return std::unexpected(Fault::status);
            }
        } else if (b == '\r') {
            if (!next(b)) return std::unexpected(Fault::partial);
            if (b != '\n') return std::unexpected(Fault::status);
        } else if (b != '\n') {
            return std::unexpected(Fault::status);
        }
        // The space after the code is written even when the reason is empty, so the line has the
        // same shape either way.
        out.line = "HTTP/1.1 " + std::to_string(code) + " ";
        out.line.append(reason);
        return finish(std::move(out));
    }

private:
    // At the end of the input b is left unset, so callers must test the result before they look at
    // it. They report that case as partial, which keeps a short head apart from a malformed one.
    bool next(std::uint8_t& b) {
        if (i_ >= s_.size()) return false;
        b = static_cast<std::uint8_t>(s_[i_++]);
        return true;
    }

    // Stops on the first byte of the start line without taking it. The skipped bytes still count
    // towards consumed.
    std::optional<Fault> skip_empty_lines() {
        for (;;) {
            if (i_ >= s_.size()) return Fault::partial;
            if (s_[i_] == '\r') {
                ++i_;
                std::uint8_t b;
                if (!next(b)) return Fault::partial;
                if (b != '\n') return Fault::new_line;
            } else if (s_[i_] == '\n') {
                ++i_;
            } else {
                return std::nullopt;
            }
        }
    }

    // The first byte is tested outside the loop so that an empty token is refused: a space there
    // is not an allowed byte. The space that ends the token is consumed but not returned.
    std::expected<std::string_view, Fault> token_until_space(bool (*allowed)(std::uint8_t)) {
        const std::size_t from = i_;
        std::uint8_t b;
        if (!next(b)) return std::unexpected(Fault::partial);
        if (!allowed(b)) return std::unexpected(Fault::token);
        for (;;) {
            if (!next(b)) return std::unexpected(Fault::partial);
            if (b == ' ') return s_.substr(from, i_ - 1 - from);
            if (!allowed(b)) return std::unexpected(Fault::token);
        }
    }

    // "HTTP/1.0" or "HTTP/1.1"; a wrong byte is refused as soon as it is seen.
    std::optional<Fault> version() {
        static constexpr std::string_view prefix = "HTTP/1.";
        std::uint8_t b;
        for (char c : prefix) {
            if (!next(b)) return Fault::partial;
            if (b != static_cast<std::uint8_t>(c)) return Fault::version;
        }
        if (!next(b)) return Fault::partial;
        if (b != '0' && b != '1') return Fault::version;
        return std::nullopt;
    }

    std::optional<Fault> newline(Fault fault) {
        std::uint8_t b;
        if (!next(b)) return Fault::partial;
        if (b == '\r') {
            if (!next(b)) return Fault::partial;
            return b == '\n' ? std::nullopt : std::optional<Fault>(fault);
        }
        return b == '\n' ? std::nullopt : std::optional<Fault>(fault);
    }

    // Reads header lines until an empty one, which ends the head. Lines may end in CR LF or a bare
    // LF, but a CR without its LF is a fault.
    std::expected<Parsed, Fault> finish(Parsed out) {
        out.headers.reserve(16);
        for (;;) {
            std::uint8_t b;
            if (!next(b)) return std::unexpected(Fault::partial);
            if (b == '\r') {
                if (!next(b)) return std::unexpected(Fault::partial);
                if (b != '\n') return std::unexpected(Fault::new_line);
                break;
            }
            if (b == '\n') break;
            // A line that starts with a space or tab fails here too, so a value cannot be
            // continued on a second line.
            if (!is_token(b)) return std::unexpected(Fault::header_name);
            if (out.headers.size() == max_headers) return std::unexpected(Fault::too_many);
            const std::size_t name_from = i_ - 1;
            for (;;) {
                if (!next(b)) return std::unexpected(Fault::partial);
                if (b == ':') break;
                // White space between the name and its colon is no token byte and is refused.
                if (!is_token(b)) return std::unexpected(Fault::header_name);
            }
            RawHeader h;
            h.name = s_.substr(name_from, i_ - 1 - name_from);
            while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
            const std::size_t value_from = i_;
            for (;;) {
                if (!next(b)) return std::unexpected(Fault::partial);
                if (!is_value_byte(b)) break;
            }
            // Index of the byte that stopped the value, taken before a following LF moves the
            // cursor. For "a: b " with CR LF, value_from is 3 and value_end is 5; trimming brings
            // it to 4, leaving "b".
            std::size_t value_end = i_ - 1;
            if (b == '\r') {
                if (!next(b)) return std::unexpected(Fault::partial);
                if (b != '\n') return std::unexpected(Fault::header_value);
            } else if (b != '\n') {
                return std::unexpected(Fault::header_value);
            }
            while (value_end > value_from && (s_[value_end - 1] == ' ' || s_[value_end - 1] == '\t'))
                --value_end;
            h.value = s_.substr(value_from, value_end - value_from);
            out.headers.push_back(h);
        }
        // Counts from the start of the input, with leading empty lines and the closing empty line
        // included.
        out.consumed = i_;
        return out;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

bool starts_with_http(std::span<const std::uint8_t> head) {
    static constexpr std::string_view http = "HTTP/";
    return head.size() >= http.size() && std::equal(http.begin(), http.end(), head.begin());
}

}  // namespace

Result<Head> parse_head(std::span<const std::uint8_t> head, Bytes rest) {
    const bool response = starts_with_http(head);
    Parser parser(head);
    auto parsed = response ? parser.response() : parser.request();
    if (!parsed) {
        if (parsed.error() == Fault::partial)
            return fail(ErrorKind::invalid_data, response ? "partial response" : "partial request");
        return fail(ErrorKind::invalid_data, describe(parsed.error()));
    }
    if (!response) {
        const std::string_view line = parsed->line;
        const std::string_view target = line.substr(line.find(' ') + 1);
        // A target that starts with "/" is a path, "//x" and "?to=https://x"
        // included; only a target with a scheme of its own is absolute.
        if (!target.starts_with('/') && target.substr(0, target.rfind(' ')).find("://") != std::string_view::npos)
            return fail(ErrorKind::invalid_data, "absolute request target");
    }
    Head out;
    out.line = std::move(parsed->line);
    out.headers.reserve(parsed->headers.size());
    // The parsed views end with the caller's bytes, so each name and value is copied into strings
    // the Head owns.
    for (const RawHeader& h : parsed->headers) {
        Header& owned = out.headers.emplace_back();
        owned.name = h.name;
        owned.raw = h.value;
        owned.value = std::string(sys::trim(sys::lossy_utf8(h.value)));
    }
    // A bare line feed can end the head before the CR LF CR LF the reader looked
    // for; what follows it belongs to the body, not to the void.
    if (parsed->consumed < head.size())
        rest.insert(rest.begin(), head.begin() + static_cast<std::ptrdiff_t>(parsed->consumed), head.end());
    out.rest = std::move(rest);
    out.size = parsed->consumed;
    return out;
}

// The pointer leads into the given list and holds only as long as that list is neither changed nor
// destroyed. Null when no name matches.
const Header* find_header(const Headers& headers, std::string_view name) {
    for (const Header& h : headers)
        if (sys::iequals_ascii(h.name, name)) return &h;
    return nullptr;
}

std::optional<std::string> header(const Headers& headers, std::string_view name) {
    if (const Header* h = find_header(headers, name)) return h->value;
    return std::nullopt;
}

// Walks the whole list instead of using find_header, so that a second Content-Length line is
// noticed.
Result<std::optional<std::uint64_t>> content_length(const Headers& headers) {
    std::optional<std::uint64_t> found;
    for (const Header& h : headers) {
        if (!sys::iequals_ascii(h.name, "content-length")) continue;
        std::string_view v = sys::trim(h.value);
        if (v.starts_with('+')) v.remove_prefix(1);
        std::uint64_t n = 0;
        // from_chars stops quietly at the first byte that is no digit, so "12a" would read as 12
        // without these checks. An empty value fails as well, and a number above 64 bits comes
        // back as an error in ec.
        const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (!digits || ec != std::errc() || end != v.data() + v.size())
            return fail(ErrorKind::invalid_data, "bad content-length");
        // Refused even when both lines give the same number.
        if (found) return fail(ErrorKind::invalid_data, "repeated content-length");
        found = n;
    }
    return found;
}

bool is_chunked(const Headers& headers) {
    const Header* h = find_header(headers, "transfer-encoding");
    if (!h) return false;
    return sys::ascii_lower(h->value).find("chunked") != std::string::npos;
}

// Counts the codings over all lines. "chunked" alone, or "chunked," with an empty element, is
// chunked; "gzip, chunked" and two separate "chunked" lines both count two and are other.
RequestCoding request_coding(const Headers& headers) {
    std::size_t codings = 0;
    bool chunked = false;
    bool named = false;
    for (const Header& h : headers) {
        if (!sys::iequals_ascii(h.name, "transfer-encoding")) continue;
        named = true;
        std::string_view rest = h.value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            // Empty elements of a list are no codings.
            if (const std::string_view coding = sys::trim(rest.substr(0, comma)); !coding.empty()) {
                ++codings;
                chunked = sys::iequals_ascii(coding, "chunked");
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!named) return RequestCoding::none;
    // chunked describes the last coding seen, so it speaks for the whole list only when the count
    // is one. A header that names no coding at all is also other, not none.
    return codings == 1 && chunked ? RequestCoding::chunked : RequestCoding::other;
}

// The whole value of the first Upgrade header must match, so a list such as "websocket, h2c" does
// not count.
bool is_websocket(const Headers& headers) {
    const Header* h = find_header(headers, "upgrade");
    return h && sys::iequals_ascii(h->value, "websocket");
}

}  // namespace net
