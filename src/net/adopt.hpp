#pragma once
// Sockets made of descriptors the desk opened itself, with Asio told what it
// would otherwise find out or set with system calls of its own.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace net {

// A socket on `executor` for `fd`, which no other descriptor duplicates (it
// came from accept4, socket or a socket's release), so closing it needs no
// epoll_ctl of its own; `non_blocking`: the descriptor is so already, and
// Asio need not set it. Nothing when Asio would not take it (`ec` tells
// why); `fd` is then still the caller's.
std::optional<boost::asio::ip::tcp::socket> adopt(int fd, boost::asio::ip::tcp protocol,
                                                  const boost::asio::any_io_executor& executor, bool non_blocking,
                                                  boost::system::error_code& ec);

}  // namespace net
