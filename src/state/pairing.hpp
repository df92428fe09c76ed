#pragma once
// The rules of a pairing that need no network: what the user's input asks
// for, how each address is trusted, and how the answer joins the store.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/records.hpp"
#include "net/trust.hpp"
#include "pair/exchange.hpp"
#include "result.hpp"
#include "state/app.hpp"
#include "web/relay_peer.hpp"
#include "web/sites.hpp"

namespace state {

// What one pairing operation will try.
struct PairPlan {
    std::vector<std::string> candidates;
    ::pair::Proof proof;
    std::string name;
    std::optional<web::RelayPeer> relay;
    std::optional<std::string> input_pin;
    std::optional<std::string> fallback;  // browser-access address
};

// The plan for the action's `link`, `address`, `code` and `pin`; an outcome at
// once for a code without an address; or a ready message.
Result<std::variant<PairPlan, PairOutcome>> plan_pairing(const nlohmann::json& body, const web::Sites& sites);

// One trust per candidate: its pin is the input pin, else the saved one of the
// first machine with a route to it; pinned only for a same-Wi-Fi address.
std::vector<net::Trust> pairing_trusts(const model::Store& store, const std::vector<std::string>& candidates,
                                       const std::optional<std::string>& input_pin);

// An explicit pin always wins; otherwise a saved pin stays, then the relay
// peer's, then the fallback.
void adopt_pin(model::Machine& machine, const std::optional<std::string>& explicit_pin,
               const std::optional<std::string>& fallback);

// What a successful pairing adds to the store.
struct PairingMerge {
    std::vector<std::string> origins;  // candidates first, then the PC's own
    std::string name;                  // already sanitised
    std::optional<web::RelayPeer> relay;
    std::optional<std::string> explicit_pin;
    std::optional<std::string> input_pin;
};

// Merges into the machine the pairing belongs to, or a new one; gives its id.
std::string merge_pairing(model::Store& store, const PairingMerge& merge);

}  // namespace state
