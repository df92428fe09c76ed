#include "net/resolve.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Endpoints = std::vector<tcp::endpoint>;
using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Result<Endpoints>)>;

// Asio's own resolver runs one lookup at a time; discovery starts many at once.
// The pool belongs to the runtime: shutting the runtime down waits for lookups
// in flight, so none of them touches the runtime after it is gone.
class LookupPool : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LookupPool(asio::execution_context& ctx) : service(ctx), threads_(8) {}
    asio::thread_pool& threads() { return threads_; }

private:
    void shutdown() override {
        threads_.stop();
        threads_.join();
    }
    asio::thread_pool threads_;
};

Result<Endpoints> lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return fail(ErrorKind::io, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    Endpoints out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        ep.port(port);
        out.push_back(ep);
    }
    freeaddrinfo(found);
    if (out.empty()) return fail(ErrorKind::io, "no addresses for " + host);
    return out;
}

}  // namespace

asio::awaitable<Result<Endpoints>> resolve(std::string host, std::uint16_t port,
                                           std::chrono::steady_clock::time_point deadline) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) co_return Endpoints{tcp::endpoint(ip, port)};

    auto ex = co_await asio::this_coro::executor;
    // The lookup cannot be cancelled; a late answer lands in the channel and is dropped with it.
    auto answer = std::make_shared<Channel>(ex, 1);
    auto& pool = asio::use_service<LookupPool>(asio::query(ex, asio::execution::context));
    asio::post(pool.threads(), [answer, host, port] {
        answer->try_send(boost::system::error_code{}, lookup(host, port));
    });
    asio::steady_timer timer(ex, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (answer->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
        auto [error, result] = std::get<0>(std::move(first));
        if (!error) co_return std::move(result);
    }
    co_return fail(ErrorKind::timed_out, "timed out resolving " + host);
}

}  // namespace net
