#pragma once
// The changes the user makes to the saved machines from the desk page. An
// edit that cannot be made gives the sentence to show and leaves the store as
// it was (add_route aside, see there). Origins come in normalised.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "result.hpp"

namespace model {

// Appends `text` unless it is empty or already listed.
void push_hidden(std::vector<std::string>& list, const std::string& text);

// The name is sanitised.
Status rename_machine(Store& store, std::string_view id, std::string_view name);

// Pins one of the machine's routes, or unpins with none.
Status set_pin(Store& store, std::string_view id, const std::optional<std::string>& route_id);

Status set_route_enabled(Store& store, std::string_view id, std::string_view route_id, bool enabled);

// None clears it.
Status set_accept_origin(Store& store, std::string_view id, std::optional<std::string> origin);

// The route goes, and with it a pin on it; its origin joins the machine's
// dismissed ones, so that discovery does not add it back.
Status delete_route(Store& store, std::string_view id, std::string_view route_id);

// The machine goes; its Tailscale name and origins join the hidden ones.
Status delete_machine(Store& store, std::string_view id);

// Accepts any certificate on the route; refused for a same-Wi-Fi address,
// which only the PC's pin may vouch for. Gives the route's origin.
Result<std::string> trust_route(Store& store, std::string_view id, std::string_view route_id);

// The origin stops being hidden even when the machine is not found: the user
// asked for this address. A route the machine has already is kept as it is.
Status add_route(Store& store, std::string_view id, const std::string& origin, RouteKind kind);

// The origin joins the machine that has it (whose name "Machine" gives way to
// `name`), else the machine of that name without routes, else a new machine.
// A blank name is the origin's host.
void add_machine(Store& store, const std::string& origin, RouteKind kind, std::string_view name);

// A Tailscale route to `dns` on the machine with that Tailscale name, else on
// a new machine named `display`; neither stays hidden. Gives the route's origin.
std::string add_peer(Store& store, const std::string& dns, std::string_view display);

}  // namespace model
