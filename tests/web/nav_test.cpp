#include <gtest/gtest.h>

#include <string>

#include "web/nav.hpp"
#include "web/sites.hpp"

namespace {

const web::Sites sites{"https://app.test.example", "https://account.test.example",
                       "https://download.test.example", "wss://relay.test.example"};

std::string_view name(web::Nav nav) {
    switch (nav) {
        case web::Nav::Stay: return "Stay";
        case web::Nav::Browser: return "Browser";
        case web::Nav::Block: return "Block";
    }
    return "?";
}

TEST(Classify, Table) {
    const web::OriginSet allowed{"http://localhost:9091", "https://pc.tail1234.ts.net", "https://192.168.1.20:8443",
                                 "https://127.0.0.1:8443"};
    using web::Nav;
    const struct {
        std::string_view address;
        Nav expected;
    } cases[] = {
        {"about:blank", Nav::Stay},
        {"   ABOUT:BLANK", Nav::Stay},
        {"\u3000about:srcdoc", Nav::Stay},
        {"data:text/html,<p>x</p>", Nav::Stay},
        {"Blob:https://x.example/0f8e2c4a", Nav::Stay},
        {"http://127.0.0.1:47621/any/path?q=1#f", Nav::Stay},
        {"http://127.0.0.1/", Nav::Stay},
        {"http://0x7f.0.0.1:5/", Nav::Stay},  // the parser's dotted form is compared
        // Machine proxies each listen on an address of their own in 127.0.0.0/8.
        {"http://127.0.186.5:47621/login", Nav::Stay},
        {"http://127.255.255.254/", Nav::Stay},
        {"http://2130706433:8/", Nav::Stay},  // 127.0.0.1 as one number
        {"https://127.0.186.5:47621/", Nav::Browser},
        {"http://128.0.0.1/", Nav::Browser},
        {"http://126.255.255.255/", Nav::Browser},
        {"http://127.example/", Nav::Browser},
        {"http://127.0.0.1.example/", Nav::Browser},
        {"https://127.0.0.1:47621/", Nav::Browser},
        {"https://127.0.0.1:8443/x", Nav::Stay},
        {"http://localhost:9091/x", Nav::Stay},
        {"http://localhost:9092/", Nav::Browser},
        {"https://localhost:9091/", Nav::Browser},
        {"http://[::1]:9091/", Nav::Browser},
        {"https://pc.tail1234.ts.net:443/x?y", Nav::Stay},
        {"https://PC.Tail1234.TS.net/", Nav::Stay},
        {"https://192.168.1.20:8443/", Nav::Stay},
        {"http://192.168.1.20:8443/", Nav::Browser},
        {"https://app.test.example/some/path#frag", Nav::Stay},
        {"https://account.test.example/authorize?client=app", Nav::Stay},
        {"https://app.test.example:8443/", Nav::Browser},
        {"http://app.test.example/", Nav::Browser},
        {" https://example.com/ ", Nav::Browser},
        {"mailto:someone@example.com", Nav::Browser},
        {"MAILTO:someone@example.com", Nav::Browser},
        {"file:///etc/passwd", Nav::Block},
        {"ftp://example.com/", Nav::Block},
        {"javascript:alert(1)", Nav::Block},
        {"tarvel://pair?v=1", Nav::Block},
        {"ws://example.com/", Nav::Block},
        {"not a url", Nav::Block},
        {"https://exa mple.com/", Nav::Block},
        {"", Nav::Block},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name(web::classify(c.address, allowed, sites)), name(c.expected)) << c.address;
}

}  // namespace
