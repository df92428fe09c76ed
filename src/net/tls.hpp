#pragma once
// The desk's TLS client set-ups: one for publicly verified certificates, one
// that accepts any certificate, and one per certificate pin.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/trust.hpp"
#include "result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace net {

// Copies share one set of configurations.
class Tls {
public:
    // Verified connections trust the system's store of public roots.
    // Nothing is built here: each configuration is built on its first use,
    // and the verified one reads the system's roots then, which takes tens of
    // milliseconds that the desk's start would otherwise wait for.
    Tls();

    // Verified connections also trust the roots in `pem` (tests use their own CA).
    static Result<Tls> with_extra_roots(std::string_view pem);

    // The shared configuration for a trust, built on its first use.
    std::shared_ptr<boost::asio::ssl::context> config(const Trust& trust) const;

private:
    struct Configs;
    std::shared_ptr<Configs> configs_;
};

// How the handshake names the server: an IP address (no SNI) or a DNS name.
struct ServerName {
    enum class Kind { ip, dns };
    Kind kind;
    std::string text;  // brackets trimmed, and a DNS name's final dot
    bool operator==(const ServerName&) const = default;
};

Result<ServerName> server_name(std::string_view host);

// True when a failure was a certificate failure. Only texts of the TLS layer
// in the chain count, so an origin that merely contains "certificate" does not.
bool tls_failure(const Error& error);

// The pin of a certificate: unpadded URL-safe base64 of the SHA-256 of its DER bytes.
std::string certificate_pin(std::span<const unsigned char> der);

}  // namespace net
