/*
 * Pairs the desk with a PC and opens a session to it. plan_pairing turns the input into an ordered
 * list of origins and a proof; Pairing::pair tries them one at a time through redeem_or_wait, and
 * the first success is merged into the store and opened through a proxy. If no origin answers and
 * the plan has a fallback address, pairing moves to the browser and only a relay peer's machine is
 * saved. Store changes go through app_.edit, and pair clears the pending link only once a PC has
 * accepted or that move begins.
 */
#include "state/pairing.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "model/ids.hpp"
#include "model/origin.hpp"
#include "model/ports.hpp"
#include "model/route_choice.hpp"
#include "pair/link.hpp"
#include "state/app.hpp"
#include "sys/text.hpp"

namespace state {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A string value trimmed of white space; any other value counts as empty.
std::string trimmed_text(const json& body, std::string_view key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    return std::string(sys::trim(it->get_ref<const std::string&>()));
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

void erase_all(std::vector<std::string>& list, const std::vector<std::string>& gone) {
    std::erase_if(list, [&](const std::string& s) { return contains(gone, s); });
}

// Compares exact text, so an origin spelled differently counts as another route.
bool has_route_to(const model::Machine& machine, std::string_view origin) {
    return std::any_of(machine.routes.begin(), machine.routes.end(),
                       [&](const model::Route& r) { return r.origin == origin; });
}

std::optional<std::string> hid_of(const std::optional<web::RelayPeer>& relay) {
    if (!relay) return std::nullopt;
    return relay->hid;
}

// Parts "A: timeout" and "B: closed" give "No address answered. A: timeout; B: closed".
std::string no_answer_text(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined += "; ";
        joined += part;
    }
    return "No address answered. " + joined;
}

// Clears the approval number whichever way a wait ends.
struct WaitShown {
    Pairing& pairing;
    ~WaitShown() { pairing.set_pair_wait(std::nullopt); }
};

}  // namespace

// A link takes precedence: when there is one, `code` and the body's `pin` are not looked at.
// Without a link a code is required, and an address decides whether the desk contacts the PC
// itself or leaves it all to the browser.
Result<std::variant<PairPlan, PairOutcome>> plan_pairing(const json& body, const web::Sites& sites) {
    const std::string link = trimmed_text(body, "link");
    const std::string address = trimmed_text(body, "address");
    PairPlan plan;

    if (link.empty()) {
        // A bad code is not reported yet: with an address typed as well, a bad address is reported
        // first.
        auto code = ::pair::normalize_code(trimmed_text(body, "code"));
        if (address.empty()) {
            if (!code) return fail("Enter the 8-character code, like ABCD-1234, or paste the PC's tarvel:// link.");
            // No machine id, since nothing has been stored for a code alone.
            return PairOutcome{.machine_id = std::nullopt, .url = web::code_url(sites, *code), .browser = true};
        }
        auto origin = model::normalize_origin(address);
        if (!origin) return fail(std::move(origin.error()));
        if (!code) return fail("Enter the 8-character code, like ABCD-1234.");
        plan.candidates.push_back(*origin);
        plan.proof = {::pair::Proof::Kind::code, *code};
        plan.fallback = web::code_url(sites, *code);
        // An unusable pin, or one for an address outside the same Wi-Fi, is dropped without a
        // message, and pairing goes on without it.
        auto pin = body.find("pin");
        if (pin != body.end() && pin->is_string() && model::valid_pin(pin->get_ref<const std::string&>()) &&
            model::same_wifi(*origin))
            plan.input_pin = pin->get<std::string>();
        return plan;
    }

    auto parsed = ::pair::parse_link(link, sites);
    if (!parsed) return fail(std::move(parsed.error()));
    // Only a link with a relay peer gets a fallback; with any other link, pairing ends in a
    // message when no address answers.
    if (parsed->relay) {
        plan.fallback = parsed->relay->app_url(sites, parsed->name, parsed->secret,
                                               parsed->rt ? std::optional<std::string_view>(*parsed->rt) : std::nullopt);
        plan.relay = parsed->relay;
    }
    plan.input_pin = parsed->pin;
    plan.name = parsed->name;
    plan.proof = {::pair::Proof::Kind::secret, parsed->secret};
    // A typed address is tried before the link's own. With link origins B and C, typing A gives A,
    // B, C, while typing C leaves B, C, so no origin is tried twice on its account.
    if (!address.empty()) {
        auto origin = model::normalize_origin(address);
        if (!origin) return fail(std::move(origin.error()));
        if (!contains(parsed->origins, *origin)) plan.candidates.push_back(std::move(*origin));
    }
    plan.candidates.insert(plan.candidates.end(), parsed->origins.begin(), parsed->origins.end());
    return plan;
}

