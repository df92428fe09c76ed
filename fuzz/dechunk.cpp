// The lenient chunked decoder: never more out than in, and what it gives back
// survives being chunked again and decoded.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pair/codec.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

// The input need not be well chunked: whatever body comes out is chunked afresh, and that clean
// form must decode to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = pair::dechunk(std::span(data, size));
    check(body.size() <= size);

    std::vector<std::uint8_t> chunked;
    // Gives pieces of 1 to 17 bytes, so sizes of one and two hex digits both occur (17 is written
    // "11"). An empty input has no data[0] to read.
    const std::size_t piece = size ? 1 + data[0] % 17 : 1;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        const std::size_t n = std::min(piece, body.size() - i);
        char line[32];
        const int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
        chunked.insert(chunked.end(), line, line + len);
        chunked.insert(chunked.end(), body.begin() + static_cast<std::ptrdiff_t>(i),
                       body.begin() + static_cast<std::ptrdiff_t>(i + n));
        chunked.push_back('\r');
        chunked.push_back('\n');
    }
    const char last[] = "0\r\n\r\n";
    // Five bytes leave out the literal's closing NUL.
    chunked.insert(chunked.end(), last, last + 5);
    check(pair::dechunk(chunked) == body);
    return 0;
}
