#include "proxy/handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/answer.hpp"
#include "net/linger.hpp"
#include "net/permits.hpp"
#include "net/pool.hpp"
#include "net/report.hpp"
#include "net/request_head.hpp"
#include "net/rewrite.hpp"
#include "net/strand.hpp"
#include "net/watch.hpp"
#include "net/write_limit.hpp"
#include "proxy/busy.hpp"
#include "proxy/control.hpp"
#include "proxy/host.hpp"
#include "proxy/relay.hpp"
#include "proxy/serve.hpp"
#include "proxy/status.hpp"
#include "sys/print.hpp"
#include "sys/text.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view glue) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += glue;
        out += parts[i];
    }
    return out;
}

bool interim(const net::Head& head) {
    const int s = status_code(head.line).value_or(0);
    return s >= 100 && s <= 199 && s != 101;
}

// A browser that asks leave to send its body. Expect never reaches a route:
// the proxy answers it.
bool expects_continue(const net::Headers& headers) {
    const net::Header* expect = net::find_header(headers, "expect");
    return expect && sys::iequals_ascii(expect->value, "100-continue");
}

// Answer heads until a final one; interim answers go on to the browser at once.
asio::awaitable<Result<net::Head>> final_head(UpstreamReader& upstream, net::WriteLimit<tcp::socket>& browser,
                                              bool& browser_failed) {
    for (;;) {
        auto head = co_await upstream.read_head();
        if (!head || !interim(*head)) co_return head;
        upstream.prefix(head->rest);
        if (auto w = co_await net::write_all(browser, interim_head(*head)); !w) {
            browser_failed = true;
            co_return std::unexpected(std::move(w.error()));
        }
    }
}

// Chunked, or a Content-Length above 0; a length that does not read was
// refused before.
bool has_body(const net::Headers& headers) {
    if (net::request_coding(headers) == net::RequestCoding::chunked) return true;
    auto length = net::content_length(headers);
    return length && *length && **length > 0;
}

// The request body, framed as the proxy read it. Trailer lines count
// toward the same limit as the head.
asio::awaitable<Status> copy_body(const net::Head& request, ClientReader& client,
                                  net::WriteLimit<net::Upstream>& route) {
    if (net::request_coding(request.headers) == net::RequestCoding::chunked) {
        const std::size_t head_limit = net::ReadBuffer::head_limit;
        co_return co_await client.copy_chunked(route, net::Chunks::reframed,
                                               head_limit - std::min(request.size, head_limit));
    }
    if (auto length = net::content_length(request.headers); length && *length && **length)
        co_return co_await client.copy_exact(route, **length);
    co_return Status{};
}

// What a PC may send in interim answers while the body goes to it, kept
// until the browser can be given them: past this it is flooding.
constexpr std::size_t interim_room = 65536;

// The body's failure was the browser's: it stopped, went away, came too
// slowly or broke its framing. Anything else failed on the PC's side.
bool browser_fault(const Status& copied, const ClientReader& client) {
    return !copied && (client.broken() || (client.pace() && client.pace()->expired()) ||
                       copied.error().kind == ErrorKind::invalid_data);
}

asio::awaitable<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct SentBody {
    Status copied;
    std::optional<net::Head> answer;  // a final answer head that came meanwhile, not relayed
    std::vector<net::Bytes> interims;
    std::optional<Status> relayed;  // the answer, relayed while the body went on
    bool flooded = false;           // interim answers past their room
    std::optional<Error> broken;    // an answer head that could not be read
    bool relaying = false;
};

// The body; when the PC answers meanwhile, it goes on while that answer is
// relayed, as a PC may read the whole body before it ends its answer. Then
// only the browser's own failure ends the exchange: the relay's end does.
asio::awaitable<void> body_part(const net::Head& request, ClientReader& client, net::WriteLimit<net::Upstream>& route,
                                SentBody& out) {
    out.copied = co_await copy_body(request, client, route);
    if (out.relaying && !browser_fault(out.copied, client)) co_await forever();
}