std::vector<net::Trust> pairing_trusts(const model::Store& store, const std::vector<std::string>& candidates,
                                       const std::optional<std::string>& input_pin) {
    // Built in step with the candidates: pair looks up trusts[i] for candidates[i], so each
    // candidate must add exactly one entry.
    std::vector<net::Trust> trusts;
    for (const auto& candidate : candidates) {
        std::optional<std::string> pin = input_pin;
        if (!pin) {
            for (const auto& machine : store.machines) {
                if (!has_route_to(machine, candidate)) continue;
                if (machine.lan_pin && model::valid_pin(*machine.lan_pin))
                    pin = machine.lan_pin;
                else if (machine.relay && model::valid_pin(machine.relay->pin))
                    pin = machine.relay->pin;
                // The search ends at the first machine with a route to the candidate, even if that
                // machine has no valid pin; a later machine's pin is not consulted, and the
                // candidate gets verified trust.
                break;
            }
        }
        // The pin is validated here as well, because plan_pairing passes on a link's pin without
        // checking it.
        if (pin && model::same_wifi(candidate) && model::valid_pin(*pin))
            trusts.push_back(net::Trust::pinned(*pin));
        else
            trusts.push_back(net::Trust::verified());
    }
    return trusts;
}

void adopt_pin(model::Machine& machine, const std::optional<std::string>& explicit_pin,
               const std::optional<std::string>& fallback) {
    if (explicit_pin) {
        machine.lan_pin = explicit_pin;
        return;
    }
    if (machine.lan_pin) return;
    if (machine.relay && model::valid_pin(machine.relay->pin))
        machine.lan_pin = machine.relay->pin;
    else if (fallback)
        machine.lan_pin = fallback;
}

std::string merge_pairing(model::Store& store, const PairingMerge& merge) {
    erase_all(store.hidden, merge.origins);
    // Used to find the matching machine and as the pin of a new one. An existing machine follows
    // adopt_pin instead, where an input pin does not replace a saved one.
    const auto new_pin = merge.explicit_pin ? merge.explicit_pin : merge.input_pin;
    auto new_route = [](const std::string& origin) {
        return model::new_route(origin, model::guess_kind(origin));
    };

    if (auto at = model::pairing_target(store.machines, merge.origins, hid_of(merge.relay), new_pin)) {
        auto& machine = store.machines[*at];
        erase_all(machine.dismissed, merge.origins);
        // Runs before the relay is replaced, so a relay pin it adopts is the one already saved,
        // not the one from this pairing.
        adopt_pin(machine, merge.explicit_pin, merge.input_pin);
        if (merge.relay) machine.relay = merge.relay;
        // Only a machine still called exactly "Machine" is renamed; any other name is kept when
        // pairing again.
        if (machine.name == "Machine") machine.name = merge.name;
        // Existing routes keep their ids, and pairing again with the same origins adds nothing.
        for (const auto& origin : merge.origins)
            if (!has_route_to(machine, origin)) machine.routes.push_back(new_route(origin));
        return machine.id;
    }

    model::Machine machine;
    machine.id = model::fresh_id();
    machine.name = merge.name;
    for (const auto& origin : merge.origins) {
        auto host = model::origin_host(origin);
        if (host && host->ends_with(".ts.net")) {
            machine.tailscale_dns = std::move(*host);
            break;
        }
    }
    machine.relay = merge.relay;
    machine.lan_pin = new_pin;
    for (const auto& origin : merge.origins) machine.routes.push_back(new_route(origin));
    // Copied before the move below, which leaves the machine's own id unspecified.
    std::string id = machine.id;
    store.machines.push_back(std::move(machine));
    // Must follow the push, so that the new machine is in the list that gets ports.
    model::assign_ports(store.machines);
    return id;
}

