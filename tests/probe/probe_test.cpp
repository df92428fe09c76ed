/*
 * Runs the probe's HTTP client against scripted servers in the same process and checks both what
 * it sends and what it makes of the answers. probe_origin asks for /api/health and yields a
 * model::Probe, while get_text and get_body fetch a given path and yield a Result. Server and
 * client share one io_context, which has to be run for either to move. A script is a list of
 * steps, so a test decides which bytes travel together, where a pause parts them and when the
 * server falls silent. The limits tests wait in real time.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "fakes/certs.hpp"
#include "fakes/http_script.hpp"
#include "fakes/servers.hpp"
#include "net/tls.hpp"
#include "probe/probe.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::http_answer;
using fakes::Step;
// Short names for Step's makers, so the scripts below read as lists of actions.
constexpr auto send = &Step::send;
constexpr auto pause = &Step::pause;
constexpr auto hang = &Step::hang;

// Built on first use and kept until the program ends, so the reference outlives the coroutines
// that use it. The extra root is what lets certs.leaf pass verification.
const net::Tls& test_tls() {
    static const net::Tls tls = net::Tls::with_extra_roots(fakes::test_certs().ca.cert_pem).value();
    return tls;
}

model::Probe run_probe(asio::io_context& io, const std::string& origin, net::Trust trust = net::Trust::verified()) {
    return fakes::run_until_done(io, probe::probe_origin(origin, std::move(trust), test_tls()));
}

// Goes through get_text, which also requires the body to be valid UTF-8; get_body does not.
Result<std::string> run_text(asio::io_context& io, const std::string& origin, const std::string& path) {
    return fakes::run_until_done(io, probe::get_text(origin, path, "text/plain", test_tls()));
}

// Announces the body's exact byte count, so the client knows where it ends.
std::string ok_json(const std::string& body) {
    return http_answer(200, {"Content-Length: " + std::to_string(body.size())}, body);
}

// ---- Host header ----

TEST(HostHeader, NamesTheHostAndOnlyAnExplicitPort) {
    struct Case {
        const char* origin;
        const char* want;
    };
    // A port is written when it differs from the scheme's default, so https drops :443 but keeps
    // :80, and http does the reverse. The host comes out in lower case with a trailing dot kept,
    // and an IPv6 address in short form within brackets.
    const Case cases[] = {
        {"https://example.com", "example.com"},
        {"https://example.com:443", "example.com"},
        {"https://example.com:8443", "example.com:8443"},
        {"https://example.com:80", "example.com:80"},
        {"http://example.com:80", "example.com"},
        {"http://example.com:443", "example.com:443"},
        {"http://127.0.0.1:47621", "127.0.0.1:47621"},
        {"HTTPS://Example.COM.", "example.com."},
        {"https://[::1]:8443", "[::1]:8443"},
        {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
        {"https://[fe80::1]:443", "[fe80::1]"},
    };
    for (const auto& c : cases) {
        auto got = probe::host_header(c.origin);
        ASSERT_TRUE(got) << c.origin << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.origin;
    }
}

TEST(HostHeader, RefusesWhatIsNoUrl) {
    // 99999 is above the highest port, 65535, and the last entry lacks its closing bracket.
    for (const char* origin : {"example.com", "", "https://", "http://host:99999", "https://[::1"}) {
        auto got = probe::host_header(origin);
        ASSERT_FALSE(got) << origin << " gave " << *got;
        EXPECT_FALSE(got.error().message.empty());
    }
}

// ---- The health probe: what the host answers ----

struct AnswerCase {
    const char* name;
    // An empty script closes the connection without sending a byte.
    std::vector<Step> script;
    std::optional<std::string> error;  // nothing: a healthy host
    std::optional<std::string> version = std::nullopt;
};

// A healthy host passes three checks: HTTP 200, a body that is one JSON value, and an object whose
// status is the string ok. A version that is no string is ignored. Chunked bodies are not decoded,
// so their framing fails as JSON. Without Content-Length just the bytes that came with the head
// count, so the same body is healthy with the head and refused 50 ms later.
std::vector<AnswerCase> answer_cases() {
    // 22 + 9,000 + 2 = 9,024 bytes. With 100 sent alongside the head, 8,924 remain, more than the
    // 8,192 awaited, so the JSON is cut off.
    std::string long_json = R"({"status":"ok","pad":")" + std::string(9000, 'x') + R"("})";
    return {
        {"HealthyWithVersion", {send(ok_json(R"({"status":"ok","version":"1.4.2"})"))}, std::nullopt, "1.4.2"},
        {"HealthyWithoutVersion", {send(ok_json(R"({"status":"ok"})"))}, std::nullopt},
        {"VersionNotAString", {send(ok_json(R"({"status":"ok","version":142})"))}, std::nullopt},
        {"WhiteSpaceAroundTheJson", {send(ok_json("\r\n \t{\"status\":\"ok\"}\n\u00a0"))}, std::nullopt},
        {"BodyInThePacketsAfterTheHead",
         {send(http_answer(200, {"Content-Length: 15"}, "")), pause(50ms), send(R"({"status":"ok"})")},
         std::nullopt},
        {"NoLengthBodyWithTheHead", {send(http_answer(200, {}, R"({"status":"ok"})"))}, std::nullopt},
        {"NoLengthBodyInALaterPacket",
         {send(http_answer(200, {}, "")), pause(50ms), send(R"({"status":"ok"})")},
         "health was not Tarvel JSON"},
        {"Redirect", {send(http_answer(301, {"Location: /", "Content-Length: 0"}, ""))}, "health returned HTTP 301"},
        {"ServerError", {send(http_answer(503, {"Content-Length: 0"}, ""))}, "health returned HTTP 503"},
        {"NotJson", {send(ok_json("<html>hello</html>"))}, "health was not Tarvel JSON"},
        {"EmptyBody", {send(ok_json(""))}, "health was not Tarvel JSON"},
        {"TwoJsonValues", {send(ok_json(R"({"status":"ok"} {})"))}, "health was not Tarvel JSON"},
        {"StatusInCapitals", {send(ok_json(R"({"status":"OK"})"))}, "that server is not a Tarvel host"},
        {"StatusNotAString", {send(ok_json(R"({"status":true})"))}, "that server is not a Tarvel host"},
        {"NoStatus", {send(ok_json(R"({"version":"1.0.0"})"))}, "that server is not a Tarvel host"},
        {"NotAnObject", {send(ok_json(R"(["ok"])"))}, "that server is not a Tarvel host"},
        {"Chunked",
         {send(http_answer(200, {"Transfer-Encoding: chunked"}, "f\r\n{\"status\":\"ok\"}\r\n0\r\n\r\n"))},
         "health was not Tarvel JSON"},
        // Only 8,192 bytes are awaited past what came with the head.
        {"LengthAboveTheCap",
         {send(http_answer(200, {"Content-Length: " + std::to_string(long_json.size())}, long_json.substr(0, 100))),
          pause(50ms), send(long_json.substr(100))},
         "health was not Tarvel JSON"},
        {"LengthAboveTheCapAllWithTheHead",
         {send(http_answer(200, {"Content-Length: " + std::to_string(long_json.size())}, long_json))},
         std::nullopt},
        {"LengthPromisesMoreThanArrives",
         {send(http_answer(200, {"Content-Length: 100"}, R"({"status":"ok"})"))},
         "health was not Tarvel JSON"},
        {"RepeatedLength",
         {send(http_answer(200, {"Content-Length: 15", "Content-Length: 15"}, R"({"status":"ok"})"))},
         "repeated content-length"},
        {"ClosedBeforeTheHead", {}, "connection closed before headers"},
    };
}

class ProbeAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ProbeAnswer, IsJudged) {
    const AnswerCase& c = GetParam();
    // Declared before the server that uses it, so it is destroyed after it.
    asio::io_context io;
    fakes::HttpScriptServer server(io, c.script);
    model::Probe got = run_probe(io, server.origin());
    EXPECT_EQ(got.ok, !c.error);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.version, c.version);
    // The server speaks plain HTTP, so no failure here may pass for a certificate problem.
    EXPECT_FALSE(got.tls_error);
}

// These names become part of the test names, so they must be unique and hold just letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Health, ProbeAnswer, ::testing::ValuesIn(answer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeOrigin, SendsTheHealthRequest) {
    asio::io_context io;
    fakes::HttpScriptServer server(io, {send(ok_json(R"({"status":"ok"})"))});
    ASSERT_TRUE(run_probe(io, server.origin()).ok);
    EXPECT_EQ(server.last_request(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                         "\r\nUser-Agent: tarvel-desk\r\nAccept: application/json\r\n"
                                         "Connection: close\r\n\r\n");
}

// ---- The health probe: connections, certificates and time limits ----

TEST(ProbeOrigin, RefusedPortIsNoCertificateFailure) {
    asio::io_context io;
    // The origin says https, but the connection is refused before any handshake, so tls_error has
    // to stay false.
    std::string origin = "https://127.0.0.1:" + std::to_string(fakes::closed_port());
    model::Probe got = run_probe(io, origin);
    EXPECT_FALSE(got.ok);
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->starts_with("could not connect to " + origin)) << *got.error;
    EXPECT_FALSE(got.tls_error);
    EXPECT_FALSE(got.version);
}

TEST(ProbeOrigin, OverTlsWithEachTrust) {
    const auto& certs = fakes::test_certs();
    struct Case {
        const char* name;
        const fakes::Cert* cert;
        net::Trust trust;
        const char* address;
    };
    // Each trust meets a certificate it has to accept: the pin is computed from the very
    // certificate the server shows, and any_cert gets an expired one.
    const Case cases[] = {
        {"verified", &certs.leaf, net::Trust::verified(), "127.0.0.1"},
        {"pinned", &certs.self_signed, net::Trust::pinned(net::certificate_pin(certs.self_signed.der)), "127.0.0.1"},
        {"any certificate", &certs.expired, net::Trust::any_cert(), "127.0.0.1"},
        {"verified over IPv6", &certs.leaf, net::Trust::verified(), "::1"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        fakes::HttpScriptServer server(io, *c.cert, {send(ok_json(R"({"status":"ok","version":"2.0.0"})"))},
                                       c.address);
        model::Probe got = run_probe(io, server.origin(), c.trust);
        EXPECT_TRUE(got.ok) << c.name << ": " << got.error.value_or("");
        EXPECT_EQ(got.version, "2.0.0") << c.name;
        // One side becomes a std::string because two char pointers would compare addresses, not
        // text. IPv6 addresses need brackets in Host.
        std::string host = c.address == std::string("::1") ? "[::1]" : c.address;
        EXPECT_NE(server.last_request().find("\r\nHost: " + host + ":" + std::to_string(server.port()) + "\r\n"),
                  std::string::npos)
            << c.name << ": " << server.last_request();
    }
}

TEST(ProbeOrigin, CertificateFailuresAreFlagged) {
    const auto& certs = fakes::test_certs();
    struct Case {
        const char* name;
        const fakes::Cert* cert;
        net::Trust trust;
        std::string message;  // empty: any message
    };
    // The pin is that of the self-signed certificate while the server shows the leaf, so even a
    // certificate that would verify is refused when it is not the pinned one.
    const std::string other_pin = net::certificate_pin(certs.self_signed.der);
    const Case cases[] = {
        {"another certificate than the pin", &certs.leaf, net::Trust::pinned(other_pin), "pin"},
        {"self-signed, verified", &certs.self_signed, net::Trust::verified(), ""},
        {"expired, verified", &certs.expired, net::Trust::verified(), ""},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        fakes::HttpScriptServer server(io, *c.cert, {send(ok_json(R"({"status":"ok"})"))});
        model::Probe got = run_probe(io, server.origin(), c.trust);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_TRUE(got.tls_error) << c.name << ": " << got.error.value_or("");
        ASSERT_TRUE(got.error) << c.name;
        // Here pin is a marker, not message text: it selects the row whose sentence is known to
        // its end. For the others the part after the prefix is left open.
        if (c.message == "pin")
            EXPECT_EQ(*got.error, "TLS to " + server.origin() +
                                      " failed: that certificate is not this PC's (not the one from pairing)");
        else
            EXPECT_TRUE(got.error->starts_with("TLS to " + server.origin() + " failed: ")) << *got.error;
    }
}

// The discovery pass probes every candidate at once on a multi-threaded runtime.
TEST(ProbeOrigin, ManyAtOnceOnSeveralThreads) {
    asio::io_context io;
    std::vector<std::unique_ptr<fakes::HttpScriptServer>> servers;
    for (int i = 0; i < 8; ++i)
        servers.push_back(std::make_unique<fakes::HttpScriptServer>(
            io, std::vector<Step>{send(ok_json(R"({"status":"ok","version":"v)" + std::to_string(i) + R"("})"))}));
    // 8 servers times 4 gives 32 probes, so each server has to play its script four times. The
    // vector gets its final size now because handlers on several threads write to it by index.
    std::vector<model::Probe> got(servers.size() * 4);
    // The servers never finish on their own, so the run ends when every probe has.
    std::atomic<std::size_t> done = 0;
    // Probe 13 goes to server 13 % 8 = 5 and must bring back v5, so mixed-up answers show.
    for (std::size_t i = 0; i < got.size(); ++i)
        asio::co_spawn(io, probe::probe_origin(servers[i % servers.size()]->origin(), net::Trust::verified(), test_tls()),
                       [&, i](std::exception_ptr, model::Probe p) {
                           // Handlers write to different elements, so no lock is needed.
                           got[i] = std::move(p);
                           // The atomic increment gives each handler its own number, so just one
                           // of them sees 32 and stops the run.
                           if (++done == got.size()) io.stop();
                       });
    // If a probe never finishes, this ends the run after 10 seconds instead of letting the test
    // hang.
    asio::steady_timer limit(io, std::chrono::seconds(10));
    limit.async_wait([&](auto) { io.stop(); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    // After the joins no handler is running, so got can be read without a lock.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].ok) << i << ": " << got[i].error.value_or("");
        EXPECT_EQ(got[i].version, "v" + std::to_string(i % servers.size()));
    }
}

// These wait out the probe's 2.5 s limit.
TEST(ProbeOriginLimits, NoHeadTimesOut) {
    asio::io_context io;
    fakes::HttpScriptServer server(io, {hang()});
    model::Probe got = run_probe(io, server.origin());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "timed out waiting for /api/health");
    EXPECT_FALSE(got.tls_error);
    EXPECT_GE(got.latency_ms, 2400u);  // the limit, not an earlier failure
}

TEST(ProbeOriginLimits, StalledBodyIsNotJsonRatherThanATimeOut) {
    asio::io_context io;
    // 15 of the 30 announced bytes arrive. They are complete JSON by themselves, yet the body is
    // refused because the rest never comes. The head was read, so the time-out sentence does not
    // apply.
    fakes::HttpScriptServer server(io, {send(http_answer(200, {"Content-Length: 30"}, R"({"status":"ok"})")), hang()});
    model::Probe got = run_probe(io, server.origin());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "health was not Tarvel JSON");
    EXPECT_GE(got.latency_ms, 2400u);
}

// ---- Small requests ----

struct FetchCase {
    const char* name;
    std::vector<Step> script;
    // The body or the failure; of a failure just the message is compared, not the kind.
    Result<std::string> want;
};

// Unlike the health probe, these requests read a body without Content-Length to the end of the
// connection and decode chunks. Transfer-Encoding wins over Content-Length, so the length of 1 in
// Chunked cuts nothing. In ChunkedCutOffKeepsWholeChunks the second chunk announces 5 bytes and
// brings 2, so it is dropped and v1. remains.
std::vector<FetchCase> fetch_cases() {
    // Above the cap of 16,384 bytes: refused when the length is announced, cut near the cap when
    // it is not.
    std::string big(40000, 'a');
    return {
        {"WithLength", {send(http_answer(200, {"Content-Length: 7"}, "v1.2.3\n"))}, "v1.2.3\n"},
        {"LengthCutsTheRest", {send(http_answer(200, {"Content-Length: 6"}, "v1.2.3\ntrailing"))}, "v1.2.3"},
        {"NotTrimmed", {send(http_answer(200, {"Content-Length: 9"}, " v1.2.3\n "))}, " v1.2.3\n "},
        {"EmptyBody", {send(http_answer(200, {"Content-Length: 0"}, ""))}, ""},
        {"NoLengthReadsToTheEnd",
         {send(http_answer(200, {}, "v1.")), pause(30ms), send("2."), pause(30ms), send("3")},
         "v1.2.3"},
        {"Chunked",
         {send(http_answer(200, {"Transfer-Encoding: chunked", "Content-Length: 1"}, "3\r\nv1.\r\n")), pause(30ms),
          send("3\r\n2.3\r\n0\r\n\r\n")},
         "v1.2.3"},
        {"ChunkedCutOffKeepsWholeChunks",
         {send(http_answer(200, {"Transfer-Encoding: chunked"}, "3\r\nv1.\r\n5\r\n2."))},
         "v1."},
        {"LengthPromisesMoreThanArrives",
         {send(http_answer(200, {"Content-Length: 20"}, "v1.2.3"))},
         fail(ErrorKind::unexpected_eof, "short body")},
        {"LengthOverTheCap",
         {send(http_answer(200, {"Content-Length: " + std::to_string(big.size())}, "")), pause(50ms), send(big)},
         fail(ErrorKind::invalid_data, "answer too large")},
        {"RepeatedLength",
         {send(http_answer(200, {"Content-Length: 6", "Content-Length: 6"}, "v1.2.3"))},
         fail(ErrorKind::invalid_data, "repeated content-length")},
        {"NotFound", {send(http_answer(404, {"Content-Length: 9"}, "not found"))},
         fail("/latest.txt returned HTTP 404")},
        {"ClosedBeforeTheHead", {}, fail("connection closed before headers")},
        {"InvalidUtf8", {send(http_answer(200, {"Content-Length: 3"}, "v1\xff"))}, fail("/latest.txt was not text")},
        {"CappedWithoutLength", {send(http_answer(200, {}, "")), pause(50ms), send(big)}, big.substr(0, 16384)},
    };
}

class Fetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(Fetch, GivesTheBodyOrTheFailure) {
    const FetchCase& c = GetParam();
    asio::io_context io;
    fakes::HttpScriptServer server(io, c.script);
    auto got = run_text(io, server.origin(), "/latest.txt");
    if (!c.want) {
        ASSERT_FALSE(got) << "got " << got->size() << " bytes";
        EXPECT_EQ(got.error().message, c.want.error().message);
        return;
    }
    ASSERT_TRUE(got) << got.error().message;
    // The size depends on how the bytes fall into reads, so this row's want is not compared;
    // 16,384 to 20,479 bytes are accepted.
    if (std::string(c.name) == "CappedWithoutLength") {
        // At least the cap, at most one read of 4,096 beyond it.
        EXPECT_GE(got->size(), 16384u);
        EXPECT_LT(got->size(), 16384u + 4096u);
        EXPECT_EQ(*got, std::string(got->size(), 'a'));
    } else {
        EXPECT_EQ(*got, *c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(SmallRequests, Fetch, ::testing::ValuesIn(fetch_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GetBody, SendsTheRequestAndKeepsBytes) {
    asio::io_context io;
    // The length of 10 covers nine characters and the literal's closing zero byte. With the 0xff,
    // the body holds two bytes that text handling could lose.
    std::string bytes("{\"a\":\"\xff\"}", 10);
    fakes::HttpScriptServer server(io, {send(ok_json(bytes))});
    auto got = fakes::run_until_done(io, probe::get_body(server.origin(), "/v1/health", "application/json", test_tls()));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(std::string(got->begin(), got->end()), bytes);
    EXPECT_EQ(server.last_request(), "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                         "\r\nUser-Agent: tarvel-desk\r\nAccept: application/json\r\n"
                                         "Connection: close\r\n\r\n");
}

TEST(GetBody, VerifiesTheCertificateAlways) {
    const auto& certs = fakes::test_certs();
    {
        asio::io_context io;
        fakes::HttpScriptServer server(io, certs.leaf, {send(ok_json("v9.9.9"))});
        auto got = run_text(io, server.origin(), "/latest.txt");
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, "v9.9.9");
    }
    // The leaf got through above, so what fails here is the certificate, not the connection. The
    // call passes no trust, and verification happens all the same.
    for (const fakes::Cert* cert : {&certs.self_signed, &certs.expired, &certs.other_name}) {
        asio::io_context io;
        fakes::HttpScriptServer server(io, *cert, {send(ok_json("v9.9.9"))});
        auto got = run_text(io, server.origin(), "/latest.txt");
        ASSERT_FALSE(got);
        // A Result has no tls_error flag as a Probe does; tls_failure reads the same fact from the
        // error.
        EXPECT_TRUE(net::tls_failure(got.error())) << got.error().message;
    }
}

TEST(GetBody, RefusedPort) {
    asio::io_context io;
    std::string origin = "http://127.0.0.1:" + std::to_string(fakes::closed_port());
    auto got = run_text(io, origin, "/latest.txt");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("could not connect to " + origin)) << got.error().message;
}

// These wait out the 4 s limit.
TEST(GetBodyLimits, NoHeadTimesOut) {
    asio::io_context io;
    fakes::HttpScriptServer server(io, {hang()});
    auto got = run_text(io, server.origin(), "/v1/health");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "timed out waiting for /v1/health");
    // The kind is checked too, so a caller can recognise a time-out without reading the message.
    EXPECT_EQ(got.error().kind, ErrorKind::timed_out);
}

TEST(GetBodyLimits, StalledBodyWithoutLengthGivesWhatArrived) {
    asio::io_context io;
    // Without a length the limit ends the body as a close would, so the pieces that arrived are
    // returned, where the stalled health body above is a failure.
    fakes::HttpScriptServer server(io, {send(http_answer(200, {}, "v1.2")), pause(50ms), send(".3"), hang()});
    auto started = std::chrono::steady_clock::now();
    auto got = run_text(io, server.origin(), "/latest.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "v1.2.3");
    // Shows that the read kept waiting for more until the limit; 100 ms are left as slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3900ms);
}

}  // namespace
