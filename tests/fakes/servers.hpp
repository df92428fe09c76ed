#pragma once
// Small in-process servers on loopback for connection tests, and a way to run
// one coroutine to its end on an io_context.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "certs.hpp"

namespace fakes {

namespace asio = boost::asio;

// Runs `task` on `io` until it finishes (servers spawned on `io` serve meanwhile).
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out.emplace(co_await std::move(task));
            io.stop();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.restart();
    io.run();
    return std::move(*out);
}

enum class TlsVersion { v1_2, v1_3 };

// Listens on `address` (127.0.0.1 unless told) and serves each connection
// until the server is destroyed.
class Server {
public:
    virtual ~Server();
    std::uint16_t port() const { return port_; }
    std::string origin() const;  // "{scheme}://{host}:{port}"

protected:
    Server(asio::io_context& io, std::string scheme, const std::string& address);
    asio::ip::tcp::acceptor& acceptor() { return *acceptor_; }
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::string scheme_;
    std::string host_;
    std::uint16_t port_ = 0;
};

// Echoes every byte back, in the clear.
class PlainEchoServer : public Server {
public:
    explicit PlainEchoServer(asio::io_context& io, const std::string& address = "127.0.0.1");
};

// Completes TLS handshakes with `cert` at exactly `version`, then echoes.
class TlsEchoServer : public Server {
public:
    TlsEchoServer(asio::io_context& io, const Cert& cert, TlsVersion version,
                  const std::string& address = "127.0.0.1");

    // What the last client's hello carried: its server name ("" for none) and ALPN list.
    struct Hello {
        std::string server_name;
        std::string alpn;  // the wire form, length-prefixed names
    };
    const Hello& last_hello() const { return *hello_; }

private:
    std::shared_ptr<Hello> hello_ = std::make_shared<Hello>();
};

// Accepts connections and never sends or reads a byte (a TLS handshake waits forever).
class SilentServer : public Server {
public:
    explicit SilentServer(asio::io_context& io, const std::string& address = "127.0.0.1");
};

// A loopback listener whose accept queue is full, so a new connect never completes.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port();

}  // namespace fakes
