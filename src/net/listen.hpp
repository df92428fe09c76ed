#pragma once
// Listening sockets, opened by hand for the flags Asio's acceptor does not take.

#include <boost/asio/ip/tcp.hpp>

namespace net {

// A bound, listening, non-blocking, close-on-exec socket, or -1 with errno
// set. With `share_port` other sockets of this user that also share may
// listen on the same address, and the system spreads connections among them.
int listen_socket(const boost::asio::ip::tcp::endpoint& where, bool share_port);

}  // namespace net
