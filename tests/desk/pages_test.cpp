/*
 * Checks the desk's pages and its generated script against exact text. The fixture starts the
 * app's server on its own runtime, and its requests go over real loopback sockets, so that test
 * compares whole responses, headers included. The remaining tests call the desk functions directly
 * and count substrings, to show that placeholders were filled and inserted values escaped.
 */
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "desk/content.hpp"
#include "pages.hpp"
#include "running.hpp"
#include "state/support.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Counts matches that do not overlap, because the search resumes behind the match: "aa" occurs
// twice in "aaaa". The part must not be empty, or the position would not advance.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; at += part.size()) ++n;
    return n;
}

class Pages : public testing::Test {
protected:
    void SetUp() override {
        app_ = support::app_on(dir_.path(), model::Store{}, std::make_shared<support::Seen>());
        // Blocks until the serve coroutine has returned, so the port is known before get() asks
        // for it; a failure here skips the test body.
        ASSERT_TRUE(asio::co_spawn(runtime_.context(), state::serve(app_), asio::use_future).get().has_value());
    }

    std::string get(const std::string& target) {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), app_->desk_port()));
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_->desk_port()) +
                              "\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        std::string answer;
        boost::system::error_code ec;
        // Reads until the server closes, which the expected "Connection: close" promises. The end
        // of the stream arrives as an error code, so it is not checked.
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        return answer;
    }

    static std::string html_answer(std::string_view body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) +
               "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff"
               "\r\nContent-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n\r\n" +
               std::string(body);
    }

    support::TempDir dir_;
    state::Runtime runtime_{2};
    std::shared_ptr<state::App> app_;
};

TEST_F(Pages, ServesTheDeskPageAndTheSigninPage) {
    std::string_view desk = desk::desk_page("http://app.test");
    for (const char* target : {"/", "/index.html", "/?from=window"}) EXPECT_EQ(get(target), html_answer(desk)) << target;
    EXPECT_EQ(get("/signin"), html_answer(pages::signin_html));
    EXPECT_EQ(get("/signin?x=1"), html_answer(pages::signin_html));
}

TEST(DeskPage, CarriesTheAppSiteAsAScriptString) {
    std::string_view page = desk::desk_page("http://app.test");
    EXPECT_EQ(count(page, "__APP_SITE_JSON__"), 0u);
    // The site goes in as a quoted JSON string, which is also a valid script literal.
    EXPECT_EQ(count(page, "var APP_SITE = \"http://app.test\";"), 1u);
    // The same text each time: filled in once, not per request.
    EXPECT_EQ(desk::desk_page("http://app.test").data(), page.data());

    std::string_view odd = desk::desk_page("https://x.example/</script><b>");
    EXPECT_EQ(count(odd, "</script><b>"), 0u);
    EXPECT_EQ(count(odd, "\\u003c/script>\\u003cb>"), 1u);
}

TEST(DeskPage, NeedsNothingFromOutside) {
    for (std::string_view page : {pages::desk_html, pages::signin_html}) {
        EXPECT_EQ(count(page, "<link"), 0u);
        EXPECT_EQ(count(page, " src="), 0u);
        EXPECT_EQ(count(page, "@import"), 0u);
        EXPECT_EQ(count(page, "innerHTML"), 0u);
    }
    EXPECT_EQ(count(pages::desk_bar_js, "innerHTML"), 0u);
}

TEST(StripScript, FillsInTheDeskOriginAndSites) {
    web::Sites sites{"https://app.test", "https://account.test", "https://download.test", "wss://relay.test"};
    // Counted in the template, so the check below still holds when the script gains another use of
    // the origin: each marker must turn into one quoted origin.
    std::size_t markers = count(pages::desk_bar_js, "__DESK_ORIGIN_JSON__");
    ASSERT_GE(markers, 1u);
    std::string script = desk::strip_script("http://127.0.0.1:40123", sites);
    EXPECT_TRUE(script.starts_with("const DESK = \"http://127.0.0.1:40123\";\n")) << script.substr(0, 80);
    EXPECT_EQ(count(script, "__DESK_ORIGIN_JSON__"), 0u);
    EXPECT_EQ(count(script, "\"http://127.0.0.1:40123\""), markers);
    EXPECT_EQ(count(script, "__APP_SITE_JSON__"), 0u);
    EXPECT_EQ(count(script, "__ACCOUNT_SITE_JSON__"), 0u);
    EXPECT_EQ(count(script, "\"https://app.test\""), 1u);
    EXPECT_EQ(count(script, "\"https://account.test\""), 1u);
}

TEST(StripScript, EscapesTheOriginAsJson) {
    EXPECT_TRUE(desk::strip_script("a\"b\\c").starts_with("const DESK = \"a\\\"b\\\\c\";\n"));
    // Not UTF-8: an empty string rather than a broken script.
    EXPECT_TRUE(desk::strip_script("\xff\xfe").starts_with("const DESK = \"\";\n"));
}

}  // namespace
