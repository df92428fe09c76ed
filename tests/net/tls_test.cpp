/*
 * Runs real TLS handshakes against an echo server on a loopback address and pins down which
 * certificates each kind of trust accepts, with the exact error text for those it refuses. The
 * Handshake table sends each of its rows through exchange() under TLS 1.2 and 1.3. The other tests
 * check the pieces around it: configurations shared between copies of net::Tls, certificate pins,
 * host names, and telling certificate failures from other errors. test_tls() and system_tls() live
 * as long as the process, so configurations they have cached carry over from one test to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fakes/certs.hpp"
#include "fakes/servers.hpp"
#include "net/tls.hpp"
#include "net/upstream.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::TlsVersion;

// The pin covers the certificate's DER bytes and not just its key, so a certificate issued again
// for the same key has another pin.
std::string pin_of(const fakes::Cert& cert) { return net::certificate_pin(cert.der); }

// Loading the system's roots is slow; the set-ups are shared as the desk shares its one.
const net::Tls& test_tls() {
    // value() throws if the test CA is refused, so a broken fixture shows up here and not as a row
    // of failed handshakes.
    static const net::Tls tls = net::Tls::with_extra_roots(fakes::test_certs().ca.cert_pem).value();
    return tls;
}
const net::Tls& system_tls() {
    // Knows nothing of the test CA, so a leaf that test_tls() verifies is refused here for want of
    // an issuer.
    static const net::Tls tls;
    return tls;
}

// Connects and, on success, proves the connection carries bytes both ways.
asio::awaitable<Result<std::string>> exchange(std::string origin, net::Trust trust, net::Tls tls) {
    // The parameters are taken by value so that they live in the coroutine's frame across every
    // co_await; references to a caller's temporaries could dangle by then.
    auto up = co_await net::connect_upstream(origin, trust, tls, 5s);
    if (!up) co_return std::unexpected(up.error());
    // The length 4 leaves out the literal's closing zero. With use_awaitable a failed write or
    // read throws, so only a failed connect comes back as an error in the Result.
    co_await asio::async_write(*up, asio::buffer("ping", 4), asio::use_awaitable);
    std::string back(4, '\0');
    // async_read completes only when the whole buffer is full, so the four bytes may arrive in
    // pieces.
    co_await asio::async_read(*up, asio::buffer(back), asio::use_awaitable);
    co_return back;
}

struct HandshakeCase {
    const char* name;
    // A function and not a certificate, because the table is filled during static initialisation;
    // test_certs() is first needed when a test runs. The same holds for trust, whose pins are
    // worked out from the certificates.
    const fakes::Cert& (*cert)();
    std::function<net::Trust()> trust;
    const char* host;      // as the origin names it
    bool system_roots;     // the verified set-up without the test CA
    const char* failure;   // "" for success, else what follows "TLS to {origin} failed: "
    // Looked at only in rows that name a failure.
    bool cert_failure;     // what net::tls_failure says of the error
};

const fakes::Cert& leaf() { return fakes::test_certs().leaf; }
const fakes::Cert& other_name() { return fakes::test_certs().other_name; }
const fakes::Cert& expired() { return fakes::test_certs().expired; }
const fakes::Cert& self_signed() { return fakes::test_certs().self_signed; }

const char* const not_this_pc = "that certificate is not this PC's (not the one from pairing)";

// Verified trust needs a chain to a known root, a matching name and a date in range, and the rows
// break these one at a time. any_cert takes the very certificates that verified refuses. A pin
// looks at nothing but the certificate itself: an expired or wrongly named one passes if it is the
// pinned one, while a leaf signed by the CA fails against another certificate's pin.
const HandshakeCase handshake_cases[] = {
    {"VerifiedIp", leaf, net::Trust::verified, "127.0.0.1", false, "", false},
    {"VerifiedDnsName", leaf, net::Trust::verified, "localhost", false, "", false},
    {"VerifiedIpv6", leaf, net::Trust::verified, "[::1]", false, "", false},
    {"VerifiedSystemStoreOnly", leaf, net::Trust::verified, "127.0.0.1", true,
     "invalid peer certificate: unable to get local issuer certificate", true},
    {"VerifiedOtherName", other_name, net::Trust::verified, "127.0.0.1", false,
     "invalid peer certificate: IP address mismatch", true},
    {"VerifiedOtherDnsName", other_name, net::Trust::verified, "localhost", false,
     "invalid peer certificate: hostname mismatch", true},
    {"VerifiedExpired", expired, net::Trust::verified, "127.0.0.1", false,
     "invalid peer certificate: certificate has expired", true},
    {"VerifiedSelfSigned", self_signed, net::Trust::verified, "127.0.0.1", false,
     "invalid peer certificate: self-signed certificate", true},
    {"AnyCertSelfSigned", self_signed, net::Trust::any_cert, "127.0.0.1", false, "", false},
    {"AnyCertExpired", expired, net::Trust::any_cert, "127.0.0.1", false, "", false},
    {"AnyCertOtherName", other_name, net::Trust::any_cert, "localhost", false, "", false},
    {"PinSelfSigned", self_signed, [] { return net::Trust::pinned(pin_of(self_signed())); }, "127.0.0.1",
     false, "", false},
    {"PinExpired", expired, [] { return net::Trust::pinned(pin_of(expired())); }, "127.0.0.1", false, "",
     false},
    {"PinOtherName", other_name, [] { return net::Trust::pinned(pin_of(other_name())); }, "localhost", false,
     "", false},
    {"PinMismatch", self_signed, [] { return net::Trust::pinned(pin_of(leaf())); }, "127.0.0.1", false,
     not_this_pc, true},
    {"PinMismatchOnCaSignedLeaf", leaf, [] { return net::Trust::pinned(pin_of(self_signed())); },
     "localhost", false, not_this_pc, true},
};

// Each row is paired with a protocol version, as the outcome and the message must be the same
// under both.
class Handshake : public ::testing::TestWithParam<std::tuple<HandshakeCase, TlsVersion>> {};

TEST_P(Handshake, SucceedsOrFailsWithTheExactMessage) {
    const auto& [c, version] = GetParam();
    asio::io_context io;
    // An IPv6 host needs brackets in the origin, but the server is given the bare address.
    bool v6 = std::string(c.host) == "[::1]";
    // Has to exist before the origin is put together, since the port is read from it.
    fakes::TlsEchoServer server(io, c.cert(), version, v6 ? "::1" : "127.0.0.1");
    std::string origin = std::string("https://") + c.host + ":" + std::to_string(server.port());
    const net::Tls& tls = c.system_roots ? system_tls() : test_tls();

    auto got = fakes::run_until_done(io, exchange(origin, c.trust(), tls));
    if (*c.failure == '\0') {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, "ping");
    } else {
        // Must end the test on an unexpected success, because error() may not be read from a
        // Result that holds a value.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "TLS to " + origin + " failed: " + c.failure);
        EXPECT_EQ(net::tls_failure(got.error()), c.cert_failure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trusts, Handshake,
    ::testing::Combine(::testing::ValuesIn(handshake_cases), ::testing::Values(TlsVersion::v1_2, TlsVersion::v1_3)),
    [](const auto& info) {
        // Gives names such as "VerifiedIp_Tls13". GoogleTest accepts only letters, digits and
        // underscores here and wants each name once, so the name in a new row must keep to that.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == TlsVersion::v1_2 ? "_Tls12" : "_Tls13");
    });

TEST(Handshake, SendsTheServerNameOnlyForDnsNamesAndOffersHttp11) {
    struct Case {
        const char* host;
        const char* address;
        const char* sent;
    } cases[] = {{"localhost", "127.0.0.1", "localhost"}, {"127.0.0.1", "127.0.0.1", ""}, {"[::1]", "::1", ""}};
    // The server name extension carries DNS names only, so for the two address hosts the server
    // must have seen none. any_cert keeps certificate checks out of the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        asio::io_context io;
        fakes::TlsEchoServer server(io, leaf(), TlsVersion::v1_3, c.address);
        std::string origin = std::string("https://") + c.host + ":" + std::to_string(server.port());
        auto got = fakes::run_until_done(io, exchange(origin, net::Trust::any_cert(), test_tls()));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(server.last_hello().server_name, c.sent);
        // ALPN lists each protocol behind a length byte: \x08 stands for the eight characters of
        // "http/1.1". Comparing the whole value also shows that no second protocol is offered.
        EXPECT_EQ(server.last_hello().alpn, std::string("\x08http/1.1"));
    }
}

// config() returns shared pointers, so these comparisons ask whether it is the same object and not
// whether two configurations have equal settings.
TEST(TlsConfig, SharesOneConfigurationPerTrust) {
    const net::Tls& tls = system_tls();
    net::Tls copy = tls;
    auto pin_a = pin_of(leaf());
    auto pin_b = pin_of(self_signed());
    EXPECT_EQ(tls.config(net::Trust::verified()), copy.config(net::Trust::verified()));
    EXPECT_EQ(tls.config(net::Trust::any_cert()), tls.config(net::Trust::any_cert()));
    EXPECT_NE(tls.config(net::Trust::any_cert()), tls.config(net::Trust::verified()));
    // Two routes with the same pin share one configuration, through copies too.
    EXPECT_EQ(tls.config(net::Trust::pinned(pin_a)), copy.config(net::Trust::pinned(pin_a)));
    EXPECT_NE(tls.config(net::Trust::pinned(pin_a)), tls.config(net::Trust::pinned(pin_b)));
    // A separate set-up has its own cache.
    EXPECT_NE(test_tls().config(net::Trust::pinned(pin_a)), tls.config(net::Trust::pinned(pin_a)));
}

TEST(TlsConfig, CopiesAskingFirstAtOnceGetTheSameConfiguration) {
    // Configurations are built on first use: threads racing to be first must
    // still end up sharing one per trust.
    const net::Tls fresh;
    constexpr int threads = 8;
    // Sized before the threads start, and each thread writes only to its own index, so no lock is
    // needed. The joins below make the results visible to the checks.
    std::vector<std::shared_ptr<asio::ssl::context>> verified(threads), any_cert(threads);
    std::vector<std::thread> askers;
    // The copy in the capture is made on this thread before the new one starts, so what the askers
    // race for is the first use of the shared configurations, not the copying.
    for (int i = 0; i < threads; ++i)
        askers.emplace_back([&, i, copy = fresh] {
            verified[i] = copy.config(net::Trust::verified());
            any_cert[i] = copy.config(net::Trust::any_cert());
        });
    for (auto& t : askers) t.join();
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(verified[i], fresh.config(net::Trust::verified()));
        EXPECT_EQ(any_cert[i], fresh.config(net::Trust::any_cert()));
    }
    // If each call returned null, the comparisons above would all pass, so that is ruled out here.
    EXPECT_NE(verified[0], nullptr);
    EXPECT_NE(any_cert[0], nullptr);
}

// The set-up itself must fail, so that bad root text is noticed there and not at the first
// handshake.
TEST(TlsConfig, RefusesExtraRootsThatAreNoCertificates) {
    auto got = net::Tls::with_extra_roots("not a certificate");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
}

TEST(CertificatePin, IsUnpaddedUrlSafeBase64OfSha256) {
    // SHA-256 of no bytes, a published value.
    EXPECT_EQ(net::certificate_pin({}), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    std::string pin = pin_of(leaf());
    // SHA-256 gives 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters, and the
    // "=" that would pad them to 44 is left off.
    EXPECT_EQ(pin.size(), 43u);
    EXPECT_EQ(pin.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(ServerName, TellsAddressesFromNames) {
    using Kind = net::ServerName::Kind;
    struct Case {
        const char* host;
        Kind kind;
        const char* text;
    } ok[] = {
        {"127.0.0.1", Kind::ip, "127.0.0.1"},
        {"[::1]", Kind::ip, "::1"},
        {"[fe80::1:2]", Kind::ip, "fe80::1:2"},
        {"localhost", Kind::dns, "localhost"},
        {"pc.tail1234.ts.net", Kind::dns, "pc.tail1234.ts.net"},
        {"xn--bcher-kva.example", Kind::dns, "xn--bcher-kva.example"},
        {"_service.pc.lan", Kind::dns, "_service.pc.lan"},
        // Sent without the final dot, as certificates name the host.
        {"pc.example.", Kind::dns, "pc.example"},
        {"1a.example", Kind::dns, "1a.example"},
    };
    for (const auto& c : ok) {
        SCOPED_TRACE(c.host);
        auto got = net::server_name(c.host);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, (net::ServerName{c.kind, c.text}));
    }
    // The message quotes the host after its brackets are taken off, so "[zz::1]" is reported as
    // zz::1 and "[]" as nothing at all.
    struct Bad {
        const char* host;
        const char* message;
    } bad[] = {
        {"", "bad TLS name "},
        {"[]", "bad TLS name "},
        {"a..b", "bad TLS name a..b"},
        {"-pc.lan", "bad TLS name -pc.lan"},
        {"pc-.lan", "bad TLS name pc-.lan"},
        {"pc lan", "bad TLS name pc lan"},
        {"10.0.0.300", "bad TLS name 10.0.0.300"},
        {"host.123", "bad TLS name host.123"},
        {"[zz::1]", "bad TLS name zz::1"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.host);
        auto got = net::server_name(c.host);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.message);
    }
    // A DNS label may have at most 63 characters, so these two calls sit on either side of the
    // limit.
    EXPECT_FALSE(net::server_name(std::string(64, 'a') + ".lan"));
    EXPECT_TRUE(net::server_name(std::string(63, 'a') + ".lan"));
}

// The search follows the chain of causes but reads only texts of the kind tls, in whatever letter
// case. A host called certificate-box.lan in the desk's own message therefore does not turn a
// refused connection into a certificate failure.
TEST(TlsFailure, LooksOnlyAtTheTlsLayersTexts) {
    Error tls_cause(ErrorKind::tls, "invalid peer certificate: UnknownIssuer");
    struct Case {
        const char* name;
        Error error;
        bool expected;
    } cases[] = {
        {"certificate text of the TLS layer", tls_cause.wrap("TLS to https://pc.lan failed: x"), true},
        {"marker in any letter case", Error(ErrorKind::tls, "peer sent NotValidForName"), true},
        {"unknownissuer", Error(ErrorKind::tls, "UNKNOWNISSUER"), true},
        {"deep in the chain", tls_cause.wrap("a").wrap("b"), true},
        {"TLS text without a marker", Error(ErrorKind::tls, "wrong version number").wrap("TLS failed"), false},
        {"marker only in the desk's own text",
         Error(ErrorKind::io, "Connection refused")
             .wrap("could not connect to http://certificate-box.lan: Connection refused"),
         false},
        {"marker only in a wrapping caller's text",
         Error(ErrorKind::timed_out, "timed out connecting to https://notvalid.lan").wrap("probe of notvalid failed"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net::tls_failure(c.error), c.expected);
    }
}

}  // namespace
