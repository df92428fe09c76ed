// The pairing exchange against fake PCs on loopback: the request's bytes, every
// answer shape, framing and time limits, TLS trust, the approval poll and the
// hand-off fragment.

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "fakes/certs.hpp"
#include "fakes/http_script.hpp"
#include "fakes/pairing_pc.hpp"
#include "fakes/servers.hpp"
#include "net/tls.hpp"
#include "pair/exchange.hpp"
#include "sys/text.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using pair::Approval;
using pair::PairError;
using testing::HasSubstr;

// Only for a peer that never answers: every other exchange gets the real limit,
// so a busy machine cannot turn an answer into a time-out.
constexpr auto short_limit = 300ms;

// Both directions copy by length, so zero bytes and UTF-8 in a body survive the conversion.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Collects six bits per character and emits a byte whenever eight are available. For "YWI" the
// values are 24, 22 and 8: after two characters acc is 1558 with 12 bits, giving 1558 >> 4 = 97,
// 'a', with 4 bits kept; the third makes 10 bits and gives 'b', with 2 bits left over.
std::string base64url_decode(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = value(c);
        // The characters '+', '/' and '=' land here too, so standard base64 or padding shows up as
        // a mismatch in the comparing test.
        if (v < 0) return "<bad character>";
        // acc is not cleared between bytes. Old bits move up and finally off the top, which is
        // well defined for unsigned, and the 0xFF mask below removes those that remain above the
        // wanted byte.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Without padding, 2 or 4 bits can be left over at the end; they carry no data and are
    // dropped.
    return out;
}

// Fills only what the hand-off fragment is built from; name, origins and pin keep their defaults.
pair::Paired tokens(std::uint64_t lifetime = 900) {
    pair::Paired p;
    p.access_token = "acc";
    p.refresh_token = "ref";
    p.expires_in = lifetime;
    return p;
}

}  // namespace

namespace pair {
// Readable failures in test output.
void PrintTo(const PairError& e, std::ostream* os) {
    // get_if gives null for the alternatives the variant does not hold, so just the matching line
    // prints. A held error without a number prints as "-".
    if (auto* n = std::get_if<PairError::NoAnswer>(&e.value)) *os << "NoAnswer(" << n->text << ")";
    if (auto* r = std::get_if<PairError::Refused>(&e.value)) *os << "Refused(" << r->message << ", " << r->status << ")";
    if (auto* h = std::get_if<PairError::Held>(&e.value)) *os << "Held(" << h->number.value_or("-") << ")";
}
// Has to be in namespace pair, because GoogleTest finds PrintTo through argument-dependent lookup.
// Only the index of the alternative is shown, so a Pending with a number and one without print
// alike.
void PrintTo(const Approval& a, std::ostream* os) { *os << "Approval#" << a.value.index(); }
}  // namespace pair

