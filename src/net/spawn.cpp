/*
 * Prints one line for an exception that ended a task, and keeps quiet about cancellations, which
 * it knows by their error code.
 */
#include "net/spawn.hpp"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

#include "sys/print.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

bool cancelled(const boost::system::error_code& code) {
    return code == asio::error::operation_aborted || code == asio::experimental::error::channel_cancelled;
}

}  // namespace

void ReportFailure::operator()(std::exception_ptr failed) const {
    // Null means the task ended without an exception.
    if (!failed) return;
    std::string what;
    try {
        // Rethrowing brings back the type. system_error has to be caught before std::exception,
        // its base, or cancellations would be printed too.
        std::rethrow_exception(failed);
    } catch (const boost::system::system_error& e) {
        if (cancelled(e.code())) return;
        what = e.what();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    sys::print_line("task failed: " + what);
}

}  // namespace net
