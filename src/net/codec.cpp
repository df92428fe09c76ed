/*
 * Turns bytes into URL-safe base64 text and joins the chunks of a chunked HTTP body. The decoder
 * moves one position through the data, reads a size line with read_hex and copies that many bytes.
 * A fault ends the walk without being reported, so the result alone does not tell a cut-off body
 * from a whole one.
 */
#include "net/codec.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "sys/text.hpp"

namespace net {

std::string base64url(std::span<const unsigned char> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Four characters for three bytes, rounded up: 1, 2 and 3 bytes give 2, 3 and 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    // The 8 bits left fill two characters, the second padded with four zero bits: 0xFF gives "_w".
    if (left == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (left == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

namespace {

// An optional "+", then hexadecimal digits only, below 2^64.
std::optional<std::uint64_t> read_hex(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Checked before the shift, which would push the top four bits out; leading zeros pass at
        // any length.
        if (n > (UINT64_MAX >> 4)) return std::nullopt;
        n = (n << 4) | d;
    }
    return n;
}

}  // namespace

std::vector<std::uint8_t> dechunk(std::span<const std::uint8_t> data) {
    const std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    std::vector<std::uint8_t> body;
    std::size_t p = 0;
    while (p < s.size() && s.size() - p >= 2) {
        const std::size_t crlf = s.find("\r\n", p);
        if (crlf == std::string_view::npos) break;
        std::string_view size_line = s.substr(p, crlf - p);
        size_line = size_line.substr(0, size_line.find(';'));
        // Anything that is not white space or a digit fails the number anyway, so
        // reading it as UTF-8 with replacement first changes nothing.
        const auto size = read_hex(sys::trim(size_line));
        if (!size || *size == 0) break;
        const std::size_t data_at = crlf + 2;
        // Subtracting keeps a huge size from wrapping a sum; a chunk cut short is dropped whole.
        if (s.size() - data_at < *size) break;
        body.insert(body.end(), data.begin() + static_cast<std::ptrdiff_t>(data_at),
                    data.begin() + static_cast<std::ptrdiff_t>(data_at + *size));
        p = data_at + *size;
        // Steps over the two bytes after the data without looking at them. For "3" CR LF "abc" CR
        // LF "0" CR LF, p goes 0, 6, 8, and the size 0 there ends the loop.
        p = (s.size() - p >= 2) ? p + 2 : s.size();
    }
    return body;
}

}  // namespace net
