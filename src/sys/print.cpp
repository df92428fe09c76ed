/*
 * Joins prefix, text and newline in one string before a single fwrite to stderr.
 */
#include "sys/print.hpp"

#include <cstdio>
#include <string>

namespace sys {

void print_line(std::string_view text) {
    std::string line;
    // 13 bytes of prefix plus the newline.
    line.reserve(text.size() + 14);
    line.append("tarvel-desk: ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace sys
