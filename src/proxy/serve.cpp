#include "proxy/serve.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/spawn.hpp"
#include "net/strand.hpp"
#include "state/app.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void print_line(const std::string& text) {
    std::string line = "tarvel-desk: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Accepted sockets must not leak into the browser and other children.
void close_on_exec(tcp::socket& socket) {
    int fd = socket.native_handle();
    // FD_CLOEXEC is the only descriptor flag, so there is nothing to read first.
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// What every connection of one proxy shares.
struct Shared {
    std::shared_ptr<state::App> app;
    std::string machine_id;
    std::string base;
    std::shared_ptr<ActiveRoute> active;
    std::shared_ptr<Gate> gate;
    Limits limits;
};

// Where connections run, each with the state its connections share: the
// last plan, and the requests waiting for an answer head.
struct Lane {
    asio::any_io_executor executor;
    std::shared_ptr<PlanCache> plans;
    std::shared_ptr<HeadWaits> waits;
};

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const Shared> shared,
                                      std::shared_ptr<PlanCache> plans, std::shared_ptr<HeadWaits> waits) {
    Admission admission(shared->gate);
    // Over the limit: the connection closes unread rather than queue.
    if (!admission.entered()) co_return;
    auto done = co_await handle(shared->app, std::move(socket), shared->machine_id, shared->base, shared->active,
                                shared->limits, std::move(plans), std::move(waits), admission);
    if (!done && !quiet_error(done.error().message)) print_line(done.error().message);
}

// Tells the lane's waiting requests each change of the route in use.
asio::awaitable<void> follow_route(std::shared_ptr<ActiveRoute> active, ActiveRoute::Receiver receiver,
                                   std::shared_ptr<HeadWaits> waits) {
    for (;;) {
        co_await receiver.changed();
        waits->route_changed(active->get());
    }
}

}  // namespace

Permits::Permits(asio::any_io_executor executor, std::size_t count)
    : free_(static_cast<std::ptrdiff_t>(count)), handoff_(std::move(executor), count) {}

asio::awaitable<bool> Permits::wait() {
    boost::system::error_code ec;
    co_await handoff_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return true;
    give();
    co_return false;
}

void Permits::give() {
    if (free_.fetch_add(1, std::memory_order_acq_rel) >= 0) return;
    // Someone is queued: the permit goes to it, even if it has not begun to wait yet.
    if (!handoff_.try_send(boost::system::error_code{}))
        handoff_.async_send(boost::system::error_code{}, [](boost::system::error_code) {});
}

