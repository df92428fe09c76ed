// The URL Standard's own conformance data, run through the parser with no base.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "url/url.hpp"

namespace {

nlohmann::json load(const char* name) {
    std::ifstream in(std::string(TARVEL_SOURCE_DIR "/tests/url/data/") + name);
    EXPECT_TRUE(in) << "missing test data " << name;
    if (!in) return nlohmann::json::array();
    return nlohmann::json::parse(in);
}

// Entries the layer does not match, with the reason. Keep it empty if at all possible.
const std::map<std::string, std::string> url_skips = {};

// Debian 12's ICU 72 implements UTS #46 for Unicode 15.0; these entries expect
// the mapping table of Unicode 16.0, which changed these code points.
constexpr const char* unicode16 = "UTS #46 mapping changed in Unicode 16.0; ICU 72 has 15.0";
const std::map<std::string, std::string> toascii_skips = {
    {"look\u180Eout.net", unicode16},      // now ignored
    {"look\u206Bout.net", unicode16},      // now ignored
    {"\u04C0.com", unicode16},             // now mapped to U+04CF
    {"\U0002F868.com", unicode16},         // now mapped to U+36FC
    {"\u2183.com", unicode16},             // now mapped to U+2184
    {"\u1E9E.com", unicode16},             // now mapped to U+00DF, not "ss"
    {"\u1E9E.foo.com", unicode16},
};

std::string search_of(const url::Url& u) { return u.query && !u.query->empty() ? "?" + *u.query : ""; }
std::string hash_of(const url::Url& u) { return u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""; }
std::string port_of(const url::Url& u) { return u.port ? std::to_string(*u.port) : ""; }

TEST(WptUrl, EntriesWithoutBase) {
    auto data = load("urltestdata.json");
    int checked = 0;
    std::size_t skipped = 0;
    for (const auto& entry : data) {
        if (!entry.is_object() || (entry.contains("base") && !entry["base"].is_null())) continue;
        const std::string input = entry["input"].get<std::string>();
        if (url_skips.contains(input)) {
            ++skipped;
            continue;
        }
        SCOPED_TRACE("input: " + nlohmann::json(input).dump());
        ++checked;
        auto parsed = url::parse(input);
        if (entry.value("failure", false)) {
            EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << "failed: " << parsed.error().message;
            continue;
        }
        const url::Url& u = *parsed;
        EXPECT_EQ(u.href(), entry["href"].get<std::string>());
        EXPECT_EQ(u.scheme + ":", entry["protocol"].get<std::string>());
        EXPECT_EQ(u.username, entry["username"].get<std::string>());
        EXPECT_EQ(u.password, entry["password"].get<std::string>());
        EXPECT_EQ(u.host.value_or(""), entry["hostname"].get<std::string>());
        EXPECT_EQ(port_of(u), entry["port"].get<std::string>());
        EXPECT_EQ(u.path, entry["pathname"].get<std::string>());
        EXPECT_EQ(search_of(u), entry["search"].get<std::string>());
        EXPECT_EQ(hash_of(u), entry["hash"].get<std::string>());
        EXPECT_EQ(u.special(), u.scheme == "http" || u.scheme == "https" || u.scheme == "ws" ||
                                   u.scheme == "wss" || u.scheme == "ftp" || u.scheme == "file");
    }
    EXPECT_GT(checked, 400);
    EXPECT_EQ(skipped, url_skips.size()) << "a skipped input is no longer in the data";
}

TEST(WptUrl, ToAscii) {
    auto data = load("toascii.json");
    std::size_t skipped = 0;
    for (const auto& entry : data) {
        if (!entry.is_object()) continue;
        const std::string input = entry["input"].get<std::string>();
        if (toascii_skips.contains(input)) {
            // Once ICU catches up the entry passes, and its skip should go.
            auto host = url::parse_host(input);
            EXPECT_FALSE(host && *host == entry["output"]) << "skip no longer needed: " << input;
            ++skipped;
            continue;
        }
        SCOPED_TRACE("input: " + nlohmann::json(input).dump());
        const bool fails = entry["output"].is_null();

        auto host = url::parse_host(input);
        auto whole = url::parse("https://" + input + "/x");
        if (fails) {
            EXPECT_FALSE(host) << "gave " << *host;
            EXPECT_FALSE(whole) << "gave " << whole->href();
            continue;
        }
        const std::string output = entry["output"].get<std::string>();
        if (host)
            EXPECT_EQ(*host, output);
        else
            ADD_FAILURE() << "host failed: " << host.error().message;
        if (whole) {
            EXPECT_EQ(whole->host.value_or(""), output);
            EXPECT_EQ(whole->path, "/x");
        } else {
            ADD_FAILURE() << "URL failed: " << whole.error().message;
        }
    }
    EXPECT_EQ(skipped, toascii_skips.size()) << "a skipped input is no longer in the data";
}

}  // namespace
