#include "state/proxies.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "model/ports.hpp"
#include "net/listen.hpp"
#include "net/spawn.hpp"
#include "net/strand.hpp"
#include "proxy/serve.hpp"
#include "state/app.hpp"

namespace state {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int candidates = 64;

// Bound alone, so that a port another program (or another desk) listens on is never shared.
int listen_on(std::uint16_t port) {
    return net::listen_socket(tcp::endpoint(asio::ip::address_v4(model::proxy_address(port)), port));
}

}  // namespace

std::string session_url(std::uint16_t port) { return model::proxy_origin(port) + "/"; }

Result<std::pair<tcp::acceptor, std::uint16_t>> bind_loopback(std::uint16_t preferred,
                                                                const std::set<std::uint16_t>& in_use,
                                                                const std::set<std::uint16_t>& saved,
                                                                const asio::any_io_executor& executor) {
    std::uint16_t port = preferred ? preferred : model::first_proxy_port;
    int fd = -1;
    for (int tried = 0; tried < candidates; ++tried) {
        if (tried > 0 && port < 65535) ++port;
        const bool own = tried == 0 && preferred;
        if (in_use.contains(port) || (!own && saved.contains(port))) continue;
        fd = listen_on(port);
        if (fd >= 0) break;
    }
    if (fd < 0) return fail("No free loopback port for a session.");
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    listener.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("Could not prepare port " + std::to_string(port) + " (" + ec.message() + ").");
    }
    return std::pair{std::move(listener), port};
}

// What ensure_proxy starts once the lock is let go.
struct App::ProxyStart {
    std::uint16_t port = 0;
    std::shared_ptr<tcp::acceptor> listener = nullptr;  // none: the machine's proxy already runs
    std::shared_ptr<proxy::ActiveRoute> active = nullptr;
    bool port_moved = false;  // the machine's saved port changed: the store needs a save
};

// Not a coroutine, so its lock cannot be held across a suspension; the lock
// keeps a second open from binding a second port meanwhile.
Result<App::ProxyStart> App::start_proxy_locked(const std::string& machine_id, const std::string& route_id,
                                                std::uint16_t saved_port, const asio::any_io_executor& executor) {
    std::lock_guard starting(proxy_start_mutex_);

    auto running = with_proxies([&](ProxySlots& slots) -> std::optional<std::uint16_t> {
        auto slot = slots.find(machine_id);
        if (slot == slots.end()) return std::nullopt;
        slot->second.active->set(route_id);
        return slot->second.port;
    });
    if (running) return ProxyStart{.port = *running};

    auto in_use = with_proxies([](const ProxySlots& slots) {
        std::set<std::uint16_t> ports;
        for (const auto& [id, slot] : slots) ports.insert(slot.port);
        return ports;
    });
    // Another machine's saved port is its session address: taking it would
    // hand this machine the cookies that machine's PC set.
    auto saved_by_others = with_store([&](const model::Store& store) {
        std::set<std::uint16_t> ports;
        for (const auto& machine : store.machines)
            if (machine.id != machine_id && machine.local_port != 0) ports.insert(machine.local_port);
        return ports;
    });
    auto bound = bind_loopback(saved_port, in_use, saved_by_others, executor);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto& [listener, port] = *bound;

    if (port != saved_port) {
        with_store([&](model::Store& store) {
            for (auto& machine : store.machines)
                if (machine.id == machine_id) {
                    machine.local_port = port;
                    break;
                }
        });
    }

    auto active = std::make_shared<proxy::ActiveRoute>(route_id);
    with_proxies([&](ProxySlots& slots) {
        slots.insert_or_assign(machine_id, ProxySlot{.active = active, .port = port});
    });
    return ProxyStart{.port = port,
                      .listener = std::make_shared<tcp::acceptor>(std::move(listener)),
                      .active = std::move(active),
                      .port_moved = port != saved_port};
}

asio::awaitable<Result<std::string>> App::ensure_proxy(std::string machine_id, std::string route_id,
                                                       std::uint16_t saved_port) {
    auto executor = net::runtime_executor(co_await asio::this_coro::executor);
    auto start = start_proxy_locked(machine_id, route_id, saved_port, executor);
    if (!start) co_return std::unexpected(std::move(start.error()));
    if (start->port_moved)
        // Not waited for: the proxy runs all the same, and a failed save is retried like any other.
        asio::co_spawn(
            executor, [](std::shared_ptr<App> app) -> asio::awaitable<void> { (void)co_await app->persist(); }(
                          shared_from_this()),
            net::report_failure);
    if (start->listener) {
        proxy::Settings settings;
        settings.lanes = options_.lanes;
        settings.lane_quiet = options_.lane_quiet;
        settings.budget = options_.budget;
        asio::co_spawn(executor,
                       proxy::serve(std::move(start->listener), shared_from_this(), machine_id,
                                    model::proxy_origin(start->port), std::move(start->active), std::move(settings)),
                       net::report_failure);
    }
    co_return session_url(start->port);
}

}  // namespace state
