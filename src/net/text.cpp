/*
 * Decodes UTF-8 one character at a time, and rests trimming and the repair of malformed text on
 * that. next_char moves the caller's position forward by at least one byte even on bad input,
 * answering U+FFFD, so the loops over it end. The position must lie inside the text on entry,
 * because the first byte is read without a check.
 */
#include "net/text.hpp"

#include <cstdint>

namespace net::text {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t next_char(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t need = 0;
    char32_t c = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the last
    // branch with stray continuation bytes and leads above 0xF4.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        // A second byte below 0xA0 would make an overlong form here; after 0xED, one above 0x9F
        // would make a surrogate, U+D800 to U+DFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        // The same for four bytes: 0xF0 needs 0x90 or more to reach U+10000, and 0xF4 at most 0x8F
        // to stay within U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // The maximal subpart: the lead byte and every continuation byte that fit
    // before the sequence went wrong.
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) {
            pos += k;
            return 0xFFFD;
        }
        const std::uint8_t b = byte(pos + k);
        if (b < lo || b > hi) {
            // The byte that did not fit is left for the next call: E2 41 moves pos by one, and 'A'
            // is read next.
            pos += k;
            return 0xFFFD;
        }
        // Only the second byte has a narrowed range.
        lo = 0x80;
        hi = 0xBF;
        // Six bits join per byte: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    pos += need + 1;
    return c;
}

namespace {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t at = pos;
        const char32_t c = next_char(bytes, pos);
        // Bytes that really spell U+FFFD are copied like any other character; a malformed run
        // becomes one U+FFFD.
        if (c == 0xFFFD && bytes.substr(at, pos - at) != "\xEF\xBF\xBD")
            append_utf8(out, c);
        else
            out.append(bytes.substr(at, pos - at));
    }
    return out;
}

std::string_view trim(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_white_space(next_char(text, next))) break;
        pos = next;
    }
    text.remove_prefix(pos);
    // From the end: step back over whole characters that decode as white space.
    while (!text.empty()) {
        std::size_t back = 0;
        bool found = false;
        // Three bytes are enough, as the highest white space, U+3000, takes three. The decoded
        // character must also end the text: in " B" the space is found at length 2 but stops short
        // of the end, so nothing is cut.
        for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
            std::size_t p = text.size() - len;
            std::size_t q = p;
            if (is_white_space(next_char(text, q)) && q == text.size()) {
                back = len;
                found = true;
                break;
            }
        }
        if (!found) break;
        text.remove_suffix(back);
    }
    return text;
}

}  // namespace net::text
