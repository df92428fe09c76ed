/*
 * Hands a sign-in to the system browser and accepts its answer once. A background check asks the
 * account site whether this is supported, and take() goes ahead only on a kept yes. take() then
 * records the state value and start time as pending; finish() must present the same state in time
 * before the answer is shown in the window. The kept answer and the pending sign-in each have a
 * lock of their own.
 */
#include "state/signin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "net/spawn.hpp"
#include "probe/probe.hpp"
#include "state/actions.hpp"
#include "state/app.hpp"
#include "web/signin.hpp"

namespace state {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds negative_answer_holds{600};
constexpr std::chrono::seconds signin_lifetime{900};

bool older_than(std::chrono::steady_clock::duration age, std::chrono::seconds limit) {
    // The fraction is dropped: 599.9 seconds counts as 599 and is still within a limit of 600.
    return std::chrono::duration_cast<std::chrono::seconds>(age) >= limit;
}

asio::awaitable<void> check_support(std::shared_ptr<App> app) {
    bool supported = false;
    auto body = co_await probe::get_body(app->sites().account_site, "/v1/health", "application/json", app->tls());
    if (body) {
        // With exceptions off, malformed JSON gives a discarded value, which is not an object, so
        // it counts as unsupported just like a failed request.
        json answer = json::parse(body->begin(), body->end(), nullptr, false);
        if (answer.is_object()) {
            auto it = answer.find("desk_signin");
            supported = it != answer.end() && it->is_boolean() && it->get<bool>();
        }
    }
    // Stored before the flag clears, so no further check can start until this answer is in place.
    app->signin().set_support(supported);
    app->signin().checking.store(false);
}

}  // namespace

void Signin::refresh_support(asio::any_io_executor runtime) {
    auto support = support_.get();
    // A yes is kept for good; a no is asked again once 600 seconds have passed.
    if (support && (support->first || !older_than(app_.now() - support->second, negative_answer_holds))) return;
    if (checking.exchange(true)) return;
    asio::co_spawn(runtime, check_support(app_.shared_from_this()), net::report_failure);
}

void Signin::set_support(bool supported) {
    support_.set(std::pair(supported, app_.now()));
}

bool Signin::take(std::string_view address) {
    auto state = web::signin_state(address, app_.sites());
    if (!state) return false;
    std::uint16_t port = app_.desk_port();
    if (port == 0) return false;
    if (auto support = support_.get(); !support || !support->first) return false;
    // Recorded before the browser opens, since the answer may come back at once; taken back if the
    // browser cannot be opened.
    pending_.set(Pending{*state, app_.now()});
    if (app_.browse(web::browser_signin_url(app_.sites(), *state, port))) return true;
    pending_.set(std::nullopt);
    return false;
}

Status Signin::finish(const json& body) {
    auto code = need_str(body, "code");
    if (!code) return fail(std::move(code.error()));
    auto state = need_str(body, "state");
    if (!state) return fail(std::move(state.error()));
    // One answer per hand-over, whatever becomes of it.
    auto started = pending_.with([&](std::optional<Pending>& pending) -> std::optional<Clock::time_point> {
        // A wrong state leaves the pending sign-in untouched, while the right one uses it up, so a
        // repeated answer finds nothing.
        if (!pending || pending->state != *state) return std::nullopt;
        return std::exchange(pending, std::nullopt)->started;
    });
    if (!started) return fail("Tarvel Desk didn't start this sign-in. Start it again from the desk.");
    if (older_than(app_.now() - *started, signin_lifetime))
        return fail("That sign-in took too long. Start it again from Tarvel Desk.");
    auto address = web::app_signin_url(app_.sites(), *code, *state);
    if (!address) return fail("That sign-in answer is not one Tarvel Desk can use.");
    if (!app_.show_in_window(*address))
        return fail("The Tarvel Desk window is closed. Open the desk and sign in again.");
    return {};
}

}  // namespace state