// A link that does not parse leaves an earlier pending link in place.
Status Pairing::offer_link(std::string_view link) {
    if (auto parsed = ::pair::parse_link(link, app_.sites()); !parsed) return fail(std::move(parsed.error()));
    std::string kept;
    for (std::size_t pos = 0; pos < link.size();) {
        std::size_t start = pos;
        // next_char moves `pos` past one character, so the bytes from `start` to `pos` are kept or
        // dropped together and a multi-byte character is never split.
        if (!sys::is_white_space(sys::next_char(link, pos))) kept.append(link.substr(start, pos - start));
    }
    pending_link_.set(std::move(kept));
    return {};
}

void Pairing::clear_pending_link() { pending_link_.set(std::nullopt); }

std::optional<std::string> Pairing::pending_link() const { return pending_link_.get(); }

void Pairing::set_pair_wait(std::optional<std::string> number) { pair_wait_.set(std::move(number)); }

std::optional<std::string> Pairing::pair_wait() const { return pair_wait_.get(); }

asio::awaitable<Result<std::optional<std::string>>> Pairing::keep_relay_peer(
    const std::string& name, const std::vector<std::string>& origins, const std::optional<web::RelayPeer>& relay,
    const std::optional<std::string>& pin) {
    // Having no relay is a success without an id, and the store is not edited.
    if (!relay) co_return std::optional<std::string>();
    co_return co_await app_.edit([&](model::Store& store) -> Result<std::optional<std::string>> {
        if (auto at = model::pairing_target(store.machines, origins, relay->hid, pin)) {
            auto& machine = store.machines[*at];
            adopt_pin(machine, std::nullopt, pin);
            machine.relay = relay;
            if (machine.name == "Machine") machine.name = model::sanitize_name(name);
            return machine.id;
        }
        model::Machine machine;
        machine.id = model::fresh_id();
        machine.name = model::sanitize_name(name);
        machine.relay = relay;
        machine.lan_pin = pin;
        std::string made = machine.id;
        store.machines.push_back(std::move(machine));
        model::assign_ports(store.machines);
        return made;
    });
}

// Takes its strings and trust by value, so the coroutine owns them across its suspensions. Any
// first result other than Held, success or error, goes straight back to the caller.
asio::awaitable<std::expected<::pair::Paired, ::pair::PairError>> Pairing::redeem_or_wait(std::string origin,
                                                                                         std::string body,
                                                                                         net::Trust trust,
                                                                                         std::string fingerprint) {
    using ::pair::PairError;
    const net::Tls& tls = app_.tls();
    auto first = co_await ::pair::redeem(origin, body, trust, tls);
    auto* on_hold = first ? nullptr : std::get_if<PairError::Held>(&first.error().value);
    if (!on_hold) co_return first;

    // An empty string still means that a wait is on; nullopt would mean that there is none.
    set_pair_wait(on_hold->number.value_or(""));
    // Declared only after the wait is known to be on; its destructor then covers every way out of
    // the loop, including an exception.
    WaitShown shown{*this};
    const auto deadline = app_.now() + times_.limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Checked before each sleep, not after it, so the last question can come late: with 3 s
        // steps and a 600 s limit, a check at 599 s still sleeps and asks at about 602 s.
        if (app_.now() >= deadline) co_return std::unexpected(PairError{PairError::Held{}});
        timer.expires_after(times_.every);
        co_await timer.async_wait(asio::use_awaitable);
        auto answer = co_await ::pair::approval(origin, fingerprint, trust, tls);
        // Approval carries no pairing data, so the same request is redeemed once more. That second
        // result is final, even if it is Held again.
        if (std::holds_alternative<::pair::Approval::Approved>(answer.value))
            co_return co_await ::pair::redeem(origin, body, trust, tls);
        if (std::holds_alternative<::pair::Approval::Revoked>(answer.value))
            co_return std::unexpected(
                PairError{PairError::Refused{.message = "The PC turned this desk away.", .status = 403}});
        // A pending answer without a number leaves the one already shown.
        if (const auto& number = std::get<::pair::Approval::Pending>(answer.value).number) set_pair_wait(*number);
    }
}