// Answer heads that come while the body is still being sent; interim ones
// are kept for the browser. A final one is relayed at once when it can be,
// and the relay's end ends the exchange, as does a head that cannot be read.
// Without one it waits until cancelled: then the body's copy alone decides.
// A PC that only closed its side may still be reading the body.
asio::awaitable<void> answer_part(UpstreamReader& upstream, SentBody& out, const Target& target,
                                  const EarlyRelay* early) {
    std::size_t kept = 0;
    for (;;) {
        auto head = co_await upstream.read_head();
        if (!head) {
            asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none || net::ordinary_disconnection(head.error()))
                break;
            out.broken = std::move(head.error());
            co_return;
        }
        if (!interim(*head)) {
            // Once the body has ended, the answer goes the usual way.
            asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (!early || status_code(head->line) == 101 || state.cancelled() != asio::cancellation_type::none) {
                out.answer = std::move(*head);
                co_return;
            }
            out.relaying = true;
            out.relayed = co_await (*early)(target, upstream, std::move(*head), out.interims);
            co_return;
        }
        upstream.prefix(head->rest);
        net::Bytes kept_head = interim_head(*head);
        kept += kept_head.size();
        if (kept > interim_room) {
            out.flooded = true;
            co_return;
        }
        out.interims.push_back(std::move(kept_head));
    }
    co_await forever();
}

// Sends the body while watching the route: a PC may answer after the head
// alone (413, 401) and then stop reading or close, or answer at once and go
// on reading. Its answer is the browser's, not a failure of the route. Only
// requests with a body pay for the watch.
asio::awaitable<SentBody> send_body(const net::Head& request, ClientReader& client, UpstreamReader& upstream,
                                    net::WriteLimit<net::Upstream>& route, const Target& target,
                                    const EarlyRelay* early) {
    SentBody out;
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (body_part(request, client, route, out) || answer_part(upstream, out, target, early));
    if (out.relaying) {
        // The browser's body broke off under the answer: that ends the exchange.
        if (first.index() == 0) out.relayed = std::move(out.copied);
    } else if (first.index() == 1 && !out.flooded && !out.broken) {
        out.copied = ::fail(ErrorKind::other, "answered before the body was sent");
    }
    co_return out;
}

// The wait for an answer head within `limit`, which also ends once the
// browser (`client`) is found closed by its peer: a request whose browser
// left gives its permit back within a second or so. `gone` then says so;
// the result is a failure either way.
asio::awaitable<Result<net::Head>> while_browser_stays(net::LaneClock* clock, net::Upstream& stream,
                                                       std::chrono::steady_clock::duration limit,
                                                       asio::awaitable<Result<net::Head>> stage, int client,
                                                       bool& gone) {
    asio::any_io_executor executor;
    if (!clock) executor = co_await asio::this_coro::executor;
    net::Watch watch(clock, executor, stream, limit, client);
    Result<net::Head> result = co_await std::move(stage);
    gone = watch.gone();
    if (gone) co_return ::fail(ErrorKind::unexpected_eof, "the browser went away");
    if (watch.fired()) co_return ::fail(ErrorKind::timed_out, "no answer in time");
    co_return result;
}

asio::awaitable<Result<net::Head>> pooled_exchange(UpstreamReader& upstream, const net::Bytes& head,
                                                   net::WriteLimit<tcp::socket>& browser, bool& browser_failed) {
    if (auto w = co_await net::write_all(upstream.stream(), head); !w) co_return std::unexpected(std::move(w.error()));
    co_return co_await final_head(upstream, browser, browser_failed);
}

}  // namespace

