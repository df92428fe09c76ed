#pragma once
// Executors for tasks: the runtime's own beneath any strands, and fresh strands over it.

#include <boost/asio/any_io_executor.hpp>

namespace net {

// The io_context's own executor beneath a strand, so detached tasks are not
// tied to the connection that started them.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& executor);

// A new strand over the runtime's own executor. Such a strand fits inside
// any_io_executor; a strand over an any_io_executor would be a shared,
// reference-counted copy whose release the thread sanitizer cannot follow.
boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor);

}  // namespace net
