/*
 * Checks the two codecs of pair/codec.hpp: base64url written without padding, and a chunked-body
 * decoder that returns what it could decode instead of reporting an error. The helpers turn text
 * into byte spans and back, so that the tables can hold plain strings.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pair/codec.hpp"

namespace {

std::string b64(std::string_view s) {
    return pair::base64url(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

std::string dechunk(std::string_view s) {
    auto out = pair::dechunk(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return std::string(out.begin(), out.end());
}

TEST(Base64Url, Rfc4648VectorsWithoutPadding) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "-_8"},  // the two letters where the URL-safe alphabet differs
        {std::string(1, '\0'), "AA"},     {"\xFF\xFF\xFF", "____"},
    };
    for (const auto& c : cases) EXPECT_EQ(b64(c.in), c.out) << c.in;
}

// 32 bytes are 256 bits: 42 letters carry 252 of them and a 43rd the last four, with no "=" to
// fill up to 44.
TEST(Base64Url, DigestLengthGivesAPin) {
    std::vector<unsigned char> digest(32);
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 37 + 250);
    const std::string pin = pair::base64url(digest);
    EXPECT_EQ(pin.size(), 43u);
    EXPECT_EQ(pin.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

// A bad size ends decoding but keeps the chunks before it. Sizes are hexadecimal, so "10" asks for
// 16 bytes where 12 remain and gives nothing, and "10000000000000000" is 2^64, one more than 64
// bits hold. The two bytes after a chunk's data are stepped over whatever they are, hence "XY"
// passes.
TEST(Dechunk, LenientDecoding) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"extension", "5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
        {"hex either case and +", "A\r\n0123456789\r\n+b\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk"},
        {"white space around the size", " 3 \t\r\nabc\r\n0\r\n\r\n", "abc"},
        {"trailers ignored", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", "abc"},
        {"not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n", ""},
        {"size beyond the data", "10\r\nhello\r\n0\r\n\r\n", ""},
        {"stops at the first bad size", "3\r\nabc\r\nq\r\nxyz\r\n0\r\n\r\n", "abc"},
        {"closing bytes skipped unread", "3\r\nabcXY2\r\nde\r\n0\r\n\r\n", "abcde"},
        {"no last chunk", "3\r\nabc", "abc"},
        {"overflowing size", "10000000000000000\r\nx\r\n", ""},
        {"no line end", "5", ""},
        {"empty", "", ""},
        {"non-UTF-8 size line", "\xFF" "3\r\nabc\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dechunk(c.in), c.out) << c.name;
}

}  // namespace
