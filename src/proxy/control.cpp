/*
 * Answers the desk bar's own requests from local state, without contacting the machine. A status
 * request becomes a JSON snapshot built from the store, the probe table and the ActiveRoute. A use
 * request has its body read and its route id checked against the machine's routes before the
 * ActiveRoute is changed, so an unknown id never becomes the route in use.
 */
#include "proxy/control.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "model/ids.hpp"
#include "model/route_choice.hpp"
#include "net/answer.hpp"
#include "net/reader.hpp"
#include "proxy/host.hpp"

namespace proxy {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t max_use_body = 65536;

// A notice stores ids, and its route may have been deleted since the switch.
std::string label_of(const model::Machine& machine, const std::string& route_id) {
    if (const auto* route = model::find_route(machine, route_id)) return route->label;
    return "a removed route";
}

// Three cases can be told apart: no probe yet gives checked false with null error and latency; a
// failed one gives checked true, ok false and a null latency, whatever number was recorded; a good
// one gives its latency.
json route_json(const model::Route& route, const model::ProbeTable& probes, const std::string& active_id) {
    auto probe = probes.find(route.origin);
    const bool checked = probe != probes.end();
    const bool ok = checked && probe->second.ok;
    return json{
        {"active", route.id == active_id},
        {"checked", checked},
        {"error", checked && probe->second.error ? json(*probe->second.error) : json(nullptr)},
        {"id", route.id},
        {"kind", model::kind_text(route.kind)},
        {"label", route.label},
        {"latency_ms", ok ? json(probe->second.latency_ms) : json(nullptr)},
        {"ok", ok},
        {"origin", route.origin},
    };
}

// The route id a "/__desk/use" body names, or "".
std::string route_id_of(const net::Bytes& body) {
    // Parsing does not throw: bad JSON yields a discarded value, which is not an object and so
    // ends as "".
    json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (!value.is_object()) return {};
    auto it = value.find("route_id");
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

asio::awaitable<Status> switch_route(Host& app, ClientReader& client, const net::Head& request,
                                     std::string_view machine_id, ActiveRoute& active) {
    // The start of the body may have arrived with the head, so those bytes go back to the reader
    // before the body is read.
    client.prefix(request.rest);
    auto length = net::content_length(request.headers);
    if (!length) co_return std::unexpected(std::move(length.error()));
    net::Bytes body;
    // A body that is missing, empty or chunked is not read; the route id is then "".
    if (*length && **length > 0 && !net::is_chunked(request.headers)) {
        const std::uint64_t n = std::min<std::uint64_t>(**length, max_use_body);
        if (auto read = co_await client.copy_exact(body, n); !read) co_return read;
    }
    const std::string route_id = route_id_of(body);
    const bool known = app.with_store([&](const model::Store& store) {
        const auto* machine = model::find_machine(store, machine_id);
        return machine && model::find_route(*machine, route_id) != nullptr;
    });
    if (!known) co_return co_await net::write_answer(client.stream(), 404, "application/json", R"({"ok":false})");
    // Choosing the route already in use changes nothing and is still answered with 204.
    active.set(route_id);
    co_return co_await net::write_answer(client.stream(), 204, "application/json", "");
}

}  // namespace

std::string status_json(Host& app, std::string_view machine_id, const ActiveRoute& active) {
    // Read once, so that every route in the list is compared with the same id even if a switch
    // happens meanwhile.
    const std::string active_id = active.get();
    return app.with_store_and_probes([&](const model::Store& store, const model::ProbeTable& probes) {
        const auto* machine = model::find_machine(store, machine_id);
        if (!machine) return std::string(R"({"ok":false})");
        json routes = json::array();
        for (const auto& route : machine->routes)
            if (route.enabled) routes.push_back(route_json(route, probes, active_id));
        json choice = nullptr;
        // What the chooser would pick now, which may differ from the active route; null when it
        // picks none.
        if (auto chosen = model::choose(*machine, probes, store.use_tailscale)) choice = chosen->route_id;
        json notice = nullptr;
        if (auto n = active.notice())
            notice = json{{"at_ms", n->at_ms}, {"detail", n->detail}, {"from", label_of(*machine, n->from)},
                          {"to", label_of(*machine, n->to)}};
        json out{
            {"active", active_id}, {"choice", std::move(choice)}, {"name", machine->name},
            {"notice", std::move(notice)}, {"ok", true}, {"routes", std::move(routes)},
        };
        // By default dump throws on invalid UTF-8, and a label or error text may hold such bytes;
        // here they are replaced.
        return out.dump(-1, ' ', false, json::error_handler_t::replace);
    });
}

// Any path other than "/__desk/use" gets the status, so the caller must pass only paths meant for
// the desk.
asio::awaitable<Status> desk_control(Host& app, ClientReader& client, const net::Head& request,
                                     std::string_view path, std::string_view machine_id, ActiveRoute& active) {
    if (path == "/__desk/use") co_return co_await switch_route(app, client, request, machine_id, active);
    co_return co_await net::write_answer(client.stream(), 200, "application/json", status_json(app, machine_id, active));
}

}  // namespace proxy
