// The host parser: IPv6 in brackets, opaque hosts of other schemes, and for
// special schemes domains through UTS #46 with IPv4 numbers in all their forms.

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdio>

#include "url/detail.hpp"
#include "url/url.hpp"

namespace url {

namespace {

using detail::ascii_lower;
using detail::hex_value;
using detail::is_ascii_digit;

// Used directly for opaque hosts. "%" is not listed, so escapes in such hosts pass through
// unchanged.
constexpr bool forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Adds "%" and the remaining control bytes for domains, which are percent-decoded before this
// test, so a "%" still there is refused.
constexpr bool forbidden_domain_byte(unsigned char c) {
    return forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

Error host_error(const char* message) { return Error(ErrorKind::invalid_data, message); }

// One IPv4 part: decimal, "0x" hex or "0" octal. Saturates well above 2^32 so
// that an over-long part still reads as too large rather than wrapping.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        // With the prefix gone the rest may be empty: "0x" alone reads as 0.
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        // The length test above keeps a plain "0" decimal; "010" is octal and gives 8.
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int d = hex_value(c);
        // hex_value accepts a to f for any radix, so this comparison is what rejects "1a" as
        // decimal and "08" as octal.
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        // With the value held to 2^40, the next multiplication by at most 16 cannot overflow 64
        // bits.
        value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(d), std::uint64_t{1} << 40);
    }
    return value;
}

// Whether the last label (ignoring one trailing dot) is a number, which makes
// the whole host an IPv4 address or nothing.
bool ends_in_number(std::string_view s) {
    if (!s.empty() && s.back() == '.') {
        if (s.size() == 1) return false;
        s.remove_suffix(1);
    }
    std::size_t dot = s.rfind('.');
    std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

const UIDNA* uts46() {
    // Opened once on first use and kept for the life of the process. A failed open is kept too, as
    // null, so callers must check for it.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return idna;
}

// Errors ICU reports that the URL Standard leaves off: DNS lengths and empty
// labels (beStrict is false) and hyphen placement (CheckHyphens is false).
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    if (is_ascii(domain)) {
        // An ASCII name is taken as it is, lowered, even with a Punycode label
        // that UTS #46 would refuse: sites with such names are in use.
        result.resize(domain.size());
        std::transform(domain.begin(), domain.end(), result.begin(), ascii_lower);
    } else {
        const UIDNA* idna = uts46();
        if (!idna) return fail(host_error("invalid domain"));
        // A first guess at the size; the second attempt corrects it when the name does not fit.
        result.resize(std::max<std::size_t>(domain.size() * 2, 64));
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                               result.data(), static_cast<int32_t>(result.size()), &info, &status);
            // On overflow ICU returns the length it needs in n, so one retry with that size is
            // enough. Status and info are fresh in each attempt, so the overflow does not count
            // against the second.
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                result.resize(static_cast<std::size_t>(n));
                continue;
            }
            if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0)
                return fail(host_error("invalid domain"));
            result.resize(static_cast<std::size_t>(n));
            break;
        }
    }
    // A non-ASCII name can map to nothing, for example one made only of soft hyphens, and the
    // empty-label error is among those ignored above.
    if (result.empty()) return fail(host_error("invalid domain"));
    // Tested on the final name, not the input, because decoding and mapping can bring in such
    // bytes: "a%2Fb" arrives here as "a/b".
    for (char c : result)
        if (forbidden_domain_byte(static_cast<unsigned char>(c))) return fail(host_error("forbidden host code point"));
    return result;
}

// Takes one to four parts, where the last one fills all the bytes the others leave. "127.1" has
// two parts: the last may go up to 2^24 - 1, and 1 + (127 << 24) is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        std::size_t dot = input.find('.', start);
        std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Checked before storing, so a fifth part cannot write past the array.
        if (count == 4) return std::nullopt;
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return std::nullopt;
    // count is at least 1 here, since an empty input already failed as an empty part.
    std::uint64_t last = numbers[count - 1];
    // The last part has 5 - count bytes: below 2^32 when alone, below 2^8 as the fourth.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Fills pieces from the left and remembers where "::" stood; the pieces after it are moved to the