asio::awaitable<std::expected<Answer, Failure>> attempt(Host& app, const net::Head& request,
                                                       ClientReader& client, const Target& target,
                                                       const std::optional<std::string>& accept_origin,
                                                       bool websocket, bool replayable, const Limits& limits,
                                                       HeadWaits* waits, std::string_view planned,
                                                       net::LaneClock* clock, const EarlyRelay* early) {
    using Out = std::expected<Answer, Failure>;
    const net::Bytes head = net::rewrite_request_with(request, target.url, accept_origin, !websocket);
    net::WriteLimit browser(client.stream(), limits.answer_write, clock);
    auto here = co_await asio::this_coro::executor;
    // A pooled attempt and the fresh one after it are one wait for the route.
    std::optional<std::chrono::steady_clock::time_point> asked;
    auto stopped = [](const HeadWaits::Wait& wait, bool sent) {
        const bool moved = wait.why() == Outcome::moved;
        return Out(std::unexpect, Failure{.detail = moved ? "the route in use changed" : "stopped answering",
                                          .sent = sent,
                                          .blames_route = false,
                                          .why = wait.why()});
    };
    // Only an upgrade asks for 101; any other is no answer to relay.
    auto checked = [&](UpstreamReader upstream, net::Head answer, bool early = false) {
        if (!websocket && status_code(answer.line) == 101) {
            upstream.stream().close();
            return Out(std::unexpect, Failure{.detail = "unexpected 101", .sent = true, .blames_route = true});
        }
        return Out(Answer{std::move(upstream), std::move(answer), early, {}});
    };
    // While it waits for the answer head the request keeps an eye on its
    // browser: one that left gives its permit back within a second or so.
    const int browser_fd = client.stream().native_handle();
    bool browser_gone = false;
    auto gone = [&] {
        boost::system::error_code ignored;
        client.stream().close(ignored);
        return Out(std::unexpect, Failure{.detail = "the browser went away", .sent = true, .blames_route = false});
    };

    if (replayable && !websocket) {
        // One made on this connection's context, else one moved here, so
        // that its completions need not wake another thread.
        auto& context = asio::query(here, asio::execution::context);
        auto local = [&](UpstreamReader& c) {
            return &asio::query(c.stream().get_executor(), asio::execution::context) == &context;
        };
        if (auto pooled = app.pool().take(target.pool_key, local)) {
            if (!local(*pooled)) pooled->stream().move_to(here);
            HeadWaits::Wait wait(waits, target.id, planned, replayable, pooled->stream(), here);
            if (wait.stopped()) co_return stopped(wait, false);
            // Without a body, the request is sent with its head.
            asked = std::chrono::steady_clock::now();
            wait.sent(*asked);
            bool browser_failed = false;
            auto answer = co_await while_browser_stays(clock, pooled->stream(), limits.pooled,
                                                       pooled_exchange(*pooled, head, browser, browser_failed),
                                                       browser_fd, browser_gone);
            if (browser_gone) co_return gone();
            if (wait.stopped()) co_return stopped(wait, true);
            if (answer) co_return checked(std::move(*pooled), std::move(*answer));
            if (browser_failed)
                co_return Out(std::unexpect,
                              Failure{.detail = answer.error().message, .sent = true, .blames_route = false});
            pooled->stream().close();
        }
    }

    auto connected = co_await net::connect_upstream(target.origin, target.trust, app.tls(), limits.connect);
    if (!connected) co_return Out(std::unexpect, Failure::route(false, connected.error()));
    UpstreamReader upstream(std::move(*connected));
    Result<net::Head> answer = ::fail(ErrorKind::io, "no answer");
    bool browser_failed = false;
    {
        HeadWaits::Wait wait(waits, target.id, planned, replayable, upstream.stream(), here);
        if (wait.stopped()) co_return stopped(wait, false);
        if (auto w = co_await net::write_all(upstream.stream(), head); !w) {
            if (wait.stopped()) co_return stopped(wait, false);
            co_return Out(std::unexpect, Failure::route(false, w.error()));
        }

        if (!websocket && has_body(request.headers)) {
            // Each wait for the PC to take more of the body is limited as the
            // browser's own are, and ends once the browser left.
            net::WriteLimit to_pc(upstream.stream(), limits.answer_write, clock, browser_fd);
            SentBody body = co_await send_body(request, client, upstream, to_pc, target, early);
            if (body.relayed) {
                // The route's connection was closed under the relay: its
                // answer cannot end well, and the browser goes without a word.
                if (!*body.relayed && (to_pc.timed_out() || to_pc.gone())) {
                    boost::system::error_code ignored;
                    client.stream().close(ignored);
                    body.relayed = Status{};
                }
                co_return Out(Answer{std::move(upstream), {}, true, std::move(body.relayed)});
            }
            if (wait.stopped()) co_return stopped(wait, true);
            if (to_pc.gone()) co_return gone();
            // A PC that takes none of the request is as one that does not answer it.
            if (to_pc.timed_out())
                co_return Out(std::unexpect, Failure{.detail = "no answer in time", .sent = true, .blames_route = true});
            if (body.flooded)
                co_return Out(std::unexpect, Failure{.detail = "too many interim answers", .sent = true,
                                                     .blames_route = false});
            if (body.broken)
                co_return Out(std::unexpect, Failure{.detail = body.broken->message, .sent = true,
                                                     .blames_route = false});
            for (const auto& interim_answer : body.interims) {
                if (auto w = co_await net::write_all(browser, interim_answer); !w)
                    co_return Out(std::unexpect, Failure{.detail = w.error().message, .sent = true, .blames_route = false});
            }
            const bool slow = client.pace() && client.pace()->expired();
            // The browser's body was whole: the route broke it off, and may
            // have answered first (data sent before a reset stays readable).
            if (!body.copied && !body.answer && !browser_fault(body.copied, client)) {
                auto rest = co_await while_browser_stays(clock, upstream.stream(), limits.answer_head,
                                                         final_head(upstream, browser, browser_failed), browser_fd,
                                                         browser_gone);
                if (browser_gone) co_return gone();
                if (rest) body.answer = std::move(*rest);
            }
            if (body.answer) co_return checked(std::move(upstream), std::move(*body.answer), !body.copied);
            if (!body.copied)
                co_return Out(std::unexpect, Failure{.detail = body.copied.error().message,
                                                     .sent = true,
                                                     .blames_route = false,
                                                     .why = slow ? Outcome::slow_body
                                                            : body.copied.error().kind == ErrorKind::invalid_data
                                                                ? Outcome::bad_body
                                                                : Outcome::failed});
        }
        // A TLS write completes only once its records reached the socket, so
        // there is nothing left to flush here. A slow upload is no stall:
        // the route is waited on from here.
        if (!asked) asked = std::chrono::steady_clock::now();
        wait.sent(*asked);

        answer = co_await while_browser_stays(clock, upstream.stream(), limits.answer_head,
                                              final_head(upstream, browser, browser_failed), browser_fd,
                                              browser_gone);
        if (browser_gone) co_return gone();
        if (wait.stopped()) co_return stopped(wait, true);
    }
    if (!answer) {
        if (browser_failed)
            co_return Out(std::unexpect,
                          Failure{.detail = answer.error().message, .sent = true, .blames_route = false});
        if (answer.error().kind == ErrorKind::timed_out)
            co_return Out(std::unexpect, Failure{.detail = "no answer in time", .sent = true, .blames_route = true});
        co_return Out(std::unexpect, Failure::route(true, answer.error()));
    }
    co_return checked(std::move(upstream), std::move(*answer));
}

