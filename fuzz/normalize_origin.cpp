// Any bytes in: a success must be an http(s) origin that normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "model/origin.hpp"

// Runs the function on its own result: a second pass must succeed and change nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto once = model::normalize_origin(input);
    if (!once) {
        // A refusal is a fine outcome, but it must say why.
        if (once.error().message.empty()) std::abort();
        return 0;
    }
    if (!once->starts_with("http://") && !once->starts_with("https://")) {
        std::fprintf(stderr, "not an http(s) origin: %s\n", once->c_str());
        std::abort();
    }
    auto twice = model::normalize_origin(*once);
    // A refusal of the second pass counts as a failure too; testing it first keeps *twice from
    // being read when there is no value.
    if (!twice || *twice != *once) {
        std::fprintf(stderr, "not a fixed point: %s -> %s\n", once->c_str(),
                     twice ? twice->c_str() : twice.error().message.c_str());
        std::abort();
    }
    return 0;
}