namespace {

PairError no_answer(std::string t) { return PairError{PairError::NoAnswer{std::move(t)}}; }
// The status is part of the expected value, so a test that compares whole errors also checks which
// HTTP status was carried along.
PairError refused(std::string m, std::uint16_t s) {
    return PairError{PairError::Refused{.message = std::move(m), .status = s}};
}
// An empty optional stands for an answer that is held but has no usable number; held_with({})
// builds exactly that.
PairError held_with(std::optional<std::string> n) { return PairError{PairError::Held{std::move(n)}}; }

// ---- the request body and the device name ----

TEST(RequestBody, KeysInByteOrderForCodeAndSecret) {
    // The whole string is compared, so key order and the absence of spaces count. The key "code"
    // sorts after "client" and before both device keys.
    EXPECT_EQ(pair::request_body({pair::Proof::Kind::code, "ABCD1234"}, "desk-1", "Tarvel Desk on box"),
              R"({"client":{"platform":"linux","surface":"desk"},"code":"ABCD1234",)"
              R"("device_fingerprint":"desk-1","device_name":"Tarvel Desk on box"})");
    // With a secret the proof moves to the end, since "secret" sorts after "device_name". The kind
    // decides which of the two keys appears; the other is left out entirely.
    EXPECT_EQ(pair::request_body({pair::Proof::Kind::secret, "s3cr3t-s3cr3t-xx"}, "desk-2", "Tarvel Desk"),
              R"({"client":{"platform":"linux","surface":"desk"},"device_fingerprint":"desk-2",)"
              R"("device_name":"Tarvel Desk","secret":"s3cr3t-s3cr3t-xx"})");
}

TEST(RequestBody, EscapesQuotesAndKeepsUtf8) {
    EXPECT_THAT(pair::request_body({pair::Proof::Kind::code, "X"}, "f", "Tarvel Desk on \"Zoë\""),
                HasSubstr(R"("device_name":"Tarvel Desk on \"Zoë\"")"));
}

TEST(DeviceName, FromHostText) {
    struct Case {
        std::optional<std::string> host;
        std::string want;
    };
    // White space around the host is trimmed, control bytes inside it are removed, and a host with
    // nothing left gives the bare name. The cut is at 48 characters, not bytes: 47 h and two é
    // keep the first é whole, which makes 49 bytes.
    const std::vector<Case> cases = {
        {std::nullopt, "Tarvel Desk"},
        {"", "Tarvel Desk"},
        {" \t\n", "Tarvel Desk"},
        {"  studio\n", "Tarvel Desk on studio"},
        {"st\x01ud\x7Fio", "Tarvel Desk on studio"},
        {std::string(60, 'h'), "Tarvel Desk on " + std::string(48, 'h')},
        {std::string(47, 'h') + "éé", "Tarvel Desk on " + std::string(47, 'h') + "é"},
    };
    for (const auto& c : cases) {
        // The view is built only when a host exists, because dereferencing an empty optional is
        // undefined. Absent and empty hosts are separate inputs with the same result.
        auto got = c.host ? pair::device_name_from(std::string_view(*c.host)) : pair::device_name_from(std::nullopt);
        EXPECT_EQ(got, c.want) << c.host.value_or("<none>");
    }
}

// Sets or unsets environment variables for one test and puts them back after.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        // Must come before the change, or the new value would be recorded instead of the one being
        // replaced.
        remember(name);
        // Null removes the variable, which device_name treats differently from setting it to an
        // empty string.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

private:
    void remember(const char* name) {
        const char* now = ::getenv(name);
        // The text is copied at once, because the pointer from getenv can become invalid with the
        // next setenv or unsetenv. An empty optional records that the variable was not set at all.
        saved_.emplace_back(name, now ? std::optional<std::string>(now) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DeviceName, SourcesInOrder) {
    EnvGuard env;
    // An empty HOSTNAME still ends the search: COMPUTERNAME has a value here but is not consulted,
    // so the name has no host part.
    env.set("HOSTNAME", "");
    env.set("COMPUTERNAME", "other");
    EXPECT_EQ(pair::device_name(), "Tarvel Desk") << "a set but empty variable is used as it is";
    env.set("HOSTNAME", "studio");
    EXPECT_EQ(pair::device_name(), "Tarvel Desk on studio");
    // Only with HOSTNAME unset does the lookup move on to COMPUTERNAME.
    env.set("HOSTNAME", nullptr);
    EXPECT_EQ(pair::device_name(), "Tarvel Desk on other");
}

// ---- the PC's answers, without sockets ----

TEST(Held, OnlyApprovalRequiredOn403) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::optional<std::string>> want;  // outer: held at all
    };
    // The number counts only as a string of two digits: "7", "123" and the bare 7 are dropped, yet
    // the answer is still held. The std::optional<std::string>() entries fill the outer optional
    // with an empty inner one, meaning held without a number, whereas std::nullopt means not held.
    // The error word is matched with its case, and the same body under 401 is not held.
    const std::vector<Case> cases = {
        {403, R"({"error":"approval_required","code":"07"})", std::optional<std::string>("07")},
        {403, R"({"error":"approval_required","code":"7"})", std::optional<std::string>()},
        {403, R"({"error":"approval_required","code":"123"})", std::optional<std::string>()},
        {403, R"({"error":"approval_required","code":7})", std::optional<std::string>()},
        {403, R"({"error":"approval_required"})", std::optional<std::string>()},
        {403, R"({"error":"Approval_Required","code":"07"})", std::nullopt},
        {403, R"({"error":"nope"})", std::nullopt},
        {403, "not json", std::nullopt},
        {401, R"({"error":"approval_required","code":"07"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = pair::held(static_cast<std::uint16_t>(c.status), bytes(c.body));
        // An ASSERT, because the comparison below dereferences want and needs both sides to agree
        // first.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
        if (got) {
            EXPECT_EQ(got->number, *c.want) << c.body;
        }
    }
}

TEST(ParseResponse, TokensHostAndPin) {
    const std::string pin(43, 'P');
    // Five origins go in and three come out. The trailing slash is removed, the scheme is lowered
    // and the default port 443 is dropped, while the entry with a path and the number 7 are
    // skipped. Equal results are not merged, so the first two both remain. The unknown member
    // "extra" is ignored.
    auto got = pair::parse_response(bytes(
        R"({"access_token":"a1","refresh_token":"r1","expires_in":3600,"pin":")" + pin +
        R"(","host":{"name":"  Studio ","origins":["http://127.0.0.1:9090/","HTTP://127.0.0.1:9090",)"
        R"("http://127.0.0.1/x",7,"https://h.example:443"]},"extra":1})"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->access_token, "a1");
    EXPECT_EQ(got->refresh_token, "r1");
    EXPECT_EQ(got->expires_in, 3600u);
    EXPECT_EQ(got->name, "Studio");
    EXPECT_EQ(got->origins,
              (std::vector<std::string>{"http://127.0.0.1:9090", "http://127.0.0.1:9090", "https://h.example"}));
    EXPECT_EQ(got->pin, pin);
}

TEST(ParseResponse, MissingPartsAndLifetimes) {
    struct Case {
        std::string body;
        // Doubles as the switch between the two branches of the loop, so a success case must leave
        // it empty.
        std::string error;        // empty: success
        std::uint64_t lifetime;   // on success
    };
    const std::string tokens = R"("access_token":"a","refresh_token":"r")";
    // The checks run in order: JSON first, then the access token, then the refresh token. A token
    // that is empty or of the wrong type is reported like a missing one. A lifetime has to be a
    // non-negative integer: 0 is kept as 0, while -5, 12.5, the string "3600" and an absent value
    // all become 900.
    const std::vector<Case> cases = {
        {"nope", "The PC's answer was not JSON.", 0},
        {R"({"access_token":"a","refresh_token":"r")", "The PC's answer was not JSON.", 0},
        {R"({"access_token":"","refresh_token":"r"})", "The PC sent no access token.", 0},
        {R"({"access_token":5,"refresh_token":"r"})", "The PC sent no access token.", 0},
        {R"({"access_token":"a"})", "The PC sent no refresh token.", 0},
        {R"({"access_token":"a","refresh_token":""})", "The PC sent no refresh token.", 0},
        {"{" + tokens + "}", "", 900},
        {"{" + tokens + R"(,"expires_in":0})", "", 0},
        {"{" + tokens + R"(,"expires_in":3600})", "", 3600},
        {"{" + tokens + R"(,"expires_in":-5})", "", 900},
        {"{" + tokens + R"(,"expires_in":12.5})", "", 900},
        {"{" + tokens + R"(,"expires_in":"3600"})", "", 900},
    };
    for (const auto& c : cases) {
        auto got = pair::parse_response(bytes(c.body));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.body;
            EXPECT_EQ(got->expires_in, c.lifetime) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error().message, c.error) << c.body;
        }
    }
}

TEST(ParseResponse, HostAndPinLeftOutWhenUnusable) {
    // Each optional part is present but unusable: a malformed pin, a name of blanks only and
    // origins that are no array. They are left out, and the tokens alone still make the answer a
    // success.
    auto got = pair::parse_response(
        bytes(R"({"access_token":"a","refresh_token":"r","pin":"short","host":{"name":"   ","origins":"x"}})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, std::nullopt);
    EXPECT_TRUE(got->origins.empty());
    EXPECT_EQ(got->pin, std::nullopt);
}

TEST(RefusalMessage, FirstMatchWins) {
    struct Case {
        int status;
        std::string body;
        std::string want;
    };
    // The missing-owner case is also a 404, so it has to be tested before the general 404 rule or
    // the advice about an older version would hide it. 405 and 429 are decided by status alone. In
    // the fallback a string under "error" is quoted in the message; otherwise, as with the number
    // 5 or a body that is not JSON, the status is given.
    const std::vector<Case> cases = {
        {404, R"({"error":"setup_local_only"})",
         "That computer has no owner yet. Run \u201Ctarvel setup\u201D on it first, then \u201Ctarvel pair\u201D."},
        {405, "", "That computer runs an older Tarvel that cannot pair. Add it by address and sign in with the password."},
        {404, R"({"error":"gone"})",
         "That computer runs an older Tarvel that cannot pair. Add it by address and sign in with the password."},
        {401, R"({"error":"bad_code"})",
         "That code is wrong, already used, or expired. Run \u201Ctarvel pair\u201D on the computer for a new one."},
        {429, "", "Too many tries. Wait a minute and try again."},
        {403, R"({"error":"nope"})", "The computer refused (nope)."},
        {403, R"({"error":5})", "The computer refused (HTTP 403)."},
        {403, "not json", "The computer refused (HTTP 403)."},
        {500, "", "The computer refused (HTTP 500)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pair::refusal_message(static_cast<std::uint16_t>(c.status), c.body), c.want) << c.status << c.body;
}

TEST(ApprovalFrom, StatusAndNumber) {
    struct Case {
        std::string body;
        Approval want;
    };
    // Only the exact words "approved" and "revoked" settle the matter. Everything else is pending,
    // including a different case, an empty body and text that is not JSON. A code is kept only
    // when pending and two digits long, so "42" stays and "4" is dropped.
    const std::vector<Case> cases = {
        {R"({"status":"approved"})", {Approval::Approved{}}},
        {R"({"status":"revoked","code":"42"})", {Approval::Revoked{}}},
        {R"({"status":"pending","code":"42"})", {Approval::Pending{"42"}}},
        {R"({"status":"Approved"})", {Approval::Pending{}}},
        {R"({"code":"4"})", {Approval::Pending{}}},
        {"not json", {Approval::Pending{}}},
        {"", {Approval::Pending{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(pair::approval_from(bytes(c.body)), c.want) << c.body;
}

TEST(HandoffFragment, CompactTokensUnpadded) {
    for (std::uint64_t lifetime : {900u, 3600u}) {
        auto p = tokens(lifetime);
        p.access_token = "a/c+c=?";  // bytes whose base64 would need the URL-safe alphabet
        std::string fragment = pair::handoff_fragment(p);
        ASSERT_TRUE(fragment.starts_with("#km_tokens="));
        // 11 is the length of "#km_tokens=", so what remains is the encoded part alone.
        std::string encoded = fragment.substr(11);
        EXPECT_EQ(encoded.find('='), std::string::npos);
        // Decoding gives back the compact JSON with its short keys in order. The lifetime stays a
        // number, without quotes.
        EXPECT_EQ(base64url_decode(encoded), R"({"a":"a/c+c=?","e":)" + std::to_string(lifetime) + R"(,"r":"ref"})");
    }
}

// ---- against fake PCs ----

class Exchange : public testing::Test {
protected:
    // Runs the fixture's own context, so a fake PC created on io answers while the task waits for
    // it.
    template <class T>
    T run(asio::awaitable<T> task) {
        return fakes::run_until_done(io, std::move(task));
    }
    // Sends a fixed body, which is enough because the fakes answer from their script whatever the
    // code is; PairingRequestBytes checks that it arrives unchanged.
    std::expected<pair::Paired, PairError> redeem(const std::string& origin, net::Trust trust = net::Trust::verified()) {
        return run(pair::redeem(origin, R"({"code":"X"})", std::move(trust), tls));
    }

    // The fakes in the tests are local variables built on this context, so they are destroyed
    // before it.
    asio::io_context io;
    // The test CA is added as a root, which is what lets Trust::verified accept the fake PC's
    // certificate in TlsPinnedAndVerified.
    net::Tls tls = *net::Tls::with_extra_roots(fakes::test_certs().ca.cert_pem);
};

TEST_F(Exchange, PairingRequestBytes) {
    fakes::HttpScriptServer script(io, {fakes::Step::send(fakes::http_answer(200, {"Content-Length: 2"}, "{}"))});
    const std::string body = R"({"code":"ABCD1234"})";
    auto answer = run(pair::request(script.origin(), "POST", "/api/auth/pair", body, net::Trust::verified(), tls));
    ASSERT_TRUE(answer) << answer.error().message;
    // The recorded request ends at the blank line, so it proves only the head. Content-Length must
    // still count the body, here 19 bytes.
    EXPECT_EQ(script.last_request(),
              "POST /api/auth/pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(script.port()) +
                  "\r\nUser-Agent: tarvel-desk\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");

    // A second fake that keeps request bodies checks the part the comparison above leaves out.
    fakes::PairingPc pc(io, {fakes::json_reply(200, fakes::paired_json())});
    ASSERT_TRUE(redeem(pc.origin()));
    ASSERT_EQ(pc.pc().seen().size(), 1u);
    EXPECT_EQ(pc.pc().seen()[0].body, R"({"code":"X"})");
}

TEST_F(Exchange, ApprovalPollBytes) {
    // The approval request is a GET without a body, so its head has neither Content-Type nor
    // Content-Length, and the fingerprint travels in the query.
    fakes::HttpScriptServer script(io, {fakes::Step::send(fakes::http_answer(200, {}, R"({"status":"approved"})"))});
    auto got = run(pair::approval(script.origin(), "desk-18f-1", net::Trust::verified(), tls));
    EXPECT_EQ(got, Approval{Approval::Approved{}});
    EXPECT_EQ(script.last_request(), "GET /api/auth/approval?fingerprint=desk-18f-1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(script.port()) +
                                         "\r\nUser-Agent: tarvel-desk\r\nAccept: application/json\r\n"
                                         "Connection: close\r\n\r\n");
}

TEST_F(Exchange, EveryAnswerShape) {
    struct Case {
        std::string what;
        fakes::PcReply reply;
        std::optional<PairError> want;  // none: paired
    };
    // The table separates a PC that refused from one that did not really answer: 502 and 503 count
    // as no answer, while 500 is a refusal. An unusable body under 200 is a refusal as well and
    // keeps the status 200. A start line without a status fails before any of this and is no
    // answer.
    std::vector<Case> cases = {
        {"success", fakes::json_reply(200, fakes::paired_json("Studio", {"http://127.0.0.1:9"})), std::nullopt},
        {"wrong code", fakes::json_reply(401, R"({"error":"bad"})"),
         refused("That code is wrong, already used, or expired. Run \u201Ctarvel pair\u201D on the computer for a new one.",
                 401)},
        {"held with number", fakes::json_reply(403, R"({"error":"approval_required","code":"07"})"), held_with("07")},
        {"held without number", fakes::json_reply(403, R"({"error":"approval_required","code":7})"), held_with({})},
        {"refused with message", fakes::json_reply(403, R"({"error":"nope"})"),
         refused("The computer refused (nope).", 403)},
        {"refused without JSON", fakes::json_reply(403, "<html>"), refused("The computer refused (HTTP 403).", 403)},
        {"no owner", fakes::json_reply(404, R"({"error":"setup_local_only"})"),
         refused("That computer has no owner yet. Run \u201Ctarvel setup\u201D on it first, then \u201Ctarvel pair\u201D.",
                 404)},
        {"gateway", fakes::json_reply(502, ""), no_answer("HTTP 502")},
        {"unavailable", fakes::json_reply(503, ""), no_answer("HTTP 503")},
        {"server error", fakes::json_reply(500, ""), refused("The computer refused (HTTP 500).", 500)},
        {"not JSON", fakes::json_reply(200, "hello"), refused("The PC's answer was not JSON.", 200)},
        {"no token", fakes::json_reply(200, R"({"access_token":"","refresh_token":"r"})"),
         refused("The PC sent no access token.", 200)},
        // The head reader refuses a start line without a status, so it never reads as status 0.
        {"no status", fakes::with(fakes::PcReply::Kind::answer, "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n"),
         no_answer("invalid response status")},
    };
    // The flag is set afterwards on the last entry, which is why the vector is not const; a new
    // case has to go before that entry.
    cases.back().reply.close = true;
    for (const auto& c : cases) {
        // A new PC for each case, so the reply under test is the first one it serves.
        fakes::PairingPc pc(io, {c.reply});
        auto got = redeem(pc.origin());
        if (!c.want) {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(got->name, "Studio");
            EXPECT_EQ(got->origins, std::vector<std::string>{"http://127.0.0.1:9"});
            EXPECT_EQ(got->expires_in, 3600u);
        } else {
            ASSERT_FALSE(got) << c.what;
            // Compares the whole error, so the kind, the text and the status or number must all
            // match.
            EXPECT_EQ(got.error(), *c.want) << c.what;
        }
    }
}

TEST_F(Exchange, NothingListeningIsNoAnswer) {
    auto got = redeem("http://127.0.0.1:" + std::to_string(fakes::closed_port()));
    ASSERT_FALSE(got);
    // Only the kind is checked here; the wording of a refused connection is covered by the
    // upstream tests.
    EXPECT_TRUE(std::holds_alternative<PairError::NoAnswer>(got.error().value));
}

TEST_F(Exchange, BodyFraming) {
    struct Case {
        std::string what;
        std::string answer;
        std::string want;
    };
    // One valid length cuts the body there, so "EXTRA" is lost. Chunks of 5 and 3 bytes are joined
    // into 8 without their framing. Two length headers are both ignored even though they agree, so
    // all 5 bytes of "whole" arrive instead of 2. A body that ends before its announced 50 bytes
    // is accepted as it is.
    const std::vector<Case> cases = {
        {"cut to length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n",
         "hello!!!"},
        {"two lengths keep all", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nwhole", "whole"},
        {"no length", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end"},
        {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", "short"},
    };
    for (const auto& c : cases) {
        fakes::HttpScriptServer script(io, {fakes::Step::send(c.answer)});
        auto got = run(pair::request(script.origin(), "GET", "/", std::nullopt, net::Trust::verified(), tls));
        ASSERT_TRUE(got) << c.what << ": " << got.error().message;
        EXPECT_EQ(got->status, 200) << c.what;
        EXPECT_EQ(text(got->body), c.want) << c.what;
    }
}

TEST_F(Exchange, BodyReadingStopsPastTheCap) {
    // The hang after the data keeps the connection open, so the end of the stream cannot be what
    // stops the read.
    fakes::HttpScriptServer script(
        io, {fakes::Step::send("HTTP/1.1 200 OK\r\n\r\n" + std::string(200000, 'x')), fakes::Step::hang()});
    auto got = run(pair::request(script.origin(), "GET", "/", std::nullopt, net::Trust::verified(), tls));
    ASSERT_TRUE(got);
    EXPECT_GT(got->body.size(), 65535u);
    // The size is checked after a read has been added, so the body may exceed the cap by up to
    // 8192 bytes, giving 73727 at most. The rest of the 200000 bytes is not kept.
    EXPECT_LE(got->body.size(), 65535u + 8192u);
}

TEST_F(Exchange, TimeLimits) {
    // Ample for a loopback connect and head even on a busy machine, so only
    // the stage that is meant to run out does.
    const auto limit = 2s;
    // Nothing arrives at all, so there is no status to return and the time-out is an error.
    fakes::HttpScriptServer silent(io, {fakes::Step::hang()});
    auto none = run(pair::request(silent.origin(), "GET", "/", std::nullopt, net::Trust::verified(), tls, limit));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "timed out");

    // Here the head is complete and 3 of 10 body bytes have come when the limit passes. Running
    // out of time in the body is no error: the caller gets the part received.
    fakes::HttpScriptServer stalls(
        io, {fakes::Step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npar"), fakes::Step::hang()});
    auto part = run(pair::request(stalls.origin(), "GET", "/", std::nullopt, net::Trust::verified(), tls, limit));
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ(text(part->body), "par");
}

TEST_F(Exchange, TlsPinnedAndVerified) {
    const auto& certs = fakes::test_certs();
    // The certificate in the last argument turns the fake into an https server. Its single reply
    // serves both successful redeem calls below.
    fakes::PairingPc pc(io, {fakes::json_reply(200, fakes::paired_json())}, {}, &certs.leaf);
    ASSERT_TRUE(pc.origin().starts_with("https://"));

    // The same leaf is accepted in two independent ways: by its pin here, and through the test CA
    // on the next line.
    EXPECT_TRUE(redeem(pc.origin(), net::Trust::pinned(net::certificate_pin(certs.leaf.der))));
    EXPECT_TRUE(redeem(pc.origin(), net::Trust::verified()));

    // The pin is computed from a different certificate, so it is well formed and fails only in the
    // comparison.
    auto wrong = redeem(pc.origin(), net::Trust::pinned(net::certificate_pin(certs.other_name.der)));
    ASSERT_FALSE(wrong);
    // A certificate mismatch is reported as no answer and not as a refusal, since the PC was never
    // asked.
    ASSERT_TRUE(std::holds_alternative<PairError::NoAnswer>(wrong.error().value));
    EXPECT_EQ(pc.pair_requests(), 2) << "no request goes to a PC whose certificate does not match";
}

TEST_F(Exchange, ApprovalPollAnswers) {
    struct Case {
        std::string what;
        fakes::PcReply reply;
        Approval want;
    };
    // The body is read only under status 200: the 404 and 500 answers say "approved" but still
    // give pending, and the 500 loses its number as well.
    const std::vector<Case> cases = {
        {"approved", fakes::json_reply(200, R"({"status":"approved"})"), {Approval::Approved{}}},
        {"revoked", fakes::json_reply(200, R"({"status":"revoked"})"), {Approval::Revoked{}}},
        {"pending with number", fakes::json_reply(200, R"({"status":"pending","code":"42"})"), {Approval::Pending{"42"}}},
        {"not found", fakes::json_reply(404, R"({"status":"approved"})"), {Approval::Pending{}}},
        {"server error", fakes::json_reply(500, R"({"status":"approved","code":"42"})"), {Approval::Pending{}}},
        {"silent", fakes::with(fakes::PcReply::Kind::hang), {Approval::Pending{}}},
    };
    for (const auto& c : cases) {
        fakes::PairingPc pc(io, {}, {c.reply});
        // Waiting out the full limit is avoided for the silent PC alone. The explicit conversion
        // gives both branches of the conditional a common duration type.
        const auto limit = c.reply.kind == fakes::PcReply::Kind::hang ? pair::Clock::duration(short_limit)
                                                                       : pair::exchange_limit;
        EXPECT_EQ(run(pair::approval(pc.origin(), "desk-1", net::Trust::verified(), tls, limit)), c.want) << c.what;
    }
    // An Approval has no error alternative, so a PC that cannot be reached reads as pending
    // without a number, just like a silent one.
    auto closed = run(pair::approval("http://127.0.0.1:" + std::to_string(fakes::closed_port()), "desk-1",
                                     net::Trust::verified(), tls));
    EXPECT_EQ(closed, Approval{Approval::Pending{}});
}

}  // namespace
