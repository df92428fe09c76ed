/*
 * Reads environment variables through one UTF-8 check; env_nonempty() builds on env_text(), so
 * unset and invalid values give nullopt in both.
 */
#include "sys/env.hpp"

#include <cstdlib>

#include "sys/text.hpp"

namespace sys {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto value = env_text(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace sys
