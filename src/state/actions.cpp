#include "state/actions.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "model/ids.hpp"
#include "model/origin.hpp"
#include "model/ports.hpp"
#include "state/app.hpp"
#include "sys/text.hpp"
#include "update/update.hpp"
#include "url/url.hpp"

namespace state {

using nlohmann::json;

Result<model::Machine*> machine_mut(model::Store& store, std::string_view id) {
    for (auto& machine : store.machines)
        if (machine.id == id) return &machine;
    return fail("That machine is not on the desk.");
}

void push_hidden(std::vector<std::string>& list, const std::string& text) {
    if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
    list.push_back(text);
}

std::optional<model::RouteKind> kind_override(const std::optional<std::string>& text) {
    if (!text || *text == "auto") return std::nullopt;
    return model::kind_from_text(*text);
}

Result<std::string> need_str(const json& body, std::string_view key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return fail("Missing " + std::string(key) + ".");
    return it->get<std::string>();
}

namespace {

// A string value, or nothing for any other value.
std::optional<std::string> opt_text(const json& body, std::string_view key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string text(const json& body, std::string_view key) { return opt_text(body, key).value_or(""); }

Result<bool> need_enabled(const json& body) {
    auto it = body.find("enabled");
    if (it == body.end() || !it->is_boolean()) return fail("Missing enabled.");
    return it->get<bool>();
}

Result<model::Route*> route_mut(model::Machine& machine, std::string_view id) {
    if (auto* route = model::find_route(machine, id)) return route;
    return fail("That route is not on this machine.");
}

void erase_all(std::vector<std::string>& list, std::string_view text) {
    std::erase_if(list, [&](const std::string& s) { return s == text; });
}

bool has_origin(const model::Machine& machine, std::string_view origin) {
    return std::any_of(machine.routes.begin(), machine.routes.end(),
                       [&](const model::Route& r) { return r.origin == origin; });
}

// A machine with one route; the machine's id is made before the route's.
model::Machine new_machine(std::string name, const std::string& origin, model::RouteKind kind) {
    model::Machine m;
    m.id = model::fresh_id();
    m.name = std::move(name);
    m.routes.push_back(model::new_route(origin, kind));
    return m;
}

// Longer origins are no PC's address; they would only be stored, shown and probed.
constexpr std::size_t max_origin_length = 2048;

// The origin and kind that add_route and add_machine take from the body.
Result<std::pair<std::string, model::RouteKind>> origin_and_kind(const json& body) {
    auto origin = model::normalize_origin(text(body, "origin"));
    if (!origin) return fail(std::move(origin.error()));
    if (origin->size() > max_origin_length) return fail("That address is too long.");
    auto kind = kind_override(opt_text(body, "kind")).value_or(model::guess_kind(*origin));
    return std::pair{std::move(*origin), kind};
}

enum class Op {
    scan, open, pair, rename, set_pin, add_peer, add_route, offer_link, add_machine, trust_route, open_update,
    delete_route, dismiss_link, set_tailscale, finish_signin, delete_machine, open_in_browser, set_route_enabled,
    set_accept_origin,
};

constexpr std::array<std::pair<std::string_view, Op>, 19> ops{{
    {"scan", Op::scan},
    {"open", Op::open},
    {"pair", Op::pair},
    {"rename", Op::rename},
    {"set_pin", Op::set_pin},
    {"add_peer", Op::add_peer},
    {"add_route", Op::add_route},
    {"offer_link", Op::offer_link},
    {"add_machine", Op::add_machine},
    {"trust_route", Op::trust_route},
    {"open_update", Op::open_update},
    {"delete_route", Op::delete_route},
    {"dismiss_link", Op::dismiss_link},
    {"set_tailscale", Op::set_tailscale},
    {"finish_signin", Op::finish_signin},
    {"delete_machine", Op::delete_machine},
    {"open_in_browser", Op::open_in_browser},
    {"set_route_enabled", Op::set_route_enabled},
    {"set_accept_origin", Op::set_accept_origin},
}};

std::optional<Op> op_of(const json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("op");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const auto& name = it->get_ref<const std::string&>();
    for (const auto& [text, op] : ops)
        if (text == name) return op;
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<json>> App::act(json body) {
    auto op = op_of(body);
    if (!op) co_return fail("Unknown action.");

    Status done;
    switch (*op) {
        case Op::rename: done = co_await rename(body); break;
        case Op::set_pin: done = co_await set_pin(body); break;
        case Op::add_peer: done = co_await add_peer(body); break;
        case Op::add_route: done = co_await add_route(body); break;
        case Op::add_machine: done = co_await add_machine(body); break;
        case Op::trust_route: done = co_await trust_route(body); break;
        case Op::delete_route: done = co_await delete_route(body); break;
        case Op::delete_machine: done = co_await delete_machine(body); break;
        case Op::set_tailscale: done = co_await set_tailscale(body); break;
        case Op::set_route_enabled: done = co_await set_route_enabled(body); break;
        case Op::set_accept_origin: done = co_await set_accept_origin(body); break;
        case Op::open_in_browser: done = open_in_browser(body); break;
        case Op::offer_link:
            // A link handed over by a second process: the window shows the
            // desk page, where the link waits.
            done = offer_link(text(body, "link"));
            if (done) show_in_window(desk_origin() + "/");
            break;
        case Op::dismiss_link: clear_pending_link(); break;
        case Op::open_update: done = open_update(); break;
        case Op::finish_signin:
            // Answered with "ok" alone: the finishing page has no use for the state.
            if (auto finished = finish_signin(body); !finished) co_return std::unexpected(std::move(finished.error()));
            co_return json::object();
        case Op::open: {
            auto opened = co_await open_session(body);
            if (!opened) co_return std::unexpected(std::move(opened.error()));
            json reply = snapshot();
            reply["url"] = std::move(opened->first);
            reply["browser"] = opened->second;
            co_return reply;
        }
        case Op::scan: done = co_await rescan(); break;
        case Op::pair: {
            auto paired = co_await pair(body);
            if (!paired) co_return std::unexpected(std::move(paired.error()));
            json reply = snapshot();
            reply["machine_id"] = paired->machine_id ? json(*paired->machine_id) : json(nullptr);
            reply["url"] = std::move(paired->url);
            reply["browser"] = paired->browser;
            co_return reply;
        }
    }
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return snapshot();
}

boost::asio::awaitable<Status> App::rename(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    std::string name = model::sanitize_name(text(body, "name"));
    auto changed = with_store([&](model::Store& store) -> Status {
        auto machine = machine_mut(store, *id);
        if (!machine) return fail(std::move(machine.error()));
        (*machine)->name = std::move(name);
        return {};
    });
    if (!changed) co_return changed;
    co_return co_await persist();
}

boost::asio::awaitable<Status> App::set_pin(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    // Only a string pins; null or any other value unpins.
    auto route_id = opt_text(body, "route_id");
    auto changed = with_store([&](model::Store& store) -> Status {
        auto machine = machine_mut(store, *id);
        if (!machine) return fail(std::move(machine.error()));
        if (route_id) {
            auto route = route_mut(**machine, *route_id);
            if (!route) return fail(std::move(route.error()));
        }
        (*machine)->pin = route_id;
        return {};
    });
    if (!changed) co_return changed;
    co_return co_await persist();
}

boost::asio::awaitable<Status> App::set_route_enabled(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto route_id = need_str(body, "route_id");
    if (!route_id) co_return fail(std::move(route_id.error()));
    auto enabled = need_enabled(body);
    if (!enabled) co_return fail(std::move(enabled.error()));
    auto changed = with_store([&](model::Store& store) -> Status {
        auto machine = machine_mut(store, *id);
        if (!machine) return fail(std::move(machine.error()));
        auto route = route_mut(**machine, *route_id);
        if (!route) return fail(std::move(route.error()));
        (*route)->enabled = *enabled;
        return {};
    });
    if (!changed) co_return changed;
    co_return co_await persist();
}

boost::asio::awaitable<Status> App::set_accept_origin(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    std::optional<std::string> accept;
    std::string given = text(body, "accept_origin");
    if (auto trimmed = sys::trim(given); !trimmed.empty()) {
        auto origin = model::normalize_origin(trimmed);
        if (!origin) co_return fail(std::move(origin.error()));
        accept = std::move(*origin);
    }
    auto changed = with_store([&](model::Store& store) -> Status {
        auto machine = machine_mut(store, *id);
        if (!machine) return fail(std::move(machine.error()));
        (*machine)->accept_origin = std::move(accept);
        return {};
    });
    if (!changed) co_return changed;
    co_return co_await persist();
}

boost::asio::awaitable<Status> App::set_tailscale(const json& body) {
    auto enabled = need_enabled(body);
    if (!enabled) co_return fail(std::move(enabled.error()));
    with_store([&](model::Store& store) { store.use_tailscale = *enabled; });
    co_return co_await persist();
}

boost::asio::awaitable<Status> App::delete_route(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto route_id = need_str(body, "route_id");
    if (!route_id) co_return fail(std::move(route_id.error()));
    auto changed = with_store([&](model::Store& store) -> Status {
        auto machine = machine_mut(store, *id);
        if (!machine) return fail(std::move(machine.error()));
        auto& m = **machine;
        auto it = std::find_if(m.routes.begin(), m.routes.end(),
                               [&](const model::Route& r) { return r.id == *route_id; });
        if (it == m.routes.end()) return fail("That route is not on this machine.");
        std::string origin = std::move(it->origin);
        m.routes.erase(it);
        if (m.pin == *route_id) m.pin.reset();
        // Keeps discovery from adding the address back.
        push_hidden(m.dismissed, origin);
        return {};
    });
    if (!changed) co_return changed;
    co_return co_await persist();
}

boost::asio::awaitable<Status> App::delete_machine(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto changed = with_store([&](model::Store& store) -> Status {
        auto it = std::find_if(store.machines.begin(), store.machines.end(),
                               [&](const model::Machine& m) { return m.id == *id; });
        if (it == store.machines.end()) return fail("That machine is not on the desk.");
        model::Machine gone = std::move(*it);
        store.machines.erase(it);
        // Discovery must not bring the machine back.
        if (gone.tailscale_dns) push_hidden(store.hidden, *gone.tailscale_dns);
        for (const auto& route : gone.routes) push_hidden(store.hidden, route.origin);
        return {};
    });
    if (!changed) co_return changed;
    co_return co_await persist();
}

boost::asio::awaitable<Status> App::trust_route(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto route_id = need_str(body, "route_id");
    if (!route_id) co_return fail(std::move(route_id.error()));
    auto origin = with_store([&](model::Store& store) -> Result<std::string> {
        auto machine = machine_mut(store, *id);
        if (!machine) return fail(std::move(machine.error()));
        auto route = route_mut(**machine, *route_id);
        if (!route) return fail(std::move(route.error()));
        if (model::same_wifi((*route)->origin))
            return fail(
                "A same-Wi-Fi address accepts only the PC's own certificate, the one its pairing link names. "
                "Pair again with a new link from that PC.");
        (*route)->insecure_tls = true;
        return (*route)->origin;
    });
    if (!origin) co_return fail(std::move(origin.error()));
    if (auto saved = co_await persist(); !saved) co_return saved;
    co_await reprobe_one(std::move(*origin));
    co_return Status{};
}

boost::asio::awaitable<Status> App::add_route(const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto target = origin_and_kind(body);
    if (!target) co_return fail(std::move(target.error()));
    auto& [origin, kind] = *target;
    auto changed = with_store([&](model::Store& store) -> Status {
        // Kept even when the machine is gone: the user asked for this address.
        erase_all(store.hidden, origin);
        auto machine = machine_mut(store, *id);
        if (!machine) return fail(std::move(machine.error()));
        auto& m = **machine;
        erase_all(m.dismissed, origin);
        if (!has_origin(m, origin)) m.routes.push_back(model::new_route(origin, kind));
        return {};
    });
    if (!changed) co_return changed;
    if (auto saved = co_await persist(); !saved) co_return saved;
    co_await reprobe_one(origin);
    co_return Status{};
}

boost::asio::awaitable<Status> App::add_machine(const json& body) {
    auto target = origin_and_kind(body);
    if (!target) co_return fail(std::move(target.error()));
    auto& [origin, kind] = *target;
    std::string given = text(body, "name");
    std::string name = sys::trim(given).empty() ? model::sanitize_name(model::name_from_origin(origin))
                                                : model::sanitize_name(given);
    with_store([&](model::Store& store) {
        erase_all(store.hidden, origin);
        for (auto& m : store.machines) {
            if (!has_origin(m, origin)) continue;
            erase_all(m.dismissed, origin);
            if (m.name == "Machine") m.name = name;
            return;
        }
        for (auto& m : store.machines) {
            if (m.name == name && m.routes.empty()) {
                m.routes.push_back(model::new_route(origin, kind));
                return;
            }
        }
        store.machines.push_back(new_machine(name, origin, kind));
        model::assign_ports(store.machines);
    });
    if (auto saved = co_await persist(); !saved) co_return saved;
    co_await reprobe_one(origin);
    co_return Status{};
}

boost::asio::awaitable<Status> App::add_peer(const json& body) {
    std::string given = text(body, "dns");
    std::string_view trimmed = sys::trim(given);
    while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    std::string name(trimmed);
    // The name becomes an origin, so it must be a host the URL parser takes.
    if (!name.ends_with(".ts.net") || !url::parse_host(name)) co_return fail("That is not a Tailscale name.");
    std::string origin = "https://" + name;

    std::string display = with_tailscale([&](const tailscale::Status& status) {
        for (const auto& node : status.nodes)
            if (node.dns == name) return node.name;
        return name.substr(0, name.find('.'));
    });
    with_store([&](model::Store& store) {
        std::erase_if(store.hidden, [&](const std::string& s) { return s == name || s == origin; });
        for (auto& m : store.machines) {
            if (m.tailscale_dns != name) continue;
            erase_all(m.dismissed, origin);
            if (!has_origin(m, origin)) m.routes.push_back(model::new_route(origin, model::RouteKind::tailscale));
            return;
        }
        auto m = new_machine(model::sanitize_name(display), origin, model::RouteKind::tailscale);
        m.tailscale_dns = name;
        m.group_key = "ts:" + name;
        store.machines.push_back(std::move(m));
        model::assign_ports(store.machines);
    });
    if (auto saved = co_await persist(); !saved) co_return saved;
    co_await reprobe_one(origin);
    co_return Status{};
}

Status App::open_in_browser(const json& body) {
    auto address = need_str(body, "url");
    if (!address) return fail(std::move(address.error()));
    // Only the maker's web application: the page must not make the desk start
    // arbitrary addresses.
    if (!address->starts_with(options_.sites.app_site + "/") || !browse(*address))
        return fail("Could not open the browser.");
    return {};
}

}  // namespace state

namespace state {

Status App::open_update() {
    if (!browse(update::download_url(options_.sites))) return fail("Could not open the browser.");
    return {};
}

}  // namespace state
