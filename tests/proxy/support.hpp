#pragma once
// A desk App on a runtime of its own threads, machine proxies started on
// loopback, a prober the test steers, and a blocking HTTP client.

#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fakes/certs.hpp"
#include "fakes/fake_pc.hpp"
#include "fakes/servers.hpp"
#include "fakes/temp_dir.hpp"
#include "model/ids.hpp"
#include "model/store.hpp"
#include "proxy/serve.hpp"
#include "running.hpp"
#include "state/app.hpp"
#include "sys/fs.hpp"

namespace proxytest {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What probes answer: ok with a latency, or a failure; unlisted origins
// answer `fallback`. `hang` makes every probe wait forever (until cancelled),
// `hanging` those of some origins; probes of `throwing` origins throw.
struct Prober {
    std::mutex mutex;
    std::map<std::string, model::Probe> answers;
    std::optional<model::Probe> fallback = model::Probe{.ok = true, .latency_ms = 5, .error = std::nullopt,
                                                        .version = std::nullopt, .tls_error = false};
    bool hang = false;
    std::set<std::string> hanging, throwing;
    std::vector<std::string> calls;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

inline model::Probe up(std::uint32_t ms = 5) {
    return model::Probe{
        .ok = true, .latency_ms = ms, .error = std::nullopt, .version = std::nullopt, .tls_error = false};
}
inline model::Probe down(std::string why = "refused") {
    return model::Probe{.ok = false, .latency_ms = 0, .error = why, .version = std::nullopt, .tls_error = false};
}

inline model::Route route(std::string id, std::string origin, std::string label = "",
                          model::RouteKind kind = model::RouteKind::local) {
    model::Route r;
    r.id = std::move(id);
    r.origin = std::move(origin);
    r.label = label.empty() ? r.id : std::move(label);
    r.kind = kind;
    return r;
}

inline model::Machine machine(std::string id, std::string name, std::vector<model::Route> routes) {
    model::Machine m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.routes = std::move(routes);
    return m;
}

// The bytes a blocking client got back, split into the heads and the body.
struct Response {
    std::string raw;
    int status = 0;           // of the final head
    std::string head;         // the final head, through its empty line
    std::string body;
    std::vector<std::string> interim;  // 1xx heads before it

