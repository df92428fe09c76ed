#pragma once
// The maker's sites as one value, so that callers (and tests) can point them
// somewhere other than the build's defaults.

#include <string>

namespace model {

struct Sites {
    std::string app_site;        // web application site, an origin without a trailing "/"
    std::string account_site;    // account site, an origin
    std::string download_site;   // download site, an origin
    std::string relay_endpoint;  // "wss://" address without a trailing "/"

    static Sites from_build();
};

}  // namespace model
