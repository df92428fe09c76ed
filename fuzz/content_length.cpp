// Content-Length over headers built from the input's lines: a length that comes
// out must be the one number the single header wrote.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/head.hpp"
#include "sys/text.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    net::Headers headers;
    // The "<=" also takes the piece after the last line feed, even an empty one. Without a further
    // line feed lf becomes the size, so from ends one past it and the loop stops.
    for (std::size_t from = 0; from <= input.size();) {
        std::size_t lf = input.find('\n', from);
        if (lf == std::string_view::npos) lf = input.size();
        const std::string_view line = input.substr(from, lf - from);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            net::Header h;
            h.name = std::string(line.substr(0, colon));
            h.raw = std::string(line.substr(colon + 1));
            h.value = std::string(sys::trim(sys::lossy_utf8(h.raw)));
            headers.push_back(std::move(h));
        }
        from = lf + 1;
    }
    std::size_t named = 0;
    const net::Header* only = nullptr;
    // The pointer stays good because headers no longer changes. With repeats it holds the last
    // match, but it is read only once named is known to be 1.
    for (const auto& h : headers)
        if (sys::iequals_ascii(h.name, "content-length")) ++named, only = &h;

    auto length = net::content_length(headers);
    if (!length) {
        check(named > 0);
        check(length.error().message == "bad content-length" || length.error().message == "repeated content-length");
        return 0;
    }
    // A success holding no number means that no header had the name, which is different from a
    // refusal.
    if (!*length) {
        check(named == 0);
        return 0;
    }
    check(named == 1);
    std::string_view digits = sys::trim(only->value);
    // One leading "+" is allowed in the header but from_chars does not take it, so "+12" is
    // compared as 12.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Requiring end to reach the last digit rules out "12x", and ec rules out an empty value or
    // one beyond 64 bits.
    check(ec == std::errc() && end == digits.data() + digits.size() && n == **length);
    return 0;
}
