/*
 * Builds a small set of X.509 certificates with P-256 keys in memory through OpenSSL and hands
 * them out as PEM and DER. make_set creates the CA first, since the leaves take both their issuer
 * name and their signature from it, and export_cert then turns each certificate and key into plain
 * strings and bytes. The OpenSSL objects live only while the set is being built; callers share one
 * finished, constant CertSet.
 */
#include "certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace fakes {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The pointer from BIO_get_mem_data leads into the BIO's own buffer, so the bytes are copied out
// while the BIO is still alive.
std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The context names subject and issuer because some values are computed from them: "hash" is
// derived from the subject's public key, so the key must be set on the certificate before this is
// called. X509_add_ext stores a copy, which is why the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct Made {
    CertPtr cert;
    KeyPtr key;
};

// alt_names also picks the profile: with names make() builds a server leaf, without them a CA. The
// default validity runs from one hour ago, which tolerates a small clock difference, to 86400 * 30
// = 2,592,000 seconds ahead, or 30 days.
struct Shape {
    const char* common_name;
    const char* alt_names = nullptr;  // nullptr for the CA
    long not_before = -3600;          // seconds from now
    long not_after = 86400 * 30;
};

// Signs with `issuer` (or itself when there is none).
Made make(const Shape& shape, const Made* issuer) {
    Made out{CertPtr(X509_new()), KeyPtr(EVP_EC_gen("P-256"))};
    check(out.cert && out.key, "allocation");
    X509* cert = out.cert.get();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the DER integer is positive without an extra leading zero byte and
    // fits in 8 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), shape.not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert), shape.not_after);
    X509_set_pubkey(cert, out.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(shape.common_name), -1, -1, 0);
    // Without an issuer the certificate names itself, so the subject has to be filled in before
    // its name is copied into the issuer field.
    X509* issuer_cert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    if (shape.alt_names) {
        add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(cert, issuer_cert, NID_subject_alt_name, shape.alt_names);
    } else {
        add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
    }
    // Signing comes last because the signature covers the fields and extensions set above; a
    // change after it would invalidate the certificate.
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    check(X509_sign(cert, signer, EVP_sha256()) > 0, "sign");
    return out;
}

Cert export_cert(const Made& made) {
    Cert out;
    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.get(), made.cert.get());
    out.cert_pem = drain(cert_bio.get());
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(key_bio.get(), made.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = drain(key_bio.get());
    // The first call only measures the DER. The second writes it and moves the pointer it is given
    // past the end, hence the separate `p`.
    int n = i2d_X509(made.cert.get(), nullptr);
    out.der.resize(static_cast<std::size_t>(n));
    unsigned char* p = out.der.data();
    i2d_X509(made.cert.get(), &p);
    return out;
}

CertSet make_set() {
    const char* local = "IP:127.0.0.1,IP:::1,DNS:localhost";
    Made ca = make({"Tarvel Test CA"}, nullptr);
    CertSet set;
    set.ca = export_cert(ca);
    set.leaf = export_cert(make({"localhost", local}, &ca));
    set.other_name = export_cert(make({"other.test", "DNS:other.test"}, &ca));
    // Valid from three days ago (-259200 s) until one day ago (-86400 s), so only the dates set it
    // apart from `leaf`.
    set.expired = export_cert(make({"localhost", local, -86400 * 3, -86400}, &ca));
    set.self_signed = export_cert(make({"localhost", local}, nullptr));
    return set;
}

}  // namespace

const CertSet& test_certs() {
    static const CertSet set = make_set();
    return set;
}

}  // namespace fakes
