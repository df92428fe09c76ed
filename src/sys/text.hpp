#pragma once
// Text rules shared across modules: Unicode white space, control characters,
// UTF-8 validity and decoding, ASCII case.

#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Below U+0020, or U+007F to U+009F.
bool is_control(char32_t c);

// Removes white space at both ends. The text must be valid UTF-8 where it is
// examined; an invalid sequence is never white space and stops the trim.
std::string_view trim(std::string_view text);
// The same at the start only.
std::string_view trim_start(std::string_view text);

bool valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// Decodes the character at `pos` and advances `pos`; an invalid sequence gives
// U+FFFD and advances past its maximal subpart.
char32_t next_char(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);
bool iends_with_ascii(std::string_view text, std::string_view suffix);

}  // namespace sys
