#pragma once
// What lets the maker's web application reach a PC through the relay.

#include <string>

namespace web {

struct RelayPeer {
    std::string hid;    // 36-character lowercase UUID
    std::string pin;    // certificate pin, 43 characters
    std::string relay;  // the relay endpoint

    bool operator==(const RelayPeer&) const = default;
};

}  // namespace web
