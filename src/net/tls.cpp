#include "net/tls.hpp"

#include "net/codec.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace net {

namespace ssl = boost::asio::ssl;

namespace {

std::once_flag TLS_INSTALL;

// OpenSSL 3 sets itself up on first use; doing it here once keeps the first
// handshakes of several threads from racing to load the error strings.
void install_crypto() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

std::string pin_of(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return certificate_pin(der);
}

// The verifier of a pinned configuration: only the pin of the end-entity
// certificate is looked at. OpenSSL still checks the handshake signature
// against that certificate's key after this returns.
struct PinnedCert {
    std::string pin;

    static int verify_server_cert(X509_STORE_CTX* store, void* arg) {
        auto* self = static_cast<const PinnedCert*>(arg);
        X509* cert = X509_STORE_CTX_get0_cert(store);
        if (cert && pin_of(cert) == self->pin) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
};

struct AcceptAnyCert {
    static int verify_server_cert(X509_STORE_CTX* store, void*) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
};

// A context together with the verifier its callback points at, so that the
// verifier lives exactly as long as anything holds the context.
struct Config {
    ssl::context ctx{ssl::context::tls_client};
    PinnedCert pinned;
};

std::shared_ptr<ssl::context> make_config(int (*verify)(X509_STORE_CTX*, void*), std::string pin) {
    std::call_once(TLS_INSTALL, install_crypto);
    auto config = std::make_shared<Config>();
    config->pinned.pin = std::move(pin);
    SSL_CTX* h = config->ctx.native_handle();
    SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
    static constexpr unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(h, alpn, sizeof alpn - 1);
    SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
    if (verify) SSL_CTX_set_cert_verify_callback(h, verify, &config->pinned);
    return {config, &config->ctx};
}

bool contains_marker(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view marker : {"certificate", "notvalid", "unknownissuer"})
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

bool valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    while (true) {
        auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
            if (!ok) return false;
        }
        last = label;
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    // A name ending in a numeric label would read as a mangled address.
    return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct Tls::Configs {
    std::once_flag verified_built;
    std::shared_ptr<ssl::context> verified;  // may be made early to take extra roots
    std::once_flag any_cert_built;
    std::shared_ptr<ssl::context> any_cert;
    std::mutex pins_mutex;
    std::map<std::string, std::shared_ptr<ssl::context>, std::less<>> pins;
};

Tls::Tls() : configs_(std::make_shared<Configs>()) {}

Result<Tls> Tls::with_extra_roots(std::string_view pem) {
    Tls tls;
    // Made now, before any copy exists, so that bad roots are refused here.
    auto& verified = tls.configs_->verified;
    verified = make_config(nullptr, {});
    boost::system::error_code ec;
    verified->add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()), ec);
    if (ec) return fail(ErrorKind::invalid_data, "bad root certificates: " + ec.message());
    return tls;
}

std::shared_ptr<ssl::context> Tls::config(const Trust& trust) const {
    Configs& c = *configs_;
    if (trust.is_verified()) {
        // Complete before anyone holds it, so no handshake sees the store change.
        std::call_once(c.verified_built, [&] {
            if (!c.verified) c.verified = make_config(nullptr, {});
            SSL_CTX_set_default_verify_paths(c.verified->native_handle());
        });
        return c.verified;
    }
    if (trust.is_any_cert()) {
        std::call_once(c.any_cert_built, [&] { c.any_cert = make_config(&AcceptAnyCert::verify_server_cert, {}); });
        return c.any_cert;
    }
    const std::string& pin = *trust.pin();
    std::lock_guard lock(c.pins_mutex);
    auto it = c.pins.find(pin);
    if (it == c.pins.end()) it = c.pins.emplace(pin, make_config(&PinnedCert::verify_server_cert, pin)).first;
    return it->second;
}

Result<ServerName> server_name(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    std::string text(host);
    unsigned char addr[16];
    if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1)
        return ServerName{ServerName::Kind::ip, text};
    // A name written fully qualified is sent without its final dot (RFC 6066),
    // which is also how certificates name it.
    if (valid_dns_name(text)) {
        if (text.back() == '.') text.pop_back();
        return ServerName{ServerName::Kind::dns, text};
    }
    return fail(ErrorKind::invalid_data, "bad TLS name " + text);
}

bool tls_failure(const Error& error) {
    bool hit = false;
    error.each([&](const Error& e) {
        if (!hit && e.kind == ErrorKind::tls && contains_marker(e.message)) hit = true;
    });
    return hit;
}

std::string certificate_pin(std::span<const unsigned char> der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
    return base64url({digest, len});
}

}  // namespace net