// The body is planned first, and a code alone ends there. Otherwise the candidates are tried, the
// result is merged, the machine is probed again and its proxy is started; a failure after the
// merge returns an error but leaves the machine stored.
asio::awaitable<Result<PairOutcome>> Pairing::pair(const json& body) {
    using ::pair::PairError;
    auto planned = plan_pairing(body, app_.sites());
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    if (auto* at_once = std::get_if<PairOutcome>(&*planned)) co_return std::move(*at_once);
    PairPlan plan = std::move(std::get<PairPlan>(*planned));

    // Hands pairing over to the browser, keeping the relay peer on a machine.
    auto go_to_browser = [&](std::vector<std::string> origins) -> asio::awaitable<Result<PairOutcome>> {
        clear_pending_link();
        auto kept = co_await keep_relay_peer(plan.name, origins, plan.relay, plan.input_pin);
        if (!kept) co_return std::unexpected(std::move(kept.error()));
        // Dereferences the fallback unchecked, so both callers test it before calling.
        co_return PairOutcome{.machine_id = std::move(*kept), .url = *plan.fallback, .browser = true};
    };

    if (plan.candidates.empty()) {
        if (!plan.fallback) co_return fail("The link names no address. Type the computer's address as well.");
        co_return co_await go_to_browser({});
    }

    auto trusts = app_.with_store([&](const model::Store& store) {
        return pairing_trusts(store, plan.candidates, plan.input_pin);
    });
    // One fingerprint serves the whole operation: it is in the request body and is also what
    // approval asks about, so the two must match.
    const std::string fingerprint = "desk-" + model::fresh_id();
    const std::string request = ::pair::request_body(plan.proof, fingerprint, ::pair::device_name());

    std::optional<::pair::Paired> paired;
    std::size_t answered = 0;
    std::vector<std::string> no_answer;
    for (std::size_t i = 0; i < plan.candidates.size() && !paired; ++i) {
        auto result = co_await redeem_or_wait(plan.candidates[i], request, trusts[i], fingerprint);
        if (result) {
            paired = std::move(*result);
            answered = i;
            break;
        }
        // Only NoAnswer moves on to the next candidate. A refusal or an expired hold ends the
        // pairing at once, with no further address tried and no browser fallback.
        auto& why = result.error().value;
        if (auto* none = std::get_if<PairError::NoAnswer>(&why)) {
            no_answer.push_back(plan.candidates[i] + ": " + none->text);
        } else if (auto* refused = std::get_if<PairError::Refused>(&why)) {
            co_return fail(refused->message);
        } else {
            co_return fail("Nobody accepted this desk at the PC in time.");
        }
    }
    if (!paired) {
        if (!plan.fallback) co_return fail(no_answer_text(no_answer));
        co_return co_await go_to_browser(plan.candidates);
    }

    clear_pending_link();
    const std::string& origin = plan.candidates[answered];
    PairingMerge merge;
    merge.relay = plan.relay;
    merge.input_pin = plan.input_pin;
    // The pin the PC reports comes first, then the one its connection was pinned to. Either
    // replaces a saved pin in adopt_pin; with neither, the input pin is just a fallback.
    if (paired->pin)
        merge.explicit_pin = paired->pin;
    else if (const auto* pin = trusts[answered].pin())
        merge.explicit_pin = *pin;
    // Candidates that did not answer are kept too and become routes of the machine.
    merge.origins = plan.candidates;
    for (const auto& more : paired->origins)
        if (!contains(merge.origins, more)) merge.origins.push_back(more);
    std::string name;
    // The PC's own name comes first, then the link's, then one made from the origin that answered;
    // blank names are passed over.
    if (paired->name && !sys::trim(*paired->name).empty())
        name = *paired->name;
    else if (!sys::trim(plan.name).empty())
        name = plan.name;
    else
        name = model::name_from_origin(origin);
    merge.name = model::sanitize_name(name);

    auto merged = co_await app_.edit([&](model::Store& store) -> Result<std::string> {
        return merge_pairing(store, merge);
    });
    if (!merged) co_return std::unexpected(std::move(merged.error()));
    const std::string& id = *merged;
    co_await app_.reprobe_machine(id);

    // Looks the machine up again, since it may have been removed during the probe, and finds the
    // id of the route whose origin answered, so the session opens over that address.
    auto target = app_.with_store([&](const model::Store& store) -> Result<std::pair<std::string, std::uint16_t>> {
        const auto* machine = model::find_machine(store, id);
        if (!machine) return fail("That machine is not on the desk.");
        for (const auto& route : machine->routes)
            if (route.origin == origin) return std::pair{route.id, machine->local_port};
        return fail("That route is not on this machine.");
    });
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto session = co_await app_.ensure_proxy(id, target->first, target->second);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return PairOutcome{.machine_id = id, .url = *session + ::pair::handoff_fragment(*paired), .browser = false};
}

}  // namespace state
