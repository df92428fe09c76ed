#pragma once
// Pairing with a PC from the desk: the flow, which the App owns, and its rules
// that need no network: what the user's input asks for, how each address is
// trusted, and how the answer joins the store.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/records.hpp"
#include "net/trust.hpp"
#include "pair/exchange.hpp"
#include "result.hpp"
#include "sys/locked.hpp"
#include "web/relay_peer.hpp"
#include "web/sites.hpp"

namespace state {

class App;

// How often a held pairing asks the PC whether it was accepted, and for how long.
struct ApprovalTimes {
    std::chrono::steady_clock::duration every = std::chrono::seconds(3);
    std::chrono::steady_clock::duration limit = std::chrono::seconds(600);
};

// Where a pairing ended: the machine's session with the tokens, or a
// browser-access address.
struct PairOutcome {
    std::optional<std::string> machine_id;
    std::string url;
    bool browser = false;
};

// The action `pair` and what the desk page shows around it: the link waiting
// to be paired, and the number a PC asks the user to approve.
class Pairing {
public:
    Pairing(App& app, ApprovalTimes times) : app_(app), times_(times) {}
    Pairing(const Pairing&) = delete;
    Pairing& operator=(const Pairing&) = delete;

    // Pairs with a PC by link or code and opens it.
    boost::asio::awaitable<Result<PairOutcome>> pair(const nlohmann::json& body);

    // Keeps a link that parses as the pending link (white space removed);
    // otherwise the refusal sentence.
    Status offer_link(std::string_view link);
    void clear_pending_link();
    std::optional<std::string> pending_link() const;

    // The approval number while a PC holds the pairing ("" when it shows none).
    void set_pair_wait(std::optional<std::string> number);
    std::optional<std::string> pair_wait() const;

private:
    // One pairing attempt at one origin, waiting for approval when the PC holds it.
    boost::asio::awaitable<std::expected<::pair::Paired, ::pair::PairError>> redeem_or_wait(
        std::string origin, std::string body, net::Trust trust, std::string fingerprint);
    // Keeps a relay peer on its machine (or a new one) when pairing goes on in
    // the browser; the machine's id, none without a peer.
    boost::asio::awaitable<Result<std::optional<std::string>>> keep_relay_peer(
        const std::string& name, const std::vector<std::string>& origins, const std::optional<web::RelayPeer>& relay,
        const std::optional<std::string>& pin);

    App& app_;
    const ApprovalTimes times_;
    sys::Locked<std::optional<std::string>> pending_link_;
    sys::Locked<std::optional<std::string>> pair_wait_;
};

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
