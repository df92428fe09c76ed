#pragma once
// Environment variables as text: a value that is not valid UTF-8 counts as unset.

#include <optional>
#include <string>

namespace sys {

// The value when the variable is set and valid UTF-8, empty values included.
std::optional<std::string> env_text(const char* name);
// As env_text, but an empty value also counts as unset.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace sys
