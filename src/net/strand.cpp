/*
 * Finds the executor beneath a strand and builds new strands on it, using target to test which
 * concrete type is wrapped.
 */
#include "net/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace net {

namespace asio = boost::asio;

asio::any_io_executor runtime_executor(const asio::any_io_executor& executor) {
    // The inner executor is itself type-erased and may be another strand, so the search goes on
    // until none is left.
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return runtime_executor(strand->get_inner_executor());
    if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
        return strand->get_inner_executor();
    return executor;
}

asio::any_io_executor own_strand(const asio::any_io_executor& executor) {
    auto runtime = runtime_executor(executor);
    if (auto* io = runtime.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(runtime);
}

}  // namespace net
