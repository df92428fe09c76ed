/*
 * Splits a start line on white space and reads its first two pieces. Each reader holds a position
 * that next_piece moves past one piece per call, so the second piece is reached by reading the
 * first and dropping it.
 */
#include "net/start_line.hpp"

#include <algorithm>
#include <charconv>

#include "sys/text.hpp"

namespace net {

namespace {

// The next run of characters that are not white space, or nothing.
std::optional<std::string_view> next_piece(std::string_view line, std::size_t& pos) {
    // A character may take several bytes, so it is decoded on a copy of the position; pos moves
    // only once the character is known to be white space.
    while (pos < line.size()) {
        std::size_t after = pos;
        if (!sys::is_white_space(sys::next_char(line, after))) break;
        pos = after;
    }
    if (pos >= line.size()) return std::nullopt;
    const std::size_t from = pos;
    while (pos < line.size()) {
        std::size_t after = pos;
        if (sys::is_white_space(sys::next_char(line, after))) break;
        pos = after;
    }
    return line.substr(from, pos - from);
}

}  // namespace

std::optional<std::uint16_t> status_code(std::string_view line) {
    std::size_t pos = 0;
    if (!next_piece(line, pos)) return std::nullopt;
    auto code = next_piece(line, pos);
    if (!code) return std::nullopt;
    std::string_view digits = *code;
    // from_chars accepts no leading '+', so one is dropped: "+200" reads as 200, while "++200"
    // fails the digit check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Digits alone can still overflow 16 bits: "70000" is out of range and gives nothing.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::string request_method(std::string_view line) {
    std::size_t pos = 0;
    auto method = next_piece(line, pos);
    return method ? std::string(*method) : std::string("GET");
}

std::string request_target(std::string_view line) {
    std::size_t pos = 0;
    if (!next_piece(line, pos)) return "/";
    auto target = next_piece(line, pos);
    return target ? std::string(*target) : std::string("/");
}

}  // namespace net
