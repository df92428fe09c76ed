#pragma once
// The few text rules the framing code needs: UTF-8 read with replacement and
// Unicode white space.

#include <string>
#include <string_view>

namespace net::text {

bool is_white_space(char32_t c);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// Removes Unicode white space at both ends; an invalid sequence is never white
// space, so it stops the trim.
std::string_view trim(std::string_view text);

// Decodes the character at `pos` and moves past it; an invalid sequence gives
// U+FFFD and moves past its maximal subpart.
char32_t next_char(std::string_view text, std::size_t& pos);

}  // namespace net::text
