/*
 * Checks how the output of the tailscale command, or the failure to run it, becomes a Status. One
 * table feeds printed text to parse_status, and the rows it must reject go through status_from_run
 * as well. The rules for a single node are checked on node_from directly, and status_from_run gets
 * one row for each way a run can end. Results are compared as whole values, so a wrong node order
 * or a stray address fails like a wrong state.
 */
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tailscale/command.hpp"
#include "tailscale/status.hpp"

namespace {

using tailscale::Node;
using tailscale::RawNode;
using tailscale::Status;

// Gives the tables below a short way to write a Node. The two flags are online, then is_self;
// swapping them would still compile and turn a peer into the own node.
Node node(std::string dns, std::string name, std::string os, std::vector<std::string> ips, bool online, bool is_self) {
    return Node{std::move(dns), std::move(name), std::move(os), std::move(ips), online, is_self};
}

// The pointers refer to string literals, which live as long as the program, so copies of a case
// stay valid wherever gtest keeps them.
struct ParseCase {
    const char* name;
    // Records may be written as objects or as lists of values in a fixed order. A status list
    // holds state, own node and peers; a node list holds DNS name, host name, online, system and
    // addresses. A null leaves a value out, but a list that is too short is an error.
    const char* output;
    // Having no nodes is not the same as nothing here: `{"Self":null,"Peer":null}` can be read and
    // gives an Unknown state with an empty list.
    std::optional<Status> expected;  // nothing: a reading error
};

std::vector<ParseCase> parse_cases() {
    // What a fault costs depends on where it sits. A wrong type or a repeated known member loses
    // just that peer, but in the own node or at the top it makes the whole output an error: Online
    // as "yes" drops peer a, while Online as "true" in Self leaves no status. Repeated unknown
    // members do no harm. Of peers with the same key the last one counts, good or bad: "a" is
    // saved by its second record, and "b" is lost through its second although the first was fine.
    return {
        {"running with own node and peers in key order",
         R"({"BackendState":"Running",
             "Self":{"DNSName":"me.tail1.ts.net.","HostName":"Me","Online":false,"OS":"linux",
                     "TailscaleIPs":["100.64.0.1","fd7a:115c:a1e0::1"]},
             "Peer":{"b":{"DNSName":"bee.tail1.ts.net.","HostName":"","Online":true,"OS":"windows"},
                     "a":{"DNSName":"ant.tail1.ts.net","HostName":"Ant","Online":false,"OS":"macOS",
                          "TailscaleIPs":["100.64.0.9"]}},
             "User":{"1":{"LoginName":"x"}}})",
         Status{.state = "Running",
                .nodes = {node("me.tail1.ts.net", "Me", "linux", {"100.64.0.1"}, true, true),
                          node("ant.tail1.ts.net", "Ant", "macOS", {"100.64.0.9"}, false, false),
                          node("bee.tail1.ts.net", "bee", "windows", {}, true, false)},
                .installed = true, .running = true}},
        {"stopped: own node online only when it says so",
         R"({"BackendState":"Stopped","Self":{"DNSName":"me.ts.net","Online":false},
             "Peer":{"p":{"DNSName":"p.ts.net","Online":true}}})",
         Status{.state = "Stopped",
                .nodes = {node("me.ts.net", "me", "", {}, false, true), node("p.ts.net", "p", "", {}, true, false)},
                .installed = true, .running = false}},
        {"running in lower case is not running", R"({"BackendState":"running","Self":{"DNSName":"me.ts.net"}})",
         Status{.state = "running", .nodes = {node("me.ts.net", "me", "", {}, false, true)},
                .installed = true, .running = false}},
        {"running: own node online without Online", R"({"BackendState":"Running","Self":{}})",
         Status{.state = "Running", .nodes = {node("", "", "", {}, true, true)},
                .installed = true, .running = true}},
        {"no BackendState is Unknown", R"({"Self":null,"Peer":null})",
         Status{.state = "Unknown", .nodes = {}, .installed = true, .running = false}},
        {"null BackendState is Unknown", R"({"BackendState":null})",
         Status{.state = "Unknown", .nodes = {}, .installed = true, .running = false}},
        {"any backend text is kept", R"({"BackendState":"NeedsLogin"})",
         Status{.state = "NeedsLogin", .nodes = {}, .installed = true, .running = false}},
        {"peers given as a list give none", R"({"BackendState":"Running","Peer":[{"DNSName":"p.ts.net"}]})",
         Status{.state = "Running", .nodes = {}, .installed = true, .running = true}},
        {"peers given as text give none", R"({"BackendState":"Running","Peer":"p"})",
         Status{.state = "Running", .nodes = {}, .installed = true, .running = true}},
        {"a peer without a DNS name, or with only dots and spaces, is dropped",
         R"({"Peer":{"a":{"HostName":"A"},"b":{"DNSName":" .. "},"c":{"DNSName":"  c.ts.net.. ","HostName":"C"}}})",
         Status{.state = "Unknown", .nodes = {node("c.ts.net", "C", "", {}, false, false)},
                .installed = true, .running = false}},
        {"a peer of the wrong shape is dropped alone",
         R"({"Peer":{"a":{"DNSName":"a.ts.net","Online":"yes"},"b":{"DNSName":"b.ts.net","TailscaleIPs":[1]},
                     "c":7,"d":{"DNSName":"d.ts.net"}}})",
         Status{.state = "Unknown", .nodes = {node("d.ts.net", "d", "", {}, false, false)},
                .installed = true, .running = false}},
        {"member names in another case are ignored",
         R"({"backendstate":"Running","Peer":{"a":{"dnsname":"a.ts.net"},"b":{"DNSName":"b.ts.net","online":true}}})",
         Status{.state = "Unknown", .nodes = {node("b.ts.net", "b", "", {}, false, false)},
                .installed = true, .running = false}},
        {"records as lists of values", R"(["Running",["me.ts.net","Me",null,"linux",["100.64.0.1"]],{"x":[
             "x.ts.net",null,true,null,null]}])",
         Status{.state = "Running",
                .nodes = {node("me.ts.net", "Me", "linux", {"100.64.0.1"}, true, true),
                          node("x.ts.net", "x", "", {}, true, false)},
                .installed = true, .running = true}},
        {"only dotted-decimal IPv4 addresses are kept",
         R"({"Self":{"TailscaleIPs":["100.64.0.1","::1","100.64.1","100.064.0.1","1.2.3.256","100.64.0.2"]}})",
         Status{.state = "Unknown", .nodes = {node("", "", "", {"100.64.0.1", "100.64.0.2"}, false, true)},
                .installed = true, .running = false}},
        {"a repeated key in the peer map keeps the last", R"({"Peer":{"a":{"DNSName":"one.ts.net"},"a":{"DNSName":"two.ts.net"}}})",
         Status{.state = "Unknown", .nodes = {node("two.ts.net", "two", "", {}, false, false)},
                .installed = true, .running = false}},
        {"a peer with a repeated member is dropped alone",
         R"({"Peer":{"a":{"DNSName":"a.ts.net","DNSName":"b.ts.net"},"c":{"DNSName":"c.ts.net","Online":true}}})",
         Status{.state = "Unknown", .nodes = {node("c.ts.net", "c", "", {}, true, false)},
                .installed = true, .running = false}},
        {"a repeated peer key is judged by its last record",
         R"({"Peer":{"a":{"DNSName":"x.ts.net","OS":"a","OS":"b"},"a":{"DNSName":"one.ts.net"},
                     "b":{"DNSName":"two.ts.net"},"b":{"DNSName":"y.ts.net","OS":"a","OS":"b"}}})",
         Status{.state = "Unknown", .nodes = {node("one.ts.net", "one", "", {}, false, false)},
                .installed = true, .running = false}},
        {"a repeated unknown member is ignored", R"({"Version":"1","Version":"2","Self":{"X":1,"X":2}})",
         Status{.state = "Unknown", .nodes = {node("", "", "", {}, false, true)},
                .installed = true, .running = false}},
        {"white space around the JSON", " \n{\"BackendState\":\"Running\"}\n ",
         Status{.state = "Running", .nodes = {}, .installed = true, .running = true}},

        {"empty output", "", std::nullopt},
        {"garbage", "tailscale: command not found", std::nullopt},
        {"trailing text", R"({"BackendState":"Running"} x)", std::nullopt},
        {"two documents", R"({} {})", std::nullopt},
        {"a repeated member", R"({"BackendState":"Running","BackendState":"Stopped"})", std::nullopt},
        {"a repeated member of the own node", R"({"Self":{"DNSName":"a.ts.net","DNSName":"b.ts.net"}})", std::nullopt},
        {"a wrongly typed own node member", R"({"Self":{"DNSName":"me.ts.net","Online":"true"}})", std::nullopt},
        {"a wrongly typed BackendState", R"({"BackendState":1})", std::nullopt},
        {"own node as text", R"({"Self":"me"})", std::nullopt},
        {"a list too short for the status", R"(["Running",null])", std::nullopt},
        {"a list too short for the own node", R"([null,["me.ts.net"],null])", std::nullopt},
        {"not an object", "42", std::nullopt},
    };
}

