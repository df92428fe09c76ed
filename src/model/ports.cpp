#include "model/ports.hpp"

#include <algorithm>
#include <set>

#include "model/origin.hpp"
#include "model/route_choice.hpp"

namespace model {

void assign_ports(std::vector<Machine>& machines) {
    std::set<std::uint16_t> taken;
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
    if (hid) {
        for (std::size_t i = 0; i < machines.size(); ++i)
            if (machines[i].relay && machines[i].relay->hid == *hid) return i;
    }
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const Machine& m = machines[i];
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
