#pragma once
// The saved store most tests of the store's edits start from.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "model/records.hpp"

namespace fakes {

inline model::Route route(std::string id, model::RouteKind kind, std::string origin) {
    return model::Route{.id = std::move(id), .kind = kind, .label = "label " + origin, .origin = std::move(origin),
                        .enabled = true, .insecure_tls = false};
}

// Box: a pinned LAN route, a Tailscale route and a same-Wi-Fi https route,
// one origin dismissed. Spare: named "Machine", one custom route. Empty: no
// routes. Two origins hidden.
inline model::Store three_machines() {
    using K = model::RouteKind;
    model::Store s;
    s.hidden = {"http://10.0.0.7:9090", "gone.tail1.ts.net"};
    model::Machine box;
    box.id = "a";
    box.name = "Box";
    box.tailscale_dns = "box.tail1.ts.net";
    box.pin = "r1";
    box.local_port = 47621;
    box.dismissed = {"http://10.0.0.7:9090"};
    box.routes = {route("r1", K::lan, "http://192.168.1.5:9090"), route("r2", K::tailscale, "https://box.tail1.ts.net"),
                  route("r3", K::lan, "https://192.168.1.5:9443")};
    model::Machine spare;
    spare.id = "b";
    spare.name = "Machine";
    spare.local_port = 47622;
    spare.routes = {route("r4", K::custom, "http://pc.example:9090")};
    model::Machine empty;
    empty.id = "c";
    empty.name = "Empty";
    empty.local_port = 47623;
    s.machines = {box, spare, empty};
    return s;
}

// The machine with the id; a failure of the test when there is none.
inline model::Machine& machine(model::Store& s, const std::string& id) {
    for (auto& m : s.machines)
        if (m.id == id) return m;
    ADD_FAILURE() << "no machine " << id;
    return s.machines.front();
}

}  // namespace fakes
