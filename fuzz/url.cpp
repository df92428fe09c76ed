// Any bytes in: a parsed URL's serialisation must parse again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto once = url::parse(input);
    if (!once) {
        // Refusing arbitrary bytes is a valid outcome, but a refusal with an empty message aborts,
        // which the fuzzer records as a crash.
        if (once.error().message.empty()) std::abort();
        return 0;
    }
    const std::string href = once->href();
    auto twice = url::parse(href);
    if (!twice) {
        std::fprintf(stderr, "href does not parse: %s (%s)\n", href.c_str(), twice.error().message.c_str());
        std::abort();
    }
    // Compared with the first href, not with the input, because parsing may normalise: the second
    // round has to change nothing.
    if (twice->href() != href) {
        std::fprintf(stderr, "href not stable: %s -> %s\n", href.c_str(), twice->href().c_str());
        std::abort();
    }
    return 0;
}
