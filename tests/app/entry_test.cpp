// The command line, and which window navigations are pairing links.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "entry.hpp"

namespace {

TEST(CommandLine, FindsTheModeAndTheFirstLink) {
    struct Case {
        std::vector<std::string_view> args;
        bool headless;
        std::optional<std::string> link;
    } cases[] = {
        {{}, false, {}},
        {{"--no-window"}, true, {}},
        {{"tarvel://pair?x", "--no-window"}, true, "tarvel://pair?x"},
        {{"--NO-WINDOW", "--no-window=1"}, false, {}},
        {{"  HTTPS://a.example/pair#x", "tarvel:pair?y"}, false, "  HTTPS://a.example/pair#x"},
        {{"other", "ftp://x", "http://b.example"}, false, "http://b.example"},
    };
    for (const auto& c : cases) {
        auto line = state::read_command_line(c.args);
        EXPECT_EQ(line.headless, c.headless);
        EXPECT_EQ(line.link, c.link);
    }
}

TEST(PairingCandidate, Table) {
    web::Sites sites{"https://app.tarvel.example", "", "", ""};
    struct Case {
        const char* address;
        bool candidate;
    } cases[] = {
        {"tarvel://pair?v=1", true},
        {"  TARVEL:pair?v=1", true},
        {"https://pc.example/PAIR#x", true},
        {"http://pc.example:9090/x/pair/#y", true},
        {"https://app.tarvel.example/pair#x", false},
        {"HTTPS://APP.TARVEL.EXAMPLE/pair#x", false},
        {"http://127.0.0.1:9090/pair#x", false},
        {"http://127.0.0.12/pair#x", false},
        {"http://127.0.186.5:47621/pair#x", false},
        {"HTTP://127.1.0.80/pair#x", false},
        {"https://127.0.186.5:47621/pair#x", true},
        {"https://pc.example/", false},
        {"mailto:a@b.example?subject=/pair", false},
    };
    for (const auto& c : cases) EXPECT_EQ(state::pairing_candidate(c.address, sites), c.candidate) << c.address;
}

}  // namespace
