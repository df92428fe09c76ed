#pragma once
// Certificates made by the tests themselves: a local CA and leaves it signs.

#include <string>
#include <vector>

namespace fakes {

struct Cert {
    std::string cert_pem;
    std::string key_pem;
    std::vector<unsigned char> der;  // the certificate, DER
};

struct CertSet {
    Cert ca;           // the local CA
    Cert leaf;         // 127.0.0.1, ::1 and localhost, signed by the CA
    Cert other_name;   // other.test only, signed by the CA
    Cert expired;      // 127.0.0.1, ::1 and localhost, signed by the CA, expired yesterday
    Cert self_signed;  // 127.0.0.1, ::1 and localhost, its own issuer
};

// Made once per process (key generation is the slow part).
const CertSet& test_certs();

}  // namespace fakes
