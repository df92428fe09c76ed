#pragma once
// The desk's own HTTP server on 127.0.0.1: its page, the state snapshot and the
// JSON actions, one request per connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/head.hpp"
#include "net/waiting.hpp"
#include "result.hpp"

namespace desk {

class Host;

inline constexpr std::uint64_t max_action_body = 262144;

// What one client may take of the desk, so that idle or slow ones cannot use
// up its descriptors; tests shorten the time.
struct Limits {
    // For the request head and its body together; then the connection is closed without an answer.
    std::chrono::steady_clock::duration request = std::chrono::seconds(10);
    // Connections open at once, the desk's own share of its descriptors,
    // which no flood at the machines can take. At the limit the oldest still
    // waiting for its request head or body is closed for the next; with none
    // such, that one waits in the listen queue.
    std::size_t connections = 256;
};

// Starts the accept loop as a detached task and returns at once.
void serve(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<Host> app, Limits limits = {});

// Reads one request and writes one answer. While its head or body is not
// all there the connection counts among `waiting`, if given. A failure says
// which request it came in, by method and path.
boost::asio::awaitable<Status> handle(boost::asio::ip::tcp::socket connection, std::shared_ptr<Host> app,
                                      Limits limits = {}, net::Waiting* waiting = nullptr);

// The first Content-Type names application/json, parameters aside.
bool json_content_type(const net::Headers& headers);

}  // namespace desk
