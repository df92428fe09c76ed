// The pure rules of the proxy: request lines, replayable requests, what a
// request does after an attempt, the failover order and chunked copies.

#include <gmock/gmock.h>

#include "fakes/scripted_stream.hpp"
#include "proxy/decision.hpp"
#include "proxy/plan.hpp"
#include "support.hpp"

namespace proxytest {
namespace {

// The second row shows that leading blanks are skipped, a tab separates as well as a space, and
// the method keeps its case. A missing target becomes "/", and an empty line counts as GET of "/".
TEST(RequestLine, MethodTargetAndReplayable) {
    struct Row {
        const char* line;
        const char* method;
        const char* target;
    } rows[] = {
        {"GET /a?b HTTP/1.1", "GET", "/a?b"},
        {"  head\t/x  HTTP/1.1", "head", "/x"},
        {"OPTIONS", "OPTIONS", "/"},
        {"", "GET", "/"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(proxy::request_method(row.line), row.method) << row.line;
        EXPECT_EQ(proxy::request_target(row.line), row.target) << row.line;
    }
    // The method is matched without regard to case but as a whole word, so "get" passes and "GETX"
    // does not. A body rules out replay even for GET.
    struct Replay {
        const char* method;
        bool body;
        bool replayable;
    } replays[] = {
        {"GET", false, true}, {"get", false, true}, {"Head", false, true}, {"options", false, true},
        {"GET", true, false}, {"POST", false, false}, {"PUT", false, false}, {"GETX", false, false},
    };
    for (const auto& r : replays) EXPECT_EQ(proxy::replayable(r.method, r.body), r.replayable) << r.method;
}

// What a request does after an attempt: GET stands for a replayable request,
// POST for one that is not.
TEST(AfterAttempt, OneStepForEachOutcome) {
    using proxy::Outcome;
    using proxy::Step;
    // The rows below list three bools side by side, so a swapped pair would still compile; these
    // names keep each column readable.
    constexpr bool GET = true, POST = false, sent = true, unsent = false, last = true, more = false;
    // Status matters only to answered rows and is 0 elsewhere. The 5xx rows pin the edges: with a
    // replayable request and a route left, 503, 520 and 530 move on, while 501 and 531 are
    // relayed. A 502 on the last route is relayed too, since there is nowhere else to go.
    struct Row {
        Outcome outcome;
        bool replayable, sent, last;
        int status;
        Step step;
    } rows[] = {
        {Outcome::answered, GET, sent, more, 200, Step::relay},
        {Outcome::answered, GET, sent, more, 503, Step::next_route},
        {Outcome::answered, GET, sent, more, 501, Step::relay},
        {Outcome::answered, GET, sent, more, 520, Step::next_route},
        {Outcome::answered, GET, sent, more, 530, Step::next_route},
        {Outcome::answered, GET, sent, more, 531, Step::relay},
        {Outcome::answered, GET, sent, last, 502, Step::relay},
        {Outcome::answered, POST, sent, more, 504, Step::relay},
        {Outcome::failed, GET, sent, more, 0, Step::next_route},
        {Outcome::failed, GET, sent, last, 0, Step::failure_page},
        {Outcome::failed, POST, unsent, more, 0, Step::next_route},
        {Outcome::failed, POST, unsent, last, 0, Step::failure_page},
        {Outcome::failed, POST, sent, more, 0, Step::failure_page},
        // A move of the route in use: a request the PC may be doing waits for its answer.
        {Outcome::moved, GET, sent, last, 0, Step::move},
        {Outcome::moved, POST, unsent, more, 0, Step::move},
        {Outcome::moved, POST, sent, more, 0, Step::wait_on},
        {Outcome::moved, POST, sent, last, 0, Step::wait_on},
        // The watcher found the route failing.
        {Outcome::dropped, GET, sent, more, 0, Step::move},
        {Outcome::dropped, POST, unsent, more, 0, Step::move},
        {Outcome::dropped, POST, sent, more, 0, Step::failure_page},
        {Outcome::bad_body, POST, sent, more, 0, Step::refuse},
        {Outcome::slow_body, POST, sent, more, 0, Step::time_out},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(proxy::decide({.outcome = row.outcome,
                                 .replayable = row.replayable,
                                 .sent = row.sent,
                                 .last = row.last,
                                 .status = row.status}),
                  row.step)
            << "outcome " << static_cast<int>(row.outcome) << (row.replayable ? " GET" : " POST")
            << (row.sent ? " sent" : " unsent") << (row.last ? " last" : "") << " status " << row.status;
    }
}

// Route a is active but down, d has no probe entry, and x is up but disabled. The expected lists
// stop at three ids even where more routes qualify.
TEST(FailoverOrder, ActiveFirstThenHealthyByScoreThenUnprobed) {
    using model::RouteKind;
    auto m = machine("m", "M",
                     {route("a", "http://127.0.0.1:1", "A"), route("b", "http://10.0.0.2:9091", "B", RouteKind::lan),
                      route("c", "https://pc.example", "C", RouteKind::public_), route("d", "http://10.0.0.4", "D", RouteKind::lan),
                      route("t", "https://pc.tail.ts.net", "T", RouteKind::tailscale),
                      route("x", "http://10.0.0.9", "X", RouteKind::lan)});
    // Index 5 is route x, so this line depends on the order of the list above.
    m.routes[5].enabled = false;
    model::ProbeTable probes{{"http://127.0.0.1:1", down()},
                             {"http://10.0.0.2:9091", up(40)},
                             {"https://pc.example", up(5)},
                             {"https://pc.tail.ts.net", up(1)},
                             {"http://10.0.0.9", up(1)}};
    // With the flag true, t comes right after a. Then b at up(40) beats c at up(5), so the probe
    // number alone does not set the order; c and d fall past the third place. With the flag false,
    // t is left out and c moves up.
    EXPECT_EQ(proxy::failover_order(m, probes, true, "a"), (std::vector<std::string>{"a", "t", "b"}));
    EXPECT_EQ(proxy::failover_order(m, probes, false, "a"), (std::vector<std::string>{"a", "b", "c"}));
    // The active id goes first without being checked against the list: "gone" names no route, and
    // x in the next call is disabled, yet both lead.
    EXPECT_EQ(proxy::failover_order(m, probes, false, "gone"), (std::vector<std::string>{"gone", "b", "c"}));
    EXPECT_EQ(proxy::failover_order(m, probes, false, "x"), (std::vector<std::string>{"x", "b", "c"}));
    // Now b, c and d are all unprobed. List order picks b and c, and d is the one cut.
    probes.erase("http://10.0.0.2:9091");
    probes.erase("https://pc.example");
    EXPECT_EQ(proxy::failover_order(m, probes, false, "a"), (std::vector<std::string>{"a", "b", "c"}))
        << "never-probed routes in list order";
    // Equal scores keep list order.
    auto twins = machine("m", "M", {route("p", "http://10.0.0.1", "P", RouteKind::lan),
                                    route("q", "http://10.0.0.2", "Q", RouteKind::lan),
                                    route("r", "http://10.0.0.3", "R", RouteKind::lan)});
    model::ProbeTable same{{"http://10.0.0.1", up(7)}, {"http://10.0.0.2", up(7)}, {"http://10.0.0.3", up(7)}};
    EXPECT_EQ(proxy::failover_order(twins, same, true, "r"), (std::vector<std::string>{"r", "p", "q"}));
}

struct Chunked {
    // Used as the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string input;
    std::string written;   // what reached the destination
    const char* error;     // nullptr: success
};

class ChunkedCopy : public testing::TestWithParam<Chunked> {};

// Each input is replayed under different splits, because a size line or line end may be cut
// between two reads. The streams and io_context are new for each split, so nothing carries over.
TEST_P(ChunkedCopy, PassesBytesAndChecksSizes) {
    const Chunked& c = GetParam();
    for (const auto& split : fakes::every_split(c.input)) {
        asio::io_context io;
        net::Reader<fakes::ScriptedStream> source(fakes::ScriptedStream(io.get_executor(), split));
        fakes::ScriptedStream dest(io.get_executor(), {});
        Status done = fakes::run(io, source.copy_chunked(dest));
        // Checked on failure as well: bytes passed on before the error was found have already
        // reached the destination.
        EXPECT_EQ(dest.written, c.written);
        if (c.error) {
            // ASSERT leaves the test here, so error() is not read from a copy that succeeded.
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, c.error);
        } else {
            EXPECT_TRUE(done) << done.error().message;
        }
        // The break follows the first split, so that one has to be the whole input. Only
        // "extension", at 45 bytes, is long enough.
        if (c.input.size() > 40) break;  // long inputs: whole only
    }
}

// Sizes are hexadecimal: 1a is the 26 letters, and 2000000 is 33,554,432, the largest size
// accepted, so that row fails only for its missing body. The overflow row is 2 to the 64th, one
// more than 64 bits hold. A complete size line is written before its size is judged, while the
// unfinished "X: 1" is held back. Data cut short is still passed on, as "ab" shows. Bytes after
// the final blank line, such as NEXT, are not copied.
const Chunked chunked[] = {
    {"extension", "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\nNEXT", "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", nullptr},
    {"trailers_bare_lf", "+3\nabc\n0\nA: b\n\n", "+3\nabc\n0\nA: b\n\n", nullptr},
    {"largest", "2000000\r\n", "2000000\r\n", "short body"},
    {"too_large", "2000001\r\n", "2000001\r\n", "chunk too large"},
    {"negative", "-1\r\n", "-1\r\n", "bad chunk size"},
    {"empty", "\r\n", "\r\n", "bad chunk size"},
    {"not_utf8", "\xff\r\n", "\xff\r\n", "bad chunk size"},
    {"overflow", "10000000000000000\r\n", "10000000000000000\r\n", "bad chunk size"},
    {"cut_in_line", "5\r\nabcde\r\n0\r\nX: 1", "5\r\nabcde\r\n0\r\n", "short chunk line"},
    {"cut_in_data", "5\r\nab", "5\r\nab", "short body"},
    {"data_not_ended", "5\r\nhelloXY\r\n0\r\n\r\n", "5\r\nhello", "bad chunk end"},
};

// The lambda names each case after its row; without it the cases would be numbered, and reordering
// the table would rename them.
INSTANTIATE_TEST_SUITE_P(Bodies, ChunkedCopy, testing::ValuesIn(chunked),
                         [](const testing::TestParamInfo<Chunked>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace proxytest
