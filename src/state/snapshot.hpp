#pragma once
// The state snapshot's parts that can be built without the App.

#include <nlohmann/json.hpp>

#include "model/records.hpp"
#include "state/app.hpp"

namespace state {

// One machine object with its routes; `slot` is the machine's proxy, if any.
nlohmann::json machine_json(const model::Machine& machine, const model::ProbeTable& probes, bool use_tailscale,
                            const ProxySlot* slot);

}  // namespace state