    bool has_header(std::string_view line) const { return head.find(std::string(line) + "\r\n") != std::string::npos; }
};

inline Response parse_response(std::string raw) {
    Response r;
    r.raw = raw;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = raw.find("\r\n\r\n", pos);
        if (end == std::string::npos) {
            r.body = raw.substr(pos);
            return r;
        }
        std::string head = raw.substr(pos, end + 4 - pos);
        int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        pos = end + 4;
        if (status >= 100 && status < 200 && status != 101) {
            r.interim.push_back(head);
            continue;
        }
        r.status = status;
        r.head = head;
        r.body = raw.substr(pos);
        return r;
    }
}

// A blocking loopback connection with a receive time limit; to 127.0.0.1
// unless another address (host order) is given.
class Client {
public:
    explicit Client(std::uint16_t port, std::chrono::milliseconds limit = 10s, std::uint32_t address = INADDR_LOOPBACK) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval tv = duration(limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(address);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // False when it stopped short: the peer went, or, with a send limit,
    // nothing moved for that long.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void limit_sends(std::chrono::milliseconds limit) {
        const timeval tv = duration(limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // A small receive buffer: a browser that takes nothing is full at once,
    // however slowly the proxy feeds it.
    void limit_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
    void shut_send() { ::shutdown(fd_, SHUT_WR); }
    // Closed with a reset: nothing it still had to send is waited for.
    void abort() {
        linger off{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::close(fd_);
        fd_ = -1;
    }
    // Reads until `want` bytes arrived, the end of the stream, or the time limit.
    std::string read(std::size_t want = static_cast<std::size_t>(-1)) {
        std::string out;
        char buf[65536];
        while (out.size() < want) {
            ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0) {
                ended_ = n == 0;
                reset_ = n < 0 && errno == ECONNRESET;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Reads up to and including the end of a head.
    std::string read_head() {
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
        return out;
    }
    bool ended() const { return ended_; }
    // Ended by the peer, in order or by a reset (as a close with unread data does).
    bool closed() const { return ended_ || reset_; }

private:
    static timeval duration(std::chrono::milliseconds limit) {
        return {static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    bool reset_ = false;
};

inline std::string get(std::uint16_t port, std::string_view path = "/", std::string extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

inline Response fetch(std::uint16_t port, std::string_view request, std::uint32_t address = INADDR_LOOPBACK) {
    Client client(port, 10s, address);
    client.send(request);
    return parse_response(client.read());
}

inline std::chrono::milliseconds short_wait() { return 300ms; }

// Short limits so that hangs and slow heads end quickly.
inline proxy::Limits test_limits() {
    proxy::Limits limits;
    limits.request_head = 400ms;
    limits.connect = 1s;
    limits.pooled = 400ms;
    limits.answer_head = 400ms;
    return limits;
}

using fakes::TempDir;

// A running proxy the test started itself.
struct Proxy {
    std::uint16_t port = 0;
    std::shared_ptr<proxy::ActiveRoute> active;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Proxies run their connections on the runtime's lanes, as in the desk, so
// pooled connections travel between lanes.
class Desk : public testing::Test {
protected:

    // An App over `store`, probing through `prober`; `tls` trusts the test CA.
    void open_app(const model::Store& store, bool test_ca = false) {
        auto path = dir.path() / "machines.json";
        ASSERT_TRUE(sys::write_file(path, model::store_to_json(store)).has_value());
        state::Options options;
        options.sites = web::Sites{"http://app.test", "http://account.test", "http://download.test", "wss://relay.test"};
        options.prober = [p = prober](std::string origin, net::Trust, net::Tls)
            -> asio::awaitable<model::Probe> {
            bool hang, fail;
            model::Probe answer;
            {
                std::lock_guard lock(p->mutex);
                p->calls.push_back(origin);
                hang = p->hang || p->hanging.contains(origin);
                fail = p->throwing.contains(origin);
                auto it = p->answers.find(origin);
                answer = it != p->answers.end() ? it->second : p->fallback.value_or(down());
            }
            if (fail) throw std::runtime_error("probe of " + origin + " broke");
            if (hang) {
                asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            co_return answer;
        };
        options.open_browser = [](std::string_view) { return true; };
        if (test_ca) {
            auto tls = net::Tls::with_extra_roots(fakes::test_certs().ca.cert_pem);
            EXPECT_TRUE(tls.has_value());
            options.tls = std::move(*tls);
        }
        app = state::App::with_store(model::load_store(path), std::move(options));
    }

    // Starts a proxy for the machine on a port the system picks.
    Proxy start(const std::string& machine_id, const std::string& route_id, proxy::Settings settings = {}) {
        if (settings.limits.answer_head == proxy::Limits{}.answer_head) settings.limits = test_limits();
        if (!settings.watch_sleep) settings.watch_sleep = []() -> asio::awaitable<bool> { co_return false; };
        if (settings.lanes.empty()) settings.lanes = runtime.lanes();
        auto listener = std::make_shared<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Proxy p{listener->local_endpoint().port(), std::make_shared<proxy::ActiveRoute>(route_id)};
        asio::co_spawn(io, proxy::serve(listener, app, machine_id, p.base(), p.active, std::move(settings)),
                       asio::detached);
        return p;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
    void run(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::use_future).get(); }

    std::optional<model::Probe> probe_of(const std::string& origin) {
        return app->with_probes([&](const model::ProbeTable& t) -> std::optional<model::Probe> {
            auto it = t.find(origin);
            if (it == t.end()) return std::nullopt;
            return it->second;
        });
    }

    state::Runtime runtime{3};
    asio::io_context& io = runtime.context();
    TempDir dir;
    std::shared_ptr<Prober> prober = std::make_shared<Prober>();
    std::shared_ptr<state::App> app;
};

// Open descriptors of this process: a test's clients and the proxy's side of them.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Waits up to `limit` (a second unless told) for `done` to hold.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 1s) {
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

}  // namespace proxytest
