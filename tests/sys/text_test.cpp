/*
 * Checks the text helpers with small tables: trimming, control characters, UTF-8 checking and
 * repair, and ASCII case. Many inputs are spelled as bytes, because the edge cases are sequences
 * that are invalid or cut short.
 */
#include <gtest/gtest.h>

#include "sys/text.hpp"

namespace {

struct TrimCase {
    std::string_view input;
    std::string_view expected;
};

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    // Trimming goes by whole characters: U+3000 is the bytes e3 80 80, so the e3 80 in the last
    // row is no white space and stays.
    const TrimCase cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n a b \v\f", "a b"},
        {"\u00a0x\u3000", "x"},         // no-break space, ideographic space
        {"\u2000\u200ax\u2028\u2029", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no white space
        {"\xc2\x85x\xc2\x85", "x"},      // next line
        {"\xffx ", "\xffx"},               // invalid bytes stop the trim
        {"x\xe3\x80", "x\xe3\x80"},        // a cut sequence at the end stays
    };
    for (const auto& c : cases) EXPECT_EQ(sys::trim(c.input), c.expected) << c.input;
}

TEST(Text, ControlCharactersAreC0DeleteAndC1) {
    for (char32_t c : {0x00, 0x1F, 0x7F, 0x80, 0x9F}) EXPECT_TRUE(sys::is_control(c)) << static_cast<unsigned>(c);
    // These sit just outside the control ranges: 0x20 follows C0, 0x7E precedes delete and 0xA0
    // follows C1.
    for (char32_t c : {0x20, 0x7E, 0xA0, 0xFFFD}) EXPECT_FALSE(sys::is_control(c)) << static_cast<unsigned>(c);
}

TEST(Text, Utf8ValidityAndReplacement) {
    // After ed only 80 to 9f may follow, so ed a0 80 breaks at once and each byte is replaced. The
    // bytes f0 9f 98 are a proper beginning, so they are replaced as one.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", "caf\xef\xbf\xbd"},                      // Latin-1
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three subparts
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},                     // cut four-byte sequence: one subpart
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong
    };
    for (const auto& [in, out] : cases) {
        // Text is valid exactly when the repair leaves it unchanged, so one table serves both
        // functions.
        EXPECT_EQ(sys::valid_utf8(in), in == out) << in;
        EXPECT_EQ(sys::lossy_utf8(in), out) << in;
    }
}

TEST(Text, AsciiCaseHelpers) {
    // The two bytes after "Ex" are a capital letter outside ASCII and must stay as they are.
    EXPECT_EQ(sys::ascii_lower("HTTPS://Ex\xc3\x89"), "https://ex\xc3\x89");
    EXPECT_TRUE(sys::istarts_with_ascii("TARVEL:pair", "tarvel:"));
    // The text is shorter than the prefix, which must give false and not read past its end.
    EXPECT_FALSE(sys::istarts_with_ascii("tar", "tarvel:"));
    EXPECT_TRUE(sys::iends_with_ascii("PC.TS.NET", ".ts.net"));
}

}  // namespace
