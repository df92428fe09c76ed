#include <string>

#include <gtest/gtest.h>

#include "net/answer.hpp"

namespace {

// The bytes of the heads the desk and its machine proxies write, which
// browsers and the tests read to the letter.
TEST(AnswerHead, Bytes) {
    struct Case {
        std::uint16_t status;
        std::string type;
        std::size_t length;
        std::string more;
        std::string head;
    } cases[] = {
        {200, "application/json", 2, "",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
         "Connection: close\r\nCache-Control: no-store\r\n\r\n"},
        {204, "application/json", 0, "",
         "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
         "Connection: close\r\nCache-Control: no-store\r\n\r\n"},
        {421, "text/plain; charset=utf-8", 19, "X-Frame-Options: DENY\r\n",
         "HTTP/1.1 421 Misdirected Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
         "Connection: close\r\nCache-Control: no-store\r\nX-Frame-Options: DENY\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(net::answer_head(c.status, c.type, c.length, c.more), c.head) << c.status;
}

}  // namespace
