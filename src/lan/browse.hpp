#pragma once
// Browsing the local network for PCs that announce "_tarvel._tcp", and the
// rules that turn one announcement into a listed PC.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lan/seen.hpp"

namespace lan {

using Address = boost::asio::ip::address;

// One TXT property as announced: a key, and a value unless it had no "=".
struct TxtItem {
    std::string key;
    std::optional<std::string> value;
};
using Txt = std::map<std::string, std::string>;

// In the order received; no value or one that is not UTF-8 reads as "", and a
// later key replaces an earlier one.
Txt txt_map(const std::vector<TxtItem>& items);

// The listed PC for an announcement, or nothing when it fails a check.
std::optional<Found> found(const std::vector<Address>& addresses, std::uint16_t port, const Txt& txt);

// The browser reports a service once per interface and protocol it is seen
// on; these events carry that sighting.
struct Sighting {
    int interface = 0;
    int protocol = 0;
    auto operator<=>(const Sighting&) const = default;
};
struct Resolved {
    std::string full_name;
    Sighting where;
    Address address;
    std::uint16_t port = 0;
    std::vector<TxtItem> txt;
};
struct Removed {
    std::string full_name;
    Sighting where;
};
using Event = std::variant<Resolved, Removed>;

// Joins the sightings of each full name into one service and keeps `seen` in
// step: a name leaves the map only when its last sighting is removed.
class Tracker {
public:
    void apply(const Event& event, Seen& seen);

private:
    struct Service {
        std::vector<std::pair<Sighting, Address>> addresses;  // in the order first seen
        std::uint16_t port = 0;
        std::vector<TxtItem> txt;
    };
    void publish(const std::string& full_name, const Service& service, Seen& seen);

    std::map<std::string, Service> services_;
};

// Runs until the browser's event stream ends; ends at once, silently, when
// the mDNS daemon cannot be reached.
void browse(std::shared_ptr<Seen> seen);

// Runs `browse` on a detached thread named "lan-browse"; a thread that cannot
// be started leaves the list empty.
void start_browsing(std::shared_ptr<Seen> seen);

}  // namespace lan
