/*
 * Checks web::RelayPeer from both ends: from_fields turns loose text into a normalised peer or
 * refuses it, and app_url writes a peer out as a web link that parse_link reads back. The short
 * code URL and the sites set at build time are covered too. Tests that need sites share one fixed
 * set, so expected URLs can be spelled out in full.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pair/link.hpp"
#include "web/relay_peer.hpp"
#include "web/sites.hpp"

namespace {

const web::Sites sites{"https://app.test.example", "https://account.test.example",
                       "https://download.test.example", "wss://relay.test.example"};
const std::string uuid = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string pin43 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

TEST(RelayPeer, FromFields) {
    // hid and relay are trimmed and brought to one form, but the relay's letter case has to match
    // and the pin is taken as it stands. The 0f8e2c4a11b3d row has a 1 where a dash belongs: right
    // length, wrong shape.
    const struct {
        std::string hid, pin, relay;
        bool ok;
    } cases[] = {
        {uuid, pin43, "wss://relay.test.example", true},
        {"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B", pin43, "wss://relay.test.example", true},
        {std::string(" \t") + uuid + "\u3000", pin43, " wss://relay.test.example// \n", true},
        {uuid, pin43, "wss://RELAY.test.example", false},
        {uuid, pin43, "wss://relay.test.example/x", false},
        {uuid, pin43, "", false},
        {uuid, std::string(" ") + pin43.substr(1), "wss://relay.test.example", false},  // the pin is not trimmed
        {uuid, pin43.substr(0, 42), "wss://relay.test.example", false},
        {uuid, pin43 + "a", "wss://relay.test.example", false},
        {uuid, pin43.substr(0, 42) + "=", "wss://relay.test.example", false},
        {uuid.substr(0, 35), pin43, "wss://relay.test.example", false},
        {"0f8e2c4a11b3d-4e5f-8a9b-0c1d2e3f4a5b", pin43, "wss://relay.test.example", false},
        {"0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5g", pin43, "wss://relay.test.example", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        auto peer = web::RelayPeer::from_fields(c.hid, c.pin, c.relay, sites);
        ASSERT_EQ(peer.has_value(), c.ok) << c.hid << " " << c.pin << " " << c.relay;
        if (peer) {
            // The extra parentheses keep the commas in the braces from splitting the macro's
            // arguments.
            EXPECT_EQ(*peer, (web::RelayPeer{uuid, pin43, "wss://relay.test.example"}));
        }
    }
}

TEST(RelayPeer, AppUrl) {
    const web::RelayPeer peer{uuid, pin43, "wss://relay.test.example"};
    const std::string tail = "&hid=" + uuid + "&pin=" + pin43 + "&relay=wss%3A%2F%2Frelay.test.example";
    // A blank name and an empty secret or rt are left out altogether, not written as empty keys.
    // Values use form encoding: a space becomes +, * stays and ~ becomes %7E.
    const struct {
        std::string name;
        std::optional<std::string_view> secret, rt;
        std::string expected;
    } cases[] = {
        {"   ", std::nullopt, std::nullopt, "v=1" + tail},
        {"", "", "", "v=1" + tail},
        {"  My PC ", "abcdefghijklmnop", "r.t-_", "v=1&name=My+PC" + tail + "&rt=r.t-_&s=abcdefghijklmnop"},
        {"A&B=C+\xc3\xa9*~", std::nullopt, "tok", "v=1&name=A%26B%3DC%2B%C3%A9*%7E" + tail + "&rt=tok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peer.app_url(sites, c.name, c.secret, c.rt), "https://app.test.example/pair#" + c.expected)
            << c.name;
}

TEST(RelayPeer, AppUrlReadsBackAsTheSameLink) {
    const web::RelayPeer peer{uuid, pin43, "wss://relay.test.example"};
    // The query stands behind #, as parse_link expects of a web link, so the fields have to
    // survive encoding and decoding.
    auto link = pair::parse_link(peer.app_url(sites, "Office PC", "abcdefghijklmnop", "tok.en"), sites);
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ(link->name, "Office PC");
    EXPECT_EQ(link->secret, "abcdefghijklmnop");
    EXPECT_EQ(link->rt, "tok.en");
    EXPECT_EQ(link->relay, peer);
    EXPECT_EQ(link->pin, pin43);
}

TEST(CodeUrl, Table) {
    // The dash goes in after the fourth character when there are exactly eight; the other lengths
    // here pass unchanged.
    const struct {
        std::string_view code, expected;
    } cases[] = {
        {"ABCD1234", "https://app.test.example/#code=ABCD-1234"},
        {"ABC", "https://app.test.example/#code=ABC"},
        {"ABCD12345", "https://app.test.example/#code=ABCD12345"},
        {"", "https://app.test.example/#code="},
    };
    for (const auto& c : cases) EXPECT_EQ(web::code_url(sites, c.code), c.expected);
}

TEST(Sites, BuildValuesHaveNoTrailingSlash) {
    auto built = web::Sites::from_build();
    for (const std::string& site : {built.app_site, built.account_site, built.download_site, built.relay_endpoint}) {
        EXPECT_FALSE(site.empty());
        EXPECT_NE(site.back(), '/') << site;
    }
    EXPECT_TRUE(built.relay_endpoint.starts_with("wss://")) << built.relay_endpoint;
}

}  // namespace
