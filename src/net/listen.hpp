#pragma once
// Listening sockets, opened by hand for the flags Asio's acceptor does not take.

#include <boost/asio/ip/tcp.hpp>

namespace net {

// A bound, listening, non-blocking, close-on-exec socket, or -1 with errno
// set. Bound alone: no other socket may listen on the same address.
int listen_socket(const boost::asio::ip::tcp::endpoint& where);

}  // namespace net
