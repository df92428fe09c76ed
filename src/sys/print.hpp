#pragma once
// The desk's lines on standard error.

#include <string_view>

namespace sys {

// Writes "tarvel-desk: {text}" and a new line in one write, so that lines
// from other threads cannot cut into it.
void print_line(std::string_view text);

}  // namespace sys
