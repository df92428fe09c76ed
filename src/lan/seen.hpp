#pragma once
// PCs that announce themselves on the local network, as the desk has seen them.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lan {

struct Found {
    std::string name;
    std::string hid;     // the PC's host id
    std::string origin;  // "https://" with the address and port
    std::string pin;     // certificate pin

    bool operator==(const Found&) const = default;
};

// Announcements by full service name. Written by the browsing thread, read by
// the snapshot; the lock is held only to change or copy the map.
class Seen {
public:
    // Replaces any earlier record of the same full name.
    void put(const std::string& full_name, Found found);
    void remove(const std::string& full_name);

    // Sorted by lower-cased name (stable), with neighbours of the same host id
    // shown once.
    std::vector<Found> list() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Found> by_name_;
};

}  // namespace lan