// end once the count is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0, p = 0, n = s.size();
    std::optional<std::size_t> compress;
    auto at = [&](std::size_t i) { return i < n ? s[i] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') return std::nullopt;
        p = 2;
        // The "::" takes up one zero piece itself, and compress is the index of the first piece
        // after it.
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8) return std::nullopt;
        if (s[p] == ':') {
            // The colon after a piece is consumed with that piece, so one found here is the second
            // of a "::", and only one "::" is allowed.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && p < n && hex_value(s[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
            ++p;
            ++length;
        }
        if (p < n && s[p] == '.') {
            // Embedded IPv4 in the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits were read as hex; step back to read them again as a decimal octet.
            p -= length;
            // The four octets need two free pieces, so they can start at index 6 at the latest.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (p < n) {
                if (seen > 0) {
                    if (s[p] == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                int octet = -1;
                while (p < n && is_ascii_digit(s[p])) {
                    int d = s[p] - '0';
                    if (octet == -1)
                        octet = d;
                    else if (octet == 0)
                        return std::nullopt;  // no leading zeros
                    else
                        octet = octet * 10 + d;
                    if (octet > 255) return std::nullopt;
                    ++p;
                }
                // Two octets share a piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8, and the
                // index moves on after the second and fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + octet);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (p < n && s[p] == ':') {
            ++p;
            // A single colon at the end is an error; in "1::" another colon follows, so the loop
            // goes on.
            if (p >= n) return std::nullopt;
        } else if (p < n) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Swaps the pieces after the "::" to the end, last one first, which leaves zeros in the
        // gap. For "::1", compress is 1 and piece 2, so one swap exchanges address[1] with
        // address[7].
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    char buf[16];
    int len = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                            (address >> 8) & 0xFF, address & 0xFF);
    return std::string(buf, static_cast<std::size_t>(len));
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::size_t best_start = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        // Starting from a length of 1 leaves a lone zero piece written out, and the strict
        // comparison keeps the earlier of two equal runs.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    out.reserve(40);
    char buf[8];
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // Past the start, the piece before has already written one colon: 1,0,0,0,0,0,0,1
            // gives "1:" then ":" then "1". With no run found best_start is 8, which i does not
            // reach.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        int len = std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(address[i]));
        out.append(buf, static_cast<std::size_t>(len));
        if (i != 7) out.push_back(':');
    }
    return out;
}

namespace detail {

Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // The size test stops a lone "[", for which the subtraction below would wrap.
        if (input.size() < 2 || input.back() != ']') return fail(host_error("invalid IPv6 address"));
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail(host_error("invalid IPv6 address"));
        std::string out;
        out.reserve(41);
        out.push_back('[');
        out += serialize_ipv6(*address);
        out.push_back(']');
        return out;
    }
    if (!special) {
        std::string out;
        out.reserve(input.size());
        for (char c : input) {
            // An opaque host is neither decoded nor lowered, and an empty one is accepted.
            if (forbidden_host_byte(static_cast<unsigned char>(c))) return fail(host_error("forbidden host code point"));
            append_encoded(out, static_cast<unsigned char>(c), EncodeSet::c0);
        }
        return out;
    }
    if (input.empty()) return fail(host_error("empty host"));

    // Declared outside the block because input becomes a view of it and is read afterwards.
    std::string decoded;
    if (input.find('%') != std::string_view::npos) {
        decoded.reserve(input.size());
        percent_decode_into(decoded, input);
        input = decoded;
    }
    auto ascii = domain_to_ascii(input);
    if (!ascii) return ascii;
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return fail(host_error("invalid IPv4 address"));
        return serialize_ipv4(*v4);
    }
    return ascii;
}

}  // namespace detail

Result<std::string> parse_host(std::string_view input) { return detail::parse_host(input, true); }

}  // namespace url
