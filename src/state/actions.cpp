// The JSON actions of the desk page: each reads its fields from the body, in
// the order of their messages, and hands the change to the App.

#include "state/actions.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "model/origin.hpp"
#include "state/app.hpp"
#include "sys/text.hpp"
#include "update/update.hpp"
#include "url/url.hpp"

namespace state {

namespace asio = boost::asio;
using nlohmann::json;

// Absent text and "auto" give the same empty result, so origin_and_kind falls back to a guess in
// both cases.
std::optional<model::RouteKind> kind_override(const std::optional<std::string>& text) {
    if (!text || *text == "auto") return std::nullopt;
    return model::kind_from_text(*text);
}

Result<std::string> need_str(const json& body, std::string_view key) {
    auto it = body.find(key);
    // The order of the tests matters: the end iterator must not be dereferenced, and get_ref
    // throws on a value that is not a string.
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return fail("Missing " + std::string(key) + ".");
    return it->get<std::string>();
}

namespace {

using Reply = asio::awaitable<Result<json>>;

// A string value, or nothing for any other value.
std::optional<std::string> opt_text(const json& body, std::string_view key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A missing field, null, a number and an empty string all come out as "", so callers that use this
// cannot tell them apart.
std::string text(const json& body, std::string_view key) { return opt_text(body, key).value_or(""); }

// Takes only a JSON true or false. The string "true" or the number 1 fails like a missing field,
// so a malformed request is never read as switching something off.
Result<bool> need_enabled(const json& body) {
    auto it = body.find("enabled");
    if (it == body.end() || !it->is_boolean()) return fail("Missing enabled.");
    return it->get<bool>();
}

// Longer origins are no PC's address; they would only be stored, shown and probed.
constexpr std::size_t max_origin_length = 2048;

// The origin and kind that add_route and add_machine take from the body.
Result<std::pair<std::string, model::RouteKind>> origin_and_kind(const json& body) {
    auto origin = model::normalize_origin(text(body, "origin"));
    if (!origin) return fail(std::move(origin.error()));
    // Measured in bytes after normalizing, since that form is the one handed on: 2048 passes, 2049
    // fails.
    if (origin->size() > max_origin_length) return fail("That address is too long.");
    // An unknown kind is not refused; it is guessed from the origin, as "auto" is. This has to
    // come before the next line, which moves the origin away.
    auto kind = kind_override(opt_text(body, "kind")).value_or(model::guess_kind(*origin));
    return std::pair{std::move(*origin), kind};
}

asio::awaitable<Status> rename(App& app, const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    // The lambda may capture by reference because `id` and `body` outlive the awaited edit. A
    // missing name reaches rename_machine as "".
    co_return co_await app.edit(
        [&](model::Store& store) { return model::rename_machine(store, *id, text(body, "name")); });
}

asio::awaitable<Status> set_pin(App& app, const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    // Only a string pins; null or any other value unpins.
    auto route_id = opt_text(body, "route_id");
    co_return co_await app.edit([&](model::Store& store) { return model::set_pin(store, *id, route_id); });
}

// Fields are checked one at a time and the first bad one decides the message: a body with only an
// id answers "Missing route_id.", even though enabled is missing too.
asio::awaitable<Status> set_route_enabled(App& app, const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto route_id = need_str(body, "route_id");
    if (!route_id) co_return fail(std::move(route_id.error()));
    auto enabled = need_enabled(body);
    if (!enabled) co_return fail(std::move(enabled.error()));
    co_return co_await app.edit(
        [&](model::Store& store) { return model::set_route_enabled(store, *id, *route_id, *enabled); });
}

asio::awaitable<Status> set_accept_origin(App& app, const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    std::optional<std::string> accept;
    std::string given = text(body, "accept_origin");
    // `trimmed` looks into `given`, which therefore needs a name of its own. Blank text such as "
    // " skips the block and leaves `accept` empty; a bad address ends the action before the store
    // is touched.
    if (auto trimmed = sys::trim(given); !trimmed.empty()) {
        auto origin = model::normalize_origin(trimmed);
        if (!origin) co_return fail(std::move(origin.error()));
        accept = std::move(*origin);
    }
    co_return co_await app.edit(
        [&](model::Store& store) { return model::set_accept_origin(store, *id, std::move(accept)); });
}

asio::awaitable<Status> set_tailscale(App& app, const json& body) {
    auto enabled = need_enabled(body);
    if (!enabled) co_return fail(std::move(enabled.error()));
    // The lambda returns nothing, so the save alone can fail here. A failed save does not undo the
    // change: the store in memory keeps it, and the App writes again later.
    co_return co_await app.edit([&](model::Store& store) { store.use_tailscale = *enabled; });
}

asio::awaitable<Status> delete_route(App& app, const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto route_id = need_str(body, "route_id");
    if (!route_id) co_return fail(std::move(route_id.error()));
    co_return co_await app.edit([&](model::Store& store) { return model::delete_route(store, *id, *route_id); });
}

asio::awaitable<Status> delete_machine(App& app, const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    co_return co_await app.edit([&](model::Store& store) { return model::delete_machine(store, *id); });
}

asio::awaitable<Status> trust_route(App& app, const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto route_id = need_str(body, "route_id");
    if (!route_id) co_return fail(std::move(route_id.error()));
    // The edit has to finish before the probe, because reprobe_one looks up the route's trust in
    // the store. When the save fails, the action ends here without a probe, though the store in
    // memory has already changed.
    auto origin = co_await app.edit([&](model::Store& store) { return model::trust_route(store, *id, *route_id); });
    if (!origin) co_return fail(std::move(origin.error()));
    // A probe has no error to pass on: its outcome goes into the probe table, and the action
    // succeeds even if the machine did not answer.
    co_await app.reprobe_one(std::move(*origin));
    co_return Status{};
}

asio::awaitable<Status> add_route(App& app, const json& body) {
    auto id = need_str(body, "id");
    if (!id) co_return fail(std::move(id.error()));
    auto target = origin_and_kind(body);
    if (!target) co_return fail(std::move(target.error()));
    // These names refer into `target`, which lives until the coroutine ends. The origin is not
    // moved into the edit, since the probe afterwards needs it too.
    auto& [origin, kind] = *target;
    auto added = co_await app.edit([&](model::Store& store) { return model::add_route(store, *id, origin, kind); });
    if (!added) co_return added;
    co_await app.reprobe_one(origin);
    co_return Status{};
}

asio::awaitable<Status> add_machine(App& app, const json& body) {
    auto target = origin_and_kind(body);
    if (!target) co_return fail(std::move(target.error()));
    auto& [origin, kind] = *target;
    // Nothing comes back from the lambda, so the edit always goes on to save, and `added` can only
    // carry the save's error.
    auto added = co_await app.edit(
        [&](model::Store& store) { model::add_machine(store, origin, kind, text(body, "name")); });
    if (!added) co_return added;
    co_await app.reprobe_one(origin);
    co_return Status{};
}

asio::awaitable<Status> add_peer(App& app, const json& body) {
    std::string given = text(body, "dns");
    std::string_view trimmed = sys::trim(given);
    while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    // Copied once the blanks and trailing dots are gone, so " pc.tail.ts.net. " becomes
    // "pc.tail.ts.net", the form compared with the nodes' names below.
    std::string name(trimmed);
    // The name becomes an origin, so it must be a host the URL parser takes.
    if (!name.ends_with(".ts.net") || !url::parse_host(name)) co_return fail("That is not a Tailscale name.");

    // Uses the name of the node whose DNS name matches exactly, else the first label:
    // "pc.tail.ts.net" gives "pc". The Tailscale lock is released before the edit takes the
    // store's, which comes earlier in the lock order.
    std::string display = app.with_tailscale([&](const tailscale::Status& status) {
        for (const auto& node : status.nodes)
            if (node.dns == name) return node.name;
        return name.substr(0, name.find('.'));
    });
    auto origin = co_await app.edit(
        [&](model::Store& store) -> Result<std::string> { return model::add_peer(store, name, display); });
    if (!origin) co_return fail(std::move(origin.error()));
    co_await app.reprobe_one(std::move(*origin));
    co_return Status{};
}

// The slash added to the site ends the host part, so a host that merely begins with the site's
// name does not match. The bare site without a slash is refused too.
asio::awaitable<Status> open_in_browser(App& app, const json& body) {
    auto address = need_str(body, "url");
    if (!address) co_return fail(std::move(address.error()));
    // Only the maker's web application: the page must not make the desk start
    // arbitrary addresses.
    if (!address->starts_with(app.sites().app_site + "/") || !app.browse(*address))
        co_return fail("Could not open the browser.");
    co_return Status{};
}

asio::awaitable<Status> open_update(App& app, const json&) {
    if (!app.browse(update::download_url(app.sites()))) co_return fail("Could not open the browser.");
    co_return Status{};
}

// A link handed over by a second process: the window shows the desk page,
// where the link waits.
asio::awaitable<Status> offer_link(App& app, const json& body) {
    auto offered = app.offer_link(text(body, "link"));
    // Only an accepted link brings up the page. The result is ignored: without a window the link
    // still counts as offered.
    if (offered) app.show_in_window(app.desk_origin() + "/");
    co_return offered;
}

asio::awaitable<Status> dismiss_link(App& app, const json&) {
    app.pairing().clear_pending_link();
    co_return Status{};
}

// The reply waits for the whole pass, so the snapshot that follows is taken after its results were
// merged.
asio::awaitable<Status> scan(App& app, const json&) { co_return co_await app.rescan(); }

// Most actions answer with the state as they left it.
template <asio::awaitable<Status> (*action)(App&, const json&)>
Reply with_snapshot(App& app, const json& body) {
    // The snapshot is taken only after the action has ended, so it includes the action's own edits
    // and probe. A failure answers with its message alone.
    auto done = co_await action(app, body);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return app.snapshot();
}

Reply open(App& app, const json& body) {
    auto opened = co_await app.open_session(body);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    json reply = app.snapshot();
    reply["url"] = std::move(opened->first);
    reply["browser"] = opened->second;
    co_return reply;
}

Reply pair(App& app, const json& body) {
    auto paired = co_await app.pair(body);
    if (!paired) co_return std::unexpected(std::move(paired.error()));
    json reply = app.snapshot();
    // The key is always present, null when there is no machine id. Both branches are wrapped in
    // json to give the conditional one type.
    reply["machine_id"] = paired->machine_id ? json(*paired->machine_id) : json(nullptr);
    reply["url"] = std::move(paired->url);
    reply["browser"] = paired->browser;
    co_return reply;
}

// Answered with "ok" alone: the finishing page has no use for the state.
Reply finish_signin(App& app, const json& body) {
    if (auto finished = app.finish_signin(body); !finished) co_return std::unexpected(std::move(finished.error()));
    co_return json::object();
}

struct Action {
    std::string_view op;
    Reply (*handler)(App& app, const json& body);
};

// A new action needs a row here to be reachable. The with_snapshot rows take a function that gives
// a Status; the others build their own reply.
constexpr Action actions[] = {
    {"scan", with_snapshot<scan>},
    {"open", open},
    {"pair", pair},
    {"offer_link", with_snapshot<offer_link>},
    {"dismiss_link", with_snapshot<dismiss_link>},
    {"rename", with_snapshot<rename>},
    {"set_pin", with_snapshot<set_pin>},
    {"set_route_enabled", with_snapshot<set_route_enabled>},
    {"set_accept_origin", with_snapshot<set_accept_origin>},
    {"set_tailscale", with_snapshot<set_tailscale>},
    {"trust_route", with_snapshot<trust_route>},
    {"delete_route", with_snapshot<delete_route>},
    {"delete_machine", with_snapshot<delete_machine>},
    {"add_route", with_snapshot<add_route>},
    {"add_machine", with_snapshot<add_machine>},
    {"add_peer", with_snapshot<add_peer>},
    {"open_in_browser", with_snapshot<open_in_browser>},
    {"open_update", with_snapshot<open_update>},
    {"finish_signin", finish_signin},
};

// A body that is no object, an op that is missing or no string, and an unknown name all give null,
// which act turns into one message. The pointer refers into the static table, so it stays valid
// across the handler's waits.
const Action* action_of(const json& body) {
    if (!body.is_object()) return nullptr;
    auto it = body.find("op");
    if (it == body.end() || !it->is_string()) return nullptr;
    const auto& name = it->get_ref<const std::string&>();
    for (const auto& action : actions)
        if (action.op == name) return &action;
    return nullptr;
}

}  // namespace

// The body is taken by value so that it lives in this coroutine's frame: the handlers hold only
// references to it while they wait.
asio::awaitable<Result<json>> App::act(json body) {
    const Action* action = action_of(body);
    if (!action) co_return fail("Unknown action.");
    co_return co_await action->handler(*this, body);
}

}  // namespace state
