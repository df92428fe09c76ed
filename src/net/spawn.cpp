#include "net/spawn.hpp"

#include <cstdio>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace net {

namespace asio = boost::asio;

namespace {

bool cancelled(const boost::system::error_code& code) {
    return code == asio::error::operation_aborted || code == asio::experimental::error::channel_cancelled;
}

}  // namespace

void ReportFailure::operator()(std::exception_ptr failed) const {
    if (!failed) return;
    std::string what;
    try {
        std::rethrow_exception(failed);
    } catch (const boost::system::system_error& e) {
        if (cancelled(e.code())) return;
        what = e.what();
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    // One write, so lines from other threads cannot cut into it.
    const std::string line = "tarvel-desk: task failed: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace net
