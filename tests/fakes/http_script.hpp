#pragma once
// A loopback HTTP server that reads each request head and then plays a fixed
// script to the client: bytes, pauses, and finally a close or a hang.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certs.hpp"
#include "servers.hpp"

namespace fakes {

struct Step {
    enum class Kind { send, pause, hang };
    Kind kind;
    std::string bytes;                 // for send
    std::chrono::milliseconds wait{};  // for pause

    static Step send(std::string bytes) { return {Kind::send, std::move(bytes), {}}; }
    static Step pause(std::chrono::milliseconds wait) { return {Kind::pause, {}, wait}; }
    // Keeps the connection open without a further byte until the server goes.
    static Step hang() { return {Kind::hang, {}, {}}; }
};

// After the script (unless it hangs) the connection is closed; over TLS
// without a close_notify.
class HttpScriptServer : public Server {
public:
    HttpScriptServer(asio::io_context& io, std::vector<Step> script, const std::string& address = "127.0.0.1");
    // TLS with `cert` (any protocol version).
    HttpScriptServer(asio::io_context& io, const Cert& cert, std::vector<Step> script,
                     const std::string& address = "127.0.0.1");

    // The head of the last request received, through its empty line.
    std::string last_request() const;

    struct Seen;

private:
    std::shared_ptr<Seen> seen_;
};

// A whole answer: status line, headers (each "Name: value"), the body.
std::string http_answer(int status, const std::vector<std::string>& headers, const std::string& body);

}  // namespace fakes
