#include "proxy/serve.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/accept.hpp"
#include "net/deadline.hpp"
#include "net/lane_clock.hpp"
#include "net/spawn.hpp"
#include "net/strand.hpp"
#include "proxy/host.hpp"
#include "proxy/report.hpp"
#include "sys/print.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What every connection of one proxy shares.
struct Shared {
    std::shared_ptr<Host> app;
    std::string machine_id;
    std::string base;
    std::shared_ptr<ActiveRoute> active;
    std::shared_ptr<Gate> gate;
    Limits limits;
};

// Where connections run, each with the state its connections share: the
// last plan, and the requests waiting for an answer head. A lane (one
// thread) keeps its connections' time limits on a clock; a strand per
// connection has none.
struct Lane {
    asio::any_io_executor executor;
    std::shared_ptr<PlanCache> plans;
    std::shared_ptr<HeadWaits> waits;
    std::shared_ptr<net::LaneClock> clock;
};

// A proxy's lanes, the listener's first, and the connections they serve.
struct Lanes {
    std::vector<Lane> each;
    std::atomic<std::size_t> serving{0};
};

// The seat in the budget is held until the connection ends.
asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const Shared> shared,
                                      std::shared_ptr<Lanes> lanes, std::size_t index, net::Permit seat) {
    struct Served {
        std::atomic<std::size_t>& count;
        ~Served() { count.fetch_sub(1, std::memory_order_relaxed); }
    } served{lanes->serving};
    const Lane& lane = lanes->each[index];
    Admission admission(shared->gate);
    auto done = co_await handle(shared->app, std::move(socket), shared->machine_id, shared->base, shared->active,
                                shared->limits, lane.plans, lane.waits, lane.clock, admission);
    if (!done) report_failure(*shared->app, shared->machine_id, shared->base, done.error());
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

bool Admission::admit() {
    permit_ = gate_->permits.take();
    if (!permit_) return false;
    if (!gate_->budget) return true;
    second_seat_ = gate_->budget->seats().take();
    return second_seat_;
}

asio::awaitable<net::Permits::Queued> Admission::wait(tcp::socket& client, std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    const auto until = net::after(Clock::now(), limit);
    const net::Permits::Line line{.limit = limit, .client = client.native_handle(), .budget = gate_->budget.get()};
    if (!permit_) {
        const auto queued = co_await gate_->permits.wait(line);
        if (queued != net::Permits::Queued::granted) co_return queued;
        permit_ = true;
    }
    if (gate_->budget && !second_seat_) {
        // A seat for the connection to the PC, so that those count too. It
        // asks a spare to go but owes nothing: with none, it waits for one
        // served to end, and may itself be let go for a newcomer meanwhile.
        auto seat_line = line;
        seat_line.limit = std::max(until - Clock::now(), Clock::duration::zero());
        const auto queued = co_await net::wait_with_room(gate_->budget->seats(), &gate_->budget->spares(),
                                                         seat_line, false);
        if (queued != net::Permits::Queued::granted) co_return queued;
        second_seat_ = true;
    }
    co_return net::Permits::Queued::granted;
}

void Admission::release() {
    if (permit_) gate_->permits.give();
    if (second_seat_) gate_->budget->seats().give();
    permit_ = second_seat_ = false;
}

namespace {

// Hands each accepted connection to a lane: while the proxy serves nothing
// else, to the listener's own, where it runs at once and no other thread is
// woken for it; otherwise to the lanes in turn.
net::Serve to_lanes(std::shared_ptr<const Shared> shared, std::shared_ptr<Lanes> lanes, bool on_lanes) {
    return [shared, lanes, on_lanes, turn = std::size_t{0}](net::Accepted connection, net::Permit,
                                                            net::Permit seat) mutable {
        const bool idle = lanes->serving.fetch_add(1, std::memory_order_relaxed) == 0;
        const std::size_t index = idle ? 0 : turn++ % lanes->each.size();
        const Lane& lane = lanes->each[index];
        if (!on_lanes) {
            auto socket = std::move(connection).on(net::own_strand(lane.executor));
            if (!socket) {
                lanes->serving.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            auto strand = socket->get_executor();
            asio::co_spawn(strand, connection_task(std::move(*socket), shared, lanes, index, std::move(seat)),
                           net::report_failure);
            return;
        }
        // Made a socket on its lane: registering a descriptor whose request
        // has arrived wakes the epoll it joins at once, so registering it
        // from here woke the lane twice, once for it and once for the task.
        asio::dispatch(lane.executor, [shared, &lane, lanes, index, connection = std::move(connection),
                                       seat = std::move(seat)]() mutable {
            auto socket = std::move(connection).on(lane.executor);
            if (!socket) {
                lanes->serving.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            lane.clock->busy();
            asio::co_spawn(lane.executor,
                           connection_task(std::move(*socket), shared, std::move(lanes), index, std::move(seat)),
                           net::report_failure);
        });
    };
}

// Keeps the accept loop alive: a fault of its own restarts it on the same listener.
asio::awaitable<void> supervise(std::shared_ptr<tcp::acceptor> listener, std::string base, net::Serve serve,
                                std::shared_ptr<net::Budget> budget) {
    for (;;) {
        try {
            co_await net::accept_loop(*listener, serve, nullptr, nullptr, budget);
            co_return;
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) co_return;
            sys::print_line("session port " + base + " stopped unexpectedly; restarting it");
        } catch (const std::exception&) {
            sys::print_line("session port " + base + " stopped unexpectedly; restarting it");
        }
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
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

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<Host> app,
                            std::string machine_id, std::string base, std::shared_ptr<ActiveRoute> active,
                            Settings settings) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<const Shared>(Shared{app, machine_id, base, active,
                                                        std::make_shared<Gate>(settings.max_waiting, settings.max_queued,
                                                                               settings.budget),
                                                        settings.limits});

    std::shared_ptr<tcp::acceptor> moved;
    if (!settings.lanes.empty()) moved = listener_on(settings.lanes.front(), *listener);
    const bool on_lanes = moved != nullptr;
    if (moved) listener = std::move(moved);
    std::vector<asio::any_io_executor> where = on_lanes ? settings.lanes : std::vector{net::runtime_executor(executor)};
    // Fine enough for the shortest limit a lane's clock keeps (tests set
    // them in milliseconds), below the 5-second connect, whose timer the
    // clock then never lets become the earliest, and short enough that a
    // lane counts as quiet soon after a burst.
    const auto tick = std::clamp<std::chrono::steady_clock::duration>(
        std::min({settings.limits.request_head, settings.limits.pooled, settings.limits.answer_head,
                  settings.limits.answer_write}) / 16,
        std::chrono::milliseconds(10), std::chrono::milliseconds(250));
    auto lanes = std::make_shared<Lanes>();
    for (auto& each : where) {
        // Subscribed before the route is read, so no change falls between.
        auto receiver = active->subscribe(each);
        auto waits = std::make_shared<HeadWaits>(active->get());
        asio::co_spawn(each, follow_route(active, std::move(receiver), waits), net::report_failure);
        lanes->each.push_back(Lane{.executor = each,
                              .plans = std::make_shared<PlanCache>(),
                              .waits = std::move(waits),
                              .clock = on_lanes ? std::make_shared<net::LaneClock>(each, tick, settings.lane_quiet)
                                                   : nullptr});
    }

    // Connections inherit it from their listener, which saves a call on each.
    boost::system::error_code ec;
    listener->set_option(tcp::no_delay(true), ec);
    // A connection is handed over once its request has begun to arrive:
    // one wake-up instead of two, and no wait for the head after accept.
    int seconds = 1;
    ::setsockopt(listener->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    Stalled stalled = [lanes, limit = settings.limits.stalled] {
        const auto before = std::chrono::steady_clock::now() - limit;
        std::vector<std::string> routes;
        for (const Lane& lane : lanes->each) lane.waits->stalled(before, routes);
        return routes;
    };
    Dropped dropped = [lanes, active](std::string_view route_id) {
        const std::string current = active->get();
        for (const Lane& lane : lanes->each) lane.waits->route_dropped(route_id, current);
    };
    // One step at a time, as its wait for a seat in the budget needs: a lane
    // is one thread, the shared runtime is not.
    auto accepting = on_lanes ? listener->get_executor() : net::own_strand(listener->get_executor());
    asio::co_spawn(accepting,
                   supervise(listener, base, to_lanes(shared, std::move(lanes), on_lanes), settings.budget),
                   net::report_failure);

    Sleep sleep = settings.watch_sleep ? settings.watch_sleep : sleep_for(std::chrono::seconds(10));
    co_await watch_route(std::move(app), std::move(machine_id), std::move(active), std::move(sleep),
                         std::move(stalled), std::move(dropped));
}

}  // namespace proxy
