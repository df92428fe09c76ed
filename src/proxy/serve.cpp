#include "proxy/serve.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/listen.hpp"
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

// Gives its permit back however the connection ends.
struct Permit {
    std::shared_ptr<Permits> permits;
    ~Permit() { permits->give(); }
};

// What every connection of one proxy shares.
struct Shared {
    std::shared_ptr<state::App> app;
    std::string machine_id;
    std::string base;
    std::shared_ptr<ActiveRoute> active;
    std::shared_ptr<Permits> permits;
    Limits limits;
};

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const Shared> shared,
                                      std::shared_ptr<PlanCache> plans) {
    if (!shared->permits->take() && !co_await shared->permits->wait()) co_return;
    Permit permit{shared->permits};
    auto done = co_await handle(shared->app, std::move(socket), shared->machine_id, shared->base, shared->active,
                                shared->limits, std::move(plans));
    if (!done && !quiet_error(done.error().message)) print_line(done.error().message);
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

bool quiet_error(std::string_view text) {
    for (std::string_view quiet : {"reset", "closed", "Broken pipe", "early eof", "UnexpectedEof"})
        if (text.find(quiet) != std::string_view::npos) return true;
    return false;
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const Shared> shared,
                                  bool on_lane) {
    auto executor = listener->get_executor();
    auto plans = std::make_shared<PlanCache>();
    asio::steady_timer pause(executor);
    for (;;) {
        tcp::socket socket(on_lane ? executor : net::own_strand(executor));
        auto [ec] = co_await listener->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            close_on_exec(socket);
            auto executor_of_connection = socket.get_executor();
            asio::co_spawn(executor_of_connection,
                           connection_task(std::move(socket), shared, plans),
                           asio::detached);
            continue;
        }
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Keeps an accept loop alive: a fault of its own restarts it on the same listener.
asio::awaitable<void> supervise(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const Shared> shared,
                                bool on_lane) {
    for (;;) {
        try {
            co_await accept_loop(listener, shared, on_lane);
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

// A listener per lane on the given listener's address. The given one,
// bound while it had the port to itself, moves to the first lane; the
// others then share its port, and the system spreads connections among
// them. A lane whose listener cannot be opened gets none; nothing, when
// the given one cannot move (it then stays as it was).
std::vector<std::shared_ptr<tcp::acceptor>> listeners_on(const std::vector<asio::any_io_executor>& lanes,
                                                         tcp::acceptor& listener) {
    std::vector<std::shared_ptr<tcp::acceptor>> listeners;
    boost::system::error_code ec;
    auto where = listener.local_endpoint(ec);
    if (ec) return {};
    int one = 1;
    bool share = ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
    int fd = listener.release(ec);
    if (ec) return {};
    auto first = std::make_shared<tcp::acceptor>(lanes.front());
    first->assign(where.protocol(), fd, ec);
    if (ec) {
        listener.assign(where.protocol(), fd, ec);
        if (ec) ::close(fd);
        return {};
    }
    listeners.push_back(std::move(first));
    for (std::size_t i = 1; share && i < lanes.size(); ++i) {
        fd = net::listen_socket(where, true);
        if (fd < 0) continue;
        auto more = std::make_shared<tcp::acceptor>(lanes[i]);
        more->assign(where.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        listeners.push_back(std::move(more));
    }
    return listeners;
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<state::App> app,
                            std::string machine_id, std::string base, std::shared_ptr<ActiveRoute> active,
                            Settings settings) {
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<const Shared>(
        Shared{app, machine_id, base, active, std::make_shared<Permits>(executor, max_connections), settings.limits});

    std::vector<std::shared_ptr<tcp::acceptor>> listeners;
    if (!settings.lanes.empty()) listeners = listeners_on(settings.lanes, *listener);
    bool on_lanes = !listeners.empty();
    if (!on_lanes) listeners.push_back(listener);
    for (auto& each : listeners) {
        // Connections inherit it from their listener, which saves a call on each.
        boost::system::error_code ec;
        each->set_option(tcp::no_delay(true), ec);
        // A connection is handed over once its request has begun to arrive:
        // one wake-up instead of two, and no wait for the head after accept.
        int seconds = 1;
        ::setsockopt(each->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        asio::co_spawn(each->get_executor(), supervise(each, shared, on_lanes), asio::detached);
    }

    Sleep sleep = settings.watch_sleep ? settings.watch_sleep : sleep_for(std::chrono::seconds(10));
    co_await watch_route(std::move(app), std::move(machine_id), std::move(active), std::move(sleep));
}

}  // namespace proxy