// gtest finds this through the namespace of ParseCase and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ReadsTheCommandOutput) {
    const auto& c = GetParam();
    auto status = tailscale::parse_status(c.output);
    if (!c.expected) {
        EXPECT_FALSE(status.has_value());
        // EXPECT_FALSE does not end the test, so the error may only be read after checking that
        // there is one.
        if (!status) {
            EXPECT_FALSE(status.error().message.empty());
        }
        // One level up the same text is no longer an error but an ordinary status: the command
        // ran, yet printed nothing usable.
        EXPECT_EQ(tailscale::status_from_run(std::string(c.output)), Status::unavailable("no-json"));
        return;
    }
    // Must stop the test on failure, as the next line reads the value.
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, *c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Parse, testing::ValuesIn(parse_cases()), [](const auto& info) {
    std::string name;
    // Test names may hold only letters, digits and underscores, so "null BackendState is Unknown"
    // becomes "null_BackendState_is_Unknown". Two rows that differ only in punctuation would get
    // the same name, which gtest refuses. The cast is needed because isalnum is undefined for
    // negative values.
    for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// The command's output is outside text: members nested far deeper than any real
// status are passed over without the stack running out.
TEST(ParseDeep, NestedMembersAreNoFault) {
    // A reader that called itself once per bracket would need a stack frame for each: at only 50
    // bytes a level that is 10 MB, more than the usual 8 MiB stack.
    const std::size_t depth = 200000;
    // The brackets are balanced, so this is valid JSON and must not be turned down as a syntax
    // error.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    // The nesting stands once in place of the whole peer map and once as a single peer. The first
    // is a list and gives no peers, the second is a peer of the wrong shape and is dropped, so
    // both end in the same status.
    for (const std::string& output : {R"({"BackendState":"Running","Peer":)" + nested + "}",
                                      R"({"BackendState":"Running","Peer":{"a":)" + nested + "}}"}) {
        auto status = tailscale::parse_status(output);
        ASSERT_TRUE(status.has_value()) << status.error().message;
        EXPECT_EQ(*status, (Status{.state = "Running", .nodes = {}, .installed = true, .running = true}));
    }
}

TEST(NodeFrom, TakesNameAndOnlineByTheRules) {
    struct Case {
        // Filled by position: DNS name, host name, online, system, addresses. Each may be absent,
        // which is not the same as empty or false.
        RawNode raw;
        // The own node is online whenever `running` is set, even if its record says false. A peer
        // goes by its record alone, and an absent flag means offline.
        bool is_self, running;
        // Nothing means the record is dropped, which happens to a peer whose DNS name is absent or
        // only dots, even if it has a host name and is online. The own node is kept with empty
        // texts instead.
        std::optional<Node> expected;
    };
    // Without a host name the text before the first dot is used, so "p.ts.net" gives "p"; "single"
    // has no dot and is used whole.
    const std::vector<Case> cases = {
        {{"a.b.ts.net.", "Host", true, "linux", {{"100.64.0.3"}}}, false, true,
         node("a.b.ts.net", "Host", "linux", {"100.64.0.3"}, true, false)},
        // A host name is used unchanged, even with spaces.
        {{"a.ts.net", " Host ", std::nullopt, std::nullopt, std::nullopt}, false, false,
         node("a.ts.net", " Host ", "", {}, false, false)},
        {{"single", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false, false,
         node("single", "single", "", {}, false, false)},
        // Peers never take the running state into account.
        {{"p.ts.net", std::nullopt, false, std::nullopt, std::nullopt}, false, true, node("p.ts.net", "p", "", {}, false, false)},
        {{"me.ts.net", std::nullopt, false, std::nullopt, std::nullopt}, true, true, node("me.ts.net", "me", "", {}, true, true)},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true, false, node("", "", "", {}, false, true)},
        {{"...", "X", true, std::nullopt, std::nullopt}, false, true, std::nullopt},
        {{std::nullopt, "X", true, std::nullopt, std::nullopt}, false, true, std::nullopt},
    };
    // The cases carry no names, so a failure is told by its index.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(tailscale::node_from(cases[i].raw, cases[i].is_self, cases[i].running), cases[i].expected) << i;
}

TEST(StatusFromRun, NamesEachFailure) {
    struct Case {
        // Either the printed text or an error; both convert to this type, so a row can hold
        // either.
        Result<std::string> run;
        Status expected;
    };
    // The kind of error alone picks the state, and its message does not show up in the result.
    // Only not_found means that the command is not installed. An empty output comes from a run
    // that succeeded, so it reads "no-json" and not "error".
    const std::vector<Case> cases = {
        {fail(ErrorKind::not_found, "no such program"),
         Status{.state = "missing", .nodes = {}, .installed = false, .running = false}},
        {fail(ErrorKind::timed_out, "late"),
         Status{.state = "timeout", .nodes = {}, .installed = true, .running = false}},
        {fail(ErrorKind::io, "pipe"), Status{.state = "error", .nodes = {}, .installed = true, .running = false}},
        {std::string(""), Status{.state = "no-json", .nodes = {}, .installed = true, .running = false}},
        {std::string(R"({"BackendState":"Running"})"),
         Status{.state = "Running", .nodes = {}, .installed = true, .running = true}},
    };
    for (const auto& c : cases) EXPECT_EQ(tailscale::status_from_run(c.run), c.expected) << c.expected.state;
}

}  // namespace
