/*
 * Decodes and checks UTF-8 one sequence at a time, and builds validation, lossy repair and white
 * space trimming on that single decoder. Both the strict and the forgiving paths go through
 * sequence_at, so they agree on what is valid. The trims return views into the caller's text,
 * which must outlive them. The case helpers work on bytes and change only A to Z, so multi-byte
 * characters pass through untouched.
 */
#include "sys/text.hpp"

#include <cstdint>

namespace sys {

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

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

namespace {

constexpr char32_t replacement = 0xFFFD;

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid; `bad`
// then holds how many bytes the maximal invalid subpart spans.
std::size_t sequence_at(std::string_view s, std::size_t pos, char32_t& out, std::size_t& bad) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(pos);
    // A bad first byte spans one byte on its own, which also guarantees that next_char moves
    // forward.
    bad = 1;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t need;
    char32_t c;
    // Allowed range of the next continuation byte; some first bytes narrow it for the second byte
    // only.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        // E0 followed by less than A0 would be overlong, below U+0800. After ED, anything above 9F
        // would be a surrogate, U+D800 to U+DFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        // The same for four bytes: F0 needs 90 or more to reach U+10000, and F4 at most 8F to stay
        // within U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) return 0;
        std::uint8_t b = byte(pos + k);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        // Each byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC, the euro sign.
        c = (c << 6) | (b & 0x3F);
        // Counts the bytes accepted so far. E2 82 cut off by the end of the text gives 2, so the
        // pair becomes one replacement character.
        bad = k + 1;
    }
    out = c;
    return need + 1;
}

}  // namespace

char32_t next_char(std::string_view text, std::size_t& pos) {
    char32_t c = 0;
    std::size_t bad = 1;
    // pos must be below text.size(), as the first byte is read without a check.
    std::size_t n = sequence_at(text, pos, c, bad);
    if (n == 0) {
        pos += bad;
        return replacement;
    }
    pos += n;
    return c;
}

bool valid_utf8(std::string_view bytes) {
    char32_t c;
    std::size_t bad;
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t n = sequence_at(bytes, pos, c, bad);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    // The value is not checked for surrogates or the upper limit; lossy_utf8 passes only what
    // next_char returns, which has neither.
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

std::string lossy_utf8(std::string_view bytes) {
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, next_char(bytes, pos));
    return out;
}

std::string_view trim_start(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        char32_t c = 0;
        std::size_t bad;
        if (sequence_at(text, pos, c, bad) == 0 || !is_white_space(c)) break;
        begin = pos + sequence_at(text, pos, c, bad);
    }
    return text.substr(begin);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = text.size() - trim_start(text).size();
    std::size_t end = text.size();
    // For text that is all white space, begin equals the size, so the loop is skipped and the view
    // is empty.
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t pos = end - 1;
        while (pos > begin && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80 && end - pos < 4) --pos;
        char32_t c = 0;
        std::size_t bad;
        // The sequence must end exactly at end. For a space followed by a stray 0x80, the step
        // back covers two bytes but the space decodes as one, so trimming stops.
        if (sequence_at(text, pos, c, bad) != end - pos || !is_white_space(c)) break;
        end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

namespace {
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

bool iends_with_ascii(std::string_view text, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace sys