namespace {

// What a request tries once the route in use left the route it was waiting
// on: the route now in use first, then the rest of its plan not yet tried.
std::vector<Target> after_move(Host& app, PlanCache& plans, std::string_view machine_id,
                               const std::string& now, const std::vector<Target>& targets, std::size_t tried) {
    std::vector<Target> next;
    if (auto fresh = plans.get(app, machine_id, now); fresh && !(*fresh)->targets.empty())
        next.push_back((*fresh)->targets.front());
    for (std::size_t i = tried + 1; i < targets.size(); ++i)
        if (targets[i].id != now) next.push_back(targets[i]);
    return next;
}


// The request on `client`; `body_left` says whether the browser may still be
// sending a body that nothing will read. `arrived` keeps the head, so that a
// failure can name its request.
asio::awaitable<Status> respond(std::shared_ptr<Host> app, ClientReader& client, net::BodyPace& pace,
                                const std::string& machine_id, const std::string& base,
                                std::shared_ptr<ActiveRoute> active, const Limits& limits,
                                std::shared_ptr<PlanCache> plans, std::shared_ptr<HeadWaits> waits,
                                std::shared_ptr<net::LaneClock> clock, Admission& admission, bool& body_left,
                                std::optional<Result<net::Head>>& arrived) {
    // The base origin "http://{host}:{port}" holds the one authority the proxy answers to.
    const std::string_view own_authority = std::string_view(base).substr(base.find("//") + 2);
    auto& browser = client.stream();
    arrived = co_await net::request_head(client, &admission.waiting(), clock.get(), limits.request_head);
    if (!arrived) co_return Status{};
    auto& head = *arrived;
    if (!head) co_return std::unexpected(head.error());
    // How the body is framed, read once for every rule below.
    const net::RequestCoding coding = net::request_coding(head->headers);
    const auto length = net::content_length(head->headers);
    const bool body = coding == net::RequestCoding::chunked || (length && *length && **length > 0);
    body_left = body || coding != net::RequestCoding::none || !length;
    if (!admission.admit()) {
        const auto queued = co_await admission.wait(browser, limits.queued);
        if (queued == net::Permits::Queued::client_gone) co_return Status{};
        if (queued != net::Permits::Queued::granted) co_return co_await busy(browser, *app, machine_id);
    }

    if (!net::host_is(head->headers, own_authority))
        co_return co_await net::write_answer(browser, 421, "text/plain; charset=utf-8", "Misdirected request");
    // Any Origin a browser sends must be this proxy's own: the route gets another
    // in its place, so a foreign page's request would otherwise pass for the PC's own.
    if (net::foreign_origin(head->headers, {base}))
        co_return co_await net::write_answer(browser, 403, "text/plain; charset=utf-8", "Cross-site request refused");

    const std::string target_text = request_target(head->line);
    const std::string_view path = std::string_view(target_text).substr(0, target_text.find('?'));
    if (path == "/__desk/use" || path == "/__desk/status")
        co_return co_await desk_control(*app, client, *head, path, machine_id, *active);

    // Nothing of a request goes on in a framing the PC might read another way.
    if (coding == net::RequestCoding::other)
        co_return co_await net::write_answer(browser, 501, "text/plain; charset=utf-8",
                                             "Transfer-Encoding other than chunked is not supported");

    client.prefix(head->rest);
    const std::string active_id = active->get();
    auto planned = plans->get(*app, machine_id, active_id);
    if (!planned) co_return co_await fail(browser, *app, planned.error().message);
    const Plan& route_plan = **planned;

    const bool websocket = net::is_websocket(head->headers);
    if (coding == net::RequestCoding::none && !length) co_return std::unexpected(length.error());
    const bool may_replay = replayable(request_method(head->line), body);
    // The request now holds a permit: a body that trickles must not keep it.
    if (body && !websocket) {
        client.pace(&pace);
        // What came with the head counts as much as what comes later.
        pace.got(client.unread());
    }
    // Leave is given at once, as the body is read only once a route was
    // reached: waiting for the route's own 100 would cost the browser its
    // whole wait on every upload.
    if (body && expects_continue(head->headers)) {
        if (auto w = co_await net::write_all(browser, net::bytes_of("HTTP/1.1 100 Continue\r\n\r\n")); !w) co_return w;
    }
    auto executor = net::runtime_executor(co_await asio::this_coro::executor);

    std::vector<std::string> failures;
    // The route that answered, when it is not the one in use, takes its place.
    auto answered_on = [&](const Target& target) {
        if (target.id == active_id) return;
        const std::string joined = join(failures, "; ");
        if (active->fail_over(active_id, target.id, joined))
            sys::print_line(route_plan.name + " moved to " + target.label + " (" + joined + ")");
        spawn_reprobe(executor, app, machine_id, active);
    };
    // Only a request with a body can be answered while it is still being sent.
    std::optional<EarlyRelay> early;
    if (body && !websocket)
        early.emplace([&](const Target& target, UpstreamReader& upstream, net::Head answer,
                          std::span<const net::Bytes> interims) {
            answered_on(target);
            return relay(*app, client, *head, target, base, websocket, active, upstream, std::move(answer),
                         limits.answer_write, clock.get(), false, interims);
        });
    const std::vector<Target>* targets = &route_plan.targets;
    std::vector<Target> replanned;
    for (std::size_t i = 0; i < targets->size(); ++i) {
        const Target& target = (*targets)[i];
        auto outcome = co_await attempt(*app, *head, client, target, route_plan.accept_origin, websocket, may_replay,
                                        limits, waits.get(), active_id, clock.get(), early ? &*early : nullptr);
        // The rest of the body, if any, is left unread.
        if (outcome && outcome->relayed) {
            body_left = true;
            co_return std::move(*outcome->relayed);
        }
        // Closed for taking nothing of the interim answers: nothing more can reach it.
        if (!outcome && !browser.is_open()) co_return Status{};
        const int status = outcome ? status_code(outcome->head.line).value_or(0) : 0;
        const Step step = decide({.outcome = outcome ? Outcome::answered : outcome.error().why,
                                  .replayable = may_replay,
                                  .sent = outcome.has_value() || outcome.error().sent,
                                  .last = i + 1 == targets->size(),
                                  .status = status});
        if (step == Step::refuse || step == Step::time_out)
            co_return co_await net::write_answer(browser, step == Step::refuse ? 400 : 408, "text/plain; charset=utf-8",
                                                 outcome.error().detail);
        if (!outcome) {
            const Failure& failure = outcome.error();
            if (failure.blames_route) route_failed(*app, target, failure.detail);
            failures.push_back(target.label + " (" + target.origin + "): " + failure.detail);
        } else if (step == Step::next_route) {
            std::string text = target.label + " answered HTTP " + std::to_string(status);
            route_failed(*app, target, text);
            failures.push_back(std::move(text));
            outcome->upstream.stream().close();
        }
        if (step == Step::next_route) continue;
        if (step == Step::move) {
            replanned = after_move(*app, *plans, machine_id, active->get(), *targets, i);
            targets = &replanned;
            i = static_cast<std::size_t>(-1);  // the loop's step makes it 0
            continue;
        }
        // The route-failure page. `wait_on` never ends an attempt: HeadWaits
        // leaves such a wait to its answer.
        if (step != Step::relay) break;
        answered_on(target);
        // An answer that came before the whole body was sent leaves the rest unread.
        body_left = outcome->early;
        co_return co_await relay(*app, client, *head, target, base, websocket, active, outcome->upstream,
                                 std::move(outcome->head), limits.answer_write, clock.get(), !outcome->early);
    }

    spawn_reprobe(executor, app, machine_id, active);
    co_return co_await fail(browser, *app, route_plan.name + ": " + join(failures, " \u00b7 "));
}

}  // namespace

asio::awaitable<Status> handle(std::shared_ptr<Host> app, tcp::socket connection, std::string machine_id,
                               std::string base, std::shared_ptr<ActiveRoute> active, Limits limits,
                               std::shared_ptr<PlanCache> plans, std::shared_ptr<HeadWaits> waits,
                               std::shared_ptr<net::LaneClock> clock, Admission& admission) {
    // Made before the reader that keeps to it, so it outlives it.
    net::BodyPace pace(limits.body_idle, limits.body_grace, limits.body_rate, clock.get());
    ClientReader client(std::move(connection));
    bool body_left = false;
    std::optional<Result<net::Head>> arrived;
    auto done = co_await respond(app, client, pace, machine_id, base, std::move(active), limits, std::move(plans),
                                 std::move(waits), clock, admission, body_left, arrived);
    // Nobody is served while the rest of a body is dropped: the permit goes back first.
    if (body_left && client.stream().is_open()) {
        admission.release();
        co_await net::linger(client.stream(), limits.linger, clock.get(), admission.budget());
    }
    if (done) co_return done;
    co_return std::unexpected(net::in_request(done.error(), net::request_name(arrived)));
}

}  // namespace proxy