Admission::Admission(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {
    if (gate_->waiting.fetch_add(1, std::memory_order_relaxed) < gate_->max_waiting)
        state_ = State::waiting;
    else
        gate_->waiting.fetch_sub(1, std::memory_order_relaxed);
}

Admission::~Admission() {
    switch (state_) {
        case State::waiting: gate_->waiting.fetch_sub(1, std::memory_order_relaxed); break;
        case State::admitted: gate_->permits.give(); break;
        case State::out:
        case State::queued: break;
    }
}

bool Admission::admit() {
    gate_->waiting.fetch_sub(1, std::memory_order_relaxed);
    const bool free = gate_->permits.take();
    state_ = free ? State::admitted : State::queued;
    return free;
}

asio::awaitable<bool> Admission::wait() {
    const bool got = co_await gate_->permits.wait();
    if (got) state_ = State::admitted;
    co_return got;
}

bool quiet_error(std::string_view text) {
    for (std::string_view quiet : {"reset", "closed", "Broken pipe", "early eof", "UnexpectedEof"})
        if (text.find(quiet) != std::string_view::npos) return true;
    return false;
}

namespace {

// Hands the accepted connections to the lanes in turn.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const Shared> shared,
                                  std::shared_ptr<const std::vector<Lane>> lanes, bool on_lanes) {
    asio::steady_timer pause(listener->get_executor());
    std::size_t next = 0;
    for (;;) {
        const Lane& lane = (*lanes)[next++ % lanes->size()];
        tcp::socket socket(on_lanes ? lane.executor : net::own_strand(lane.executor));
        auto [ec] = co_await listener->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            close_on_exec(socket);
            auto executor_of_connection = socket.get_executor();
            asio::co_spawn(executor_of_connection,
                           connection_task(std::move(socket), shared, lane.plans, lane.waits),
                           net::report_failure);
            continue;
        }
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Keeps the accept loop alive: a fault of its own restarts it on the same listener.
asio::awaitable<void> supervise(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const Shared> shared,
                                std::shared_ptr<const std::vector<Lane>> lanes, bool on_lanes) {
    for (;;) {
        try {
            co_await accept_loop(listener, shared, lanes, on_lanes);
            co_return;
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) co_return;
            print_line("session port " + shared->base + " stopped unexpectedly; restarting it");
        } catch (const std::exception&) {
            print_line("session port " + shared->base + " stopped unexpectedly; restarting it");
        }
        asio::steady_timer wait(listener->get_executor(), std::chrono::milliseconds(250));
        auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// The listener moved to the first lane, so that a connection kept there
// needs no other thread; the port stays bound once, by this one socket, so
// no other program can take a share of its connections. Nothing when it
// cannot move (it then stays as it was).
std::shared_ptr<tcp::acceptor> listener_on(const asio::any_io_executor& lane, tcp::acceptor& listener) {
    boost::system::error_code ec;
    auto where = listener.local_endpoint(ec);
    if (ec) return nullptr;
    int fd = listener.release(ec);
    if (ec) return nullptr;
    auto moved = std::make_shared<tcp::acceptor>(lane);
    moved->assign(where.protocol(), fd, ec);
    if (!ec) return moved;
    listener.assign(where.protocol(), fd, ec);
    if (ec) ::close(fd);
    return nullptr;
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<state::App> app,
                            std::string machine_id, std::string base, std::shared_ptr<ActiveRoute> active,
                            Settings settings) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<const Shared>(Shared{app, machine_id, base, active,
                                                        std::make_shared<Gate>(executor, settings.max_waiting),
                                                        settings.limits});

    std::shared_ptr<tcp::acceptor> moved;
    if (!settings.lanes.empty()) moved = listener_on(settings.lanes.front(), *listener);
    const bool on_lanes = moved != nullptr;
    if (moved) listener = std::move(moved);
    std::vector<asio::any_io_executor> where = on_lanes ? settings.lanes : std::vector{net::runtime_executor(executor)};
    auto lanes = std::make_shared<std::vector<Lane>>();
    for (auto& each : where) {
        // Subscribed before the route is read, so no change falls between.
        auto receiver = active->subscribe(each);
        auto waits = std::make_shared<HeadWaits>(active->get());
        asio::co_spawn(each, follow_route(active, std::move(receiver), waits), net::report_failure);
        lanes->push_back(Lane{each, std::make_shared<PlanCache>(), std::move(waits)});
    }

    // Connections inherit it from their listener, which saves a call on each.
    boost::system::error_code ec;
    listener->set_option(tcp::no_delay(true), ec);
    // A connection is handed over once its request has begun to arrive:
    // one wake-up instead of two, and no wait for the head after accept.
    int seconds = 1;
    ::setsockopt(listener->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    Stalled stalled = [lanes, limit = settings.limits.stalled](std::string_view route_id) {
        const auto before = std::chrono::steady_clock::now() - limit;
        return std::any_of(lanes->begin(), lanes->end(), [&](const Lane& lane) {
            auto since = lane.waits->waiting_since(route_id);
            return since && *since <= before;
        });
    };
    asio::co_spawn(listener->get_executor(), supervise(listener, shared, std::move(lanes), on_lanes),
                   net::report_failure);

    Sleep sleep = settings.watch_sleep ? settings.watch_sleep : sleep_for(std::chrono::seconds(10));
    co_await watch_route(std::move(app), std::move(machine_id), std::move(active), std::move(sleep),
                         std::move(stalled));
}

}  // namespace proxy
