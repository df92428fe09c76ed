#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/signin.hpp"
#include "web/sites.hpp"

namespace {

const web::Sites sites{"https://app.test.example", "https://account.test.example",
                       "https://download.test.example", "wss://relay.test.example"};
const std::string state16 = "abcdefgh-_ABCDEF";
const std::string code43 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

TEST(SigninState, Table) {
    const std::string authorize = "https://account.test.example/authorize?";
    const struct {
        std::string address;
        std::optional<std::string> expected;
    } cases[] = {
        {authorize + "client=app&state=" + state16, state16},
        {authorize + "state=" + state16 + "&x=1&client=app", state16},
        {authorize + "client=app&state=" + std::string(15, 's'), std::nullopt},
        {authorize + "client=app&state=" + std::string(128, 's'), std::string(128, 's')},
        {authorize + "client=app&state=" + std::string(129, 's'), std::nullopt},
        {authorize + "client=desk&state=" + state16, std::nullopt},
        {authorize + "state=" + state16, std::nullopt},
        {authorize + "client=desk&client=app&state=" + state16, std::nullopt},
        {authorize + "client=app&client=desk&state=" + state16, state16},
        {authorize + "client=app&state=" + state16 + "&state=other-state-value", state16},
        {authorize + "client=app&state=bad.state.value.x&state=" + state16, std::nullopt},
        {authorize + "client=app&state=abcdefghijklmno.", std::nullopt},
        {authorize + "client=app&state=abcdefghijklmno%2E", std::nullopt},
        {authorize + "client=app&state=abcdefghijklmno%3D", std::nullopt},
        {authorize + "client=app&state=abcdefghijklmno%41", "abcdefghijklmnoA"},
        {authorize + "client=app&state=abcdefgh+ijklmnop", std::nullopt},
        {authorize + "client=%61pp&state=" + state16, state16},
        {authorize + "client=app&state=" + state16 + "#frag", state16},
        {authorize + "client=app", std::nullopt},
        {"https://account.test.example/authorize", std::nullopt},
        {"https://account.test.example:443/authorize?client=app&state=" + state16, state16},
        {"HTTPS://ACCOUNT.Test.Example/authorize?client=app&state=" + state16, state16},
        {" \t\n" + authorize + "client=app&state=" + state16 + "\u3000 ", state16},
        {"https://account.test.example:8443/authorize?client=app&state=" + state16, std::nullopt},
        {"http://account.test.example/authorize?client=app&state=" + state16, std::nullopt},
        {"https://app.test.example/authorize?client=app&state=" + state16, std::nullopt},
        {"https://other.example/authorize?client=app&state=" + state16, std::nullopt},
        {"https://account.test.example/authorize/?client=app&state=" + state16, std::nullopt},
        {"https://account.test.example/Authorize?client=app&state=" + state16, std::nullopt},
        {"https://account.test.example/x/authorize?client=app&state=" + state16, std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(web::signin_state(c.address, sites), c.expected) << c.address;
}

TEST(BrowserSigninUrl, NamesTheDeskAndItsPort) {
    EXPECT_EQ(web::browser_signin_url(sites, state16, 53100),
              "https://account.test.example/authorize?client=desk&state=" + state16 + "&port=53100");
    EXPECT_TRUE(web::browser_signin_url(sites, state16, 80).ends_with("&port=80"));
    EXPECT_TRUE(web::browser_signin_url(sites, state16, 65535).ends_with("&port=65535"));
}

TEST(AppSigninUrl, Table) {
    const struct {
        std::string code, state;
        std::optional<std::string> expected;
    } cases[] = {
        {code43, state16, "https://app.test.example/signin/#code=" + code43 + "&state=" + state16},
        {code43, std::string(128, 's'), "https://app.test.example/signin/#code=" + code43 + "&state=" + std::string(128, 's')},
        {code43.substr(0, 42), state16, std::nullopt},
        {code43 + "x", state16, std::nullopt},
        {code43.substr(0, 42) + "=", state16, std::nullopt},
        {code43, std::string(15, 's'), std::nullopt},
        {code43, std::string(129, 's'), std::nullopt},
        {code43, "abcdefghijklmno&", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(web::app_signin_url(sites, c.code, c.state), c.expected) << c.code << " " << c.state;
}

}  // namespace
