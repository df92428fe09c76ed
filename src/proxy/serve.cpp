#include "proxy/serve.hpp"

#include <fcntl.h>

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/strand.hpp"
#include "state/app.hpp"

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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
    ~Permit() { permits->try_send(boost::system::error_code{}); }
};

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<state::App> app, std::string machine_id,
                                      std::string base, std::shared_ptr<ActiveRoute> active,
                                      std::shared_ptr<Permits> permits, Limits limits) {
    // A free permit is taken inline; waiting for one goes through the runtime.
    if (!permits->try_receive([](boost::system::error_code) {})) {
        boost::system::error_code ec;
        co_await permits->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    Permit permit{permits};
    auto done = co_await handle(std::move(app), std::move(socket), std::move(machine_id), std::move(base),
                                std::move(active), limits);
    if (!done && !quiet_error(done.error().message)) print_line(done.error().message);
}

}  // namespace

bool quiet_error(std::string_view text) {
    for (std::string_view quiet : {"reset", "closed", "Broken pipe", "early eof", "UnexpectedEof"})
        if (text.find(quiet) != std::string_view::npos) return true;
    return false;
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<state::App> app,
                                  std::string machine_id, std::string base, std::shared_ptr<ActiveRoute> active,
                                  std::shared_ptr<Permits> permits, Limits limits,
                                  ConnectionExecutor connection_executor) {
    auto executor = net::runtime_executor(co_await asio::this_coro::executor);
    asio::steady_timer pause(executor);
    for (;;) {
        tcp::socket socket(connection_executor ? connection_executor() : net::own_strand(executor));
        auto [ec] = co_await listener->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            close_on_exec(socket);
            auto executor_of_connection = socket.get_executor();
            asio::co_spawn(executor_of_connection,
                           connection_task(std::move(socket), app, machine_id, base, active, permits, limits),
                           asio::detached);
            continue;
        }
        // GCC 12 miscompiles co_await inside a condition.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

namespace {

// Keeps the accept loop alive: a fault of its own restarts it on the same listener.
asio::awaitable<void> supervise(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<state::App> app,
                                std::string machine_id, std::string base, std::shared_ptr<ActiveRoute> active,
                                Limits limits, ConnectionExecutor connection_executor) {
    auto executor = co_await asio::this_coro::executor;
    auto permits = std::make_shared<Permits>(executor, max_connections);
    for (std::size_t i = 0; i < max_connections; ++i) permits->try_send(boost::system::error_code{});
    for (;;) {
        try {
            co_await accept_loop(listener, app, machine_id, base, active, permits, limits, connection_executor);
            co_return;
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) co_return;
            print_line("session port " + base + " stopped unexpectedly; restarting it");
        } catch (const std::exception&) {
            print_line("session port " + base + " stopped unexpectedly; restarting it");
        }
        asio::steady_timer wait(executor, std::chrono::milliseconds(250));
        auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// The watcher, then nothing until the proxy ends: a watcher that stops must
// not take the accept loop with it.
asio::awaitable<void> watch(std::shared_ptr<state::App> app, std::string machine_id,
                            std::shared_ptr<ActiveRoute> active, Sleep sleep) {
    co_await watch_route(std::move(app), std::move(machine_id), std::move(active), std::move(sleep));
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<state::App> app,
                            std::string machine_id, std::string base, std::shared_ptr<ActiveRoute> active,
                            Settings settings) {
    Sleep sleep = settings.watch_sleep ? settings.watch_sleep : sleep_for(std::chrono::seconds(10));
    // The first branch to end (the accept loop, once cancelled) cancels the watcher.
    co_await (supervise(listener, app, machine_id, base, active, settings.limits,
                        std::move(settings.connection_executor)) ||
              watch(app, machine_id, active, std::move(sleep)));
}

}  // namespace proxy
