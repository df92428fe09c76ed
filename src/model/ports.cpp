/*
 * Gives each machine a loopback address for its proxy and finds the machine that a pairing belongs
 * to. assign_ports() fills in missing ports, and the address, host and origin functions derive
 * from that port alone, so a saved port keeps its origin.
 */
#include "model/ports.hpp"

#include <algorithm>
#include <set>

#include "model/origin.hpp"
#include "model/route_choice.hpp"
#include "url/url.hpp"

namespace model {

std::uint32_t proxy_address(std::uint16_t port) {
    const std::uint32_t loopback = 127u << 24;
    // Port 47621 is 186 * 256 + 5 and ends the address as 186.5; port 80 gives 127.1.0.80.
    return port < 256 ? loopback | (1u << 16) | port : loopback | port;
}

std::string proxy_host(std::uint16_t port) { return url::serialize_ipv4(proxy_address(port)); }

std::string proxy_origin(std::uint16_t port) { return "http://" + proxy_host(port) + ":" + std::to_string(port); }

void assign_ports(std::vector<Machine>& machines) {
    std::set<std::uint16_t> taken;
    // Saved ports are collected first, so a new one cannot take the port of a machine later in the
    // list.
    for (const Machine& m : machines)
        if (m.local_port != 0) taken.insert(m.local_port);
    for (Machine& m : machines) {
        if (m.local_port != 0) continue;
        std::uint16_t port = first_proxy_port;
        // At the top the search gives up and hands out 65535 even when taken;
        // the proxy start binds another port then.
        while (port < 65535 && taken.contains(port)) ++port;
        m.local_port = port;
        taken.insert(port);
    }
}

std::optional<std::size_t> pairing_target(const std::vector<Machine>& machines, const std::vector<std::string>& origins,
                                          const std::optional<std::string>& hid,
                                          const std::optional<std::string>& new_pin) {
    // A matching `hid` decides before origins are looked at.
    if (hid) {
        for (std::size_t i = 0; i < machines.size(); ++i)
            if (machines[i].relay && machines[i].relay->hid == *hid) return i;
    }
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const Machine& m = machines[i];
        // A machine without a relay can still match by origin.
        if (hid && m.relay && m.relay->hid != *hid) continue;
        auto stored_pin = certificate_pin(m);
        for (const Route& route : m.routes) {
            if (std::find(origins.begin(), origins.end(), route.origin) == origins.end()) continue;
            // The same LAN address showing another certificate is another PC.
            if (same_wifi(route.origin) && stored_pin && new_pin && *new_pin != *stored_pin) continue;
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace model
